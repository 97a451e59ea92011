// Little-endian fields of the binary formats the packer reads and writes
// (PE images, icon files). The caller has checked that a field lies within
// the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::pack {

// The field of `width` bytes (at most 4) at `offset`.
inline uint32_t le(std::string_view bytes, uint64_t offset, size_t width) {
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// Overwrites the 4-byte field at `offset`.
inline void put_le(std::string& bytes, uint64_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

}  // namespace tarnwick::pack
