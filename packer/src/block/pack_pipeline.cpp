#include "block/pack_pipeline.h"

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

#include "block/block_format.h"
#include "host/digest.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/output_file.h"
#include "host/pack_errors.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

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

// Returns early, with a stream to throw away, once `stop` is set.
std::string brotli_stream(const SourceFile& file, std::string_view content, int quality, int window,
                          std::atomic<uint64_t>& bytes_done, const std::atomic<bool>& stop) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(content.data());
    std::string out;
    if (content.size() <= encoder_step) {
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
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT, static_cast<uint32_t>(content.size()));
    std::vector<uint8_t> buffer(1 << 16);
    for (size_t position = 0; position < content.size() && !stop;) {
        size_t step = std::min(encoder_step, content.size() - position);
        BrotliEncoderOperation operation =
            position + step == content.size() ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        const uint8_t* next_in = data + position;
        size_t available_in = step;
        do {
            uint8_t* next_out = buffer.data();
            size_t available_out = buffer.size();
            if (!BrotliEncoderCompressStream(state.get(), operation, &available_in, &next_in, &available_out,
                                             &next_out, nullptr)) {
                throw Failure{{shown(file.source) + ": the Brotli encoder failed"}};
            }
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
            if (out.size() > max_file_size) stream_too_long(file);
        } while (available_in > 0 || BrotliEncoderHasMoreOutput(state.get()) ||
                 (operation == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(state.get())));
        position += step;
        bytes_done += step;
    }
    return out;
}

}  // namespace

// What each step of the encoder does is part of its output, so it is part of
// a cached stream's name: change the revision when brotli_stream changes.
std::string encoder_name() {
    uint32_t version = BrotliEncoderVersion();
    return "brotli" + std::to_string(version >> 24) + "." + std::to_string((version >> 12) & 0xFFF) + "." +
           std::to_string(version & 0xFFF) + "-r1";
}

std::optional<std::string> stream_from_cache(const Encoding& encoding, std::string_view content,
                                             const std::string& sha256) {
    if (encoding.cache == nullptr) return std::nullopt;
    return cached_stream(*encoding.cache, content, sha256);
}

