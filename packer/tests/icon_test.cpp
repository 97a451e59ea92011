// The icon check: one 48 by 48 PNG, in an .ico file or on its own.
#include <gtest/gtest.h>
#include <zlib.h>

#include "pe/icon.h"
#include "host/pack_errors.h"
#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

// Feeds read_icon with .ico files and bare PNGs built in memory, some sound and some damaged at
// chosen bytes, and checks either the returned image or the exact text of the one Failure message.
// An accepted PNG must come back byte for byte. A BMP image must come back as a PNG, which
// png_pixels decodes apart from read_icon, so that its pixels can be compared with values computed
// from their coordinates. The remaining tests cover the choice among several 48 by 48 images and
// the faults of a BMP image.
TEST(Icon, AcceptsOne48By48PngAndRefusesAnythingElseSayingWhatIsWrong) {
    const std::string png = png_image();
    // One byte short is enough: the length in the file's list then reaches one byte beyond the
    // end.
    std::string past_end = ico_file({png});
    past_end.resize(past_end.size() - 1);
    // Listed as 48 by 48 but with 0 planes, so it is refused alone. Beside the PNG with the wrong
    // CRC the message must still be about the PNG: a damaged PNG is reported, not passed over for
    // the bitmap.
    const std::string bitmap = bitmap_image(48, 48);
    // Damage to the good image's chunks: IHDR at 8, IDAT after it, IEND last.
    const size_t idat = 8 + 25, iend = png.size() - 12;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so idat + 8 is the
    // first data byte. Flipping one bit there leaves the stored CRC stale and the chunk layout
    // intact.
    std::string bad_crc = png;
    bad_crc[idat + 8] ^= 1;
    // Byte 3 of the chunk is the low byte of its big-endian length. The case holds only while
    // fewer than 100 + 4 bytes follow the chunk's type; with a larger test image the chunk would
    // fit in the file and fail for another reason.
    std::string long_chunk = png;
    long_chunk[idat + 3] = 100;
    std::string no_iend = png.substr(0, iend);
    std::string after_iend = png + "x";
    std::string no_idat = png.substr(0, idat) + png.substr(iend);
    // Whole chunks change places, each with its own CRC, so the order is the only fault.
    std::string ihdr_not_first = png.substr(0, 8) + png.substr(idat, iend - idat) + png.substr(8, 25) + png.substr(iend);
    // The added chunk is well formed and its data alone is 1048576 bytes, so the signature and the
    // other chunks take the file over the limit and its size is the only fault.
    const std::string large = png.substr(0, iend) + png_chunk("tEXt", std::string(1 << 20, 'x')) + png.substr(iend);
    // Bytes 8 to 11 hold the IHDR length, so this turns 13 into 12.
    std::string short_ihdr = png_image();
    short_ihdr[11] = 12;
    // A typical application icon, and one without the size a launcher needs.
    const std::string sizes = ico_file({bitmap_image(16, 16), bitmap_image(32, 32), png, png_image(256, 256)});
    // The number in the expected advice is the zero-based place of the largest image: 256 by 256
    // comes third here, hence app.ico[2], while a lone 32 by 32 image gives app.ico[0].
    const std::string small = ico_file({bitmap_image(16, 16), bitmap_image(32, 32), png_image(256, 256)});
    struct Case {
        const char* name;
        std::string file;
        std::string problem;  // empty: accepted
        std::string advice = "";
    } cases[] = {
        {"an .ico with one 48 by 48 PNG", ico_file({png}), ""},
        {"a plain 48 by 48 PNG", png, ""},
        {"an .ico with 16, 32, 48 and 256 pixel images", sizes, ""},
        {"two 48 by 48 PNGs", ico_file({png, png}), ""},
        {"an .ico with 16, 32 and 256 pixel images", small,
         "an .ico file without a 48 by 48 image (it holds 16x16 BMP, 32x32 BMP, 256x256 PNG)",
         ". Make one from its largest image and give that file to --icon, for example with ImageMagick: "
         "convert 'app.ico[2]' -resize 48x48 icon-48.png"},
        {"a 32 by 32 PNG in an .ico", ico_file({png_image(32, 32)}),
         "an .ico file without a 48 by 48 image (it holds 32x32 PNG)",
         ". Make one from its largest image and give that file to --icon, for example with ImageMagick: "
         "convert 'app.ico[0]' -resize 48x48 icon-48.png"},
        {"a 48 by 32 PNG", png_image(48, 32), "the PNG image is 48 by 32 pixels"},
        {"a 256 by 256 PNG", png_image(256, 256), "the PNG image is 256 by 256 pixels"},
        {"no image", ico_file({}), "an .ico file holding no image"},
        {"a bitmap image of no planes", ico_file({bitmap}), "its 48 by 48 BMP image has 0 planes (1 expected)"},
        {"a cursor", ico_file({png}, 2), "a cursor (.cur), not an icon"},
        {"an image past the end", past_end, "an .ico file whose image runs past its end"},
        {"a PNG cut before its size", png.substr(0, 20), "the PNG image is cut off before its size"},
        {"a PNG of its signature and size only", png.substr(0, 24), "the PNG image is cut off inside its IHDR chunk"},
        {"a chunk with a wrong CRC", bad_crc, "the PNG image is damaged: its IDAT chunk fails its CRC check"},
        {"a chunk longer than the file", long_chunk, "the PNG image is cut off inside its IDAT chunk"},
        {"no IEND", no_iend, "the PNG image ends without its IEND chunk"},
        {"bytes after IEND", after_iend, "the PNG image has bytes after its IEND chunk"},
        {"no IDAT", no_idat, "the PNG image has no image data (IDAT chunk)"},
        {"IHDR not first", ihdr_not_first, "the PNG image does not begin with its 13-byte IHDR chunk"},
        {"a PNG of over 1 MiB", large,
         "the PNG image has " + std::to_string(large.size()) + " bytes, more than a 48 by 48 icon needs (at most 1048576)"},
        {"IHDR of 12 bytes", short_ihdr, "the PNG image does not begin with its 13-byte IHDR chunk"},
        {"a damaged PNG in an .ico", ico_file({bitmap, bad_crc}),
         "its 48 by 48 PNG image is damaged: its IDAT chunk fails its CRC check"},
        {"a text file", "not an icon", "neither an .ico file nor a PNG image"},
        {"an empty file", "", "neither an .ico file nor a PNG image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Returning and throwing are both checked against `problem`: a bad file that is
            // accepted fails on the next line, and a good file that is refused fails because no
            // message has an empty problem.
            IconImage icon = read_icon(c.file, "app.ico");
            EXPECT_EQ(c.problem, "") << "accepted";
            EXPECT_EQ(icon.png, png);
        } catch (const Failure& failure) {
            // Fatal, since messages[0] is read next; it also ends the test, so later cases do not
            // run.
            ASSERT_EQ(failure.messages.size(), 1u);
            EXPECT_EQ(failure.messages[0], "app.ico: " + c.problem +
                                               "; a launcher's icon is one 48 by 48 image (a PNG or BMP image of "
                                               "an .ico file, or a PNG file)" + c.advice);
        }
    }
}

