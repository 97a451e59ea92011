// Launchers made by tarnwick-pack build with an application folder of their
// own: block_folder_a (the good block, folder "tarnwick e2e A") and
// block_folder_b (made from the example's application folder, folder
// "tarnwick e2e B"). Each works in its folder only, also when it removes it,
// and a copy whose folder name was changed afterwards does not start.
// block_default_folder (the good block, made without a folder) works in the
// default folder "tarnwick".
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

TEST_F(FolderTest, ALauncherMadeWithoutAFolderWorksInTheDefaultFolderOnly) {
    const std::wstring exe = launcher("default_folder", L"app.exe");
    const std::wstring folder = local_app_data + L"\\tarnwick";
    const std::string main_program = utf8(folder) + "\\.\\tarnwick.exe";
    write_file(folder + L"\\left over.txt", "old");
    const Result r = run(exe, {.command_line = quote(exe) + L" --silent-install"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, "executing " + main_program + "\n");
    std::vector<std::string> everything = {"tarnwick\\"};
    for (const std::string& path : a.tree) everything.push_back("tarnwick\\" + path);
    EXPECT_EQ(list_tree(local_app_data), everything);
    EXPECT_EQ(example_report().args, (std::vector<std::string>{main_program, "--silent-install"}));
}

uint32_t little_endian(const std::string& bytes, size_t at, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// Where the section table entry of the section named `name` (8 bytes,
// NUL-padded) begins in the executable `bytes`; 0 when there is none.
size_t section_entry(const std::string& bytes, std::string_view name) {
    const size_t pe = little_endian(bytes, 0x3C, 4);
    const size_t table = pe + 24 + little_endian(bytes, pe + 20, 2);
    for (size_t i = 0; i < little_endian(bytes, pe + 6, 2); ++i) {
        if (bytes.compare(table + 40 * i, 8, std::string(name).append(8 - name.size(), '\0')) == 0) {
            return table + 40 * i;
        }
    }
    return 0;
}

// The launcher `exe` with the folder name in its .tnwbin section replaced by
// `name`, as an edit of the file after it was made would leave it: the name's
// UTF-16LE units, NUL-padded, at offset 8 of the section's file data.
void patch_folder(const std::wstring& exe, std::wstring_view name) {
    std::string bytes = read_bytes(exe);
    const size_t entry = section_entry(bytes, ".tnwbin");
    ASSERT_NE(entry, 0u) << "no .tnwbin section in " << utf8(exe);
    const size_t header = little_endian(bytes, entry + 20, 4);
    ASSERT_LT(name.size(), 256u);
    for (size_t i = 0; i < 256; ++i) {
        const wchar_t unit = i < name.size() ? name[i] : L'\0';
        bytes.at(header + 8 + 2 * i) = static_cast<char>(unit & 0xFF);
        bytes.at(header + 9 + 2 * i) = static_cast<char>(unit >> 8);
    }
    write_file(exe, bytes);
}

TEST_F(FolderTest, APatchedFolderNameEndsTheRunAndNothingOutsideLocalAppDataChanges) {
    // Beside Local AppData, where "..\victim" leads.
    const std::wstring victim = local_app_data.substr(0, local_app_data.rfind(L'\\')) + L"\\victim";
    write_file(victim + L"\\keep.txt", "kept");
    write_file(local_app_data + L"\\Microsoft\\Windows\\History\\keep.txt", "kept");
    write_file(local_app_data + L"\\a\\b\\keep.txt", "kept");
    const std::string outside = snapshot_tree(victim), inside = snapshot_tree(local_app_data);
    for (const wchar_t* name : {L"..\\victim", L"..\\x", L"a\\b", L"C:x", L"nul", L"x.", L"Microsoft"}) {
        SCOPED_TRACE(utf8(name));
        const std::wstring exe = launcher(a.block, L"app.exe");
        patch_folder(exe, name);
        const Result r = run(exe, {.command_line = quote(exe) + L" --silent-install"});
        EXPECT_EQ(r.status, fatal_status);
        EXPECT_EQ(r.out, "");
        const FatalReport report = parse_fatal_report(r.err);
        EXPECT_TRUE(report.well_formed) << r.err;
        EXPECT_EQ(report.message.rfind("the application folder ", 0), 0u) << report.message;
        EXPECT_EQ(report.file, "libs/portable/src/launcher_section.cpp");
        EXPECT_EQ(snapshot_tree(victim), outside);
        EXPECT_EQ(snapshot_tree(local_app_data), inside);
        EXPECT_FALSE(example_report().present);
    }
}

// A reader of the file finds the block by the section's name. A launcher whose
// names were edited, so that the section its code reads is no longer the
// one named .tnwbin, or no longer the only one, must not start: a check of
// the file would show another block than the one it installs.
TEST_F(FolderTest, ALauncherWhoseBinDataSectionIsNotTheOneOfThatNameEndsTheRun) {
    const std::string inside = snapshot_tree(local_app_data);
    const std::vector<std::pair<std::string_view, std::string_view>> renames = {
        {".tnwbin", ".tnwbix"},  // none of that name
        {".rsrc", ".tnwbin"},    // two of that name
    };
    for (const auto& [from, to] : renames) {
        SCOPED_TRACE(std::string(from) + " -> " + std::string(to));
        const std::wstring exe = launcher(a.block, L"app.exe");
        std::string bytes = read_bytes(exe);
        const size_t entry = section_entry(bytes, from);
        ASSERT_NE(entry, 0u);
        bytes.replace(entry, 8, std::string(to).append(8 - to.size(), '\0'));
        write_file(exe, bytes);
        const Result r = run(exe, {.command_line = quote(exe) + L" --silent-install"});
        EXPECT_EQ(r.status, fatal_status);
        const FatalReport report = parse_fatal_report(r.err);
        EXPECT_TRUE(report.well_formed) << r.err;
        EXPECT_EQ(report.file, "libs/portable/src/launcher_section.cpp");
        EXPECT_EQ(snapshot_tree(local_app_data), inside);
        EXPECT_FALSE(example_report().present);
    }
}

}  // namespace
}  // namespace tarnwick::e2e
