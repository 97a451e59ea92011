// Which names the launcher can create on Windows, and how text is shown.
#include "block/file_names.h"
#include "text/text_display.h"
#include "text.h"

#include <gtest/gtest.h>

namespace tarnwick::pack {
namespace {

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(FileNames, NamesWindowsCanCreate) {
    struct Case {
        std::string name;
        std::string problem;  // empty: accepted; else a part of the reason
    } cases[] = {
        {"tarnwick.exe", ""},
        {"with space.txt", ""},
        {".hidden", ""},
        {"caf\xC3\xA9", ""},
        {"\xF0\x9F\x99\x82.png", ""},  // outside the BMP: two UTF-16 units
        {"COM10", ""},
        {"CONSOLE.txt", ""},
        {"nul", "reserved device name"},
        {"Con.txt", "reserved device name"},
        {"aux.tar.gz", "reserved device name"},
        {"PRN .txt", "reserved device name"},
        {"com1", "reserved device name"},
        {"LPT0", "reserved device name"},
        {"COM\xC2\xB9", "reserved device name"},
        {"conout$", "reserved device name"},
        {"", "empty name"},
        {".", "is not a file name"},
        {"..", "is not a file name"},
        {"a<b", "contains '<'"},
        {"a|b", "contains '|'"},
        {"what?", "contains '?'"},
        {"star*", "contains '*'"},
        {"q\"", "contains '\"'"},
        {"tab\there", "control character"},
        {"name.", "ends in a dot or a space"},
        {"name ", "ends in a dot or a space"},
        {"\xC0\xAF", "not valid UTF-8"},          // overlong '/'
        {"\xED\xA0\x80", "not valid UTF-8"},      // a surrogate
        {"\xF4\x90\x80\x80", "not valid UTF-8"},  // above U+10FFFF
        {"cut\xE2\x82", "not valid UTF-8"},
        {std::string(255, 'n'), ""},
        {std::string(256, 'n'), "longer than 255 UTF-16 units"},
        // Characters outside the BMP take two UTF-16 units each.
        {std::string(127, 'n') + repeat("\xF0\x9F\x99\x82", 64), ""},
        {std::string(128, 'n') + repeat("\xF0\x9F\x99\x82", 64), "longer than 255 UTF-16 units"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.name));
        std::string problem = name_problem(c.name);
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

TEST(FileNames, ApplicationFoldersKeepClearOfTheFoldersOfWindows) {
    struct Case {
        std::string name;
        bool refused;
    } cases[] = {
        {"Microsoft", true},
        {"MICROSOFT", true},
        {"Packages", true},
        {"temp", true},
        {"Programs", true},
        {"VirtualStore", true},
        {"CrashDumps", true},
        {"d3dscache", true},
        {"ConnectedDevicesPlatform", true},
        {"PlaceholderTileLogoFolder", true},
        {"Publishers", true},
        {"IsolatedStorage", true},
        {"Comms", true},
        {"History", true},
        {"application data", true},
        {"Low", true},
        {"Temporary Internet Files", true},
        {"Microsoft.Photos_8wekyb3d8bbwe", true},
        {"microsoft.x", true},
        {"M\xC4\xB1" "crosoft", true},  // dotless i: its upper case is I
        {"Program\xC5\xBF", true},   // long s: its upper case is S
        {"tarnwick-pack", true},     // the Windows toolkit's stream cache is there
        {"TARNWICK-PACK", true},
        {"tarnwick-packer", false},
        {"tarnwick", false},
        {"My App", false},
        {"MicrosoftEdgeHelper", false},
        {"Temp2", false},
        {"Microsoft Teams Helper", false},
        {"Lower", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.name));
        EXPECT_EQ(name_problem(c.name), "");  // names Windows can create, all of them
        const std::string problem = folder_name_problem(c.name);
        if (c.refused) {
            EXPECT_NE(problem.find("Local AppData"), std::string::npos) << problem;
            EXPECT_NE(problem.find("a folder of its own"), std::string::npos) << problem;
        } else {
            EXPECT_EQ(problem, "");
        }
    }
    // The folder rule holds every rule of a name.
    EXPECT_EQ(folder_name_problem("..\\victim"), name_problem("..\\victim"));
    EXPECT_EQ(folder_name_problem("nul"), "'nul' is a reserved device name on Windows");
    EXPECT_EQ(folder_name_problem("\xC0\xAF"), "the name is not valid UTF-8");
}

// The launcher compares a folder with the names of Windows (all ASCII) by
// mapping a-z, dotless i and long s to upper case: those must be the only
// units besides the ASCII capitals that Windows' case comparison takes to
// an ASCII letter.
TEST(FileNames, OnlyThreeKindsOfUnitFoldToAnAsciiLetter) {
    std::string folding;
    for (uint32_t code = 0x80; code < 0x10000; ++code) {
        if (code >= 0xD800 && code < 0xE000) continue;
        std::string text;
        append_utf8(text, code);
        const std::string folded = fold_case(text);
        if (folded.size() == 1 && folded[0] >= 'A' && folded[0] <= 'Z') folding += folded;
    }
    EXPECT_EQ(folding, "IS");
    EXPECT_EQ(fold_case("azAZ"), "AZAZ");
}

TEST(FileNames, StoredPaths) {
    EXPECT_EQ(stored_path_problem(".\\a\\b\\c.txt"), "");
    EXPECT_NE(stored_path_problem("a\\b.txt"), "");
    EXPECT_NE(stored_path_problem(".\\"), "");
    EXPECT_NE(stored_path_problem(".\\a\\\\b"), "");
    EXPECT_NE(stored_path_problem(".\\a\\..\\b"), "");
    EXPECT_NE(stored_path_problem(".\\a/b"), "");
    EXPECT_NE(stored_path_problem(".\\a\\"), "");
    // The whole path fits under Local AppData: 32000 UTF-16 units after .\ at most.
    const std::string component = std::string(249, 'n') + "\\";  // 250 units
    const std::string longest = ".\\" + repeat(component, 127) + std::string(250, 'n');
    EXPECT_EQ(stored_path_problem(longest), "");
    EXPECT_EQ(stored_path_problem(longest + "\\x"),
              "the path has 32002 UTF-16 units, more than the 32000 that fit under Local AppData on Windows");
    // Counted in UTF-16 units: two for a character beyond the BMP, one for é.
    const std::string wide = ".\\" + repeat(component, 127) + repeat("\xF0\x9F\x99\x82", 125);
    EXPECT_EQ(stored_path_problem(wide), "");
    EXPECT_NE(stored_path_problem(wide + "\xC3\xA9"), "");
}

TEST(FileNames, ShortNameAliases) {
    struct Case {
        const char* name;
        bool short_form;
    } cases[] = {
        {"LONG~LMQ.TXT", true}, {"PROGRA~1", true}, {"long~lmq.txt", true}, {"A~1.C", true},
        {"~1.TXT", false},       // the tilde comes after the first character
        {"LONG~.TXT", false},    // and something follows it
        {"LONGFIL~1.TXT", false}, {"LONG~1.TEXT", false}, {"LON G~1.TXT", false}, {"A~1.B.C", false},
        {"readme.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(short_name_form(c.name), c.short_form);
    }
    // Only beside a long name in the same folder, a file's or a folder's.
    EXPECT_TRUE(path_set_problems({".\\LONG~LMQ.TXT", ".\\other.txt", ".\\sub\\longfilename.txt"}).empty());
    std::vector<std::string> problems =
        path_set_problems({".\\LONG~LMQ.TXT", ".\\longfilename.txt", ".\\PROGRA~1\\a", ".\\Program Files\\b"});
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0],
              ".\\LONG~LMQ.TXT: has the form of a short (8.3) name, which on volumes with short names can be the "
              "short name of .\\longfilename.txt or of another long name in its folder");
    EXPECT_NE(problems[1].find(".\\PROGRA~1: has the form of a short (8.3) name"), std::string::npos) << problems[1];
}

TEST(FileNames, CollisionsOnWindows) {
    EXPECT_TRUE(path_set_problems({".\\a\\x.txt", ".\\a\\y.txt", ".\\ab"}).empty());
    std::vector<std::string> problems = path_set_problems({".\\Lib\\x.dll", ".\\lib", ".\\x", ".\\X"});
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], ".\\X: same file as .\\x on Windows, where names ignore letter case");
    EXPECT_EQ(problems[1], ".\\lib: is a file, but .\\Lib\\x.dll needs a folder of that name");
    // A damaged block's path with no ".\" in front, whose first letter folds
    // shorter (dotless i to I): a file, and no folder of its own.
    EXPECT_TRUE(path_set_problems({"\xC4\xB1\\x"}).empty());
}