// The pixels of an 8-bit RGBA PNG, 0xAARRGGBB, top row first: its IDAT
// chunks inflated, every row unfiltered. Fails the test on anything else.
std::vector<uint32_t> png_pixels(const std::string& png) {
    // PNG numbers are big-endian. The cast to unsigned char keeps bytes from 0x80 up from being
    // sign-extended into the higher bits.
    auto be = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(png[at + i]);
        return value;
    };
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Offset 24 is the 8-byte signature, the 8-byte chunk head and the 8 bytes of width and
    // height. The explicit length 5 keeps the zero bytes in the string.
    EXPECT_EQ(png.substr(24, 5), std::string("\x08\x06\0\0\0", 5)) << "not 8-bit RGBA";
    std::string packed;
    // The 12 covers length, type and CRC around the data. IDAT data is joined before inflating
    // because all IDAT chunks together form one zlib stream.
    for (size_t at = 8; at + 12 <= png.size(); at += 12 + be(at)) {
        if (png.substr(at + 4, 4) == "IDAT") packed += png.substr(at + 8, be(at));
        // A tIME chunk holds a modification time, which could make the same icon give different
        // bytes from run to run.
        EXPECT_NE(png.substr(at + 4, 4), "tIME");
    }
    // A row is one filter byte and 48 * 4 colour bytes, so 48 rows take 9264. The spare byte lets
    // a stream that is one byte too long show up as size 9265.
    std::string raw(48 * (1 + 48 * 4) + 1, '\0');
    // Goes in as the room in `raw` and comes out as the number of bytes inflated.
    uLongf size = raw.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                         packed.size()),
              Z_OK);
    EXPECT_EQ(size, 48u * (1 + 48 * 4));
    std::vector<uint32_t> pixels;
    for (size_t y = 0; y < 48; ++y) {
        const size_t row = y * (1 + 48 * 4);
        // Filter type 0 means the row's bytes are the pixel values themselves; the loop below
        // undoes no filter.
        EXPECT_EQ(raw[row], '\0') << "row " << y << " is filtered";
        for (size_t x = 0; x < 48; ++x) {
            const auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(raw[row + 1 + 4 * x + i])}; };
            // The file has R, G, B, A and the result has alpha on top: bytes 12 34 56 FF become
            // 0xFF123456.
            pixels.push_back(byte(3) << 24 | byte(0) << 16 | byte(1) << 8 | byte(2));
        }
    }
    return pixels;
}

