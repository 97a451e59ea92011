/*
 * Turns a folder into one block of Brotli streams, with an optional depfile. pack_folder scans the
 * folder and checks the main program and the output paths, and throws the problems it gathered
 * together before any compression starts. compress_files then spreads the files over threads that
 * share atomic counters, while each result goes to the index of its source file, so the order set
 * by scan_folder carries through to the block entries. The outputs are begun after those threads
 * have been joined and replace their old versions at the very end.
 */
#include "packing.h"

#include <brotli/encode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "block_format.h"
#include "file_names.h"
#include "inspection.h"
#include "output_file.h"
#include "pack_errors.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

std::string shown(const fs::path& path) { return printable(path.native()); }

// Covers the types left over once scan_into has dealt with folders, regular files and links; the
// word goes into its message.
std::string kind_of(fs::file_type type) {
    switch (type) {
        case fs::file_type::fifo: return "FIFO";
        case fs::file_type::socket: return "socket";
        case fs::file_type::block: return "block device";
        case fs::file_type::character: return "character device";
        default: return "special file";
    }
}

// Walks depth first and adds to `scan` as it goes. A problem with one entry is recorded and the
// walk moves on, so one run can report many of them. The stored path grows with the recursion:
// from "." the folder bin gives ".\bin", and a file in it ".\bin\run.exe".
void scan_into(const fs::path& folder, const std::string& stored_prefix, FolderScan& scan) {
    scan.folders.push_back(folder);
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    // The entries are collected before any subfolder is entered, so the iterator is gone, and its
    // folder closed, by the time of the recursion; a deep tree does not pile up open folders.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(*it);
    }
    if (error) {
        scan.problems.push_back(shown(folder) + ": cannot list the folder: " + error.message());
        return;
    }
    // Folders are listed in whatever order the file system gives. Sorting makes the list of
    // folders, and with it the depfile, the same on each run, and the problems too.
    std::sort(entries.begin(), entries.end());
    for (const fs::directory_entry& entry : entries) {
        const fs::path& path = entry.path();
        const std::string name = path.filename().native();
        if (std::string problem = name_problem(name); !problem.empty()) {
            scan.problems.push_back(shown(path) + ": " + problem);
            continue;
        }
        std::string stored = stored_prefix + "\\" + name;
        // Looks at the entry itself and not at a link's target, which is what lets the symlink
        // case below be reached.
        fs::file_status status = entry.symlink_status(error);
        if (error) {
            scan.problems.push_back(shown(path) + ": cannot read its type: " + error.message());
            continue;
        }
        switch (status.type()) {
            case fs::file_type::directory:
                scan_into(path, stored, scan);
                break;
            case fs::file_type::regular: {
                uint64_t size = entry.file_size(error);
                if (error) {
                    scan.problems.push_back(shown(path) + ": cannot read its size: " + error.message());
                } else if (size > max_file_size) {
                    scan.problems.push_back(shown(path) + ": " + std::to_string(size) +
                                            " bytes; files of 4 GiB or more do not fit the block");
                } else {
                    scan.files.push_back(SourceFile{path, stored, size});
                }
                break;
            }
            case fs::file_type::symlink:
                // A link could carry files from outside the folder into the
                // block; the launcher writes plain files only.
                scan.problems.push_back(shown(path) +
                                        ": a symbolic link; links are not packed, put a copy of its target there");
                break;
            default:
                scan.problems.push_back(shown(path) + ": a " + kind_of(status.type()) +
                                        ", not a regular file or a folder");
                break;
        }
    }
}

