// The silent-install removal of app_dir, run for real: what goes, what a
// link keeps out of reach, and that nothing it meets stops the run.
#include <windows.h>

#include <algorithm>

#include "fixture_files.h"
#include "harness.h"

namespace tarnwick::e2e {
namespace {

using Strings = std::vector<std::string>;

std::wstring main_program_of(const std::wstring& app_dir) { return app_dir + L"\\.\\tarnwick.exe"; }

// What the good block leaves in an app_dir of its own.
Strings good_tree() {
    Strings tree = {"data\\", "data\\levels\\", "data\\levels\\deep\\", "data\\levels\\deep\\nested\\",
                    "tarnwick.exe"};
    for (const fixture::DataFile& file : fixture::good_data_files) tree.push_back(std::string(file.path).substr(2));
    std::sort(tree.begin(), tree.end());
    return tree;
}

void expect_good_files(const std::wstring& app_dir) {
    for (const fixture::DataFile& file : fixture::good_data_files) {
        const std::string relative = std::string(file.path).substr(2);
        EXPECT_EQ(read_bytes(app_dir + L"\\" + wide(relative)), file.content) << relative;
    }
}

// An app_dir left by an earlier run: nested and read-only content, some of it
// equal to the block's files, so that an extraction over it would skip them.
void make_old_app_dir(const std::wstring& app_dir) {
    write_file(app_dir + L"\\tarnwick.exe", "an old main program");
    write_file(app_dir + L"\\readme.txt", fixture::good_data_files[0].content);
    make_read_only(app_dir + L"\\readme.txt");
    write_file(app_dir + L"\\data\\levels\\level1.txt", fixture::good_data_files[2].content);
    write_file(app_dir + L"\\old\\deep\\gone.txt", "from an older version");
    make_read_only(app_dir + L"\\old\\deep\\gone.txt");
    make_read_only(app_dir + L"\\old");
    write_file(app_dir + L"\\keep.txt", "not in any block");
    make_read_only(app_dir + L"\\keep.txt");
}

// A folder outside app_dir that links point at.
void make_outside_folder(const std::wstring& folder) {
    write_file(folder + L"\\o.txt", "outside");
    write_file(folder + L"\\inner\\i.txt", "inner");
    make_read_only(folder + L"\\inner\\i.txt");
}

// Wine makes nothing of CreateSymbolicLinkW; a unix symbolic link inside the
// prefix's drive is what a link looks like there. These run the unix tools
// on paths inside the prefix; false when not under Wine.
bool run_unix_tool(const char* tool, const std::wstring& arguments, const std::wstring& path, bool listed_after) {
    const bool started = start_unix_tool(tool, arguments);
    EXPECT_TRUE(started) << "cannot start " << tool << ": " << GetLastError();
    if (!started) return true;
    // Wine hands out no handle to wait on for a unix process: watch for its
    // effect instead, for at most ten seconds.
    for (int i = 0; i < 1000 && listed(path) != listed_after; ++i) Sleep(10);
    EXPECT_EQ(listed(path), listed_after) << tool << " did nothing to " << utf8(path);
    return true;
}

bool make_unix_link(const std::wstring& target, const std::wstring& link) {
    const std::wstring from = quoted_unix_name(target);
    const std::wstring to = quoted_unix_name(link);
    if (from.empty() || to.empty()) return false;  // not under Wine
    return run_unix_tool("/bin/ln", L"-s " + from + L" " + to, link, true);
}

// The harness's clean-up cannot take a unix link away under Wine (the
// deletion would reach its target), so the test does.
void remove_unix_link(const std::wstring& link) {
    if (listed(link)) run_unix_tool("/bin/rm", L"-f " + quoted_unix_name(link), link, false);
}

TEST_F(LauncherTest, SilentInstallStartsFromAnEmptyAppDir) {
    struct Case {
        const wchar_t* file_name;
        const wchar_t* arguments;
        Strings main_arguments;
    };
    const Case cases[] = {
        {L"tarnwick-setup.exe", L" --silent-install", {"--silent-install"}},
        {L"Setup-Install.EXE", L"", {"--install"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.file_name) + " with '" + utf8(c.arguments) + "'");
        remove_tree(app_dir());
        remove_tree(report_path());
        make_old_app_dir(app_dir());
        const std::wstring exe = launcher("good", c.file_name);
        const Result r = run(exe, {.command_line = quote(exe) + c.arguments});

        EXPECT_EQ(r.status, 0u) << r.err;
        EXPECT_EQ(r.err, "");
        // Nothing was there to skip or to compare.
        EXPECT_EQ(r.out, "executing " + utf8(main_program_of(app_dir())) + "\n");
        EXPECT_EQ(list_tree(app_dir()), good_tree());
        expect_good_files(app_dir());
        const ExampleReport report = example_report();
        ASSERT_TRUE(report.present) << "the main program did not run";
        Strings expected = {utf8(main_program_of(app_dir()))};
        expected.insert(expected.end(), c.main_arguments.begin(), c.main_arguments.end());
        EXPECT_EQ(report.args, expected);
    }
}

TEST_F(LauncherTest, SilentInstallEmptiesAnAppDirBeyondThePathLimit) {
    // 250 units: past the 248 from which Windows refuses plain paths to
    // folders (Wine takes them, so here this shows that the extended-length
    // form reaches the same tree), and as long as Wine still takes a Local
    // AppData path. Wine starts no main program of that path, so the run
    // ends with the failed start after the removal and the extraction.
    const size_t suffix = app_dir_under(L"").size();
    std::wstring folder = local_app_data;
    while (folder.size() < 250 - suffix) {
        const size_t left = 250 - suffix - folder.size();
        folder += L"\\" + std::wstring(left <= 101 ? left - 1 : 100, L'p');
        ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr)) << GetLastError();
    }
    set_local_app_data(folder);
    const std::wstring long_app_dir = app_dir_under(folder);
    ASSERT_EQ(long_app_dir.size(), 250u);
    const std::wstring extended = L"\\\\?\\" + long_app_dir;
    make_old_app_dir(extended);
    const std::wstring exe = launcher("good");
    const Result r = run(exe, {.command_line = quote(exe) + L" --silent-install"});

