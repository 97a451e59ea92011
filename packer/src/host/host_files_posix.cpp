/*
 * Carries out file, folder, signal and shell work with POSIX calls and hands failures back as text
 * or result fields. An output file can pass through a chain: open_folder or open_subfolder yields
 * an OpenFolder with a descriptor, create_new_file_in makes a file relative to it,
 * stream_on_new_file wraps that file, and rename_in or remove_in settles its name. Working from
 * the descriptor keeps these steps in one folder even if its path is renamed meanwhile. The one
 * variable shared between calls is termination_cleanup, which on_termination sets before it
 * installs the handler that calls it.
 */
#include "host/host_files.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "host/host_handles.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;

// The bytes are taken over unchanged and not checked as UTF-8, so path_utf8 gives back exactly
// what came in.
fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_utf8(const fs::path& path) { return path.native(); }

bool names_ignore_case() { return false; }

namespace {

std::string kind_of(fs::file_type type) {
    switch (type) {
        case fs::file_type::fifo: return "FIFO";
        case fs::file_type::socket: return "socket";
        case fs::file_type::block: return "block device";
        case fs::file_type::character: return "character device";
        default: return "special file";
    }
}

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

// Appends to `entries` without clearing it. A failure of the listing itself ends the loop and is
// returned, with the entries read so far left in place; a failure on one entry goes into that
// entry's `problem` and the listing goes on.
std::string list_folder(const fs::path& folder, std::vector<FolderEntry>& entries) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        FolderEntry entry;
        entry.name = it->path().filename().native();
        std::error_code entry_error;
        // The status of the entry itself, not of a link's target; otherwise a link to a folder
        // would be listed as a folder.
        const fs::file_status status = it->symlink_status(entry_error);
        if (entry_error) {
            entry.problem = "cannot read its type: " + entry_error.message();
        } else if (status.type() == fs::file_type::directory) {
            entry.kind = EntryKind::folder;
        } else if (status.type() == fs::file_type::symlink) {
            entry.kind = EntryKind::link;
        } else if (status.type() == fs::file_type::regular) {
            entry.kind = EntryKind::file;
            entry.size = it->file_size(entry_error);
            if (entry_error) entry.problem = "cannot read its size: " + entry_error.message();
        } else {
            entry.other_kind = kind_of(status.type());
        }
        entries.push_back(std::move(entry));
    }
    return error ? error.message() : "";
}

// Opened without blocking, so that a FIFO without a writer is refused at
// once instead of holding the tool; a regular file reads the same either way.
intptr_t open_regular_file(const fs::path& path, bool follow_link, uint64_t& size, std::string& problem) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW));
    // With O_NOFOLLOW, ELOOP is how open reports that the last part of the path is a link.
    if (fd < 0 && errno == ELOOP && !follow_link) {
        problem = read_not_regular;
        return -1;
    }
    if (fd < 0) {
        problem = "cannot open: " + error_text(errno);
        return -1;
    }
    struct stat info {};
    // Asked of the descriptor, not the path, so type and size belong to the very file that will be
    // read.
    if (fstat(fd, &info) != 0) {
        problem = "cannot read: " + error_text(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = read_not_regular;
    } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        problem = "cannot read: " + error_text(errno);
    }
    // `problem` serves as the failure flag, so it must be empty on entry: text left from an
    // earlier call would close a good file and return -1.
    if (!problem.empty()) {
        close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(info.st_size);
    return fd;
}

// Returns 0 both at the end of the file and on failure; only `problem` tells them apart, and it is
// not cleared here. A result shorter than `room` is no sign of the end.
size_t read_some(intptr_t handle, char* into, size_t room, std::string& problem) {
    for (;;) {
        const ssize_t got = read(static_cast<int>(handle), into, room);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) {
            problem = "cannot read: " + error_text(errno);
            return 0;
        }
    }
}

void close_handle(intptr_t handle) {
    if (handle >= 0) close(static_cast<int>(handle));
}

std::string set_modified_now(const HeldFile& file) {
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};  // the access time as it is
    return futimens(static_cast<int>(file.handle), times) == 0 ? "" : error_text(errno);
}

// lstat looks at the entry itself, so a link counts as existing but not regular, even when its
// target is a regular file. The mask 07777 keeps the permission bits with set-user-ID,
// set-group-ID and sticky, and drops the file type.
ExistingFile existing_file(const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return {};
    return {true, S_ISREG(info.st_mode), static_cast<unsigned>(info.st_mode & 07777)};
}