// Opened without following a link: the file may have been replaced since
// the scan.
std::string read_source(const SourceFile& file) {
    int fd = open(file.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Takes errno before close can change it, and closes the descriptor if there is one. It
    // returns the Failure for the caller to throw, so it must be called once, on the way out.
    auto fail = [&](const std::string& what) -> Failure {
        int error = errno;
        if (fd >= 0) close(fd);
        return Failure{{shown(file.source) + ": " + what + (error != 0 ? std::string(": ") + std::strerror(error) : "")}};
    };
    if (fd < 0) throw fail("cannot open");
    struct stat info {};
    if (fstat(fd, &info) != 0) throw fail("cannot read");
    // The next message comes from a check and not from a failed call; with errno at 0 the lambda
    // adds no system error text. The same is done before the size check below.
    errno = 0;
    if (!S_ISREG(info.st_mode)) throw fail("is no longer a regular file");
    // One byte more than the file had, so that an unchanged file meets its end without the buffer
    // growing: for 10 bytes the buffer has 11, the first read gives 10, the second asks for 1 and
    // gets 0. The extra byte also keeps the buffer of an empty file from having size 0, which
    // doubling could not enlarge.
    std::string content(static_cast<size_t>(std::min<uint64_t>(info.st_size, max_file_size)) + 1, '\0');
    size_t size = 0;
    for (;;) {
        if (size == content.size()) {
            if (size > max_file_size) break;
            // Capped at one byte over the limit, which is enough to tell a file that is too large
            // from one of exactly max_file_size bytes.
            content.resize(std::min<uint64_t>(uint64_t{size} * 2, max_file_size + 1));
        }
        ssize_t got = read(fd, content.data() + size, content.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw fail("cannot read");
        if (got == 0) break;
        size += static_cast<size_t>(got);
    }
    errno = 0;
    if (size > max_file_size) throw fail("grew to 4 GiB or more while packing");
    close(fd);
    // Cuts off the spare bytes; without it they would be hashed and compressed as part of the
    // file.
    content.resize(size);
    return content;
}

struct EncoderFree {
    void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};

[[noreturn]] void stream_too_long(const SourceFile& file) {
    throw Failure{{shown(file.source) + ": its compressed stream is 4 GiB or more, too long for the block"}};
}

// Small files in one call. Larger ones go through the streaming encoder in
// fixed steps, so that progress moves during a long file; the steps are the
// same whatever the job count, and so is the output.
constexpr size_t encoder_step = size_t{1} << 20;

// Returns the whole compressed stream in memory and adds the decoded bytes to bytes_done as it
// goes. With a step of 1 MiB, a file of 2.5 MiB is fed as 1, 1 and 0.5 MiB, the last with FINISH,
// while one of exactly 1 MiB still takes the single call.
std::string brotli_stream(const SourceFile& file, std::string_view content, int quality, int window,
                          std::atomic<uint64_t>& bytes_done) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(content.data());
    std::string out;
    if (content.size() <= encoder_step) {
        // The worst case for this input, so the buffer is large enough; the call replaces `size`
        // with the length actually written.
        size_t size = BrotliEncoderMaxCompressedSize(content.size());
        out.resize(size);
        if (!BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, content.size(), data, &size,
                                   reinterpret_cast<uint8_t*>(out.data()))) {
            throw Failure{{shown(file.source) + ": the Brotli encoder failed"}};
        }
        out.resize(size);
        bytes_done += content.size();
        return out;
    }
    std::unique_ptr<BrotliEncoderState, EncoderFree> state(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) throw std::bad_alloc();
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, static_cast<uint32_t>(window));
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
    // Fits 32 bits, because read_source refuses content above max_file_size.
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT, static_cast<uint32_t>(content.size()));
    std::vector<uint8_t> buffer(1 << 16);
    for (size_t position = 0; position < content.size();) {
        size_t step = std::min(encoder_step, content.size() - position);
        // FINISH goes with the last step and ends the stream. The loop is not entered for empty
        // content, but that has already gone through the single call.
        BrotliEncoderOperation operation =
            position + step == content.size() ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        const uint8_t* next_in = data + position;
        size_t available_in = step;
        // One step can yield more output than the 64 KiB buffer holds, so the encoder is called
        // again until it has taken the input and has no output waiting, and after FINISH until it
        // reports the stream complete. Leaving earlier would lose the tail of the stream.
        do {
            uint8_t* next_out = buffer.data();
            size_t available_out = buffer.size();
            if (!BrotliEncoderCompressStream(state.get(), operation, &available_in, &next_in, &available_out,
                                             &next_out, nullptr)) {
                throw Failure{{shown(file.source) + ": the Brotli encoder failed"}};
            }
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
            // Checked as the output grows, so an oversized stream is given up without being built
            // to its end.
            if (out.size() > max_file_size) stream_too_long(file);
        } while (available_in > 0 || BrotliEncoderHasMoreOutput(state.get()) ||
                 (operation == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(state.get())));
        position += step;
        bytes_done += step;
    }
    return out;
}

