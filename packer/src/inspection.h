// Reading a block back as the launcher would, and checking it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block_format.h"
#include "digest.h"
#include "packing.h"
#include "pe_section.h"

namespace tarnwick::pack {

// One Brotli stream run through the host's decoder, stopped as soon as it
// has decoded more than `max_size` bytes (not complete then, `size` is
// max_size + 1). The default is the largest file the launcher holds: it
// reserves room for one decoded file of that size and ends its run with an
// allocation report beyond it.
struct DecodedStream {
    bool complete = false;  // one whole stream that ends at the field's last byte
    uint64_t size = 0;      // bytes decoded (so far, when not complete)
    std::string md5;        // lowercase hex of the decoded bytes, when complete
    std::string problem;    // why not complete
};

// Decodes and hashes in pieces: no decoded stream is ever held whole.
DecodedStream decode_stream(std::string_view stream, uint64_t max_size = max_file_size);

// Decodes `stream` in pieces of at most 64 KiB, handing each to `take` in
// order. Returns "" when `stream` is one whole stream that ends at its last
// byte, else why it is not (the pieces before the fault have been handed on).
// Stops, with a reason, as soon as more than `max_size` bytes have been
// decoded (max_size + 1 bytes have been handed on then).
std::string decode_in_pieces(std::string_view stream, const std::function<void(std::string_view)>& take,
                             uint64_t max_size = max_file_size);


struct EntryReport {
    ParsedEntry entry;
    std::string name;  // for messages: the path, or the entry's number and offset
    DecodedStream decoded;
};

struct Inspection {
    BlockLocation location;
    ParsedBlock block;
    std::vector<EntryReport> entries;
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
Inspection inspect(std::string_view file, const std::string& name);

}  // namespace tarnwick::pack
