// Output files that appear complete or not at all.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/host_files.h"

namespace tarnwick::pack {

// A file written under a temporary name in the folder of its final path and
// renamed over it by commit_output. Until then the final path is untouched;
// the destructor, and SIGINT, SIGTERM or SIGHUP, remove the temporary file
// (for up to three files at a time).
struct OutputFile {
    std::filesystem::path final_path;
    std::filesystem::path temp_path;
    std::FILE* stream = nullptr;
    int watch_slot = -1;  // its entry in the signal handler's list
    // The permissions the final file gets: those of the file it replaces
    // (when there is one) or 0666 less the umask (0777 for an executable).
    bool keep_mode_of_existing = false;
    bool executable = false;
    unsigned mode = 0;
    // Set by begin_output_in: the file is made and renamed relative to this
    // open folder, by these names.
    const OpenFolder* folder = nullptr;
    std::string name;
    std::string temp_name;

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

// Creates the temporary file. Throws Failure naming `path`, also when `path`
// exists as anything but a regular file (a link, a device, a folder).
void begin_output(OutputFile& file, const std::filesystem::path& path);

// The same for the file `name` (one component, UTF-8) in `folder`: the
// temporary file is made and renamed relative to the open folder, so no
// link is followed, and it gets default_mode(false). Throws Failure naming
// the file, also when `name` exists as anything but a regular file (a link
// is refused, never replaced). `folder` must outlive `file`.
void begin_output_in(OutputFile& file, const OpenFolder& folder, const std::string& name);

// Closes the file, gives it its permissions (see keep_mode_of_existing) and
// renames it to its final path. Throws Failure naming the final path; the
// temporary file is removed then.
void commit_output(OutputFile& file);

// Commits `file` and `companion` together, so that a failure leaves both
// final paths as they were: the companion (a small file, such as a depfile)
// is renamed into place first, and when `file` then cannot be, the
// companion's old version, copied aside beforehand, is renamed back (or the
// new one removed when there was none). Throws Failure naming what failed.
void commit_outputs(OutputFile& file, OutputFile& companion);

// Removes the temporary file of every OutputFile not yet committed, for a
// process that ends without running destructors. Async-signal-safe.
void remove_pending_outputs();

// Reads a whole file. Throws Failure naming `path`.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace tarnwick::pack
