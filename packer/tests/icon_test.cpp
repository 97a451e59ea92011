// The icon check: one 48 by 48 PNG, in an .ico file or on its own.
#include <gtest/gtest.h>

#include "pe/icon.h"
#include "host/pack_errors.h"
#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

TEST(Icon, AcceptsOne48By48PngAndRefusesAnythingElseSayingWhatIsWrong) {
    const std::string png = png_image();
    std::string past_end = ico_file({png});
    past_end.resize(past_end.size() - 1);
    std::string bitmap = std::string(40, '\0');  // a BITMAPINFOHEADER
    bitmap[0] = 40;
    struct Case {
        const char* name;
        std::string file;
        std::string problem;  // empty: accepted
    } cases[] = {
        {"an .ico with one 48 by 48 PNG", ico_file({png}), ""},
        {"a plain 48 by 48 PNG", png, ""},
        {"a 32 by 32 PNG in an .ico", ico_file({png_image(32, 32)}), "its PNG image is 32 by 32 pixels"},
        {"a 48 by 32 PNG", png_image(48, 32), "the PNG image is 48 by 32 pixels"},
        {"a 256 by 256 PNG", png_image(256, 256), "the PNG image is 256 by 256 pixels"},
        {"two images", ico_file({png, png}), "an .ico file holding 2 images"},
        {"no image", ico_file({}), "an .ico file holding 0 images"},
        {"a bitmap image", ico_file({bitmap}), "an .ico file whose image is a bitmap, not a PNG"},
        {"a cursor", ico_file({png}, 2), "a cursor (.cur), not an icon"},
        {"an image past the end", past_end, "an .ico file whose image runs past its end"},
        {"a PNG cut before its size", png.substr(0, 20), "the PNG image is cut off before its size"},
        {"a text file", "not an icon", "neither an .ico file nor a PNG image"},
        {"an empty file", "", "neither an .ico file nor a PNG image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            IconImage icon = read_icon(c.file, "app.ico");
            EXPECT_EQ(c.problem, "") << "accepted";
            EXPECT_EQ(icon.png, png);
        } catch (const Failure& failure) {
            ASSERT_EQ(failure.messages.size(), 1u);
            EXPECT_EQ(failure.messages[0], "app.ico: " + c.problem +
                                               "; a launcher's icon is one 48 by 48 PNG image (an .ico file holding "
                                               "only that image, or the PNG file itself)");
        }
    }
}

}  // namespace
}  // namespace tarnwick::pack::test
