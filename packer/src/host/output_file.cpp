#include "output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "host/host_files.h"
#include "host/messages.h"
#include "host/pack_errors.h"

namespace tarnwick::pack {
namespace {

// The temporary files a signal must remove: a block and its depfile are
// written side by side, and beside a launcher that is built from them; the
// old depfile is copied aside while both are committed. Only
// async-signal-safe calls in the handler.
constexpr int slots = 4;
std::filesystem::path::value_type pending_path[slots][4096];
volatile std::sig_atomic_t pending[slots] = {};

// The slot now watching `temp`, or -1 when none is free or the path is too long.
int watch(const std::filesystem::path& temp) {
    static bool installed = false;
    if (!installed) {
        on_termination(remove_pending_outputs);
        installed = true;
    }
    const std::filesystem::path::string_type& text = temp.native();
    for (int slot = 0; slot < slots; ++slot) {
        if (pending[slot] || text.size() >= std::size(pending_path[slot])) continue;
        std::memcpy(pending_path[slot], text.c_str(), (text.size() + 1) * sizeof text[0]);
        pending[slot] = 1;
        return slot;
    }
    return -1;
}

void unwatch(int slot) {
    if (slot >= 0) pending[slot] = 0;
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what, const std::string& error) {
    throw Failure{{shown(path) + ": " + what + ": " + error}};
}

}  // namespace

void remove_pending_outputs() {
    for (int slot = 0; slot < slots; ++slot) {
        if (pending[slot]) remove_file_now(pending_path[slot]);
    }
}

OutputFile::~OutputFile() {
    if (stream != nullptr) std::fclose(stream);
    if (!temp_path.empty()) {
        if (folder != nullptr) {
            remove_in(*folder, temp_name);
        } else {
            remove_file_now(temp_path.c_str());
        }
        unwatch(watch_slot);
    }
}

void begin_output(OutputFile& file, const std::filesystem::path& path) {
    // The rename would replace a link or a device itself (/dev/stdout, run as
    // root), not write through it.
    const ExistingFile existing = existing_file(path);
    if (existing.exists && !existing.regular) {
        throw Failure{{shown(path) + ": exists and is not a regular file; the output is replaced "
                                     "as a whole, so it must be a regular file or not exist"}};
    }
    file.mode = file.keep_mode_of_existing && existing.exists ? existing.mode : default_mode(file.executable);
    std::string problem;
    std::filesystem::path temp;
    std::FILE* stream = create_temporary(path, temp, problem);
    if (stream == nullptr) fail(path, "cannot create the output", problem);
    file.final_path = path;
    file.temp_path = temp;
    file.watch_slot = watch(file.temp_path);
    file.stream = stream;
}

void begin_output_in(OutputFile& file, const OpenFolder& folder, const std::string& name) {
    const std::filesystem::path path = folder.path / path_from_utf8(name);
    const ExistingFile existing = existing_file_in(folder, name);
    if (existing.exists && !existing.regular) {
        throw Failure{{shown(path) + ": exists and is not a regular file (a link is not followed or replaced)"}};
    }
    std::string problem;
    std::string temp;
    std::FILE* stream = create_temporary_in(folder, name, temp, problem);
    if (stream == nullptr) fail(path, "cannot create the file", problem);
    file.final_path = path;
    file.folder = &folder;
    file.name = name;
    file.temp_name = temp;
    file.temp_path = folder.path / path_from_utf8(temp);
    file.watch_slot = watch(file.temp_path);
    file.stream = stream;
}

namespace {

// Everything but the rename: written, closed and given its permissions.
void finish_output(OutputFile& file) {
    std::FILE* stream = file.stream;
    file.stream = nullptr;
    bool written = std::fflush(stream) == 0 && !std::ferror(stream);
    std::string error = written ? "" : std::strerror(errno);
    if (std::fclose(stream) != 0 && written) {
        written = false;
        error = std::strerror(errno);
    }
    if (!written) fail(file.final_path, "cannot write the output", error);
    if (file.folder != nullptr) return;  // made with its permissions
    if (std::string problem = set_mode(file.temp_path, file.mode); !problem.empty()) {
        fail(file.final_path, "cannot set permissions", problem);
    }
}

void place_output(OutputFile& file) {
    const std::string problem = file.folder != nullptr ? rename_in(*file.folder, file.temp_name, file.name)
                                                       : rename_over(file.temp_path, file.final_path);
    if (!problem.empty()) {
        fail(file.final_path, "cannot replace the output", problem);
    }
    file.temp_path.clear();
    unwatch(file.watch_slot);
}

}  // namespace

void commit_output(OutputFile& file) {
    finish_output(file);
    place_output(file);
}

void commit_outputs(OutputFile& file, OutputFile& companion) {
    finish_output(file);
    finish_output(companion);
    OutputFile old_version;
    const bool had_old = existing_file(companion.final_path).exists;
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
            remove_file_now(companion.final_path.c_str());
        } else if (std::string problem = rename_over(old_version.temp_path, companion.final_path); problem.empty()) {
            old_version.temp_path.clear();
            unwatch(old_version.watch_slot);
        } else {
            failure.messages.push_back(shown(companion.final_path) + " could not be put back: " + problem +
                                       "; its old version is kept as " + shown(old_version.temp_path));
            old_version.temp_path.clear();
            unwatch(old_version.watch_slot);
        }
        throw;
    }
}

std::string read_whole_file(const std::filesystem::path& path) {
    std::string content;
    const std::string problem = read_file(path, true, UINT64_MAX, content);
    if (!problem.empty()) throw Failure{{shown(path) + ": " + problem}};
    return content;
}

}  // namespace tarnwick::pack
