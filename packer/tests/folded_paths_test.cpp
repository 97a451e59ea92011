// The index of stored paths as Windows matches them.
#include "block/folded_paths.h"

#include <gtest/gtest.h>

namespace tarnwick::pack {
namespace {

TEST(FoldedPaths, OneEntryAFileTheFirstPathKept) {
    FoldedPaths<size_t> paths;
    EXPECT_TRUE(add_path(paths, ".\\Lib\\x.dll", 0).second);
    const auto again = add_path(paths, ".\\LIB\\X.DLL", 1);
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first->second, 0u);
    ASSERT_NE(find_path(paths, ".\\lib\\x.DLL"), nullptr);
    EXPECT_EQ(*find_path(paths, ".\\lib\\x.DLL"), 0u);
    EXPECT_EQ(find_path(paths, ".\\lib"), nullptr);
}

TEST(FoldedPaths, PathsBelowAFolder) {
    FoldedPaths<int> paths;
    for (const char* path : {".\\ab", ".\\a", ".\\A\\z", ".\\a\\b\\c", ".\\a]"}) add_path(paths, path, 0);
    struct Case {
        const char* folder;
        const char* first;  // "" for none
    } cases[] = {
        {".\\a", ".\\A\\B\\C"},  // in folded order, letter case ignored
        {".\\A\\B", ".\\A\\B\\C"},
        {".\\ab", ""},  // neither ".\ab" itself nor a name that only begins with it
        {".\\a\\b\\c", ""},
        {".\\x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto* below = first_below(paths, c.folder);
        EXPECT_EQ(below == nullptr ? "" : below->first, c.first);
    }
}

TEST(FoldedPaths, FoldersCutAtTheFoldedBackslashes) {
    // Dotless i (two bytes) folds to I (one): the folded path is cut at its own backslashes.
    EXPECT_EQ(folded_folders(".\\\xC4\xB1\xC4\xB1\\b\\c.txt"), (std::vector<std::string>{".\\II", ".\\II\\B"}));
    EXPECT_TRUE(folded_folders(".\\file").empty());
}

}  // namespace
}  // namespace tarnwick::pack
