#include "icon_bitmap.h"

#include <zlib.h>

#include <cstdint>

#include "host/byte_fields.h"

namespace tarnwick::pack {
namespace {

constexpr uint64_t side = 48;
// BITMAPINFOHEADER, BITMAPV4HEADER, BITMAPV5HEADER: the same fields first.
constexpr uint32_t info_header = 40, v4_header = 108, v5_header = 124;
constexpr uint32_t bi_rgb = 0;
// Any level gives a valid image; a fixed one gives the same bytes on every
// host with the same zlib.
constexpr int compression_level = 9;

std::string be32(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (24 - 8 * i));
    return out;
}

std::string chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()),
                            static_cast<uInt>(body.size()));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

// An 8-bit RGBA PNG of `rgba` (48 rows of 48 pixels, top row first), each
// row unfiltered; empty when zlib fails.
std::string rgba_png(const std::string& rgba) {
    std::string raw;
    for (uint64_t y = 0; y < side; ++y) raw += '\0' + rgba.substr(y * side * 4, side * 4);
    uLongf length = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(length, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), compression_level) != Z_OK) {
        return "";
    }
    packed.resize(length);
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           chunk("IHDR", be32(side) + be32(side) + std::string("\x08\x06\0\0\0", 5)) + chunk("IDAT", packed) +
           chunk("IEND", "");
}

BitmapPng refused(const std::string& what) { return {"", "its 48 by 48 BMP image " + what}; }

int32_t signed32(std::string_view bytes, uint64_t at) { return static_cast<int32_t>(le(bytes, at, 4)); }

}  // namespace

BitmapPng bitmap_png(std::string_view dib) {
    if (dib.size() < info_header) return refused("is cut off inside its header");
    const uint32_t header = le(dib, 0, 4);
    if (header != info_header && header != v4_header && header != v5_header) {
        return refused("has a header of " + std::to_string(header) + " bytes (a BITMAPINFOHEADER has 40)");
    }
    if (dib.size() < header) return refused("is cut off inside its header");
    const int32_t width = signed32(dib, 4), height = signed32(dib, 8);
    // The height counts the AND mask below the image.
    if (width != static_cast<int32_t>(side) || height != static_cast<int32_t>(2 * side)) {
        return refused("says it is " + std::to_string(width) + " pixels wide and " + std::to_string(height) +
                       " high (48 and 96 with its mask)");
    }
    const uint32_t planes = le(dib, 12, 2), bits = le(dib, 14, 2), compression = le(dib, 16, 4);
    if (planes != 1) return refused("has " + std::to_string(planes) + " planes (1 expected)");
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
        return refused("has " + std::to_string(bits) + " bits per pixel (1, 4, 8, 24 or 32 are taken)");
    }
    if (compression != bi_rgb) {
        return refused("is compressed (compression " + std::to_string(compression) +
                       "); only uncompressed (BI_RGB) images are taken");
    }
    // The colour table: every colour a palette image may use unless it says
    // fewer; a 24 or 32-bit image may carry one it does not use.
    const uint64_t used = le(dib, 32, 4);
    const uint64_t most = bits <= 8 ? uint64_t{1} << bits : 256;
    if (used > most) {
        return refused("has a colour table of " + std::to_string(used) + " colours (at most " + std::to_string(most) +
                       ")");
    }
    const uint64_t colours = bits <= 8 && used == 0 ? most : used;
    // Rows are padded to 4 bytes, the mask's (1 bit a pixel) too.
    const uint64_t stride = (side * bits + 31) / 32 * 4, mask_stride = (side + 31) / 32 * 4;
    const uint64_t table = header, pixels = table + 4 * colours, mask = pixels + stride * side;
    if (dib.size() < pixels) return refused("is cut off inside its colour table");
    if (dib.size() < mask) return refused("is cut off inside its pixels");
    if (dib.size() < mask + mask_stride * side) return refused("is cut off inside its AND mask");

    // The alpha of a 32-bit image, unless every alpha byte is 0: such an
    // image is an old one, transparent by its mask.
    bool alpha = false;
    if (bits == 32) {
        for (uint64_t i = 0; i < side * side && !alpha; ++i) alpha = dib[pixels + 4 * i + 3] != 0;
    }
    std::string rgba(side * side * 4, '\0');
    for (uint64_t y = 0; y < side; ++y) {
        // Rows run bottom up.
        const uint64_t row = pixels + (side - 1 - y) * stride, mask_row = mask + (side - 1 - y) * mask_stride;
        for (uint64_t x = 0; x < side; ++x) {
            const uint64_t out = (y * side + x) * 4;
            uint64_t colour = 0;  // of a BGR triple: the pixel's, or its table entry's
            if (bits <= 8) {
                const uint64_t bit = x * bits;
                const uint64_t index = (le(dib, row + bit / 8, 1) >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                if (index >= colours) {
                    return refused("uses colour " + std::to_string(index) + " of a table of " +
                                   std::to_string(colours));
                }
                colour = table + 4 * index;
            } else {
                colour = row + x * (bits / 8);
            }
            rgba[out] = dib[colour + 2];
            rgba[out + 1] = dib[colour + 1];
            rgba[out + 2] = dib[colour];
            const bool transparent = (le(dib, mask_row + x / 8, 1) >> (7 - x % 8)) & 1;
            rgba[out + 3] = alpha ? dib[colour + 3] : transparent ? '\0' : '\xff';
        }
    }
    std::string png = rgba_png(rgba);
    if (png.empty()) return refused("could not be compressed");
    return {png, ""};
}

}  // namespace tarnwick::pack
