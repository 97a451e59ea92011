// Packing a folder into a bin data block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block/pack_plan.h"
#include "block/remote_cache.h"
#include "block/stream_cache.h"
#include "host/output_file.h"

namespace tarnwick::pack {

struct PackOptions {
    std::filesystem::path app_dir;
    std::string main_program;        // relative to app_dir, / or \ separated
    std::filesystem::path output;    // the block, which messages and the depfile name
    std::filesystem::path depfile;   // empty: none
    // Entries left out of the scan (see scan_folder); they are not the
    // main program's path (main_left_out).
    std::vector<PathPattern> excludes;
    std::vector<std::filesystem::path> exclude_files;  // the files they came from, for the depfile
    int quality = 11;                // Brotli quality, 0 to 11
    int window = 22;                 // Brotli window bits, 10 to 24
    unsigned jobs = 0;               // files compressed at a time; 0: one per core
    bool show_progress = false;
    // Streams made before are taken from cache_dir (see stream_cache.h) and
    // new ones stored there.
    bool use_cache = false;
    std::filesystem::path cache_dir;
    // After the pack, the cache's least recently used entries are removed
    // until it holds this many bytes at most.
    uint64_t cache_max_size = default_cache_max_size;
    // With a URL (and use_cache): the server asked after the local cache
    // misses (see remote_cache.h).
    RemoteCacheSettings remote;
};

struct PackSummary {
    size_t files = 0;
    size_t left_out = 0;  // entries of the folder that --exclude left out
    uint64_t decoded_bytes = 0;
    uint64_t compressed_bytes = 0;
    double seconds = 0;
    size_t streams_from_cache = 0;         // from the local cache
    size_t streams_from_remote_cache = 0;  // from the server (then stored in the local cache)
    size_t streams_uploaded = 0;           // encoded here and stored on the server
    size_t streams_encoded = 0;  // the others are the streams of identical files, encoded once
    std::string cache_problem;  // why the cache could not be used or written; "" when it could
    std::string remote_problem;  // the remote cache's first fault, without credentials; "" when none
    std::string remote_url;      // the remote cache's URL without credentials; "" without one
    std::string depfile_text;   // with a depfile: what it is to hold (see depfile_text)
};

// Whether streams are taken from and put in a cache.
bool caching(const PackOptions& options);

// A block written to its temporary file, not yet in place.
struct PackedBlock {
    std::unique_ptr<OutputFile> file;  // commit_output puts it into place
    PackSummary summary;
    bool cache_used = false;           // the stream cache was used: settle_caches goes after the commit
    std::unique_ptr<RemoteCache> remote;  // uploading still; settle_caches waits for it
};

// Scans, checks (the main program's headers among the rest, see
// main_program_problem), compresses (see pack_entries) and writes the block
// to a temporary file beside `block_path`: options.output, or a scratch file
// on the way to it, which messages then name options.output instead. Puts
// nothing into place and writes no depfile: with options.depfile set, its
// text comes back in the summary. `depfile`, when given, is begun at
// options.depfile together with the block, before anything is compressed,
// so that one that cannot be made is reported among the other problems.
// The caller has checked the outputs against the folder and each other
// (making/run_files.h).
// Throws Failure with every problem found, every file that could not be read
// or compressed among them; nothing is then in place.
PackedBlock pack_folder(const PackOptions& options, const std::filesystem::path& block_path,
                        OutputFile* depfile = nullptr);

// After the block of `packed` is in place: the uploads to the remote cache
// are waited for and counted, with the run's remote fault, into the
// summary; the local stream cache is trimmed to options.cache_max_size, and
// a problem with that goes into the summary's cache_problem when that is
// empty.
void settle_caches(const PackOptions& options, PackedBlock& packed);

// The pack command: packs to options.output and puts the block and its
// depfile into place together (see commit_with_depfile), then settles the
// caches (settle_caches). Throws as pack_folder does, and Failure naming an output
// that cannot be put into place; both are then left as they were.
PackSummary pack_to_output(const PackOptions& options);

// Whether pack_folder would write exactly `block` for `options` (such as the
// block a launcher made before carries) with nothing to compress: the
// folder passes every check of the plan, its main program and files (paths
// in order, digests) are those of the block, and the stream cache holds,
// for each file, the stream a pack would take from it, equal to the
// block's. Reads each file once and writes nothing. When it would, returns
// the summary of that pack (every stream from the cache, the depfile's
// text as pack_folder gives it); otherwise nothing, also without a cache
// (so it never compresses) and for any problem, which pack_folder then
// reports.
std::optional<PackSummary> unchanged_pack(const PackOptions& options, std::string_view block);

}  // namespace tarnwick::pack