namespace {

struct CompressedFile {
    std::string stream;
    std::string md5;
    uint64_t size = 0;  // decoded bytes
    bool from_cache = false;
    bool from_remote = false;
    bool encoded = false;       // neither from a cache nor the stream of an identical file
    std::string key;            // with a remote cache: its entry name
    std::string cache_problem;  // why the new stream could not be stored
};

// The streams of this run by content, so that identical contents are encoded
// once: the first worker to meet a content makes its stream, and one that
// meets it meanwhile waits for that stream. Only files whose scan size
// another file shares are looked up. A stream is kept while files of its
// size are still to be looked up, and only within `kept_limit`; past that, a
// later identical file is encoded again (or taken from the cache). Guarded by
// the pipeline's mutex.
struct SharedStream {
    bool ready = false;
    std::string stream;
    size_t waiting = 0;
};
struct Sharing {
    std::vector<bool> looked_up;              // by file: its size is shared
    std::map<uint64_t, size_t> left_of_size;  // files of each shared size not yet past their look-up
    std::map<std::pair<uint64_t, std::string>, SharedStream> streams;  // by scan size and SHA-256
    uint64_t kept = 0;                        // bytes of the streams held
};
constexpr uint64_t kept_limit = uint64_t{64} << 20;

Sharing sharing_for(const std::vector<SourceFile>& files) {
    Sharing sharing;
    std::map<uint64_t, size_t> of_size;
    for (const SourceFile& file : files) ++of_size[file.size];
    for (const SourceFile& file : files) {
        const bool shared = of_size[file.size] > 1;
        sharing.looked_up.push_back(shared);
        if (shared) sharing.left_of_size[file.size] = of_size[file.size];
    }
    return sharing;
}

// Once no file of `size` is left to look up, its streams are dropped.
void passed_look_up(Sharing& sharing, uint64_t size) {
    if (--sharing.left_of_size[size] > 0) return;
    auto it = sharing.streams.lower_bound({size, std::string()});
    while (it != sharing.streams.end() && it->first.first == size) {
        if (!it->second.ready) {
            ++it;
            continue;
        }
        sharing.kept -= it->second.stream.size();
        it = sharing.streams.erase(it);
    }
}

struct SharedWork {
    std::mutex& mutex;
    std::condition_variable& changed;
    Sharing& sharing;
    const std::atomic<bool>& stop;
};

// The stream of `key` when another worker made it or is making it (waiting
// for it then); otherwise the key is claimed for this worker, and nothing is
// returned. Once the run stops, an empty stream to throw away.
std::optional<SharedStream> shared_stream(SharedWork& work, const std::pair<uint64_t, std::string>& key) {
    std::unique_lock lock(work.mutex);
    std::optional<SharedStream> found;
    for (;;) {
        auto it = work.sharing.streams.find(key);
        if (it == work.sharing.streams.end()) {
            work.sharing.streams.emplace(key, SharedStream{});
            break;
        }
        if (it->second.ready) {
            found = it->second;
            break;
        }
        ++it->second.waiting;
        work.changed.wait(lock);
        if (auto again = work.sharing.streams.find(key); again != work.sharing.streams.end()) --again->second.waiting;
        if (work.stop) return SharedStream{};
    }
    passed_look_up(work.sharing, key.first);
    return found;
}

// The claimed stream made, or given up (empty) so that a waiting worker makes it.
void publish_stream(SharedWork& work, const std::pair<uint64_t, std::string>& key, const CompressedFile* made) {
    {
        std::lock_guard lock(work.mutex);
        auto it = work.sharing.streams.find(key);
        if (it == work.sharing.streams.end()) return;
        SharedStream& shared = it->second;
        const bool wanted = made != nullptr && (shared.waiting > 0 || (work.sharing.left_of_size[key.first] > 0 &&
                                                                       work.sharing.kept + made->stream.size() <=
                                                                           kept_limit));
        if (!wanted) {
            work.sharing.streams.erase(it);
        } else {
            shared.ready = true;
            shared.stream = made->stream;
            work.sharing.kept += shared.stream.size();
        }
    }
    work.changed.notify_all();
}

CompressedFile compress_one(const SourceFile& file, bool look_up, SharedWork& work, const Encoding& encoding,
                            std::atomic<uint64_t>& bytes_done) {
    std::string content = read_source(file);
    CompressedFile out;
    out.size = content.size();
    out.md5 = md5_hex(content);
    std::string sha256;
    if (encoding.cache != nullptr || encoding.remote != nullptr || look_up) sha256 = sha256_hex(content);
    const std::pair<uint64_t, std::string> key{file.size, sha256};
    if (look_up) {
        if (std::optional<SharedStream> shared = shared_stream(work, key)) {
            out.stream = std::move(shared->stream);
            bytes_done += content.size();
            return out;
        }
    }
    // Given up when no stream comes of it, so that a waiting worker makes it.
    struct Claim {
        SharedWork* work;
        const std::pair<uint64_t, std::string>& key;
        void settle(const CompressedFile& made) {
            if (work != nullptr) publish_stream(*work, key, &made);
            work = nullptr;
        }
        ~Claim() {
            if (work != nullptr) publish_stream(*work, key, nullptr);
        }
    } claim{look_up ? &work : nullptr, key};
    if (std::optional<std::string> stream = stream_from_cache(encoding, content, sha256)) {
        out.stream = std::move(*stream);
        out.from_cache = true;
        bytes_done += content.size();
        claim.settle(out);
        return out;
    }
    if (encoding.remote != nullptr) {
        out.key = entry_name(StreamCache{{}, encoding.quality, encoding.window, encoder_name()}, sha256);
        if (std::optional<std::string> stream = remote_stream(*encoding.remote, out.key, content)) {
            out.stream = std::move(*stream);
            out.from_remote = true;
            bytes_done += content.size();
            if (encoding.cache != nullptr) out.cache_problem = store_stream(*encoding.cache, sha256, out.stream);
            claim.settle(out);
            return out;
        }
    }
    out.stream = brotli_stream(file, content, encoding.quality, encoding.window, bytes_done, work.stop);
    if (out.stream.size() > max_file_size) stream_too_long(file);
    if (work.stop) return out;
    out.encoded = true;
    if (encoding.cache != nullptr) out.cache_problem = store_stream(*encoding.cache, sha256, out.stream);
    claim.settle(out);
    return out;
}

// The Brotli encoder ends the process itself, with exit(EXIT_FAILURE) and
// without a word, when an allocation fails. While files are being compressed
// this hook, run by that exit, names the failure, removes the outputs'
// temporary files and ends the process at once: the destructors that exit
// would run next race the threads that are still compressing.
std::atomic<bool> compressing{false};

extern "C" void report_encoder_exit() {
    if (!compressing) return;
    std::fputs("tarnwick-pack: out of memory in the Brotli encoder\n", stderr);
    std::fflush(stderr);
    remove_pending_outputs();
    std::_Exit(1);
}

struct CompressingTime {
    CompressingTime() {
        static const bool hooked = std::atexit(report_encoder_exit) == 0;
        (void)hooked;
        compressing = true;
    }
    ~CompressingTime() { compressing = false; }
    CompressingTime(const CompressingTime&) = delete;
    CompressingTime& operator=(const CompressingTime&) = delete;
};

// One file between the moment a worker takes it and the moment its entry is
// written.
struct Outcome {
    bool done = false;
    CompressedFile file;
    std::vector<std::string> errors;
};

// The writer writes the entries in block order as they become ready, and
// workers take the files in `order`: the `jobs` largest first, so that the
// longest does not start last, then the others in block order, so that what
// is done can be written at once. A file is taken only while the files taken
// and not yet written add up to at most `budget` bytes, about `jobs` times the
// largest file (or 64 MiB): what is held at a time stays bounded however large the folder
// is. The file the writer waits for may always be taken, so the writer always
// moves on. Guarded by `mutex`, except `stop`, which the encoder also reads
// between its steps.
struct Pipeline {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<size_t> order;
    size_t first_untaken = 0;  // in order
    std::vector<bool> taken;   // by file
    size_t taken_count = 0;
    uint64_t held = 0;  // the scan sizes of the files taken and not written
    uint64_t budget = 0;
    size_t next_write = 0;
    std::vector<Outcome> outcomes;  // by file; emptied as each is written
    std::atomic<bool> stop{false};
    // No file is taken before every worker is running, so that -j threads
    // either all exist or the run stops before compressing anything.
    bool started = false;
    std::string worker_failure;  // set with `stop` when a worker itself failed
    size_t files_done = 0;       // compressed or failed, written or not
    Sharing sharing;
};

// The file to take next, if one may be taken now.
std::optional<size_t> next_to_take(Pipeline& pipeline, const std::vector<SourceFile>& files) {
    if (pipeline.next_write < files.size() && !pipeline.taken[pipeline.next_write]) return pipeline.next_write;
    while (pipeline.first_untaken < files.size() && pipeline.taken[pipeline.order[pipeline.first_untaken]]) {
        ++pipeline.first_untaken;
    }
    if (pipeline.first_untaken == files.size()) return std::nullopt;
    size_t i = pipeline.order[pipeline.first_untaken];
    if (pipeline.held == 0 || pipeline.held + files[i].size <= pipeline.budget) return i;
    return std::nullopt;
}

void run_worker(Pipeline& pipeline, const std::vector<SourceFile>& files, const Encoding& encoding,
                std::atomic<uint64_t>& bytes_done) {
    try {
        for (;;) {
            std::optional<size_t> next;
            {
                std::unique_lock lock(pipeline.mutex);
                pipeline.changed.wait(lock, [&] {
                    return pipeline.stop || (pipeline.started && (pipeline.taken_count == files.size() ||
                                                                  (next = next_to_take(pipeline, files))));
                });
                if (pipeline.stop || pipeline.taken_count == files.size()) return;
                pipeline.taken[*next] = true;
                ++pipeline.taken_count;
                pipeline.held += files[*next].size;
            }
            const size_t i = *next;
            Outcome outcome;
            SharedWork work{pipeline.mutex, pipeline.changed, pipeline.sharing, pipeline.stop};
            try {
                outcome.file = compress_one(files[i], pipeline.sharing.looked_up[i], work, encoding, bytes_done);
            } catch (Failure& failure) {
                outcome.errors = std::move(failure.messages);
            } catch (const std::exception& error) {
                outcome.errors = {shown(files[i].source) + ": " + error.what()};
            }
            outcome.done = true;
            {
                std::lock_guard lock(pipeline.mutex);
                pipeline.outcomes[i] = std::move(outcome);
                ++pipeline.files_done;
            }
            pipeline.changed.notify_all();
        }
    } catch (...) {
        // Nothing may leave a thread's function: the process would end
        // without a word.
        std::lock_guard lock(pipeline.mutex);
        pipeline.worker_failure = "a compressing thread failed (out of memory?)";
        pipeline.stop = true;
        pipeline.changed.notify_all();
    }
}

// Joins every worker that started when it goes, also when an exception
// passes, after telling them to stop.
struct Workers {
    Pipeline& pipeline;
    std::vector<std::thread> threads;
    ~Workers() {
        {
            std::lock_guard lock(pipeline.mutex);
            pipeline.stop = true;
        }
        pipeline.changed.notify_all();
        for (std::thread& thread : threads) thread.join();
    }
};

}  // namespace