TEST(FileNames, AFileAndAFolderOfOneNameWhateverTheLengthOfItsLettersFolded) {
    struct Case {
        std::string file, inside;
    } cases[] = {
        {"I", "i\\a"},
        {"I", "\xC4\xB1\\a"},               // dotless i, two bytes, folds to I, one
        {"S", "\xC5\xBF\\a"},               // long s, likewise
        {"\xE2\xB1\xAF", "\xC9\x90\\a"},   // turned a, two bytes, folds to three
        {"x\\\xC4\xB1", "X\\I\\a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.file) + " / " + printable(c.inside));
        EXPECT_EQ(path_set_problems({".\\" + c.file, ".\\" + c.inside}),
                  std::vector<std::string>{".\\" + printable(c.file) + ": is a file, but .\\" + printable(c.inside) +
                                           " needs a folder of that name"});
    }
}

TEST(FileNames, LetterCaseAsWindowsFileSystemsCompareNames) {
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"README.txt", "readme.TXT", true},
        {"\xC3\x84.txt", "\xC3\xA4.txt", true},              // A and a with diaeresis
        {"\xCE\xA3", "\xCF\x82", true},                      // capital and final sigma
        {"\xD0\x96", "\xD0\xB6", true},                      // Cyrillic zhe
        {"\xC7\x84", "\xC7\x85", true},                      // DZ with caron, capital and title case
        {"\xE1\xBA\x9E", "\xC3\x9F", false},                 // capital and small sharp s: no simple mapping
        {"SS", "\xC3\x9F", false},                            // a mapping that changes the length
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", false},   // Deseret: beyond the BMP, two units each
        {"K", "\xE2\x84\xAA", false},                         // the Kelvin sign is its own upper case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.a) + " / " + printable(c.b));
        EXPECT_EQ(fold_case(c.a) == fold_case(c.b), c.same);
        EXPECT_EQ(path_set_problems({".\\" + c.a, ".\\" + c.b}).size(), c.same ? 1u : 0u);
    }
}

