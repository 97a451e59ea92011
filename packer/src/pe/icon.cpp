#include "icon.h"

#include "pe/byte_fields.h"
#include "host/text_display.h"
#include "host/pack_errors.h"

namespace tarnwick::pack {
namespace {

constexpr std::string_view png_signature("\x89PNG\r\n\x1a\n", 8);
constexpr uint32_t icon_size = 48;

uint32_t be32(std::string_view bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

[[noreturn]] void refuse(const std::string& name, const std::string& what) {
    throw Failure{{printable(name) + ": " + what + "; a launcher's icon is one 48 by 48 PNG image (an .ico file "
                                                   "holding only that image, or the PNG file itself)"}};
}

// A PNG image that is 48 by 48, by its IHDR chunk (which must come first).
void check_png(std::string_view png, const std::string& name, const std::string& what) {
    if (png.size() < 24 || png.substr(12, 4) != "IHDR") refuse(name, what + " is cut off before its size");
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
    // ICONDIR: reserved 0, type (1 icon, 2 cursor), count; then 16-byte entries.
    if (file.size() < 6 || le(file, 0, 2) != 0 || (le(file, 2, 2) != 1 && le(file, 2, 2) != 2)) {
        refuse(name, "neither an .ico file nor a PNG image");
    }
    if (le(file, 2, 2) == 2) refuse(name, "a cursor (.cur), not an icon");
    const uint32_t count = le(file, 4, 2);
    if (count != 1) refuse(name, "an .ico file holding " + std::to_string(count) + " images");
    if (file.size() < 6 + 16) refuse(name, "an .ico file cut off inside its image list");
    const uint32_t bytes = le(file, 6 + 8, 4), offset = le(file, 6 + 12, 4);
    if (uint64_t{offset} + bytes > file.size()) refuse(name, "an .ico file whose image runs past its end");
    const std::string_view image = file.substr(offset, bytes);
    if (image.substr(0, 8) != png_signature) refuse(name, "an .ico file whose image is a bitmap, not a PNG");
    check_png(image, name, "its PNG image");
    icon.png = image;
    if (uint16_t planes = static_cast<uint16_t>(le(file, 6 + 4, 2)); planes != 0) icon.planes = planes;
    if (uint16_t bits = static_cast<uint16_t>(le(file, 6 + 6, 2)); bits != 0) icon.bit_count = bits;
    return icon;
}

}  // namespace tarnwick::pack
