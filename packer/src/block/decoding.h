// Decoding a block's Brotli streams as the launcher would, without holding
// a decoded stream whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "block/block_format.h"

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

// Like decode_in_pieces below, but `take` may stop the decoding by returning
// false; the result is then decoding_stopped.
inline constexpr std::string_view decoding_stopped = "stopped";
std::string decode_while(std::string_view stream, const std::function<bool(std::string_view)>& take,
                         uint64_t max_size = max_file_size);

// The decoding budget: how many decoded bytes reading one block (verify,
// list, extract) may cost in all. A small block can decode to far more than
// any launcher carries (a few kilobytes of Brotli to 4 GiB), so without a
// bound a crafted block costs hours. The default is twice the largest real
// applications (a few GiB decoded) and costs a crafted block about half a
// minute of decoding at most.
inline constexpr uint64_t default_max_decoded = uint64_t{8} << 30;
inline constexpr const char* max_decoded_variable = "TARNWICK_MAX_DECODED";

// The budget from `option` (a --max-decoded value) when it is not null, else
// from the environment variable TARNWICK_MAX_DECODED when it is set, else
// default_max_decoded. Returns "" or why the text given is not a size
// (see parse_size), naming the option or the variable.
std::string max_decoded_setting(const std::string* option, uint64_t& budget);

// The problem of an entry in which decoding passed the budget `max_decoded`.
std::string budget_spent(uint64_t max_decoded);

// A size setting: `option` (the value of the option `option_name`) when not
// null, else the environment variable `variable` when set and not empty,
// else `fallback`. Returns "" or why the text is not a size, naming the
// option or the variable; `size` is `fallback` then.
std::string size_setting(const std::string* option, const char* option_name, const char* variable,
                         uint64_t fallback, uint64_t& size);

// A size: a whole number of bytes, or one followed by K, M, G or T (powers
// of 1024, either case, an optional trailing "B" or "iB"): 500M, 2G, 4096.
// False when `text` is none or does not fit 64 bits.
bool parse_size(std::string_view text, uint64_t& size);

// Decodes `stream` in pieces of at most 64 KiB, handing each to `take` in
// order. Returns "" when `stream` is one whole stream that ends at its last
// byte, else why it is not (the pieces before the fault have been handed on).
// Stops, with a reason, as soon as more than `max_size` bytes have been
// decoded (max_size + 1 bytes have been handed on then).
std::string decode_in_pieces(std::string_view stream, const std::function<void(std::string_view)>& take,
                             uint64_t max_size = max_file_size);

}  // namespace tarnwick::pack