void pack_entries(const std::vector<SourceFile>& files, const Encoding& encoding, unsigned jobs, bool show_progress,
                  const fs::path& output, std::FILE* out, PackSummary& summary) {
    const Clock::time_point start = Clock::now();
    uint64_t bytes_total = 0;
    for (const SourceFile& file : files) bytes_total += file.size;
    std::atomic<uint64_t> bytes_done{0};
    if (files.empty()) return;

    if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, files.size()));
    Pipeline pipeline;
    pipeline.outcomes.resize(files.size());
    pipeline.taken.resize(files.size());
    pipeline.sharing = sharing_for(files);
    std::vector<size_t> by_size(files.size());
    std::iota(by_size.begin(), by_size.end(), size_t{0});
    std::stable_sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) { return files[a].size > files[b].size; });
    pipeline.order.assign(by_size.begin(), by_size.begin() + jobs);
    std::vector<bool> first(files.size());
    for (size_t i : pipeline.order) first[i] = true;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!first[i]) pipeline.order.push_back(i);
    }
    // At least 64 MiB: a window of a few small files would keep the workers
    // waiting for the writer.
    pipeline.budget = std::max(uint64_t{jobs} * files[by_size.front()].size, uint64_t{64} << 20);
    const CompressingTime compressing_time;  // ends after the workers are joined
    Workers workers{pipeline, {}};
    workers.threads.reserve(jobs);
    for (unsigned t = 0; t < jobs; ++t) {
        try {
            workers.threads.emplace_back(run_worker, std::ref(pipeline), std::cref(files), std::cref(encoding),
                                         std::ref(bytes_done));
        } catch (const std::system_error& error) {
            throw Failure{{"cannot start " + std::to_string(jobs) + " threads to compress on (" + std::to_string(t) +
                           " started): " + error.what() + "; a smaller -j may do"}};
        }
    }
    {
        std::lock_guard lock(pipeline.mutex);
        pipeline.started = true;
    }
    pipeline.changed.notify_all();

    std::vector<std::string> errors;
    Clock::time_point shown_at = start;
    for (size_t i = 0; i < files.size(); ++i) {
        Outcome outcome;
        {
            std::unique_lock lock(pipeline.mutex);
            while (!pipeline.outcomes[i].done && !pipeline.stop) {
                if (!show_progress) {
                    pipeline.changed.wait(lock);
                    continue;
                }
                pipeline.changed.wait_for(lock, std::chrono::milliseconds(250));
                if (Clock::now() - shown_at >= std::chrono::milliseconds(250)) {
                    show_progress_line(pipeline.files_done, files.size(), bytes_done, bytes_total, start);
                    shown_at = Clock::now();
                }
            }
            if (!pipeline.outcomes[i].done) throw Failure{{pipeline.worker_failure}};
            outcome = std::move(pipeline.outcomes[i]);
        }
        for (std::string& error : outcome.errors) errors.push_back(std::move(error));
        if (summary.cache_problem.empty()) summary.cache_problem = outcome.file.cache_problem;
        summary.decoded_bytes += outcome.file.size;
        summary.compressed_bytes += outcome.file.stream.size();
        summary.streams_from_cache += outcome.file.from_cache;
        summary.streams_from_remote_cache += outcome.file.from_remote;
        summary.streams_encoded += outcome.file.encoded;
        if (errors.empty()) {
            // Shared once it is used, while the next entries are written.
            if (outcome.file.encoded && encoding.remote != nullptr) {
                upload_stream(*encoding.remote, outcome.file.key, outcome.file.stream);
            }
            try {
                write_block_entry(out, BlockEntry{files[i].stored_path, std::move(outcome.file.stream),
                                                  std::move(outcome.file.md5)});
            } catch (const std::runtime_error& failure) {
                throw Failure{{shown(output) + ": " + failure.what()}};
            }
        }
        outcome = Outcome();
        {
            std::lock_guard lock(pipeline.mutex);
            ++pipeline.next_write;
            pipeline.held -= files[i].size;
        }
        pipeline.changed.notify_all();
    }
    if (show_progress) clear_progress_line();
    if (!errors.empty()) throw Failure{errors};
}

}  // namespace tarnwick::pack