PathState path_state(const fs::path& path) {
    PathState state;
    struct stat info {};
    const bool listed = lstat(path.c_str(), &info) == 0;
    if (listed && S_ISLNK(info.st_mode)) {
        state.link = true;
        std::error_code error;
        const fs::path target = fs::read_symlink(path, error);
        if (error) {
            state.link_problem = "cannot read the link: " + error.message();
        } else {
            state.link_target = target.native();
        }
    }
    // Unlike the lstat above, stat follows links: a link whose target is missing ends with `link`
    // true and `exists` false.
    if (stat(path.c_str(), &info) == 0) {
        state.exists = true;
        state.folder = S_ISDIR(info.st_mode);
    } else if (errno == EACCES && listed && !state.link) {
        state.exists = true;
        state.folder = false;
    }
    return state;
}

// Lets two spellings of one path compare equal even before the file exists. An existing file is
// known by device and inode with an empty name; a missing one by its folder's device and inode
// plus its own name, so "out/a" and "./out/a" agree once "out" exists. A path ending in a slash
// has no file name, and gets no identity if it is missing.
FileIdentity file_identity(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) return {true, uint64_t(info.st_dev), uint64_t(info.st_ino), {}};
    if (errno != ENOENT || path.filename().empty()) return {};
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    return {true, uint64_t(info.st_dev), uint64_t(info.st_ino), path.filename().native()};
}

std::string private_folder_problem(const fs::path& folder) {
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) return "cannot read its owner: " + error_text(errno);
    if (S_ISLNK(info.st_mode)) return "a link, not a folder of its own";
    if (!S_ISDIR(info.st_mode)) return "not a folder";
    if (info.st_uid != geteuid()) return "owned by user " + std::to_string(info.st_uid) + ", not by this user";
    // Mode 0775 has the group write bit 0020 and is refused; 0755 has neither bit and passes.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string("writable by group or others (mode ") + mode + ")";
    }
    return "";
}

unsigned default_mode(bool executable) {
    // umask can only be read by setting it, so the second call puts the old value back at once;
    // the mask belongs to the whole process. With a mask of 022, 0666 becomes 0644 and 0777
    // becomes 0755.
    mode_t mask = umask(0);
    umask(mask);
    return (executable ? 0777 : 0666) & ~mask;
}

namespace {

// What an open of a new file gave: the descriptor, or errno's account.
NewFile new_file(int fd) {
    NewFile file;
    if (fd >= 0) {
        file.handle = fd;
    } else {
        file.name_taken = errno == EEXIST;
        file.error = static_cast<unsigned long>(errno);
    }
    return file;
}

}  // namespace

