// The icon check: one 48 by 48 PNG, in an .ico file or on its own.
#include <gtest/gtest.h>

#include "pe/icon.h"
#include "host/pack_errors.h"
#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

// Builds one good PNG, derives damaged and repackaged variants from it by byte position, and
// passes each through read_icon in a single table-driven loop. An accepted case must give back the
// good PNG byte for byte; a refused one must throw a Failure whose only message matches in full.
// The variants rely on the layout of the good image, so a change to what png_image() produces can
// shift what each one damages.
TEST(Icon, AcceptsOne48By48PngAndRefusesAnythingElseSayingWhatIsWrong) {
    const std::string png = png_image();
    std::string past_end = ico_file({png});
    // Dropping one byte leaves the directory's recorded size as it was, so the image now reaches
    // one byte past the end of the file.
    past_end.resize(past_end.size() - 1);
    // The size is right here, so only the format can be the reason for refusal.
    const std::string bitmap = bitmap_image(48, 48);
    // Damage to the good image's chunks: IHDR at 8, IDAT after it, IEND last.
    const size_t idat = 8 + 25, iend = png.size() - 12;
    std::string bad_crc = png;
    // A chunk starts with a 4-byte length and a 4-byte type, so offset 8 is the first data byte;
    // flipping one bit leaves the stored CRC no longer matching.
    bad_crc[idat + 8] ^= 1;
    std::string long_chunk = png;
    // Lengths are big-endian, so byte 3 of the chunk is the lowest byte of its length.
    long_chunk[idat + 3] = 100;
    // The cut falls on a chunk boundary, so the missing IEND is reported rather than a chunk cut
    // short.
    std::string no_iend = png.substr(0, iend);
    std::string after_iend = png + "x";
    std::string no_idat = png.substr(0, idat) + png.substr(iend);
    std::string ihdr_not_first = png.substr(0, 8) + png.substr(idat, iend - idat) + png.substr(8, 25) + png.substr(iend);
    // The added chunk goes before IEND and its text alone is 1048576 bytes, so the other bytes
    // push the total over the limit.
    const std::string large = png.substr(0, iend) + png_chunk("tEXt", std::string(1 << 20, 'x')) + png.substr(iend);
    std::string short_ihdr = png_image();
    // Byte 11 is the lowest byte of the IHDR length (8 + 3), turning 13 into 12.
    short_ihdr[11] = 12;
    // A typical application icon, and one without the size a launcher needs.
    const std::string sizes = ico_file({bitmap_image(16, 16), bitmap_image(32, 32), png, png_image(256, 256)});
    // The 256 pixel image is third, hence the zero-based index [2] in the advice expected below.
    const std::string small = ico_file({bitmap_image(16, 16), bitmap_image(32, 32), png_image(256, 256)});
    struct Case {
        const char* name;
        std::string file;
        std::string problem;  // empty: accepted
        // Follows the sentence shared by all refusals; the default lets cases without advice leave
        // it out.
        std::string advice = "";
    } cases[] = {
        {"an .ico with one 48 by 48 PNG", ico_file({png}), ""},
        {"a plain 48 by 48 PNG", png, ""},
        {"an .ico with 16, 32, 48 and 256 pixel images", sizes, ""},
        {"two 48 by 48 PNGs", ico_file({png, png}), ""},
        {"an .ico with 16, 32 and 256 pixel images", small,
         "an .ico file without a 48 by 48 PNG image (it holds 16x16 BMP, 32x32 BMP, 256x256 PNG)",
         ". Make one from its largest image and give that file to --icon, for example with ImageMagick: "
         "convert 'app.ico[2]' -resize 48x48 icon-48.png"},
        {"a 32 by 32 PNG in an .ico", ico_file({png_image(32, 32)}),
         "an .ico file without a 48 by 48 PNG image (it holds 32x32 PNG)",
         ". Make one from its largest image and give that file to --icon, for example with ImageMagick: "
         "convert 'app.ico[0]' -resize 48x48 icon-48.png"},
        {"a 48 by 32 PNG", png_image(48, 32), "the PNG image is 48 by 32 pixels"},
        {"a 256 by 256 PNG", png_image(256, 256), "the PNG image is 256 by 256 pixels"},
        {"no image", ico_file({}), "an .ico file holding no image"},
        {"a bitmap image", ico_file({bitmap}), "an .ico file without a 48 by 48 PNG image (it holds 48x48 BMP)",
         ". Make one from its largest image and give that file to --icon, for example with ImageMagick: "
         "convert 'app.ico[0]' -resize 48x48 icon-48.png"},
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
            IconImage icon = read_icon(c.file, "app.ico");
            // Reached only when nothing was thrown, so a case that expected a refusal fails here.
            EXPECT_EQ(c.problem, "") << "accepted";
            EXPECT_EQ(icon.png, png);
        } catch (const Failure& failure) {
            // Stops the whole test on a mismatch, which keeps the index below in range.
            ASSERT_EQ(failure.messages.size(), 1u);
            EXPECT_EQ(failure.messages[0], "app.ico: " + c.problem +
                                               "; a launcher's icon is one 48 by 48 PNG image (from an .ico file, "
                                               "or the PNG file itself)" + c.advice);
        }
    }
}

}  // namespace
}  // namespace tarnwick::pack::test