CompressedFile compress_one(const SourceFile& file, int quality, int window, std::atomic<uint64_t>& bytes_done) {
    std::string content = read_source(file);
    CompressedFile out;
    // Size and checksum are taken from the bytes just read and not from the scan, so they match
    // the stream even if the file changed in between.
    out.size = content.size();
    out.md5 = md5_hex(content);
    out.stream = brotli_stream(file, content, quality, window, bytes_done);
    if (out.stream.size() > max_file_size) stream_too_long(file);
    // The single call sizes its buffer for the worst case. The results of all files are held until
    // the block is written, so the spare capacity is given back.
    out.stream.shrink_to_fit();
    return out;
}

std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// Rounds to the nearest second, then shows hours only when there are any: 59.6 becomes 60 and
// "1:00", and 3725.4 becomes 3725 and "1:02:05".
std::string duration(double seconds) {
    long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

// The time left assumes the average rate since the start. With 300 of 1000 MiB done after 10
// seconds the rate is 30 MiB/s, and the other 700 MiB give "0:23". Until some bytes are done there
// is no rate, and "?" is shown.
void show_progress_line(size_t files_done, size_t files_total, uint64_t bytes_done, uint64_t bytes_total,
                        Clock::time_point start) {
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double rate = elapsed > 0 ? static_cast<double>(bytes_done) / elapsed : 0;
    uint64_t remaining = bytes_total > bytes_done ? bytes_total - bytes_done : 0;  // files may have grown
    std::string left = rate > 0 ? duration(static_cast<double>(remaining) / rate) : "?";
    // The carriage return goes back over the previous line, and the escape sequence at the end
    // clears what a longer one left behind.
    std::fprintf(stderr, "\r%zu/%zu files, %s of %s, %s/s, %s left\x1b[K", files_done, files_total,
                 megabytes(bytes_done).c_str(), megabytes(bytes_total).c_str(),
                 megabytes(static_cast<uint64_t>(rate)).c_str(), left.c_str());
    std::fflush(stderr);
}

// Compares whole components, so /a/app2 is not inside /a/app although the text begins the same. A
// folder counts as inside itself. Nothing is resolved here; callers pass canonical paths.
bool inside(const fs::path& folder, const fs::path& path) {
    auto [folder_end, path_end] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end();
}

std::string depfile_escaped(const fs::path& path) {
    std::string out;
    const fs::path absolute = fs::absolute(path);
    for (char c : absolute.native()) {
        if (c == '\n' || c == '\r') {
            throw Failure{{shown(path) + ": a line break in the path cannot be written to a depfile"}};
        }
        if (c == ' ' || c == '#') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

std::string depfile_text(const PackOptions& options, const FolderScan& scan) {
    std::string text = depfile_escaped(options.depfile_target.empty() ? options.output : options.depfile_target) + ":";
    // Folders are listed as well as files, because adding or removing a file changes the folder's
    // time and not that of any file already listed.
    for (const fs::path& folder : scan.folders) text += " \\\n  " + depfile_escaped(folder);
    for (const SourceFile& file : scan.files) text += " \\\n  " + depfile_escaped(file.source);
    return text + "\n";
}

}  // namespace

FolderScan scan_folder(const fs::path& app_dir) {
    FolderScan scan;
    scan_into(app_dir, ".", scan);
    // The walk's order is not yet byte order of the stored paths. It visits folder "a" before file
    // "a-b", but ".\a-b" sorts before ".\a\x", since '-' is lower than the backslash.
    std::sort(scan.files.begin(), scan.files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.stored_path < b.stored_path; });
    std::vector<std::string> paths;
    for (const SourceFile& file : scan.files) paths.push_back(file.stored_path);
    for (std::string& problem : path_set_problems(paths)) scan.problems.push_back(std::move(problem));
    return scan;
}

namespace {

// An absolute --main as a path relative to the folder, both resolved the same
// way so that a link or a ".." on the way to the folder does not matter;
// empty when it does not lie inside the folder. A relative one is returned
// as it is.
std::string main_in_folder(const fs::path& app_dir, const std::string& main_program) {
    if (!fs::path(main_program).is_absolute()) return main_program;
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(fs::absolute(app_dir), error);
    if (error) return {};
    const fs::path main = fs::weakly_canonical(main_program, error);
    // inside accepts the folder itself, which cannot be the main program, so that case is ruled
    // out separately. The empty result becomes an empty stored path in stored_main_path, which
    // pack_folder reports.
    if (error || main == folder || !inside(folder, main)) return {};
    return main.lexically_relative(folder).generic_string();
}

}  // namespace

// Takes one component at a time, up to the next separator of either kind. "bin//./run.exe" gives
// the parts "bin", "", "." and "run.exe", and the result is ".\bin\run.exe".
std::string stored_main_path(std::string_view relative) {
    if (relative.empty() || relative[0] == '/' || relative[0] == '\\') return {};
    std::string out = ".";
    bool any = false;
    while (!relative.empty()) {
        size_t end = relative.find_first_of("/\\");
        std::string_view part = relative.substr(0, end);
        relative = end == std::string_view::npos ? std::string_view() : relative.substr(end + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return {};
        out += "\\";
        out += part;
        any = true;
    }
    // Input such as "." or "./" has no component left to name a file, so it counts as empty too.
    return any ? out : std::string();
}

std::vector<CompressedFile> compress_files(const std::vector<SourceFile>& files, int quality, int window,
                                           unsigned jobs, bool show_progress) {
    const Clock::time_point start = Clock::now();
    // Largest first, so that the longest file does not start last.
    std::vector<size_t> order(files.size());
    // Only this list of indices is sorted, while `files` keeps its order. Sizes 5, 90 and 40 give
    // the order 1, 2, 0, and each result is still stored under its own index.
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files[a].size > files[b].size; });
    uint64_t bytes_total = 0;
    for (const SourceFile& file : files) bytes_total += file.size;

    // Sized in advance and not resized while the threads run. Each index is handed to one worker,
    // so the elements need no lock.
    std::vector<CompressedFile> results(files.size());
    std::vector<std::string> errors(files.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<size_t> files_done{0};
    std::atomic<uint64_t> bytes_done{0};
    std::mutex mutex;
    std::condition_variable finished;

    if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
    // No more threads than files, but at least one: with no files a single worker starts, finds
    // nothing and ends, and `running` still reaches 0.
    jobs = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(jobs, files.size())));
    size_t running = jobs;
    auto work = [&] {
        // next++ gives each k to one worker. After a failure no new file is taken, but those
        // already begun run to their end, and their errors are reported as well.
        for (size_t k; !failed && (k = next++) < order.size();) {
            size_t i = order[k];
            try {
                results[i] = compress_one(files[i], quality, window, bytes_done);
            } catch (const Failure& failure) {
                errors[i] = failure.messages.front();
                failed = true;
            } catch (const std::exception& error) {
                errors[i] = shown(files[i].source) + ": " + error.what();
                failed = true;
            }
            ++files_done;
        }
        // Counted down under the mutex, so the waiting thread cannot miss the change between
        // testing `running` and going to sleep.
        std::lock_guard lock(mutex);
        if (--running == 0) finished.notify_all();
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(work);
    if (show_progress) {
        std::unique_lock lock(mutex);
        // Wakes every 250 ms to redraw the line, and at once when the last worker is done. The
        // predicate is tested under the lock, so a spurious wakeup does not end the wait.
        while (!finished.wait_for(lock, std::chrono::milliseconds(250), [&] { return running == 0; })) {
            show_progress_line(files_done, files.size(), bytes_done, bytes_total, start);
        }
        std::fputs("\r\x1b[K", stderr);
    }
    for (std::thread& thread : threads) thread.join();

    Failure failure;
    // Gathered in the order of `files`, not in the order in which the threads failed.
    for (std::string& error : errors) {
        if (!error.empty()) failure.messages.push_back(std::move(error));
    }
    if (!failure.messages.empty()) throw failure;
    return results;
}

