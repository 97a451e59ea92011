// The launcher's icon: one 48 by 48 PNG image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::pack {

struct IconImage {
    std::string png;           // the image file, as stored
    uint16_t planes = 1;       // as the .ico file's entry gives them
    uint16_t bit_count = 32;
};

// `file` as the launcher's icon: an .ico file holding exactly one image, a
// PNG whose header says 48 by 48, or such a PNG file by itself. Throws
// Failure naming `name` and what is wrong: another format, a cursor, more or
// fewer than one image, an image that is not a PNG (a bitmap), another size,
// or an image cut off.
IconImage read_icon(std::string_view file, const std::string& name);

}  // namespace tarnwick::pack
