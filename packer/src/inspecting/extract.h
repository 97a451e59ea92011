// Writing a block's files out as the launcher lays them out, without
// running it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "block/decoding.h"

namespace tarnwick::pack {

struct ExtractOptions {
    std::filesystem::path folder;  // where the files go; made when it does not exist
    // Only these entries: each path as stored (.\a\b.txt) or relative with
    // / or \ separators, letter case ignored as Windows ignores it, names an
    // entry or a folder, whose entries below it are then chosen; a path
    // holding * or ? is a pattern as --exclude takes it (path_patterns.h).
    // Empty: all.
    std::vector<std::string> paths = {};
    bool show_progress = false;
    // The decoding budget: the entries written decode to at most this many
    // bytes in all (see default_max_decoded).
    uint64_t max_decoded = default_max_decoded;
};

struct ExtractedFile {
    std::string path;              // as stored
    std::filesystem::path target;  // where it was written
    uint64_t compressed_size = 0;
    uint64_t decoded_size = 0;
    std::string md5;
};

struct ExtractSummary {
    std::vector<ExtractedFile> files;  // in block order
    uint64_t decoded_bytes = 0;
    uint64_t compressed_bytes = 0;
    double seconds = 0;
};

// Writes the selected entries of the block in `file` (a bin data file or a
// launcher, see locate_block; `name` names it in messages) under
// options.folder, in block order: .\a\b.txt becomes <folder>/a/b.txt with
// the host's separators, folders made as needed (a folder spelt in two
// letter cases is one folder, spelt as first met, as on Windows). Every
// stream is decoded in pieces and its digest checked before the file is
// renamed into place, so each file appears complete or not at all; an
// existing file of that name is replaced. Nothing is written outside the
// folder: every folder and file below it is opened relative to its parent,
// and a link there is refused, never followed or replaced.
//
// Throws Failure, before anything is written, for what verify refuses
// without decoding (the folder name, the layout, paths, the stored digests'
// form, the main program), for a path of options.paths that selects no
// entry or is a bad pattern, and for a folder that cannot be made. A stream that does not decode or
// does not match its digest, decoding beyond the budget, and a file or
// folder that cannot be written, throw Failure naming the entry; the files
// written before it stay, and the message says how many.
ExtractSummary extract_block(std::string_view file, const std::string& name, const ExtractOptions& options);

}  // namespace tarnwick::pack
