// The launcher's icon: one 48 by 48 PNG image, from a PNG or a BMP one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::pack {

struct IconImage {
    std::string png;           // the image file, as stored or converted
    uint16_t planes = 1;       // as the .ico file's entry gives them
    uint16_t bit_count = 32;
};

// `file` as the launcher's icon: the 48 by 48 PNG image of an .ico file
// (of several, the one with the most bits per pixel, the first of equals),
// else its 48 by 48 BMP image converted to PNG (icon_bitmap.h; of several,
// the deepest), or a PNG file by itself. The PNG must hold together: IHDR
// first, at least one IDAT, IEND last, every chunk inside the file with its
// CRC right, and at most 1 MiB in all.
// Throws Failure naming `name` and what is wrong: another format, a cursor,
// no image, an .ico file without a 48 by 48 image (the message lists the
// sizes and formats it holds and says how to make one), a PNG of another
// size, a BMP image that cannot be converted, or an image cut off or damaged.
IconImage read_icon(std::string_view file, const std::string& name);

}  // namespace tarnwick::pack