NewFile create_new_file(const char* path) {
    // O_EXCL makes the open fail with EEXIST if anything has the name, even a link to nowhere,
    // which new_file reports as name_taken. Mode 0600 leaves the file to its owner until set_mode
    // widens it.
    return new_file(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Takes over the descriptor in either case: on success fclose on the stream closes it, on failure
// it is closed here. The caller must not close it again.
std::FILE* stream_on_new_file(intptr_t handle, std::string& problem) {
    std::FILE* stream = fdopen(static_cast<int>(handle), "wb");
    if (stream == nullptr) {
        problem = error_text(errno);
        close(static_cast<int>(handle));
    }
    return stream;
}

std::string system_error_text(unsigned long error) { return error_text(static_cast<int>(error)); }

std::string open_folder(const fs::path& path, OpenFolder& folder) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return "cannot make the folder: " + error.message();
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "cannot open the folder: " + error_text(errno);
    folder = OpenFolder();
    folder.path = path;
    folder.handle = fd;
    return "";
}

namespace {

int descriptor(const OpenFolder& folder) { return static_cast<int>(folder.handle); }

// Why `name` in `parent` could not be opened as a folder, in the words of
// what is there.
std::string not_a_folder(int parent, const std::string& name, int error) {
    struct stat info {};
    if (fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return "is a link, which is not followed";
        if (!S_ISDIR(info.st_mode)) return "exists and is not a folder";
    }
    return "cannot open the folder: " + error_text(error);
}

}  // namespace

std::string open_subfolder(const OpenFolder& parent, std::string_view name, OpenFolder& folder) {
    const std::string text(name);
    // A name already there is no failure yet: the openat below decides whether it is a folder, and
    // O_NOFOLLOW makes it refuse a link.
    if (mkdirat(descriptor(parent), text.c_str(), 0777) != 0 && errno != EEXIST) {
        return "cannot make the folder: " + error_text(errno);
    }
    const int fd = openat(descriptor(parent), text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return not_a_folder(descriptor(parent), text, errno);
    // `folder` is reset before parent.path is read, so the two must be different objects.
    folder = OpenFolder();
    folder.path = parent.path / text;
    folder.handle = fd;
    return "";
}

ExistingFile existing_file_in(const OpenFolder& folder, std::string_view name) {
    struct stat info {};
    if (fstatat(descriptor(folder), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return {true, S_ISREG(info.st_mode), static_cast<unsigned>(info.st_mode & 07777)};
}

NewFile create_new_file_in(const OpenFolder& folder, const char* name, const char*) {
    // Mode 0666 is cut down by the umask, unlike the 0600 of create_new_file. The unnamed last
    // parameter is not needed, as the name is resolved from the folder's descriptor.
    return new_file(openat(descriptor(folder), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

// Replaces an existing file `to` in one step, so that name shows either the old file or the new
// one.
std::string rename_in(const OpenFolder& folder, std::string_view from, std::string_view to) {
    return renameat(descriptor(folder), std::string(from).c_str(), descriptor(folder), std::string(to).c_str()) == 0
               ? ""
               : error_text(errno);
}

void remove_in(const OpenFolder& folder, std::string_view name) {
    unlinkat(descriptor(folder), std::string(name).c_str(), 0);
}

std::string set_mode(const fs::path& path, unsigned mode) {
    return chmod(path.c_str(), mode) == 0 ? "" : error_text(errno);
}

std::string rename_over(const fs::path& from, const fs::path& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? "" : error_text(errno);
}

// A bare system call without allocation, so it may be used inside a signal handler; the same holds
// for write_error_now.
void remove_file_now(const char* path) { unlink(path); }

void write_error_now(const char* text, size_t size) {
    while (size > 0) {
        const ssize_t written = write(STDERR_FILENO, text, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        // A write may take only part: if 4 of 10 bytes went out, the next round starts at byte 4
        // with 6 left.
        text += written;
        size -= static_cast<size_t>(written);
    }
}

namespace {

void (*termination_cleanup)() = nullptr;

sigset_t termination_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal_number);
    return signals;
}

// The other termination signals wait meanwhile, so that the cleanup runs
// once; the raised signal is delivered when the handler returns.
extern "C" void clean_up_and_die(int signal_number) {
    termination_cleanup();
    // The default action has to be back before the raise, or the signal would only enter this
    // handler again. Dying by the signal also shows the parent process the true cause.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

void on_termination(void (*cleanup)()) {
    // Set before the handlers go in, because clean_up_and_die calls it without a check; for the
    // same reason `cleanup` must not be null.
    termination_cleanup = cleanup;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = clean_up_and_die;
        action.sa_mask = termination_signals();
        sigaction(signal_number, &action, nullptr);
    }
}

// Blocks the signals for the calling thread only. One that arrives while held stays pending and is
// delivered on release. Holds do not nest: one release ends any number of them.
void hold_termination(bool held) {
    const sigset_t signals = termination_signals();
    pthread_sigmask(held ? SIG_BLOCK : SIG_UNBLOCK, &signals, nullptr);
}

void pause_briefly() {
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
}

fs::path user_cache_folder() {
    const char* cache_home = std::getenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is passed over in favour of HOME. With "/var/c" the result is
    // "/var/c/tarnwick"; with neither variable usable it is an empty path.
    if (cache_home != nullptr && cache_home[0] == '/') return fs::path(cache_home) / "tarnwick";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return fs::path(home) / ".cache" / "tarnwick";
    return {};
}

fs::path own_executable_folder() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self.parent_path();
}

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

std::string shell_quoted(const std::string& path, std::string& problem) {
    problem.clear();
    std::string quoted = "'";
    // Inside single quotes sh gives no other character a meaning, so only the quote itself needs
    // care: close, add an escaped quote, reopen. The name it's becomes 'it'\''s'. No path is
    // refused here, so `problem` ends empty.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Returns the command's exit status, 0 to 255, or -1 with `problem` set when it could not be
// started or waited for, or died by a signal.
int run_shell_command(const std::string& command, std::string& problem) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The command's standard output goes to standard error, so it cannot mix with what this
    // process writes to its own output.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    char shell[] = "/bin/sh", option[] = "-c";
    std::string text = command;
    char* arguments[] = {shell, option, text.data(), nullptr};
    pid_t child = 0;
    // posix_spawn returns the error number itself, so errno is not consulted.
    const int error = posix_spawn(&child, shell, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        problem = std::string("cannot start /bin/sh: ") + std::strerror(error);
        return -1;
    }
    int status = 0;
    // A signal handled during the wait interrupts it with EINTR; waiting again keeps the child
    // from being left unreaped.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            problem = std::string("cannot wait for it: ") + std::strerror(errno);
            return -1;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    problem = "ended by signal " + std::to_string(WTERMSIG(status));
    return -1;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) != 0; }

// True means that the stream took all the bytes; they may still sit in its buffer until a flush or
// close, which can fail on its own.
bool write_text(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

void map_large_buffers_apart() {
#ifdef __GLIBC__
    // From 1 << 20 bytes (1 MiB) up, glibc gives an allocation its own mapping, which returns to
    // the system when freed. Setting the threshold also stops glibc from raising it by itself.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace tarnwick::pack