// A path compared with a folder as the host's file system compares names:
// byte for byte on POSIX hosts, and on Windows by the folding above.
TEST(FileNames, PathsInsideAFolderAsTheHostComparesNames) {
    struct Case {
        std::string folder, path;
        bool within_exactly, within_ignoring_case;
        std::string rest;  // when within, ignoring case
    } cases[] = {
        {"/apps/small", "/apps/small/out.exe", true, true, "out.exe"},
        {"/apps/small", "/APPS/SMALL/out.exe", false, true, "out.exe"},
        {"/Apps/Small", "/apps/small/Sub/CMD.EXE", false, true, "Sub/CMD.EXE"},
        {"/apps/small", "/apps/small", true, true, ""},
        {"/apps/small", "/apps/SMALL", false, true, ""},
        {"/apps/small", "/apps/smaller/out.exe", false, false, ""},
        {"/apps/small", "/apps", false, false, ""},
        {"/apps/small", "/other/small/out.exe", false, false, ""},
        {"/\xC3\x84rger", "/\xC3\xA4rger/x", false, true, "x"},           // A and a with diaeresis
        {"/\xC4\xB1", "/i/x", false, true, "x"},                          // dotless i folds as i does
        {"/\xC3\x9F", "/SS/x", false, false, ""},                         // no folding that changes the length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.folder) + " / " + printable(c.path));
        EXPECT_EQ(path_within(c.folder, c.path, false), c.within_exactly);
        std::filesystem::path rest = "stale";
        EXPECT_EQ(path_within(c.folder, c.path, true, &rest), c.within_ignoring_case);
        if (c.within_ignoring_case) {
            EXPECT_EQ(rest, c.rest);
        }
    }
    EXPECT_TRUE(same_names(".\\bin\\Gr\xC3\xBC\xC3\x9F" "e.exe", ".\\BIN\\GR\xC3\x9C\xC3\x9F" "E.EXE", true));
    EXPECT_FALSE(same_names(".\\bin\\cmd.exe", ".\\bin\\CMD.EXE", false));
}

