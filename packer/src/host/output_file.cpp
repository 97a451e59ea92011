#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "host/host_files.h"
#include "host/messages.h"
#include "host/pack_errors.h"

namespace tarnwick::pack {

// The registered files, in slots made as needed and never freed, so that the
// handler can walk them whenever it runs without taking a lock. An owner
// fills a slot while it is not armed; the handler reads only armed slots, and
// only after `ending` is set, from when no owner fills a slot again. A file
// is made inside a making section, in which its slot is armed first: the
// handler waits for every section to end before it removes anything, so it
// never misses a file that is being made, and a section that begins after
// `ending` makes nothing.
struct Watch {
    enum State { idle, filling, armed };
    std::atomic<int> state{idle};
    // Temporaries are removed before other files: a temporary may be renamed
    // to a scratch file's name while the handler runs.
    bool temporary = true;
    std::filesystem::path::string_type path;
};

namespace {

struct WatchBlock {
    Watch watches[16];
    std::atomic<WatchBlock*> next{nullptr};
};

WatchBlock first_block;
std::mutex claiming;  // between owners; the handler takes no lock
std::atomic<bool> ending{false};
std::atomic<int> making{0};
// Outputs put in place (scratch files on their way to one aside): an
// interrupt leaves them.
std::atomic<unsigned long> placed{0};

// Removes the registered files, then says so: built in a buffer of its own,
// since the handler may allocate nothing.
void clean_up_interrupted() {
    remove_pending_outputs();
    static char line[128];
    const char* const lead = "tarnwick-pack: interrupted; ";
    size_t size = 0;
    auto add = [&](const char* text) {
        while (*text != '\0' && size < sizeof line) line[size++] = *text++;
    };
    add(lead);
    const unsigned long stay = placed;
    if (stay == 0) {
        add("nothing was left behind\n");
    } else {
        char digits[24];
        size_t count = 0;
        for (unsigned long rest = stay; rest > 0 || count == 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
        while (count > 0 && size < sizeof line) line[size++] = digits[--count];
        add(stay == 1 ? " file written stays\n" : " files written stay\n");
    }
    write_error_now(line, size);
}

// A slot being filled, or null when the process is ending.
Watch* claim() {
    report_interrupts();
    Watch* claimed = nullptr;
    {
        std::lock_guard lock(claiming);
        for (WatchBlock* block = &first_block; claimed == nullptr; block = block->next) {
            for (Watch& watch : block->watches) {
                int expected = Watch::idle;
                if (watch.state.compare_exchange_strong(expected, Watch::filling)) {
                    claimed = &watch;
                    break;
                }
            }
            if (claimed == nullptr && block->next == nullptr) block->next = new WatchBlock;
        }
    }
    if (ending) {
        claimed->state = Watch::idle;
        return nullptr;
    }
    return claimed;
}

const std::string ending_problem = "the packer is being stopped";

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what, const std::string& error) {
    throw Failure{{shown(path) + ": " + what + ": " + error}};
}

const std::filesystem::path& named(const OutputFile& file, const std::filesystem::path& path) {
    return file.named.empty() ? path : file.named;
}

}  // namespace

std::FILE* create_watched_temporary(const std::filesystem::path& beside, std::filesystem::path& temp, Watch*& watch,
                                    std::string& problem, const OpenFolder* folder) {
    static std::atomic<unsigned long> counter{0};
    Watch* claimed = claim();
    if (claimed == nullptr) {
        problem = ending_problem;
        return nullptr;
    }
    claimed->temporary = true;
    NewFile made;
    bool refused = false;
    do {
        std::filesystem::path name = beside;
        name += ".tmp-" + std::to_string(process_id()) + "-" + std::to_string(counter++);
        claimed->path = name.native();
        const std::filesystem::path::string_type leaf = name.filename().native();
        // The signals are held so that the handler cannot run in this thread
        // and wait for this section.
        hold_termination(true);
        ++making;
        refused = ending;
        if (!refused) {
            claimed->state = Watch::armed;
            made = folder != nullptr ? create_new_file_in(*folder, leaf.c_str(), claimed->path.c_str())
                                     : create_new_file(claimed->path.c_str());
            if (made.handle == -1) claimed->state = Watch::filling;
        }
        --making;
        hold_termination(false);
    } while (!refused && made.handle == -1 && made.name_taken);
    if (made.handle == -1) {
        problem = refused ? ending_problem : system_error_text(made.error);
        claimed->state = Watch::idle;
        return nullptr;
    }
    std::FILE* stream = stream_on_new_file(made.handle, problem);
    if (stream == nullptr) {
        if (folder != nullptr) {
            remove_in(*folder, path_utf8(std::filesystem::path(claimed->path).filename()));
        } else {
            remove_file_now(claimed->path.c_str());
        }
        claimed->state = Watch::idle;
        return nullptr;
    }
    temp = claimed->path;
    watch = claimed;
    return stream;
}

namespace {

// Registers `path`, a file that something else makes later, for removal.
// Null when the process is ending.
Watch* watch_path(const std::filesystem::path& path) {
    Watch* claimed = claim();
    if (claimed == nullptr) return nullptr;
    claimed->temporary = false;
    claimed->path = path.native();
    claimed->state = Watch::armed;
    return claimed;
}

}  // namespace

void unwatch(Watch* watch) {
    if (watch != nullptr) watch->state = Watch::idle;
}

void report_interrupts() {
    static const bool installed = (on_termination(clean_up_interrupted), true);
    (void)installed;
}

void remove_pending_outputs() {
    ending = true;
    for (int waited = 0; making > 0 && waited < 5000; ++waited) pause_briefly();
    for (const bool temporaries : {true, false}) {
        for (WatchBlock* block = &first_block; block != nullptr; block = block->next) {
            for (Watch& watch : block->watches) {
                if (watch.state == Watch::armed && watch.temporary == temporaries) remove_file_now(watch.path.c_str());
            }
        }
    }
}

ScratchFile::ScratchFile(std::filesystem::path scratch_path) : path(std::move(scratch_path)), watch(watch_path(path)) {}

ScratchFile::~ScratchFile() {
    remove_file_now(path.c_str());
    unwatch(watch);
}

OutputFile::~OutputFile() {
    if (stream != nullptr) std::fclose(stream);
    if (!temp_path.empty()) {
        if (folder != nullptr) {
            remove_in(*folder, temp_name);
        } else {
            remove_file_now(temp_path.c_str());
        }
        unwatch(watch);
    }
}

void begin_output(OutputFile& file, const std::filesystem::path& path) {
    // The rename would replace a link or a device itself (/dev/stdout, run as
    // root), not write through it.
    const ExistingFile existing = existing_file(path);
    if (existing.exists && !existing.regular) {
        throw Failure{{shown(named(file, path)) + ": exists and is not a regular file; the output is replaced "
                                                  "as a whole, so it must be a regular file or not exist"}};
    }
    file.mode = file.keep_mode_of_existing && existing.exists ? existing.mode : default_mode(file.executable);
    std::string problem;
    std::filesystem::path temp;
    std::FILE* stream = create_watched_temporary(path, temp, file.watch, problem);
    if (stream == nullptr) fail(named(file, path), "cannot create the output", problem);
    file.final_path = path;
    file.temp_path = temp;
    file.stream = stream;
}

void begin_output_in(OutputFile& file, const OpenFolder& folder, const std::string& name) {
    const std::filesystem::path path = folder.path / path_from_utf8(name);
    const ExistingFile existing = existing_file_in(folder, name);
    if (existing.exists && !existing.regular) {
        throw Failure{{shown(path) + ": exists and is not a regular file (a link is not followed or replaced)"}};
    }
    std::string problem;
    std::filesystem::path temp;
    std::FILE* stream = create_watched_temporary(path, temp, file.watch, problem, &folder);
    if (stream == nullptr) fail(path, "cannot create the file", problem);
    file.final_path = path;
    file.temp_path = temp;
    file.folder = &folder;
    file.name = name;
    file.temp_name = path_utf8(temp.filename());
    file.stream = stream;
}

void close_output(OutputFile& file) {
    std::FILE* stream = file.stream;
    if (stream == nullptr) return;
    file.stream = nullptr;
    bool written = std::fflush(stream) == 0 && !std::ferror(stream);
    std::string error = written ? "" : std::strerror(errno);
    if (std::fclose(stream) != 0 && written) {
        written = false;
        error = std::strerror(errno);
    }
    if (!written) fail(named(file, file.final_path), "cannot write the output", error);
}

namespace {

// Everything but the rename: written, closed and given its permissions.
void finish_output(OutputFile& file) {
    close_output(file);
    if (file.folder != nullptr) return;  // made with its permissions
    if (std::string problem = set_mode(file.temp_path, file.mode); !problem.empty()) {
        fail(named(file, file.final_path), "cannot set permissions", problem);
    }
}

void place_output(OutputFile& file) {
    const std::string problem = file.folder != nullptr ? rename_in(*file.folder, file.temp_name, file.name)
                                                       : rename_over(file.temp_path, file.final_path);
    if (!problem.empty()) {
        fail(named(file, file.final_path), "cannot replace the output", problem);
    }
    file.temp_path.clear();
    unwatch(file.watch);
    if (file.named.empty()) ++placed;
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
            unwatch(old_version.watch);
        } else {
            failure.messages.push_back(shown(companion.final_path) + " could not be put back: " + problem +
                                       "; its old version is kept as " + shown(old_version.temp_path));
            old_version.temp_path.clear();
            unwatch(old_version.watch);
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
