// Brotli's static dictionary for the Windows packer's own Brotli library
// (brotli_dictionary_win32.cpp; the Linux packer links the host's library,
// which has it built in). A library built with
// BROTLI_EXTERNAL_DICTIONARY_DATA, as docs/security.md advises for a prefix
// of one's own, has no dictionary until it is handed one: its encoder then
// reads through a null pointer in every compression thread, and its decoder
// refuses every stream that refers to the dictionary.
#pragma once

#include <cstddef>
#include <cstdint>

// Brotli's common library exports its static dictionary but installs no
// header for it; this is the declaration of its version 1.0.9, which the
// build links on both hosts.
extern "C" {
struct BrotliDictionary {
    uint8_t size_bits_by_length[32];
    uint32_t offsets_by_length[32];
    size_t data_size;
    const uint8_t* data;  // null in a library built with BROTLI_EXTERNAL_DICTIONARY_DATA, until it is set
};
const BrotliDictionary* BrotliGetDictionary(void);
}

namespace tarnwick::pack {

// Hands the library the dictionary, unpacked from the stream the launcher
// carries, when it has none; nothing when it has its own. Call once, before
// any Brotli call and before any thread. False, and the library unchanged,
// when the stream does not unpack to the whole dictionary or there is no
// memory for it.
bool supply_brotli_dictionary();

}  // namespace tarnwick::pack
