#include "block/packing.h"

#include <chrono>

#include "block/block_format.h"
#include "block/depfile.h"
#include "block/pack_pipeline.h"
#include "host/digest.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/pack_errors.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

StreamCache stream_cache_of(const PackOptions& options) {
    return StreamCache{options.cache_dir, options.quality, options.window, encoder_name()};
}

// The encoding of `options`, with `cache` when the pack uses the stream
// cache and it can be opened; `problem` says why it cannot.
Encoding encoding_of(const PackOptions& options, const StreamCache& cache, std::string& problem) {
    Encoding encoding{options.quality, options.window, nullptr};
    if (caching(options)) {
        problem = open_cache(cache);
        if (problem.empty()) encoding.cache = &cache;
    }
    return encoding;
}

}  // namespace

bool caching(const PackOptions& options) { return options.use_cache && !options.cache_dir.empty(); }

PackedBlock pack_folder(const PackOptions& options, const fs::path& block_path, OutputFile* depfile) {
    const Clock::time_point start = Clock::now();
    map_large_buffers_apart();
    PackPlan plan = plan_pack(options.app_dir, options.main_program, options.excludes);
    const FolderScan& scan = plan.scan;
    std::vector<std::string>& problems = plan.problems;

    // The outputs are made before anything is compressed, so that a folder
    // that is missing or cannot be written is reported at once.
    PackedBlock packed;
    packed.file = std::make_unique<OutputFile>();
    OutputFile& block = *packed.file;
    PackSummary& summary = packed.summary;
    if (block_path != options.output) block.named = options.output;
    auto collect = [&](auto&& step) {
        try {
            step();
        } catch (Failure& failure) {
            problems.insert(problems.end(), failure.messages.begin(), failure.messages.end());
        }
    };
    collect([&] { begin_output(block, block_path); });
    if (!options.depfile.empty()) {
        if (depfile != nullptr) collect([&] { begin_output(*depfile, options.depfile); });
        if (depfile == nullptr || depfile->stream != nullptr) {
            collect([&] { summary.depfile_text = depfile_text(options.output, scan, options.exclude_files); });
        }
    }
    // A long list of names is easier to act on with its length at the end.
    if (plan.unpackable > 1) {
        problems.push_back(shown(options.app_dir) + ": " + std::to_string(plan.unpackable) +
                           " of its entries cannot be packed; nothing was written");
    }
    if (!problems.empty()) throw Failure{problems};

    const StreamCache cache = stream_cache_of(options);
    Encoding encoding = encoding_of(options, cache, summary.cache_problem);
    packed.cache_used = encoding.cache != nullptr;
    if (options.use_cache && !options.remote.url.empty()) {
        packed.remote = std::make_unique<RemoteCache>();
        summary.remote_problem = open_remote_cache(options.remote, *packed.remote);
        summary.remote_url = packed.remote->url.shown;
        encoding.remote = packed.remote.get();
    }
    try {
        write_block_start(block.stream);
        pack_entries(scan.files, encoding, options.jobs, options.show_progress, options.output, block.stream, summary);
        write_block_end(block.stream, plan.exe_path);
    } catch (const std::runtime_error& failure) {
        throw Failure{{shown(options.output) + ": " + failure.what()}};
    }
    summary.files = scan.files.size();
    summary.left_out = scan.left_out;
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return packed;
}

void settle_caches(const PackOptions& options, PackedBlock& packed) {
    PackSummary& summary = packed.summary;
    if (packed.remote) {
        RemoteCache& remote = *packed.remote;
        finish_uploads(remote);
        summary.streams_uploaded = remote.uploads;
        if (summary.remote_problem.empty()) summary.remote_problem = remote.problem;
        if (packed.cache_used) {
            (void)save_remote_run(options.cache_dir, RemoteRunRecord{remote.url.shown, remote.hits, remote.uploads});
        }
        packed.remote.reset();
    }
    if (!packed.cache_used) return;
    PruneResult pruned = prune_cache(options.cache_dir, options.cache_max_size);
    if (summary.cache_problem.empty() && !pruned.problems.empty()) {
        summary.cache_problem = pruned.problems[0];
    }
}

PackSummary pack_to_output(const PackOptions& options) {
    const Clock::time_point start = Clock::now();
    OutputFile depfile;
    PackedBlock packed = pack_folder(options, options.output, &depfile);
    // The depfile first: it is the smaller one to copy aside.
    commit_with_depfile(*packed.file, depfile, packed.summary.depfile_text, false);
    settle_caches(options, packed);
    packed.summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return packed.summary;
}

std::optional<PackSummary> unchanged_pack(const PackOptions& options, std::string_view block) {
    const Clock::time_point start = Clock::now();
    map_large_buffers_apart();
    if (!caching(options)) return std::nullopt;
    PackPlan plan;
    try {
        plan = plan_pack(options.app_dir, options.main_program, options.excludes);
    } catch (Failure&) {
        return std::nullopt;
    }
    const std::vector<SourceFile>& files = plan.scan.files;
    if (!plan.problems.empty()) return std::nullopt;
    const ParsedBlock parsed = parse_block(block);
    const StreamCache cache = stream_cache_of(options);
    std::string cache_problem;
    const Encoding encoding = encoding_of(options, cache, cache_problem);
    if (encoding.cache == nullptr || !parsed.layout_problem.empty() || parsed.exe_path != plan.exe_path ||
        parsed.entries.size() != files.size()) {
        return std::nullopt;
    }
    // A file added, removed or renamed shows before any is read.
    for (size_t i = 0; i < files.size(); ++i) {
        if (parsed.entries[i].path != files[i].stored_path) return std::nullopt;
    }
    PackSummary summary;
    for (size_t i = 0; i < files.size(); ++i) {
        const ParsedEntry& entry = parsed.entries[i];
        std::string content;
        try {
            content = read_source(files[i]);
        } catch (Failure&) {
            return std::nullopt;
        }
        if (md5_hex(content) != entry.md5) return std::nullopt;
        // A pack would take the cached stream, so the block is current only
        // when it carries that stream.
        const std::optional<std::string> stream = stream_from_cache(encoding, content, sha256_hex(content));
        if (!stream || *stream != entry.stream) return std::nullopt;
        summary.decoded_bytes += content.size();
        summary.compressed_bytes += entry.stream.size();
    }
    if (!options.depfile.empty()) {
        summary.depfile_text = depfile_text(options.output, plan.scan, options.exclude_files);
    }
    summary.files = files.size();
    summary.left_out = plan.scan.left_out;
    summary.streams_from_cache = files.size();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

}  // namespace tarnwick::pack
