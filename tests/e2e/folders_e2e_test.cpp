// Launchers made by tarnwick-pack build with an application folder of their
// own: block_folder_a (the good block, folder "tarnwick e2e A") and
// block_folder_b (made from the example's application folder, folder
// "tarnwick e2e B"). Each works in its folder only, also when it removes it.
#include <algorithm>

#include "harness.h"

namespace tarnwick::e2e {
namespace {

struct Application {
    std::string block;
    std::wstring folder;
    std::vector<std::string> tree;  // list_tree of the folder after a start
};

const Application a = {"folder_a", L"tarnwick e2e A",
                       {"data\\", "data\\empty.dat", "data\\levels\\", "data\\levels\\deep\\",
                        "data\\levels\\deep\\nested\\", "data\\levels\\deep\\nested\\level 2.txt",
                        "data\\levels\\level1.txt", "readme.txt", "tarnwick.exe"}};
const Application b = {"folder_b", L"tarnwick e2e B",
                       {"data\\", "data\\levels\\", "data\\levels\\bonus\\", "data\\levels\\bonus\\secret.txt",
                        "data\\levels\\level1.txt", "data\\levels\\level2.txt", "data\\settings.ini", "readme.txt",
                        "tarnwick.exe"}};

class FolderTest : public LauncherTest {
protected:
    std::wstring folder_of(const Application& app) const { return local_app_data + L"\\" + app.folder; }
};

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(FolderTest, FreshWarmAndSilentInstallStartsWorkInTheChosenFolder) {
    for (const Application* app : {&a, &b}) {
        SCOPED_TRACE(app->block);
        const std::wstring exe = launcher(app->block, L"app.exe");
        const std::wstring folder = folder_of(*app);
        const std::string main_program = utf8(folder) + "\\.\\tarnwick.exe";

        const size_t files = std::count_if(app->tree.begin(), app->tree.end(),
                                           [](const std::string& path) { return path.back() != '\\'; });

        // Missing files are written without a word.
        Result fresh = run(exe);
        EXPECT_EQ(fresh.status, 0u) << fresh.err;
        EXPECT_EQ(list_tree(folder), app->tree);
        EXPECT_EQ(fresh.out, "executing " + main_program + "\n");
        EXPECT_FALSE(exists(local_app_data + L"\\tarnwick"));
        ExampleReport report = example_report();
        ASSERT_TRUE(report.present);
        EXPECT_EQ(report.args, std::vector<std::string>{main_program});

        Result warm = run(exe);
        EXPECT_EQ(warm.status, 0u) << warm.err;
        EXPECT_EQ(count(warm.out, "skip "), files) << warm.out;
        EXPECT_EQ(count(warm.out, "writing "), 0u) << warm.out;

        write_file(folder + L"\\left over.txt", "old");
        Result silent = run(exe, {.command_line = quote(exe) + L" --silent-install"});
        EXPECT_EQ(silent.status, 0u) << silent.err;
        EXPECT_EQ(list_tree(folder), app->tree);
        EXPECT_EQ(silent.out, "executing " + main_program + "\n");
        EXPECT_EQ(example_report().args, (std::vector<std::string>{main_program, "--silent-install"}));
    }
}

TEST_F(FolderTest, TwoApplicationsLeaveEachOthersFilesAloneAlsoWhenRemovingTheirOwn) {
    for (const auto& [one, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        SCOPED_TRACE(one->block);
        const std::wstring exe = launcher(one->block, L"app.exe");
        ASSERT_EQ(run(launcher(other->block, L"other.exe")).status, 0u);
        ASSERT_EQ(run(exe).status, 0u);
        const std::string others = snapshot_tree(folder_of(*other));
        write_file(folder_of(*one) + L"\\left over.txt", "old");

        // Both removing starts: the option, and a name that selects it.
        const std::wstring installer = launcher(one->block, L"Other-Setup-INSTALL.exe");
        EXPECT_EQ(run(exe, {.command_line = quote(exe) + L" --silent-install"}).status, 0u);
        write_file(folder_of(*one) + L"\\left over.txt", "old");
        EXPECT_EQ(run(installer).status, 0u);
        EXPECT_EQ(example_report().args, (std::vector<std::string>{utf8(folder_of(*one)) + "\\.\\tarnwick.exe",
                                                                   "--install"}));

        EXPECT_EQ(list_tree(folder_of(*one)), one->tree);
        EXPECT_EQ(snapshot_tree(folder_of(*other)), others);
        EXPECT_FALSE(exists(local_app_data + L"\\tarnwick"));
    }
}

}  // namespace
}  // namespace tarnwick::e2e
