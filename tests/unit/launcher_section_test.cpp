#include "launcher_section.h"

#include "bin_block.h"
#include "main.h"
#include "pe/pe_section.h"
#include "test_support.h"

namespace tarnwick {
namespace {

using test::fatal_report;
using test::panic_line;

// The section as the packer writes it, and as the image maps it: padded
// with zeros to `size` bytes.
std::string section(const std::string& block, const std::string& folder, size_t size = 0) {
    std::string bytes = pack::bin_section_content(block, folder);
    // Padding only ever grows the section: with the default size of 0 the content keeps its exact
    // length, which the cases about a block that is one byte too long rely on.
    if (size > bytes.size()) bytes.resize(size, '\0');
    return bytes;
}

LauncherSection read(const std::string& bytes, size_t size) {
    // The size is passed apart from the bytes so that a case can claim a smaller section than the
    // buffer really holds.
    return read_launcher_section(reinterpret_cast<const uint8_t*>(bytes.data()), size);
}

// The newline stays in the result. For a report without one, npos + 1 wraps to 0 and the result is
// empty, so the comparison with the expected line fails.
std::string first_line(const std::string& report) { return report.substr(0, report.find('\n') + 1); }

using LauncherSectionTest = test::FakeWorldTest;

TEST_F(LauncherSectionTest, TheBlockFollowsTheHeaderAndTheFolderDefaultsToTarnwick) {
    const std::string block = fixture::block({{".\\a.txt", "alpha"}});
    const std::string bytes = section(block, "", 4096);
    LauncherSection read_back = read(bytes, bytes.size());
    // The block is a view into the section, not a copy, so the bytes must outlive what read
    // returns. It starts after 8 bytes of length and 512 bytes of folder name: 8 + 512 = 520.
    EXPECT_EQ(read_back.block.data, reinterpret_cast<const uint8_t*>(bytes.data()) + 520);
    EXPECT_EQ(read_back.block.size, block.size());
    EXPECT_EQ(read_back.folder, u"tarnwick");

    // A name of the longest length, with a character outside the BMP.
    const std::string named = section(block, "Caf\xC3\xA9 \xF0\x9F\x98\x80" + std::string(248, 'x'));
    read_back = read(named, named.size());
    // The name fills its field: 5 units up to the space, 2 for the surrogate pair and 248 for the
    // x's make 255, which leaves one of the 256 units for the NUL.
    EXPECT_EQ(read_back.folder, u"Caf\u00e9 \U0001F600" + std::u16string(248, u'x'));
    EXPECT_EQ(read_back.block.size, block.size());
}

TEST_F(LauncherSectionTest, ASectionThatCannotHoldWhatItSaysEndsTheRunWhereChecked) {
    const std::string block = fixture::block({{".\\a.txt", "alpha"}});
    // Without padding the section is exactly 520 + block.size() bytes, so taking one byte off its
    // size cuts the block and nothing else.
    const std::string bytes = section(block, "");
    std::string unterminated = bytes;
    // Setting the low byte of each of the 256 UTF-16 units leaves no unit that is zero, whatever
    // the high bytes hold.
    for (size_t i = 8; i < 520; i += 2) unterminated[i] = 'a';
    struct Case {
        const char* name;
        std::string bytes;
        size_t size;  // the section's VirtualSize
        std::string line;
    } cases[] = {
        {"no section", bytes, 0,
         panic_line("the launcher's bin data section has 0 bytes, too few for its header",
                    "libs/portable/src/launcher_section.cpp:12:14")},
        {"header cut", bytes, 519,
         panic_line("the launcher's bin data section has 519 bytes, too few for its header",
                    "libs/portable/src/launcher_section.cpp:12:14")},
        {"block one byte longer than the section", bytes, bytes.size() - 1,
         panic_line("the bin data's length " + std::to_string(block.size()) +
                        " runs past the end of its section (" + std::to_string(block.size() - 1) +
                        " bytes after the header)",
                    "libs/portable/src/launcher_section.cpp:18:14")},
        {"folder name without its NUL", unterminated, unterminated.size(),
         panic_line("the application folder's name has no end", "libs/portable/src/launcher_section.cpp:28:58")},
    };
    // The expected lines carry the line and column of each check, so moving code in
    // launcher_section.cpp means updating them here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        EXPECT_EQ(first_line(fatal_report([&] { read(c.bytes, c.size); })), c.line);
        // Nothing but the report: no file, folder or process was looked at.
        EXPECT_TRUE(fake::calls_named({"local_app_data", "path_exists", "create_directory", "create_for_write",
                                       "create_process"})
                        .empty());
    }
    // Exactly enough is enough.
    EXPECT_EQ(read(bytes, bytes.size()).block.size, block.size());
}

TEST_F(LauncherSectionTest, AFolderNameThatReachesOutOfLocalAppDataOrIntoWindowsEndsTheRunBeforeAnythingIsTouched) {
    const std::string block = fixture::block({{".\\tarnwick.exe", "MZ"}});
    const std::string where = "libs/portable/src/launcher_section.cpp:33:14";
    struct Case {
        std::string folder;  // as a patched launcher carries it
        std::string message;
    } cases[] = {
        {"..\\x", "the application folder \"..\\\\x\" cannot be used: the name contains '\\', which Windows does "
                   "not allow in names"},
        {"a\\b", "the application folder \"a\\\\b\" cannot be used: the name contains '\\', which Windows does "
                  "not allow in names"},
        {"C:x", "the application folder \"C:x\" cannot be used: the name contains ':', which Windows does not "
                "allow in names"},
        {"..", "the application folder \"..\" cannot be used: '..' is not a file name"},
        {"nul", "the application folder \"nul\" cannot be used: 'nul' is a reserved device name on Windows"},
        {"x.", "the application folder \"x.\" cannot be used: the name ends in a dot or a space, which Windows "
               "removes from names"},
        {"Microsoft", "the application folder \"Microsoft\" cannot be used: 'Microsoft' is a folder that Windows "
                      "keeps in Local AppData, and --silent-install would remove it with everything in it; give the "
                      "application a folder of its own, such as its name"},
        {"tarnwick-pack", "the application folder \"tarnwick-pack\" cannot be used: 'tarnwick-pack' is the folder of "
                          "the Windows toolkit's stream cache in Local AppData, and --silent-install would remove it "
                          "with everything in it; give the application a folder of its own, such as its name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        fake::reset();
        const std::string bytes = section(block, c.folder);
        EXPECT_EQ(first_line(fatal_report([&] { read(bytes, bytes.size()); })), panic_line(c.message, where));
        EXPECT_TRUE(fake::calls_named({"local_app_data", "path_exists", "create_directory", "create_for_write",
                                       "create_process"})
                        .empty());
    }
}

TEST_F(LauncherSectionTest, TheFolderNamesAppDirUnderLocalAppData) {
    // The switch makes the run remove an application folder first, so keep.txt below shows that
    // the removal goes by the given folder name and not by the default one.
    fake::world().command_line = u"other-app.exe --silent-install";
    fake::add_file(u"C:\\Users\\user\\AppData\\Local\\tarnwick\\keep.txt", "kept");
    const std::string block = fixture::block({{".\\tarnwick.exe", "MZ"}});
    EXPECT_EQ(run_launcher(ByteView{reinterpret_cast<const uint8_t*>(block.data()), block.size()}, u"Other App"), 0);
    EXPECT_EQ(fake::file_content(u"C:\\Users\\user\\AppData\\Local\\Other App\\tarnwick.exe"), "MZ");
    // Another application's folder is left alone, also by --silent-install.
    EXPECT_EQ(fake::file_content(u"C:\\Users\\user\\AppData\\Local\\tarnwick\\keep.txt"), "kept");
}

}  // namespace
}  // namespace tarnwick
