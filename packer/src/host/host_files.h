// The host system for the packer: what it needs of the file system, the
// console and the process, one implementation per host (host_files_posix.cpp,
// host_files_win32.cpp), chosen at link time, with what is alike on both
// written once (host_files.cpp). Paths are std::filesystem
// paths; their text is UTF-8 everywhere outside this seam. Operations report
// failure as a result with the system's own words and never throw.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::pack {

// A path from UTF-8 text (a command-line argument, a name in the block).
std::filesystem::path path_from_utf8(std::string_view text);

// A path's text as UTF-8. A name the file system gives that is not valid
// Unicode (bytes that are not UTF-8, UTF-16 with an unpaired surrogate) comes
// out as invalid UTF-8, which the name checks refuse and printable() marks.
std::string path_utf8(const std::filesystem::path& path);

// True on Windows, whose file systems compare names ignoring letter case
// (as fold_case in block/file_names.h does); false on POSIX hosts, whose
// names are compared byte for byte.
bool names_ignore_case();

enum class EntryKind { folder, file, link, other };

// One entry of a folder, as the listing gives it; a link (a symbolic link,
// a junction or any other reparse point) is never followed.
struct FolderEntry {
    std::string name;        // UTF-8, see path_utf8
    EntryKind kind = EntryKind::other;
    std::string other_kind;  // for other: "FIFO", "socket", ...
    uint64_t size = 0;       // for file
    std::string problem;     // what could not be read about it; "" when nothing
};

// The entries of `folder` (not "." or ".."), in no particular order. Returns
// "" or why the folder could not be listed.
std::string list_folder(const std::filesystem::path& folder, std::vector<FolderEntry>& entries);

inline constexpr std::string_view read_not_regular = "not a regular file";
inline constexpr std::string_view read_too_large = "too large";

// Reads a whole regular file and appends its bytes to those `content`
// already holds, into the room it has reserved first: a caller that
// reserved room for the whole file holds it once. A link is followed only
// when `follow_link`. Returns "" or the problem: "cannot open: <error>",
// "cannot read: <error>", read_not_regular or read_too_large (more than
// `limit` bytes, also when it grew while being read); on failure `content`
// is cut back to what it held before.
std::string append_file(const std::filesystem::path& path, bool follow_link, uint64_t limit, std::string& content);

// As append_file, into an emptied `content`.
inline std::string read_file(const std::filesystem::path& path, bool follow_link, uint64_t limit,
                             std::string& content) {
    content.clear();
    return append_file(path, follow_link, limit, content);
}

// A regular file held open after read_held_file read it, so that what is
// done to it next reaches the file that was read, whatever has been renamed
// or linked in its place since. `handle` is the host's (a descriptor on POSIX
// hosts, a HANDLE on Windows); -1 when none is held.
struct HeldFile {
    intptr_t handle = -1;

    HeldFile() = default;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();
};

// As read_file, a link never followed, and the file is then held in `file`
// (which lets go of what it held before). On failure `file` is left as it
// was.
std::string read_held_file(const std::filesystem::path& path, uint64_t limit, std::string& content, HeldFile& file);

// Sets the modification time of the file `file` holds to now, through its
// handle, and leaves its access time. Returns "" or the system's error.
std::string set_modified_now(const HeldFile& file);

// What is at `path` now, a link not followed.
struct ExistingFile {
    bool exists = false;
    bool regular = false;
    unsigned mode = 0;  // permission bits (POSIX hosts)
};
ExistingFile existing_file(const std::filesystem::path& path);

// What is at `path` as the launcher's existence test sees it, and whether
// the path itself is a link. `exists` and `folder` follow links; an entry
// that cannot be opened (access denied, a sharing violation) still exists
// when its folder lists it. `link` is the path's own entry (a symbolic link,
// a junction or any other reparse point), read without following it; where
// it points is `link_target` (UTF-8, as the link holds it), or "" and
// `link_problem` saying why it cannot be told.
struct PathState {
    bool exists = false;
    bool folder = false;
    bool link = false;
    std::string link_target;
    std::string link_problem;
};
PathState path_state(const std::filesystem::path& path);

// Which file a path names, so that two paths to one file compare equal
// however they reach it (another spelling, a link, a hard link): an existing
// file, links followed, by its device and inode (POSIX hosts) or its volume
// serial number and file index (Windows); a file that does not exist yet by
// its folder's identity and its name, in upper case on Windows, where names
// ignore letter case. `known` is false when neither can be had (the folder
// is missing or cannot be read); such a path equals no other.
struct FileIdentity {
    bool known = false;
    uint64_t volume = 0;
    uint64_t file = 0;
    std::filesystem::path::string_type name;  // empty for an existing file

    bool operator==(const FileIdentity& other) const {
        return known && other.known && volume == other.volume && file == other.file && name == other.name;
    }
};
FileIdentity file_identity(const std::filesystem::path& path);

// Empty when only the user running the packer can change what is in
// `folder`: it is a folder and not a link (a junction or other reparse point
// on Windows) and, on POSIX hosts, owned by that user and writable by neither
// group nor others. Otherwise what is wrong ("a link, not a folder of its
// own", "owned by user 1001", "writable by group or others (mode 0775)") or
// why it cannot be told. The Windows host leaves access to the folder's ACL.
std::string private_folder_problem(const std::filesystem::path& folder);

// The permissions a new file gets: 0666 (0777 when `executable`) less the
// umask on POSIX hosts.
unsigned default_mode(bool executable);