    EXPECT_EQ(r.out, "executing " + utf8(main_program_of(long_app_dir)) + "\n");
    EXPECT_EQ(list_tree(extended), good_tree());
}

TEST_F(LauncherTest, ALinkNeverLetsTheRemovalReachWhatItPointsTo) {
    struct Case {
        const char* name;
        const wchar_t* link;    // relative to app_dir; empty: app_dir itself
        const wchar_t* target;  // relative to the outside folder; empty: the folder
    };
    const Case cases[] = {
        {"a link inside app_dir to a folder outside", L"linked", L""},
        // Under Wine nothing but the element's own name tells this one from
        // a file: it is listed and opened as its target.
        {"a link inside app_dir to a file outside", L"linked.txt", L"o.txt"},
        {"app_dir a link to a folder outside", L"", L""},
    };
    const std::wstring outside = work + L"\\outside";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(app_dir());
        remove_tree(report_path());
        remove_tree(outside);
        make_outside_folder(outside);
        const bool app_dir_is_link = *c.link == L'\0';
        if (!app_dir_is_link) make_old_app_dir(app_dir());
        const std::wstring link = app_dir_is_link ? app_dir() : app_dir() + L"\\" + c.link;
        const std::wstring target = *c.target == L'\0' ? outside : outside + L"\\" + c.target;
        if (!make_unix_link(target, link)) GTEST_SKIP() << "links are made the Wine way";
        const std::string before = snapshot_tree(outside);
        const std::wstring exe = launcher("good");
        const Result r = run(exe, {.command_line = quote(exe) + L" --silent-install"});
        remove_unix_link(link);

        EXPECT_EQ(r.status, 0u) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(example_report().present) << "the main program did not run";
        if (app_dir_is_link) {
            // The extraction writes through the link; what was there stays.
            EXPECT_EQ(read_bytes(outside + L"\\o.txt"), "outside");
            EXPECT_EQ(read_bytes(outside + L"\\inner\\i.txt"), "inner");
            expect_good_files(outside);
        } else {
            EXPECT_EQ(snapshot_tree(outside), before);
            expect_good_files(app_dir());
        }
    }
}

TEST_F(LauncherTest, AnAppDirThatIsAFileStaysAndTheMainProgramCannotStart) {
    write_file(app_dir(), "a file where the folder should be");
    const std::wstring exe = launcher("good");
    const Result r = run(exe, {.command_line = quote(exe) + L" --silent-install"});

    EXPECT_EQ(r.status, fatal_status);
    EXPECT_EQ(r.out, "executing " + utf8(main_program_of(app_dir())) + "\n");
    const FatalReport report = parse_fatal_report(r.err);
    EXPECT_TRUE(report.well_formed) << r.err;
    EXPECT_EQ(report.message.rfind("failed to execute \"tarnwick-setup.exe\": ", 0), 0u) << report.message;
    EXPECT_FALSE(is_directory(app_dir()));
    EXPECT_EQ(read_bytes(app_dir()), "a file where the folder should be");
    EXPECT_FALSE(example_report().present);
}

TEST_F(LauncherTest, AFileHeldOpenStopsTheRemovalQuietlyAndTheRunGoesOn) {
    make_old_app_dir(app_dir());
    write_file(app_dir() + L"\\held.txt", "in use");
    // Held the way a running program holds its files: no delete sharing.
    HANDLE held = CreateFileW((app_dir() + L"\\held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    const std::wstring exe = launcher("good");
    const Result r = run(exe, {.command_line = quote(exe) + L" --silent-install"});
    CloseHandle(held);

    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string executing = "executing " + utf8(main_program_of(app_dir())) + "\n";
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), executing.size())), executing) << r.out;
    EXPECT_EQ(read_bytes(app_dir() + L"\\held.txt"), "in use");
    expect_good_files(app_dir());
    EXPECT_TRUE(example_report().present) << "the main program did not run";
}

}  // namespace
}  // namespace tarnwick::e2e
