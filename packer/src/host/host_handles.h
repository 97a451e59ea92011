// The primitives on the host's handles that each host provides
// (host_files_posix.cpp, host_files_win32.cpp) for what host_files.cpp
// writes once for both: reading a whole file, and the records that hold a
// handle. A handle is the host's (a descriptor on POSIX hosts, a HANDLE on
// Windows) as an intptr_t; -1 is none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnwick::pack {

// Opens the file `path` for reading, a link followed only when
// `follow_link`, and checks that it is a regular file. Returns its handle
// and sets `size` to the size the system gives; or returns -1, leaves
// nothing open and sets `problem` ("cannot open: <error>", "cannot read:
// <error>" or read_not_regular).
intptr_t open_regular_file(const std::filesystem::path& path, bool follow_link, uint64_t& size,
                           std::string& problem);

// Reads at most `room` bytes (`room` > 0) from the open file `handle`, at
// its position, into `into`. Returns how many; 0 at the end of the file, or
// 0 with `problem` set ("cannot read: <error>") when the read failed.
size_t read_some(intptr_t handle, char* into, size_t room, std::string& problem);

// Closes `handle`; nothing for -1.
void close_handle(intptr_t handle);

}  // namespace tarnwick::pack
