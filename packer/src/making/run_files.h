// The files a run of build or pack writes and reads, named once and checked
// against each other before any work.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "block/packing.h"

namespace tarnwick::pack {

// One file of a run and how the command line gave it ("-o", "--depfile",
// "--stub", "the default icon"), for messages.
struct RunFile {
    std::filesystem::path path;
    std::string given_as;
};

struct RunFiles {
    std::vector<RunFile> written;  // the output (a block or a launcher), then the depfile
    std::vector<RunFile> read;     // APP_DIR or the block, the stub, the icon
    // Where the run packs a folder: that folder, inside which neither an
    // output nor the stream cache (written too) may lie. Empty: none.
    std::filesystem::path packed_folder;
    std::filesystem::path cache_folder;
};

// Whether `path` is `folder` or lies below it, both resolved so that a link
// or a ".." on the way does not matter, and names compared as the host
// compares them (letter case ignored on Windows). False when the folder
// cannot be resolved (it does not exist, which packing reports).
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// The files of pack_folder(options): its output, its depfile, APP_DIR and
// its stream cache.
RunFiles pack_files(const PackOptions& options);

// Throws UsageError naming both files when an output is an input or the
// other output, compared as the same file however they reach it (see
// file_identity); then Failure when an output or the cache lies inside the
// packed folder, where the next run would pack it. Nothing is read or
// written but what tells which file a path is.
void check_run_files(const RunFiles& files);

}  // namespace tarnwick::pack
