// Any bytes as the file given to build --icon. read_icon either refuses it
// with a message, or returns a PNG image that lies in the file (or was
// converted from a BMP image, as a 32-bit one), and that a
// walk of its chunks written here on its own finds whole: the signature,
// IHDR first with 13 bytes saying 48 by 48, every chunk in the image with
// its CRC (the packer tests' bit-by-bit one) right, an IDAT, and IEND as the last bytes.
#include "fuzz_support.h"
#include "host/pack_errors.h"
#include "pe/icon.h"
#include "pack_test_support.h"

using namespace tarnwick;

namespace {

uint32_t be(std::string_view bytes, size_t at) {
    return uint32_t{static_cast<unsigned char>(bytes[at])} << 24 |
           uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16 |
           uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8 | static_cast<unsigned char>(bytes[at + 3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    pack::IconImage icon;
    try {
        icon = pack::read_icon(file, "app.ico");
    } catch (const pack::Failure& failure) {
        FUZZ_CHECK(failure.messages.size() == 1 && failure.messages[0].rfind("app.ico: ", 0) == 0,
                   failure.messages.empty() ? std::string("no message") : failure.messages[0]);
        return 0;
    }
    const std::string& png = icon.png;
    // A PNG not in the file is a BMP image converted (bitmap_fuzz checks its pixels).
    FUZZ_CHECK(file.find(png) != std::string_view::npos || (icon.bit_count == 32 && icon.planes == 1),
               "the image is not in the file");
    if (file.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) FUZZ_CHECK(png == file, "not the whole PNG");
    FUZZ_CHECK(png.size() >= 8 + 25 + 12 + 12 && png.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
                   be(png, 8) == 13 && png.compare(12, 4, "IHDR") == 0 && be(png, 16) == 48 && be(png, 20) == 48,
               fuzz::printable(png, 40));
    bool image_data = false;
    size_t at = 8;
    std::string type;
    while (at + 12 <= png.size()) {
        const uint64_t length = be(png, at);
        FUZZ_CHECK(at + 12 + length <= png.size(), "a chunk past the image's end");
        type = png.substr(at + 4, 4);
        FUZZ_CHECK(pack::test::png_crc(std::string_view(png).substr(at + 4, 4 + length)) == be(png, at + 8 + length),
                   "the CRC of " + fuzz::printable(type));
        image_data = image_data || type == "IDAT";
        at += 12 + length;
        if (type == "IEND") break;
    }
    FUZZ_CHECK(type == "IEND" && at == png.size() && image_data, "IEND is not last, or no IDAT");
    return 0;
}
