// Brotli's static dictionary for the product. Its decoder is built without
// the dictionary's 120 KB; the launcher carries it as a 68 KB stream made by
// an encoder mode that never refers to the dictionary, and unpacks it at the
// first decode into memory it keeps for the process. A start that decodes
// nothing never pays for it; one that does pays well under a millisecond
// once.
#include <brotli/decode.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fatal.h"
#include "platform.h"

// From the decoder's common part (c/common/dictionary.h, not installed).
// A decoder built with the dictionary ignores it.
extern "C" void BrotliSetDictionaryData(const uint8_t* data);

namespace tarnwick {
namespace {

#include "dictionary_stream.inc"

const uint8_t* dictionary = nullptr;

void* unpack_alloc(void*, size_t size) {
    if (void* block = work_alloc(size)) return block;
    fatal_allocation(size);
}

void unpack_free(void*, void* block) { work_free(block); }

}  // namespace

bool decoder_dictionary_ready() {
    if (dictionary != nullptr) return true;
    auto* unpacked = static_cast<uint8_t*>(std::malloc(dictionary_size));
    if (unpacked == nullptr) fatal_allocation(dictionary_size);
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(unpack_alloc, unpack_free, nullptr);
    const uint8_t* next_in = dictionary_stream;
    size_t available_in = sizeof dictionary_stream;
    uint8_t* next_out = unpacked;
    size_t available_out = dictionary_size;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    BrotliDecoderDestroyInstance(decoder);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0) {
        std::free(unpacked);
        return false;
    }
    BrotliSetDictionaryData(unpacked);
    dictionary = unpacked;
    return true;
}

}  // namespace tarnwick
