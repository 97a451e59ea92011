/*
 * Replaces a file as a whole. begin_output creates a temporary file beside the target and opens a
 * stream on it, the caller writes to that stream, and commit_output or commit_outputs closes it,
 * sets its mode and renames it over the target. An OutputFile destroyed before its rename deletes
 * its temporary file. The temporary paths also sit in a small static table that a signal handler
 * reads, so an interrupted run removes them too.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "file_names.h"
#include "pack_errors.h"

namespace tarnwick::pack {
namespace {

// The temporary files a signal must remove: a block and its depfile are
// written side by side, and beside a launcher that is built from them; the
// old depfile is copied aside while both are committed. Only
// async-signal-safe calls in the handler.
constexpr int slots = 4;
// Plain arrays, because the handler may run at any moment and must not touch a std::string.
char pending_path[slots][4096];
volatile std::sig_atomic_t pending[slots] = {};

extern "C" void remove_pending_and_die(int signal_number) {
    // After the clean-up the default action is restored and the signal raised again, so the parent
    // process sees a death by that signal and not a normal exit.
    remove_pending_outputs();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The slot now watching `temp`, or -1 when none is free or the path is too long.
int watch(const std::filesystem::path& temp) {
    static bool installed = false;
    if (!installed) {
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction action {};
            action.sa_handler = remove_pending_and_die;
            sigemptyset(&action.sa_mask);
            sigaction(signal_number, &action, nullptr);
        }
        installed = true;
    }
    const std::string& text = temp.native();
    for (int slot = 0; slot < slots; ++slot) {
        // The longest path that fits has 4095 bytes, which leaves one for the terminating zero
        // copied below.
        if (pending[slot] || text.size() >= sizeof pending_path[slot]) continue;
        std::memcpy(pending_path[slot], text.c_str(), text.size() + 1);
        // Set after the copy: a nonzero flag tells the handler that the path in this slot is
        // complete.
        pending[slot] = 1;
        return slot;
    }
    return -1;
}

void unwatch(int slot) {
    if (slot >= 0) pending[slot] = 0;
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what, int error) {
    throw Failure{{printable(path.native()) + ": " + what + ": " + std::strerror(error)}};
}

// The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
// of 022 an executable gets 0777 & ~022 = 0755 and any other file 0644.
mode_t default_mode(bool executable) {
    mode_t mask = umask(0);
    umask(mask);
    return (executable ? 0777 : 0666) & ~mask;
}

}  // namespace

void remove_pending_outputs() {
    for (int slot = 0; slot < slots; ++slot) {
        if (pending[slot]) unlink(pending_path[slot]);
    }
}

OutputFile::~OutputFile() {
    if (stream != nullptr) std::fclose(stream);
    // temp_path is still set only when the rename has not happened. The file is unlinked before
    // its slot is freed, so a signal between the two still finds it in the table.
    if (!temp_path.empty()) {
        unlink(temp_path.c_str());
        unwatch(watch_slot);
    }
}

void begin_output(OutputFile& file, const std::filesystem::path& path) {
    // The rename would replace a link or a device itself (/dev/stdout, run as
    // root), not write through it.
    struct stat existing {};
    const bool exists = lstat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        throw Failure{{printable(path.native()) + ": exists and is not a regular file; the output is replaced "
                                                  "as a whole, so it must be a regular file or not exist"}};
    }
    // Decided here but applied in finish_output, since mkostemp creates the file with mode 0600.
    // The mask 07777 drops the file type bits: 0100644 becomes 0644.
    file.mode = file.keep_mode_of_existing && exists ? existing.st_mode & 07777 : default_mode(file.executable);
    std::filesystem::path folder = path.parent_path();
    // In the target's own folder, so that the rename stays within one file system. mkostemp
    // overwrites the six X's in place, and pattern then holds the real name.
    std::string pattern = (folder / (path.filename().native() + ".tmp-XXXXXX")).native();
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) fail(path, "cannot create the output", errno);
    file.final_path = path;
    // Set before fdopen can fail, so that the destructor removes the file in that case too.
    file.temp_path = pattern;
    file.watch_slot = watch(file.temp_path);
    file.stream = fdopen(fd, "wb");
    if (file.stream == nullptr) {
        int error = errno;
        close(fd);
        fail(path, "cannot create the output", error);
    }
}

namespace {

// Everything but the rename: written, closed and given its permissions.
void finish_output(OutputFile& file) {
    std::FILE* stream = file.stream;
    // Cleared first, because fail below throws and the destructor would otherwise close the stream
    // a second time.
    file.stream = nullptr;
    // The stream's error flag is sticky, so a failed fwrite shows up here even where the caller
    // ignored its result.
    bool written = std::fflush(stream) == 0 && !std::ferror(stream);
    int error = errno;
    if (std::fclose(stream) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) fail(file.final_path, "cannot write the output", error);
    if (chmod(file.temp_path.c_str(), file.mode) != 0) fail(file.final_path, "cannot set permissions", errno);
}

void place_output(OutputFile& file) {
    if (std::rename(file.temp_path.c_str(), file.final_path.c_str()) != 0) {
        fail(file.final_path, "cannot replace the output", errno);
    }
    // The temporary name no longer exists; an empty path tells the destructor to leave things
    // alone.
    file.temp_path.clear();
    unwatch(file.watch_slot);
}

}  // namespace

void commit_output(OutputFile& file) {
    finish_output(file);
    place_output(file);
}

// The companion goes first, and if the rename of `file` then fails, the companion is restored from
// the copy or, when it had no old version, removed. On success the destructor of old_version
// deletes the copy.
void commit_outputs(OutputFile& file, OutputFile& companion) {
    finish_output(file);
    finish_output(companion);
    OutputFile old_version;
    struct stat existing {};
    const bool had_old = lstat(companion.final_path.c_str(), &existing) == 0;
    if (had_old) {
        const std::string old = read_whole_file(companion.final_path);
        old_version.keep_mode_of_existing = true;
        begin_output(old_version, companion.final_path);
        std::fwrite(old.data(), 1, old.size(), old_version.stream);
        finish_output(old_version);
    }
    place_output(companion);
    try {
        place_output(file);
    } catch (Failure& failure) {
        if (!had_old) {
            unlink(companion.final_path.c_str());
        } else if (std::rename(old_version.temp_path.c_str(), companion.final_path.c_str()) == 0) {
            old_version.temp_path.clear();
            unwatch(old_version.watch_slot);
        } else {
            failure.messages.push_back(printable(companion.final_path.native()) + " could not be put back: " +
                                       std::strerror(errno) + "; its old version is kept as " +
                                       printable(old_version.temp_path.native()));
            // Forgetting the path keeps the destructor from deleting the copy that the message
            // points to.
            old_version.temp_path.clear();
            unwatch(old_version.watch_slot);
        }
        throw;
    }
}

std::string read_whole_file(const std::filesystem::path& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path, "cannot open", errno);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        int error = errno;
        close(fd);
        fail(path, "cannot read", error);
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        throw Failure{{printable(path.native()) + ": not a regular file"}};
    }
    std::string content;
    // The size is only a hint; the loop reads to the end of the file, even if it has grown.
    content.reserve(static_cast<size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            close(fd);
            fail(path, "cannot read", error);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return content;
}

}  // namespace tarnwick::pack
