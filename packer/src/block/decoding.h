// Decoding a block's Brotli streams as the launcher would, without holding
// a decoded stream whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "block/packing.h"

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

}  // namespace tarnwick::pack