TEST(FileNames, DisplayWidthOnATerminal) {
    struct Case {
        std::string text;
        size_t width;
    } cases[] = {
        {"abc", 3},
        {"caf\xC3\xA9", 4},
        {"cafe\xCC\x81", 4},                           // e and a combining acute accent
        {"\xE6\x97\xA5\xE6\x9C\xAC.txt", 8},          // two ideographs
        {"\xEF\xBC\xA1", 2},                            // fullwidth A
        {"\xEF\xBD\xB1", 1},                            // halfwidth katakana
        {"\xF0\x9F\x99\x82", 2},                        // an emoji of wide presentation
        {"a\xE2\x80\x8D" "b", 2},                      // zero width joiner
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.text));
        EXPECT_EQ(display_width(c.text), c.width);
    }
}

TEST(FileNames, TextForMessagesAndJson) {
    EXPECT_EQ(printable("a\x1b[31mred\xFF\xC2\x9B"), "a\\x1B[31mred\\xFF\\xC2\\x9B");
    EXPECT_EQ(printable("caf\xC3\xA9 \\ ok"), "caf\xC3\xA9 \\ ok");
    // Every character that reorders text is escaped, its neighbours are not.
    struct Bidi {
        const char* utf8;
        const char* shown;
    } bidi[] = {
        {"\xD8\x9C", "\\xD8\\x9C"},          // U+061C arabic letter mark
        {"\xE2\x80\x8E", "\\xE2\\x80\\x8E"},  // U+200E
        {"\xE2\x80\x8F", "\\xE2\\x80\\x8F"},  // U+200F
        {"\xE2\x80\xAA", "\\xE2\\x80\\xAA"},  // U+202A
        {"\xE2\x80\xAE", "\\xE2\\x80\\xAE"},  // U+202E right-to-left override
        {"\xE2\x81\xA6", "\\xE2\\x81\\xA6"},  // U+2066
        {"\xE2\x81\xA9", "\\xE2\\x81\\xA9"},  // U+2069
        {"\xE2\x80\xA9", "\xE2\x80\xA9"},      // U+2029 is no bidi control
        {"\xE2\x81\xAA", "\xE2\x81\xAA"},      // nor is U+206A
        {"\xD8\x9B", "\xD8\x9B"},                // nor U+061B
    };
    for (const Bidi& b : bidi) {
        SCOPED_TRACE(b.shown);
        EXPECT_EQ(printable(std::string("setup") + b.utf8 + "gnp.exe"), std::string("setup") + b.shown + "gnp.exe");
    }
    EXPECT_EQ(valid_text("a\"b\\c\n\x01\x7f\xC3\xA9"), "a\"b\\c\n\x01\x7f\xC3\xA9");
    // One replacement per maximal invalid subpart, as the launcher decodes.
    EXPECT_EQ(valid_text("\xE2\x82x\xFF\xFF"), "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarnwick::pack
