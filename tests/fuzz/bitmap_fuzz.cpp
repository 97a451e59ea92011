// Any bytes as an .ico file's 48 by 48 BMP image. bitmap_png either refuses
// it, saying what is wrong, or returns a PNG that the icon check takes and
// whose image data inflates (zlib, here on its own) to 48 unfiltered rows of
// 48 RGBA pixels; an image of a palette or 24 bits is opaque or transparent
// by its mask, so every alpha byte is 0 or 255.
#include <zlib.h>

#include "fuzz_support.h"
#include "host/pack_errors.h"
#include "pe/icon.h"
#include "pe/icon_bitmap.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view dib(reinterpret_cast<const char*>(data), size);
    const pack::BitmapPng converted = pack::bitmap_png(dib);
    if (!converted.problem.empty()) {
        FUZZ_CHECK(converted.png.empty() && converted.problem.rfind("its 48 by 48 BMP image ", 0) == 0,
                   converted.problem);
        return 0;
    }
    const std::string& png = converted.png;
    try {
        FUZZ_CHECK(pack::read_icon(png, "icon.png").png == png, "the PNG check changed the image");
    } catch (const pack::Failure& failure) {
        FUZZ_CHECK(false, "the PNG check refused it: " + failure.messages.at(0));
    }
    // One IDAT after the 25-byte IHDR chunk.
    FUZZ_CHECK(png.compare(8 + 25 + 4, 4, "IDAT") == 0, "no IDAT after IHDR");
    const size_t length = uint32_t{static_cast<unsigned char>(png[33])} << 24 |
                          uint32_t{static_cast<unsigned char>(png[34])} << 16 |
                          uint32_t{static_cast<unsigned char>(png[35])} << 8 | static_cast<unsigned char>(png[36]);
    std::string raw(48 * 193 + 1, '\0');
    uLongf out = raw.size();
    FUZZ_CHECK(uncompress(reinterpret_cast<Bytef*>(raw.data()), &out, reinterpret_cast<const Bytef*>(png.data() + 41),
                          length) == Z_OK &&
                   out == 48 * 193,
               "the image data does not inflate to 48 rows");
    const unsigned bits = size >= 16 ? static_cast<unsigned char>(dib[14]) : 0;
    for (size_t y = 0; y < 48; ++y) {
        FUZZ_CHECK(raw[y * 193] == 0, "a filtered row");
        for (size_t x = 0; x < 48 && bits != 32; ++x) {
            const unsigned char alpha = static_cast<unsigned char>(raw[y * 193 + 1 + 4 * x + 3]);
            FUZZ_CHECK(alpha == 0 || alpha == 255,
                       "a partly transparent pixel of a " + std::to_string(bits) + "-bit image");
        }
    }
    return 0;
}
