// Output files that appear complete or not at all.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/host_files.h"

namespace tarnwick::pack {

// Files that an interrupted process removes. On POSIX hosts SIGINT, SIGTERM
// and SIGHUP, on Windows Ctrl+C, Ctrl+Break and a closed console, remove
// every file registered here before the process ends as it would have,
// however many there are; one registered after that has begun is refused.
struct Watch;  // one registered file

// Creates a new file named after `beside` plus ".tmp-" and a unique suffix
// in its folder, open for writing in binary mode and registered for removal
// until unwatch. Returns the stream and sets `temp` and `watch`, or returns
// null and sets `problem` (the system's error, or that the process is
// ending).
// With `folder`, `beside` is a name's full path in that open folder, and
// the file is made there with create_new_file_in.
std::FILE* create_watched_temporary(const std::filesystem::path& beside, std::filesystem::path& temp, Watch*& watch,
                                    std::string& problem, const OpenFolder* folder = nullptr);

// Ends a registration (null is none). The file is left as it is.
void unwatch(Watch* watch);

// A scratch file that other code makes at `path`: registered for removal
// from construction, and removed with its registration by the destructor.
struct ScratchFile {
    std::filesystem::path path;
    Watch* watch = nullptr;

    explicit ScratchFile(std::filesystem::path scratch_path);
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile();
};

// A file written under a temporary name in the folder of its final path and
// renamed over it by commit_output. Until then the final path is untouched;
// the destructor, and an interrupt (see above), remove the temporary file.
struct OutputFile {
    std::filesystem::path final_path;
    // The file that messages name, when final_path is a scratch file on the
    // way to it (a block packed for a launcher); empty: final_path.
    std::filesystem::path named;
    std::filesystem::path temp_path;
    std::FILE* stream = nullptr;
    Watch* watch = nullptr;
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

// Creates the temporary file. Throws Failure naming `path` (or `named`),
// also when `path` exists as anything but a regular file (a link, a device,
// a folder).
void begin_output(OutputFile& file, const std::filesystem::path& path);

// The same for the file `name` (one component, UTF-8) in `folder`: the
// temporary file is made and renamed relative to the open folder, so no
// link is followed, and it gets default_mode(false). Throws Failure naming
// the file, also when `name` exists as anything but a regular file (a link
// is refused, never replaced). `folder` must outlive `file`.
void begin_output_in(OutputFile& file, const OpenFolder& folder, const std::string& name);

// Closes the temporary file, still unnamed, so that another program can
// work on it at temp_path; commit_output then renames what is there. Does
// nothing when it is closed already. Throws Failure as commit_output does.
void close_output(OutputFile& file);

// Closes the file, gives it its permissions (see keep_mode_of_existing) and
// renames it to its final path. Throws Failure naming the final path (or
// `named`); the temporary file is removed then.
void commit_output(OutputFile& file);

// Commits `file` and `companion` together, so that a failure leaves both
// final paths as they were: the companion is renamed into place first, and
// when `file` then cannot be, the companion's old version, copied aside
// beforehand (the cheaper the smaller the companion), is renamed back (or
// the new one removed when there was none). Throws Failure naming what
// failed.
void commit_outputs(OutputFile& file, OutputFile& companion);

// Removes every registered file, for a process that ends without running
// destructors, and refuses registrations from then on. Async-signal-safe:
// it allocates nothing, and it waits (a few seconds at most) only for a
// registration that is making its file at that moment.
void remove_pending_outputs();

// Installs the interrupt handler (see above) for the whole run, so that an
// interrupt before any file is registered is reported too. The handler
// removes the registered files and then says in one line on standard error
// that the run was interrupted and what stays: "nothing was left behind",
// or how many outputs it had put in place. Calling it again does nothing.
void report_interrupts();

// Reads a whole file. Throws Failure naming `path`.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace tarnwick::pack
