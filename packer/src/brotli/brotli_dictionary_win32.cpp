#include "brotli/brotli_dictionary.h"

#include <brotli/decode.h>

#include <new>

// From Brotli's common library (c/common/dictionary.h, not installed), as
// the launcher's decoder_dictionary.cpp declares it.
extern "C" void BrotliSetDictionaryData(const uint8_t* data);

namespace tarnwick::pack {
namespace {

#include "dictionary_stream.inc"

}  // namespace

bool supply_brotli_dictionary() {
    if (BrotliGetDictionary()->data != nullptr) return true;
    uint8_t* unpacked = new (std::nothrow) uint8_t[dictionary_size];
    size_t size = dictionary_size;
    if (unpacked == nullptr ||
        BrotliDecoderDecompress(sizeof dictionary_stream, dictionary_stream, &size, unpacked) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != dictionary_size) {
        delete[] unpacked;
        return false;
    }
    // The library keeps the pointer for the rest of the process.
    BrotliSetDictionaryData(unpacked);
    return true;
}

}  // namespace tarnwick::pack
