#include "decoding.h"

#include <brotli/decode.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "host/digest.h"
#include "text/text_display.h"

namespace tarnwick::pack {
namespace {

// Lets unique_ptr destroy the decoder on every way out of decode_while, including an exception
// from `take`.
struct DecoderFree {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

std::string error_name(BrotliDecoderState* state) {
    std::string name = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    if (!name.empty() && name[0] == '_') name.erase(0, 1);
    return name;
}

}  // namespace

std::string decode_in_pieces(std::string_view stream, const std::function<void(std::string_view)>& take,
                             uint64_t max_size) {
    return decode_while(
        stream,
        [&](std::string_view piece) {
            take(piece);
            return true;
        },
        max_size);
}

std::string decode_while(std::string_view stream, const std::function<bool(std::string_view)>& take,
                         uint64_t max_size) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return "out of memory while decoding";
    std::vector<uint8_t> buffer(1 << 16);
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stream.data());
    size_t available_in = stream.size();
    uint64_t decoded = 0;
    for (;;) {
        // Never more than one byte past the limit, so that a small stream of
        // a huge file is not decoded to its end.
        const uint64_t room = max_size + 1 - decoded;
        uint8_t* next_out = buffer.data();
        // With a max_size of 100,000, the first round offers 65,536 bytes and the second at most
        // 34,465, so decoding halts at byte 100,001.
        size_t available_out = room < buffer.size() ? static_cast<size_t>(room) : buffer.size();
        const size_t offered = available_out;
        // The call advances next_in and available_in, so the next round resumes where this one
        // stopped. The output starts again at the front of the buffer, so a piece is valid only
        // until `take` returns.
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        const size_t produced = offered - available_out;
        decoded += produced;
        // The piece is handed on before the result is looked at, so `take` also gets the bytes
        // decoded ahead of a fault. A piece can be empty when a round produces nothing.
        if (!take(std::string_view(reinterpret_cast<const char*>(buffer.data()), produced))) {
            return std::string(decoding_stopped);
        }
        // Tested before success, so a stream that ends exactly one byte past the limit is refused
        // too.
        if (decoded > max_size) {
            return "decodes to more than " + std::to_string(max_size) + " bytes, which the launcher cannot hold";
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // The decoder leaves input after the stream's end unread, so a remainder here means
            // that the field is longer than its stream.
            if (available_in == 0) return "";
            return "the Brotli stream ends " + std::to_string(available_in) + " bytes before the end of its field";
        }
        // The whole field was offered from the first round, so there is no further input to
        // supply.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            return "truncated Brotli stream: the field ends before the stream does";
        }
        return "damaged Brotli stream (" + error_name(state.get()) + ")";
    }
}

DecodedStream decode_stream(std::string_view stream, uint64_t max_size) {
    DecodedStream out;
    Md5InProgress digest;
    out.problem = decode_in_pieces(
        stream,
        [&](std::string_view piece) {
            md5_add(digest.progress, piece);
            out.size += piece.size();
        },
        max_size);
    // The digest is finished only for a whole stream; a hash of the decoded prefix could pass for
    // the file's.
    if (!out.problem.empty()) return out;
    out.md5 = md5_finish(digest.progress);
    out.complete = true;
    return out;
}

bool parse_size(std::string_view text, uint64_t& size) {
    size_t digits = 0;
    uint64_t value = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        const uint64_t digit = static_cast<uint64_t>(text[digits] - '0');
        // Tests for overflow before multiplying: after 1844674407370955161, a digit 5 still gives
        // UINT64_MAX, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (digits == 0) return false;
    std::string_view unit = text.substr(digits);
    int shift = 0;
    if (!unit.empty()) {
        // Clearing bit 0x20 turns an ASCII lower-case letter into its capital. A bare "B" is no
        // unit, so "500B" is refused.
        const char letter = static_cast<char>(unit[0] & ~0x20);
        shift = letter == 'K' ? 10 : letter == 'M' ? 20 : letter == 'G' ? 30 : letter == 'T' ? 40 : -1;
        if (shift < 0) return false;
        unit.remove_prefix(1);
        if (unit != "" && unit != "B" && unit != "b" && unit != "iB" && unit != "ib") return false;
    }
    // Refuses a value whose high bits the shift would drop: 16777215T fits, 16777216T does not.
    if (shift > 0 && value > (UINT64_MAX >> shift)) return false;
    size = value << shift;
    return true;
}

std::string size_setting(const std::string* option, const char* option_name, const char* variable,
                         uint64_t fallback, uint64_t& size) {
    size = fallback;
    const char* from_environment = std::getenv(variable);
    // An empty variable counts as unset, but an empty option does not: it goes on to parse_size
    // and is reported as a bad size.
    if (option == nullptr && (from_environment == nullptr || from_environment[0] == '\0')) return "";
    const std::string text = option != nullptr ? *option : from_environment;
    if (parse_size(text, size)) return "";
    size = fallback;
    return std::string(option != nullptr ? option_name : variable) + " must be a size such as 500M, 2G or 4096, not '" +
           printable(text) + "'";
}

std::string budget_spent(uint64_t max_decoded) {
    return "the block decodes to more than " + std::to_string(max_decoded) +
           " bytes, the decoding budget; decoding stopped in this entry (--max-decoded SIZE or " +
           std::string(max_decoded_variable) + " raises it)";
}

std::string max_decoded_setting(const std::string* option, uint64_t& budget) {
    std::string problem = size_setting(option, "--max-decoded", max_decoded_variable, default_max_decoded, budget);
    // Zero is a valid size to parse_size, so it is refused here. The default is not zero, so a
    // zero budget must come from the option or the variable.
    if (problem.empty() && budget == 0) {
        budget = default_max_decoded;
        return std::string(option != nullptr ? "--max-decoded" : max_decoded_variable) + " must be more than 0";
    }
    return problem;
}

}  // namespace tarnwick::pack
