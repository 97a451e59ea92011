// The reference Brotli decoder run over a whole input, for the fuzz targets'
// properties: what it makes of the bytes, in one piece.
#pragma once

#include <brotli/decode.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::fuzz {

struct Reference {
    enum { complete, followed_by_more, invalid, too_large } kind = invalid;
    std::string output;  // as far as decoded
};

// Stops once more than `cap` bytes are decoded (too_large).
inline Reference reference_decode(const uint8_t* data, size_t size, size_t cap) {
    Reference out;
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t available_in = size;
    const uint8_t* next_in = data;
    for (;;) {
        uint8_t chunk[1 << 16];
        size_t available_out = sizeof chunk;
        uint8_t* next_out = chunk;
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.output.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(next_out - chunk));
        if (out.output.size() > cap) {
            out.kind = Reference::too_large;
            break;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            out.kind = available_in == 0 ? Reference::complete : Reference::followed_by_more;
        }
        break;
    }
    BrotliDecoderDestroyInstance(decoder);
    return out;
}

}  // namespace tarnwick::fuzz
