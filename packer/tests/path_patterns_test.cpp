// The patterns of --exclude and extract's PATH.
#include "block/path_patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::pack {
namespace {

TEST(PathPatterns, MatchTable) {
    struct Case {
        const char* pattern;
        const char* path;  // stored
        bool folder;
        bool matches;
    } cases[] = {
        {"*.pdb", ".\\a.pdb", false, true},
        {"*.pdb", ".\\lib\\deep\\x.PDB", false, true},  // no / : any depth; case ignored
        {"*.pdb", ".\\a.pdb.txt", false, false},
        {"*.pdb", ".\\x.pdb\\y", false, false},          // the name, not a folder on the way
        {"cache/", ".\\a\\Cache", true, true},
        {"cache/", ".\\a\\cache", false, false},         // a trailing / : folders only
        {"/cache", ".\\cache", true, true},
        {"/cache", ".\\a\\cache", true, false},          // a leading / anchors
        {"lib/*.dll", ".\\lib\\x.dll", false, true},
        {"lib/*.dll", ".\\a\\lib\\x.dll", false, false}, // a / anchors
        {"lib/*.dll", ".\\lib\\sub\\x.dll", false, false},  // * stays within a name
        {"lib/**/x.dll", ".\\lib\\x.dll", false, true},  // ** as none
        {"lib/**/x.dll", ".\\lib\\a\\b\\x.dll", false, true},
        {"lib/**/x.dll", ".\\libx\\x.dll", false, false},
        {"**/tests", ".\\tests", true, true},
        {"**/tests", ".\\a\\b\\tests", true, true},
        {"**/tests", ".\\a\\b\\mytests", true, false},
        {"lib/**", ".\\lib\\a\\b", false, true},
        {"lib/**", ".\\lib", true, false},               // what is inside, not the folder
        {"a**b", ".\\axxb", false, true},                // ** within a name is *
        {"a**b", ".\\a\\b", false, false},
        {"?.txt", ".\\a.txt", false, true},
        {"?.txt", ".\\é.txt", false, true},              // one character, not one byte
        {"?.txt", ".\\ab.txt", false, false},
        {"É*", ".\\été", false, true},                   // fold_case on both sides
        {"[x].txt", ".\\[x].txt", false, true},          // brackets are themselves
        {"*", ".\\a\\b", false, true},
        {"a/b", ".\\A\\B", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.path);
        PathPattern pattern;
        ASSERT_EQ(parse_pattern(c.pattern, pattern), "");
        EXPECT_EQ(pattern_matches(pattern, c.path, c.folder), c.matches);
    }
}

TEST(PathPatterns, RefusedPatterns) {
    for (const char* text : {"", "/", "!keep.txt", "a\\b", "a//b", "../x", "a/./b", "\xff"}) {
        SCOPED_TRACE(text);
        PathPattern pattern;
        EXPECT_NE(parse_pattern(text, pattern), "");
    }
    PathPattern pattern;
    EXPECT_NE(parse_pattern("!x", pattern).find("negation"), std::string::npos);
}

TEST(PathPatterns, AFileLeftOutByAFolderOnItsWay) {
    std::vector<PathPattern> patterns(1);
    ASSERT_EQ(parse_pattern("build/", patterns[0]), "");
    EXPECT_TRUE(file_left_out(patterns, ".\\a\\build\\x\\y.txt"));
    EXPECT_FALSE(file_left_out(patterns, ".\\a\\build"));  // a file of that name
    EXPECT_FALSE(file_left_out(patterns, ".\\a\\builder\\y.txt"));
}

TEST(PathPatterns, CraftedToBacktrackStillLinear) {
    // A backtracking matcher tries every split of the path among the **
    // and * here: far beyond any test's patience.
    std::string text;
    for (int i = 0; i < 30; ++i) text += "**/a*";
    text += "/b";
    std::string path = ".";
    for (int i = 0; i < 200; ++i) path += "\\aaaaaaaa";
    PathPattern pattern;
    ASSERT_EQ(parse_pattern(text, pattern), "");
    EXPECT_FALSE(pattern_matches(pattern, path, false));
    EXPECT_TRUE(pattern_matches(pattern, path + "\\b", false));
}

TEST(PathPatterns, LinesOfAFile) {
    std::vector<PathPattern> patterns;
    const std::vector<std::string> problems =
        parse_pattern_lines("# comment\n\n*.pdb  \r\n!keep\ncache/\r\n", patterns);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind("line 4: !keep: ", 0), 0u) << problems[0];
    ASSERT_EQ(patterns.size(), 2u);
    EXPECT_TRUE(pattern_matches(patterns[0], ".\\x.pdb", false));
    EXPECT_TRUE(patterns[1].folders_only);
}

}  // namespace
}  // namespace tarnwick::pack