// A file made by create_new_file: the system's handle of it (a descriptor on
// POSIX hosts, a HANDLE on Windows), or -1 and why there is none.
struct NewFile {
    intptr_t handle = -1;
    bool name_taken = false;  // something exists at the path already
    unsigned long error = 0;  // the system's error code; see system_error_text
};

// Creates the file `path`, empty and open for writing, and nothing else:
// whatever exists there, a link included, is left alone (name_taken). Makes
// no allocation and takes no lock, so that a termination cleanup may wait for
// it. On Windows the file is shared for deletion: the console handler can
// delete it while it is open, and it goes when its last handle is closed.
NewFile create_new_file(const std::filesystem::path::value_type* path);

// A binary write stream on a file from create_new_file; null when none can be
// made (the handle is then closed) and `problem` set.
std::FILE* stream_on_new_file(intptr_t handle, std::string& problem);

// The system's words for an error code of NewFile.
std::string system_error_text(unsigned long error);

// A folder held open, so that what lies below it is reached relative to
// it and never through a link. `handle` is the host's (a descriptor on
// POSIX hosts, a HANDLE on Windows, held without delete sharing so that the
// folder cannot be renamed or replaced while it is open); -1 when closed.
struct OpenFolder {
    std::filesystem::path path;  // for messages, and for what a Windows host opens by name
    intptr_t handle = -1;

    OpenFolder() = default;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    ~OpenFolder();
};

// Opens the folder `path`, made first with its missing ancestors when it
// does not exist. `path` is the user's own choice: links on the way to it
// are followed. Returns "" or the problem.
std::string open_folder(const std::filesystem::path& path, OpenFolder& folder);

// Opens the folder `name` (one component, UTF-8) in `parent`, made first
// when it does not exist, never following a link: a link there, or anything
// but a folder, is refused ("is a link, which is not followed", "exists and
// is not a folder"). Returns "" or the problem.
std::string open_subfolder(const OpenFolder& parent, std::string_view name, OpenFolder& folder);

// What is at `name` in `folder`, a link not followed (a link is neither
// regular nor a folder).
ExistingFile existing_file_in(const OpenFolder& folder, std::string_view name);

// create_new_file for the file `name` in `folder`, whose full path is
// `path`: never made through a link, and with the permissions
// default_mode(false) gives. Makes no allocation and takes no lock either.
NewFile create_new_file_in(const OpenFolder& folder, const std::filesystem::path::value_type* name,
                           const std::filesystem::path::value_type* path);

// Renames `from` over `to`, both in `folder`. Returns "" or the system's error.
std::string rename_in(const OpenFolder& folder, std::string_view from, std::string_view to);

// Removes the file `name` in `folder`; nothing when it cannot.
void remove_in(const OpenFolder& folder, std::string_view name);

// Each returns "" or the system's error.
std::string set_mode(const std::filesystem::path& path, unsigned mode);
std::string rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; safe in a signal or console control handler.
void remove_file_now(const std::filesystem::path::value_type* path);

// Runs `cleanup` when the process is interrupted or told to end (Ctrl+C,
// SIGTERM, a closed console), before it ends as it would have.
void on_termination(void (*cleanup)());

// While `held`, the cleanup of on_termination does not run in this thread
// (POSIX hosts hold the signals off), so a cleanup that waits for something
// this thread does cannot wait for itself. On Windows the console handler
// runs on a thread of its own and nothing needs holding.
void hold_termination(bool held);

// Writes `size` bytes of `text` to standard error unbuffered, as far as it
// can; safe in a signal or console control handler.
void write_error_now(const char* text, size_t size);

// Sleeps about a millisecond; safe in a signal or console control handler.
void pause_briefly();

// The packer's folder in the user's caches: $XDG_CACHE_HOME/tarnwick or
// ~/.cache/tarnwick on POSIX hosts, %LOCALAPPDATA%\tarnwick-pack\cache on
// Windows; empty when there is none.
std::filesystem::path user_cache_folder();

// The folder of the running executable; empty when it cannot be found.
std::filesystem::path own_executable_folder();

unsigned long process_id();

// `path` (UTF-8) quoted for the host's shell, so that it stays one word
// whatever it holds: in single quotes for /bin/sh, each ' written '\'';
// in double quotes for cmd.exe, where a path holding ", %, ! or a control
// character cannot be quoted safely and is refused. Returns "" and sets
// `problem` for that.
std::string shell_quoted(const std::string& path, std::string& problem);

// The environment variable `name` as UTF-8; empty when it is not set.
std::string environment_text(const char* name);

// Runs `command` (UTF-8) through the host's shell (/bin/sh -c on POSIX
// hosts, cmd.exe /c on Windows) and waits for it. It shares our stdin and
// stderr; its stdout goes to our stderr, so that ours carries nothing but
// what we print. Returns its exit status, or -1 and sets `problem` when it
// could not be started or did not exit (a signal ended it).
int run_shell_command(const std::string& command, std::string& problem);

bool stderr_is_terminal();

// Writes UTF-8 text to stdout or stderr: to a console as UTF-16 on Windows,
// elsewhere as the bytes it is. Returns false when the write failed.
bool write_text(std::FILE* stream, std::string_view text);

// Makes every large allocation (a file's content, a stream) a mapping of
// its own, so that its memory goes back to the system when it is freed.
// Otherwise glibc raises its threshold after the first large free and keeps
// later buffers in the heap, and the packer's peak grows with the folder
// instead of with what it holds at a time.
void map_large_buffers_apart();

}  // namespace tarnwick::pack
