// The host system for the packer: small operations on its file system for
// the stream cache, which report failure as a result and never throw, since
// the cache only ever saves time (what it cannot read or write is encoded
// again); and its memory allocator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::pack {

// The content of the regular file at `path` (a link is not followed), or
// nothing when it is missing, cannot be read or holds more than `limit` bytes.
std::optional<std::string> read_file_up_to(const std::filesystem::path& path, uint64_t limit);

// Writes `bytes` under a temporary name beside `path` and renames the file
// over `path`: a reader, also another process, sees the old file or the
// complete new one, never a part. Returns "" or what failed; the temporary
// file is removed then and `path` is as it was. Safe to call from several
// threads at once.
std::string replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Makes every large allocation (a file's content, a stream) a mapping of
// its own, so that its memory goes back to the system when it is freed.
// Otherwise glibc raises its threshold after the first large free and keeps
// later buffers in the heap, and the packer's peak grows with the folder
// instead of with what it holds at a time.
void map_large_buffers_apart();

}  // namespace tarnwick::pack