TEST(Icon, ConvertsA48By48BmpImageOfEveryDepthToAnRgbaPng) {
    // Each part stays below 256 (at most 235, 235 and 94), so none spills into the next. Swapped
    // axes, rows or channels change the value: x 47, y 1 gives 0xEB0530.
    auto colour = [](int x, int y) { return uint32_t(x * 5) << 16 | uint32_t(y * 5) << 8 | uint32_t(x + y); };
    std::vector<uint32_t> grey(256), sixteen(16), twenty(20);
    // Not really grey: the three channels differ, so a swap of red and blue shows. Entry 200 is
    // 0xC83764.
    for (uint32_t i = 0; i < 256; ++i) grey[i] = i << 16 | (255 - i) << 8 | i / 2;
    for (uint32_t i = 0; i < 16; ++i) sixteen[i] = i * 0x0F0F0F;
    for (uint32_t i = 0; i < 20; ++i) twenty[i] = i * 0x0A0B0C;
    const std::vector<uint32_t> two = {0x000000, 0xFFFFFF};
    auto none = [](int, int) { return false; };
    // A pixel the mask hides is expected to keep its colour and lose only its alpha.
    auto opaque = [](uint32_t rgb, bool transparent) { return (transparent ? 0u : 0xFF000000u) | rgb; };
    // `expected` gives 0xAARRGGBB with y counted from the top row. In the first case the alpha is
    // 0 at x 0, y 0 but not everywhere, and the mask hides every pixel: alpha that is not 0
    // throughout must win over the mask, and that one pixel must stay at 0.
    struct Case {
        const char* name;
        DibImage bitmap;
        std::function<uint32_t(int, int)> expected;
    } cases[] = {
        {"32 bits with alpha, the mask ignored",
         {32, {}, [&](int x, int y) { return uint32_t((x * 5 + y) & 0xFF) << 24 | colour(x, y); },
          [](int, int) { return true; }},
         [&](int x, int y) { return uint32_t((x * 5 + y) & 0xFF) << 24 | colour(x, y); }},
        {"32 bits, every alpha 0: the mask",
         {32, {}, colour, [](int x, int y) { return (x + y) % 3 == 0; }},
         [&](int x, int y) { return opaque(colour(x, y), (x + y) % 3 == 0); }},
        {"24 bits", {24, {}, colour, [](int x, int y) { return x < y; }},
         [&](int x, int y) { return opaque(colour(x, y), x < y); }},
        {"8 bits",
         {8, grey, [](int x, int y) { return uint32_t(x * 3 + y * 7) & 0xFF; }, [](int x, int) { return x % 5 == 0; }},
         [&](int x, int y) { return opaque(grey[(x * 3 + y * 7) & 0xFF], x % 5 == 0); }},
        {"8 bits, 20 colours used",
         {8, twenty, [](int x, int y) { return uint32_t(x + y) % 20; }, none, false},
         [&](int x, int y) { return opaque(twenty[(x + y) % 20], false); }},
        {"4 bits", {4, sixteen, [](int x, int y) { return uint32_t(x + y) % 16; }, [](int, int y) { return y == 47; }},
         [&](int x, int y) { return opaque(sixteen[(x + y) % 16], y == 47); }},
        {"1 bit", {1, two, [](int x, int y) { return uint32_t(x ^ y) & 1; }, [](int, int y) { return y < 10; }},
         [&](int x, int y) { return opaque(two[(x ^ y) & 1], y < 10); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IconImage icon = read_icon(ico_file({dib_image(c.bitmap)}), "app.ico");
        // The converted PNG goes through read_icon again, so it must meet the same rules as a PNG
        // from outside and come back unchanged.
        EXPECT_EQ(read_icon(icon.png, "app.png").png, icon.png) << "fails the PNG check";
        // These describe the PNG that was made, not the source: a 1-bit image gives 32 as well.
        EXPECT_EQ(icon.bit_count, 32);
        EXPECT_EQ(icon.planes, 1);
        const std::vector<uint32_t> pixels = png_pixels(icon.png);
        ASSERT_EQ(pixels.size(), 48u * 48);
        int wrong = 0;
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 48; ++x) {
                // The count goes up only on a mismatch, because && stops first otherwise. The
                // first three are printed and the rest only counted, so a wholly wrong image does
                // not print 2304 failures.
                if (pixels[y * 48 + x] != c.expected(x, y) && wrong++ < 3) {
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << pixels[y * 48 + x] << " for "
                                  << c.expected(x, y);
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(Icon, PrefersA48By48PngAndOfBmpImagesTheDeepest) {
    auto clear = [](int, int) { return false; };
    const DibImage four = {4, std::vector<uint32_t>(16, 0x123456), [](int, int) { return 0u; }, clear};
    const DibImage deep = {24, {}, [](int, int) { return 0xABCDEFu; }, clear};
    const std::string png = png_image();
    // The PNG comes second, after a 24-bit image, so neither place in the file nor BMP depth may
    // decide against it.
    EXPECT_EQ(read_icon(ico_file({dib_image(deep), png}), "app.ico").png, png);
    // The deepest image stands between two shallower ones, so taking simply the first or the last
    // would fail.
    const std::string three = ico_file({dib_image(four), dib_image(deep), dib_image(four)});
    EXPECT_EQ(png_pixels(read_icon(three, "app.ico").png)[0], 0xFFABCDEFu);
}

TEST(Icon, RefusesAMalformedBmpImageSayingWhatIsWrong) {
    const DibImage palette = {8, std::vector<uint32_t>(20, 0x102030), [](int x, int) { return uint32_t(x % 20); },
                            [](int, int) { return false; }, false};
    const std::string good = dib_image(palette);
    // Overwrites a little-endian field in a copy of the good image, so each such case has that one
    // header field changed.
    auto with = [&](size_t at, uint64_t value, int width) {
        return std::string(good).replace(at, width, le_bytes(value, width));
    };
    DibImage past = palette;
    // The table has entries 0 to 19. Only the pixel at x 7, y 40 uses 20, so one bad pixel far
    // from the start must be found.
    past.pixel = [](int x, int y) { return uint32_t(y == 40 && x == 7 ? 20 : 0); };
    // With alpha present the mask has no effect on the pixels, yet an image cut before its mask is
    // still refused.
    const DibImage alpha = {32, {}, [](int, int) { return 0x80FFFFFFu; }, [](int, int) { return false; }};
    // `pixels` is 120, after the header and 20 colours of 4 bytes; `mask` is 2424, since a row of
    // 48 one-byte pixels needs no padding. Cutting at 119, 2423 and 2424 thus ends in the colour
    // table, in the pixels and just before the mask.
    const size_t pixels = 40 + 20 * 4, mask = pixels + 48 * 48;
    struct Case {
        const char* name;
        std::string image;
        std::string problem;
    } cases[] = {
        {"a header of 12 bytes", with(0, 12, 4), "has a header of 12 bytes (a BITMAPINFOHEADER has 40)"},
        {"a header longer than the image", with(0, 124, 4).substr(0, 100), "is cut off inside its header"},
        {"cut inside its header", good.substr(0, 30), "is cut off inside its header"},
        {"32 pixels wide", with(4, 32, 4), "says it is 32 pixels wide and 96 high (48 and 96 with its mask)"},
        {"a height without the mask", with(8, 48, 4), "says it is 48 pixels wide and 48 high (48 and 96 with its mask)"},
        {"top down", with(8, uint32_t(-96), 4), "says it is 48 pixels wide and -96 high (48 and 96 with its mask)"},
        {"two planes", with(12, 2, 2), "has 2 planes (1 expected)"},
        {"16 bits", with(14, 16, 2), "has 16 bits per pixel (1, 4, 8, 24 or 32 are taken)"},
        {"run-length encoded", with(16, 1, 4), "is compressed (compression 1); only uncompressed (BI_RGB) images are taken"},
        {"bit fields", with(16, 3, 4), "is compressed (compression 3); only uncompressed (BI_RGB) images are taken"},
        {"a PNG inside", with(16, 5, 4), "is compressed (compression 5); only uncompressed (BI_RGB) images are taken"},
        {"300 colours", with(32, 300, 4), "has a colour table of 300 colours (at most 256)"},
        {"4294967295 colours", with(32, 0xFFFFFFFF, 4), "has a colour table of 4294967295 colours (at most 256)"},
        {"a colour past the table", dib_image(past), "uses colour 20 of a table of 20"},
        {"cut inside its colour table", good.substr(0, pixels - 1), "is cut off inside its colour table"},
        {"cut inside its pixels", good.substr(0, mask - 1), "is cut off inside its pixels"},
        {"no AND mask", good.substr(0, mask), "is cut off inside its AND mask"},
        {"cut inside its AND mask", good.substr(0, good.size() - 1), "is cut off inside its AND mask"},
        {"32 bits without a mask", dib_image(alpha).substr(0, 40 + 48 * 48 * 4), "is cut off inside its AND mask"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The file's list says 48 by 48 whatever the image's header says.
            std::string file = ico_file({c.image});
            // The list follows a 6-byte file header and starts each entry with width and height.
            // With another size there, the image would not count as 48 by 48 and its own header's
            // fault would not be the one reported.
            file[6] = file[7] = 48;
            read_icon(file, "app.ico");
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            ASSERT_EQ(failure.messages.size(), 1u);
            // `problem` continues the sentence begun here, and no advice follows, unlike for an
            // .ico file that lacks the size.
            EXPECT_EQ(failure.messages[0], "app.ico: its 48 by 48 BMP image " + c.problem +
                                               "; a launcher's icon is one 48 by 48 image (a PNG or BMP image of "
                                               "an .ico file, or a PNG file)");
        }
    }
}

}  // namespace
}  // namespace tarnwick::pack::test
