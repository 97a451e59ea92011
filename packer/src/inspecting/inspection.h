// Reading a block back as the launcher would, and checking it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block/block_format.h"
#include "block/decoding.h"
#include "pe/pe_section.h"

namespace tarnwick::pack {

struct EntryReport {
    ParsedEntry entry;
    std::string name;  // for messages: the path, or the entry's number and offset
    DecodedStream decoded;
};

struct Inspection {
    BlockLocation location;
    ParsedBlock block;
    std::vector<EntryReport> entries;
    uint64_t decoded_bytes = 0;     // the entries' decoded sizes, so far as decoded
    uint64_t compressed_bytes = 0;  // the entries' stream sizes
    // Every fault found, each naming its entry: a launcher's folder name that
    // the launcher would refuse or Windows could not create, the layout, paths the
    // launcher could not write, stored digests that are not lowercase hex,
    // streams that do not decode, digests that do not match, and a main
    // program that is not among the entries; streams that decode to more
    // than the launcher holds count as not decoding.
    std::vector<std::string> problems;
    // The subset that leaves the listing incomplete: the layout and streams
    // that do not decode.
    std::vector<std::string> listing_problems;
};

// Decodes every stream of the block in `file` (a bin data file or a
// launcher executable, see locate_block) and checks it. The result holds
// views into `file`, which must outlive it. Throws Failure only
// when the block cannot be located; faults of the block itself are reported
// in the result.
//
// Decoding stops once the streams have decoded to more than `max_decoded`
// bytes in all (see default_max_decoded): the entry where that happens is a
// problem that names it and the budget, and the entries after it are not
// decoded (their `decoded.problem` says so).
Inspection inspect(std::string_view file, const std::string& name, uint64_t max_decoded);

// inspect without decoding: `decoded` stays empty in every entry, and the
// problems are those of the folder name, the layout, the paths, the stored
// digests' form and the main program (what can be told without decoding).
Inspection inspect_layout(std::string_view file, const std::string& name);

}  // namespace tarnwick::pack
