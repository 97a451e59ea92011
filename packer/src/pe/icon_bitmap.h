// A 48 by 48 BMP image of an .ico file, as the PNG the launcher carries.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::pack {

struct BitmapPng {
    std::string png;      // an 8-bit RGBA PNG of 48 by 48 pixels; empty when refused
    std::string problem;  // what is wrong with the image, when refused
};

// `dib` (an .ico file's image: a BITMAPINFOHEADER, its colours, the XOR
// image and the AND mask, the height counting both) as a PNG: 32 bits with
// alpha (the AND mask when every alpha byte is 0, as Windows takes it), or
// 24, 8, 4 or 1 bit with the mask (1: transparent). Only uncompressed
// (BI_RGB) images 48 pixels wide and 96 high are taken; every size and
// field is checked against the image's bytes before use. The bytes are the
// same for the same image on every host: zlib at a fixed level, no time.
// Refused: `problem` says what is wrong, as "its 48 by 48 BMP image ...".
BitmapPng bitmap_png(std::string_view dib);

}  // namespace tarnwick::pack