PackSummary pack_folder(const PackOptions& options) {
    const Clock::time_point start = Clock::now();
    std::error_code error;
    fs::file_status status = fs::status(options.app_dir, error);
    if (!fs::exists(status)) throw Failure{{shown(options.app_dir) + ": no such folder"}};
    if (!fs::is_directory(status)) throw Failure{{shown(options.app_dir) + ": not a folder"}};

    FolderScan scan = scan_folder(options.app_dir);
    // Problems from the scan, the main program and the output paths share this list, so the user
    // can mend them in one go.
    std::vector<std::string> problems = std::move(scan.problems);

    // Brought to the same form as the stored paths of the scan, so that plain string comparison
    // finds the file.
    std::string exe_path = stored_main_path(main_in_folder(options.app_dir, options.main_program));
    std::string main_shown = "--main " + printable(options.main_program);
    auto same_path = [&](const SourceFile& file) { return file.stored_path == exe_path; };
    if (exe_path.empty() && fs::path(options.main_program).is_absolute()) {
        problems.push_back(main_shown + ": lies outside " + shown(options.app_dir) +
                           "; the main program must be one of its files");
    } else if (exe_path.empty()) {
        problems.push_back(main_shown + ": not a path inside " + shown(options.app_dir));
    } else if (std::none_of(scan.files.begin(), scan.files.end(), same_path)) {
        std::string problem = main_shown + ": " + shown(options.app_dir / options.main_program) +
                              " is not a file of the folder";
        for (const SourceFile& file : scan.files) {
            // A path that differs only by what fold_case evens out is offered as a suggestion; it
            // is not accepted in place of the exact one.
            if (fold_case(file.stored_path) == fold_case(exe_path)) problem += " (did you mean " + shown(file.source) + "?)";
        }
        problems.push_back(problem);
    }

    fs::path app = fs::canonical(options.app_dir, error);
    for (const fs::path& out : {options.output, options.depfile}) {
        if (out.empty() || error) continue;
        std::error_code out_error;
        // Weakly canonical because the output need not exist yet: the part of the path that exists
        // is resolved, and the rest is appended.
        fs::path resolved = fs::weakly_canonical(fs::absolute(out), out_error);
        if (!out_error && inside(app, resolved)) {
            problems.push_back(shown(out) + ": lies inside " + shown(options.app_dir) +
                               ", so the next run would pack it");
        }
    }
    if (!problems.empty()) throw Failure{problems};

    std::vector<CompressedFile> compressed =
        compress_files(scan.files, options.quality, options.window, options.jobs, options.show_progress);

    PackSummary summary;
    std::vector<BlockEntry> entries;
    entries.reserve(scan.files.size());
    for (size_t i = 0; i < scan.files.size(); ++i) {
        summary.decoded_bytes += compressed[i].size;
        // Read before the stream is moved into its entry below; afterwards its size would no
        // longer be that of the stream.
        summary.compressed_bytes += compressed[i].stream.size();
        entries.push_back(BlockEntry{scan.files[i].stored_path, std::move(compressed[i].stream),
                                     std::move(compressed[i].md5)});
    }
    // Both files are written in full before either replaces its old version,
    // so that a failure leaves both as they were.
    OutputFile block;
    // Begun after compression has succeeded, so a source file that cannot be read does not even
    // create a temporary file.
    begin_output(block, options.output);
    try {
        write_block(block.stream, entries, exe_path);
    } catch (const std::runtime_error& failure) {
        // Adds the output's name to the message. As the exception leaves, the destructor of
        // `block` deletes the temporary file.
        throw Failure{{shown(options.output) + ": " + failure.what()}};
    }
    OutputFile depfile;
    if (!options.depfile.empty()) {
        // May throw on a path with a line break. Nothing has been committed at this point, so the
        // existing output stays in place.
        std::string text = depfile_text(options, scan);
        begin_output(depfile, options.depfile);
        // The result is not tested here; finish_output finds a failed write through the stream's
        // error flag.
        std::fwrite(text.data(), 1, text.size(), depfile.stream);
    }
    commit_output(block);
    if (!options.depfile.empty()) commit_output(depfile);

    summary.files = scan.files.size();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

}  // namespace tarnwick::pack
