#include "icon.h"

#include <vector>

#include <zlib.h>

#include "host/byte_fields.h"
#include "icon_bitmap.h"
#include "text/text_display.h"
#include "host/pack_errors.h"

namespace tarnwick::pack {
namespace {

constexpr std::string_view png_signature("\x89PNG\r\n\x1a\n", 8);
constexpr uint32_t icon_size = 48;
// Far more than a 48 by 48 image needs, even uncompressed with a colour
// profile; it keeps every size in the resource section well inside 32 bits.
constexpr uint64_t largest_png = 1 << 20;

uint32_t be32(std::string_view bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The CRC-32 of a PNG chunk's type and data, zlib's as for the PNGs the
// packer writes.
uint32_t chunk_crc(std::string_view bytes) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

[[noreturn]] void refuse(const std::string& name, const std::string& what, const std::string& advice = "") {
    throw Failure{{printable(name) + ": " + what + "; a launcher's icon is one 48 by 48 image (a PNG or BMP image of "
                                                   "an .ico file, or a PNG file)" + advice}};
}

// A PNG image, by its chunks: IHDR first with its 13 bytes, then at least
// one IDAT, IEND last with nothing after it, every chunk inside the file
// with its CRC right; and 48 by 48 pixels.
void check_png(std::string_view png, const std::string& name, const std::string& what) {
    if (png.size() < 24) refuse(name, what + " is cut off before its size");
    if (png.size() > largest_png) {
        refuse(name, what + " has " + std::to_string(png.size()) + " bytes, more than a 48 by 48 icon needs (at most " +
                         std::to_string(largest_png) + ")");
    }
    if (png.substr(12, 4) != "IHDR" || be32(png, 8) != 13) {
        refuse(name, what + " does not begin with its 13-byte IHDR chunk");
    }
    bool image_data = false;
    for (uint64_t at = png_signature.size();;) {
        if (at + 12 > png.size()) refuse(name, what + " ends without its IEND chunk");
        const uint64_t length = be32(png, at);
        const std::string type = printable(std::string(png.substr(at + 4, 4)));
        if (length > 0x7FFFFFFF || at + 12 + length > png.size()) {
            refuse(name, what + " is cut off inside its " + type + " chunk");
        }
        if (chunk_crc(png.substr(at + 4, 4 + length)) != be32(png, at + 8 + length)) {
            refuse(name, what + " is damaged: its " + type + " chunk fails its CRC check");
        }
        if (type == "IDAT") image_data = true;
        at += 12 + length;
        if (type == "IEND") {
            if (!image_data) refuse(name, what + " has no image data (IDAT chunk)");
            if (at != png.size()) refuse(name, what + " has bytes after its IEND chunk");
            break;
        }
    }
    const uint32_t width = be32(png, 16), height = be32(png, 20);
    if (width != icon_size || height != icon_size) {
        refuse(name, what + " is " + std::to_string(width) + " by " + std::to_string(height) + " pixels");
    }
}

}  // namespace

IconImage read_icon(std::string_view file, const std::string& name) {
    IconImage icon;
    if (file.substr(0, 8) == png_signature) {
        check_png(file, name, "the PNG image");
        icon.png = file;
        return icon;
    }
    // ICONDIR: reserved 0, type (1 icon, 2 cursor), count; then 16-byte
    // entries: width and height (0 for 256), colours, reserved, planes, bit
    // count, the image's size and offset.
    if (file.size() < 6 || le(file, 0, 2) != 0 || (le(file, 2, 2) != 1 && le(file, 2, 2) != 2)) {
        refuse(name, "neither an .ico file nor a PNG image");
    }
    if (le(file, 2, 2) == 2) refuse(name, "a cursor (.cur), not an icon");
    const uint64_t count = le(file, 4, 2);
    if (count == 0) refuse(name, "an .ico file holding no image");
    if (file.size() < 6 + 16 * count) refuse(name, "an .ico file cut off inside its image list");
    // The 48 by 48 PNG image with the most bits per pixel, the first of
    // equals, else such a BMP image (by the bits its own header gives); and
    // what the file holds, for the message when there is neither.
    std::string found;
    uint64_t chosen = count, bitmap = count, bitmap_bits = 0, largest = 0, largest_pixels = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry = 6 + 16 * i;
        const uint32_t bytes = le(file, entry + 8, 4), offset = le(file, entry + 12, 4);
        if (uint64_t{offset} + bytes > file.size()) refuse(name, "an .ico file whose image runs past its end");
        const std::string_view image = file.substr(offset, bytes);
        const bool png = image.substr(0, 8) == png_signature;
        uint64_t width = le(file, entry, 1), height = le(file, entry + 1, 1);
        if (width == 0) width = 256;
        if (height == 0) height = 256;
        if (png && image.size() >= 24 && image.substr(12, 4) == "IHDR") {
            width = be32(image, 16);
            height = be32(image, 20);
        }
        found += (found.empty() ? "" : ", ") + std::to_string(width) + "x" + std::to_string(height) +
                 (png ? " PNG" : " BMP");
        if (width * height > largest_pixels) {
            largest = i;
            largest_pixels = width * height;
        }
        if (png && width == icon_size && height == icon_size &&
            (chosen == count || le(file, entry + 6, 2) > le(file, 6 + 16 * chosen + 6, 2))) {
            chosen = i;
        }
        if (!png && width == icon_size && height == icon_size) {
            const uint64_t bits = image.size() >= 16 ? le(image, 14, 2) : 0;
            if (bitmap == count || bits > bitmap_bits) {
                bitmap = i;
                bitmap_bits = bits;
            }
        }
    }
    if (chosen == count && bitmap != count) {
        const uint64_t entry = 6 + 16 * bitmap;
        const BitmapPng converted = bitmap_png(file.substr(le(file, entry + 12, 4), le(file, entry + 8, 4)));
        if (!converted.problem.empty()) refuse(name, converted.problem);
        check_png(converted.png, name, "its 48 by 48 BMP image, as a PNG");
        icon.png = converted.png;
        icon.planes = 1;
        icon.bit_count = 32;
        return icon;
    }
    if (chosen == count) {
        refuse(name, "an .ico file without a 48 by 48 image (it holds " + found + ")",
               ". Make one from its largest image and give that file to --icon, for example with ImageMagick: "
               "convert '" + printable(name) + "[" + std::to_string(largest) +
                   "]' -resize 48x48 icon-48.png");
    }
    const uint64_t entry = 6 + 16 * chosen;
    const std::string_view image = file.substr(le(file, entry + 12, 4), le(file, entry + 8, 4));
    check_png(image, name, count == 1 ? "its PNG image" : "its 48 by 48 PNG image");
    icon.png = image;
    if (uint16_t planes = static_cast<uint16_t>(le(file, entry + 4, 2)); planes != 0) icon.planes = planes;
    if (uint16_t bits = static_cast<uint16_t>(le(file, entry + 6, 2)); bits != 0) icon.bit_count = bits;
    return icon;
}

}  // namespace tarnwick::pack
