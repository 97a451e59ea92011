// Packing a folder into a bin data block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block/stream_cache.h"

namespace tarnwick::pack {

struct PackOptions {
    std::filesystem::path app_dir;
    std::string main_program;        // relative to app_dir, / or \ separated
    std::filesystem::path output;
    std::filesystem::path depfile;   // empty: none
    // For an `output` that is a scratch file on the way to another: that
    // file, which messages and the depfile name instead. The depfile is then
    // left to the caller: its text comes back in PackSummary::depfile_text.
    std::filesystem::path final_output;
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
};

// One regular file of the folder.
struct SourceFile {
    std::filesystem::path source;
    std::string stored_path;  // ".\" + the relative path with backslashes
    uint64_t size = 0;        // at scan time
};

struct FolderScan {
    std::vector<SourceFile> files;                // sorted by stored_path, byte order
    std::vector<std::filesystem::path> folders;   // app_dir and every folder below it
    std::vector<std::string> problems;            // each names the file and what is wrong
};

// Every regular file under app_dir. Symbolic links, anything that is neither
// a regular file nor a folder, files of 4 GiB or more, names the launcher
// cannot create on Windows (see name_problem) and names that collide on
// Windows are reported in `problems`; a badly named folder is not entered.
FolderScan scan_folder(const std::filesystem::path& app_dir);

// The stored path of the main program: ".\" and the components of
// `relative` joined by backslashes; "." components and repeated separators
// are dropped. Empty when `relative` is empty, absolute or has a ".."
// component.
std::string stored_main_path(std::string_view relative);

struct PackSummary {
    size_t files = 0;
    uint64_t decoded_bytes = 0;
    uint64_t compressed_bytes = 0;
    double seconds = 0;
    size_t streams_from_cache = 0;
    size_t streams_encoded = 0;  // the others are the streams of identical files, encoded once
    std::string cache_problem;  // why the cache could not be used or written; "" when it could
    std::string depfile_text;   // with a depfile and a final_output: what the depfile is to hold
};

// Whether streams are taken from and put in a cache.
bool caching(const PackOptions& options);

// Scans, checks (the main program's headers among the rest, see
// main_program_problem), compresses and writes the block (and the depfile).
// The caller has checked the outputs against the folder and each other
// (building/run_files.h).
// Entries go out in block order as they become ready, and the files held at
// a time add up to about `jobs` times the largest file. Identical contents
// are encoded once. The bytes do not depend on `jobs` or on the cache.
// Throws Failure with every problem found, every file that could not be read
// or compressed among them; the outputs are then left as they were.
PackSummary pack_folder(const PackOptions& options);

// Whether pack_folder(options) would write exactly `block` (such as the
// block a launcher made before carries) with nothing to compress: the
// folder passes every check, its main program and files (paths in order,
// digests) are those of the block, and the stream cache holds, for each
// file, a usable stream equal to the block's. Reads each file once. When it
// would, writes the depfile as pack_folder does (or gives its text) and
// returns the summary of that pack (every stream from the cache); otherwise
// returns nothing with
// nothing written, also without a cache (so it never compresses) and for
// any problem, which pack_folder then reports.
std::optional<PackSummary> unchanged_pack(const PackOptions& options, std::string_view block);

}  // namespace tarnwick::pack
