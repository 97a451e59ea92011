// File permissions for real: targets that cannot be written or read, a
// folder that refuses new files, and read-only content that a silent install
// removes all the same. Wine run as root ignores permissions, so these run as
// an ordinary user (tests/e2e/wine-run-as-user); where none is to be had they
// skip and say so.
#include <windows.h>

#include <algorithm>

#include "fixture_files.h"
#include "harness.h"

namespace tarnwick::e2e {
namespace {

using fixture::good_data_files;
using Strings = std::vector<std::string>;

bool opens(const std::wstring& path, DWORD access, DWORD disposition) {
    HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// Sets the unix permission bits of `path` with /bin/chmod: no Windows call
// takes the read permission away under Wine. Wine gives no handle to wait on
// for a unix process, so this waits (at most ten seconds) for `done`.
template <class Done>
void unix_chmod(const char* mode, const std::wstring& path, Done done) {
    const std::wstring name = quoted_unix_name(path);
    ASSERT_FALSE(name.empty()) << "not under Wine, or no unix name for " << utf8(path);
    ASSERT_TRUE(start_unix_tool("/bin/chmod", wide(mode) + L" " + name))
        << "cannot start /bin/chmod: " << GetLastError();
    for (int i = 0; i < 1000 && !done(path); ++i) Sleep(10);
    ASSERT_TRUE(done(path)) << "chmod " << mode << " did nothing to " << utf8(path);
}

bool readable(const std::wstring& path) { return opens(path, GENERIC_READ, OPEN_EXISTING); }
bool unreadable(const std::wstring& path) { return !readable(path); }

// Wine shows a folder without write permission as read-only.
bool read_only(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}
bool writable(const std::wstring& path) { return !read_only(path); }

// What the good block leaves in an app_dir of its own.
Strings good_tree() {
    Strings tree = {"data\\", "data\\levels\\", "data\\levels\\deep\\", "data\\levels\\deep\\nested\\",
                    "tarnwick.exe"};
    for (const fixture::DataFile& file : good_data_files) tree.push_back(std::string(file.path).substr(2));
    std::sort(tree.begin(), tree.end());
    return tree;
}

class Permissions : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        if (HasFatalFailure()) return;
        // Whether the read-only attribute holds here: run as root, Wine opens
        // a read-only file for writing all the same.
        const std::wstring probe = work + L"\\probe.txt";
        write_file(probe, "probe");
        make_read_only(probe);
        if (!opens(probe, GENERIC_WRITE, OPEN_EXISTING)) return;
        if (GetEnvironmentVariableW(L"TARNWICK_E2E_ORDINARY_USER", nullptr, 0) != 0) {
            FAIL() << "run as an ordinary user, yet a read-only file opens for writing";
        }
        GTEST_SKIP() << "file permissions do not hold here: Wine runs as root and no ordinary user was to be had "
                        "(as root, scripts/setup makes the user tarnwick-e2e that tests/e2e/wine-run-as-user "
                        "runs these tests as)";
    }

    std::wstring target(const std::string& path) const { return app_dir() + L"\\" + wide(path); }
    std::string executing() const { return "executing " + utf8(app_dir()) + "\\.\\tarnwick.exe\n"; }
    std::string writing(const std::string& path, const std::string& content, const std::string& existing) const {
        return "writing " + utf8(app_dir()) + "\\" + path + "\n" + md5_hex(content) + " -> " + md5_hex(existing) +
               "\n";
    }
    void expect_main_program_ran() const { EXPECT_TRUE(example_report().present) << "the main program did not run"; }
};

TEST_F(Permissions, AReadOnlyTargetKeepsItsContentAndTheNextEntryIsStillWritten) {
    const std::wstring exe = launcher("good");
    ASSERT_EQ(run(exe).status, 0u);
    write_file(target(".\\readme.txt"), "kept");
    make_read_only(target(".\\readme.txt"));
    write_file(target(".\\data\\levels\\level1.txt"), "stale");
    remove_tree(report_path());

    const Result r = run(exe);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "skip .\\tarnwick.exe\n" + writing(".\\readme.txt", good_data_files[0].content, "kept") +
                         "skip .\\data\\empty.dat\n" +
                         writing(".\\data\\levels\\level1.txt", good_data_files[2].content, "stale") +
                         "skip .\\data\\levels\\deep\\nested\\level 2.txt\n" + executing());
    EXPECT_EQ(read_bytes(target(".\\readme.txt")), "kept");
    EXPECT_TRUE(GetFileAttributesW(target(".\\readme.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(read_bytes(target(".\\data\\levels\\level1.txt")), good_data_files[2].content);
    expect_main_program_ran();
}

// A folder without write permission, as an access rule would refuse new
// files on Windows.
TEST_F(Permissions, AMissingTargetInAFolderThatRefusesNewFilesIsPassedOverSilently) {
    const std::wstring exe = launcher("good");
    ASSERT_EQ(run(exe).status, 0u);
    const std::string nested = ".\\data\\levels\\deep\\nested";
    ASSERT_TRUE(DeleteFileW(target(nested + "\\level 2.txt").c_str()));
    unix_chmod("0555", target(nested), read_only);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(opens(target(nested + "\\probe.txt"), GENERIC_WRITE, CREATE_NEW)) << "the folder takes new files";
    remove_tree(report_path());

    const Result r = run(exe);
    unix_chmod("0755", target(nested), writable);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "skip .\\tarnwick.exe\nskip .\\readme.txt\nskip .\\data\\empty.dat\n"
                     "skip .\\data\\levels\\level1.txt\n" + executing());
    EXPECT_EQ(list_tree(target(nested)), Strings{});
    expect_main_program_ran();
}

TEST_F(Permissions, ATargetThatCannotBeReadEndsTheRunAtTheReadCheck) {
    const std::wstring exe = launcher("good");
    ASSERT_EQ(run(exe).status, 0u);
    // Write-only: a wrong "absent" from the existence test would rewrite it.
    write_file(target(".\\readme.txt"), "changed, then made write-only");
    unix_chmod("0200", target(".\\readme.txt"), unreadable);
    if (HasFatalFailure()) return;
    const std::string later = snapshot_tree(target(".\\data"));
    remove_tree(report_path());

    const Result r = run(exe);
    unix_chmod("0644", target(".\\readme.txt"), readable);

    EXPECT_EQ(r.status, fatal_status);
    EXPECT_EQ(r.out, "skip .\\tarnwick.exe\n");
    const FatalReport report = parse_fatal_report(r.err);
    EXPECT_TRUE(report.well_formed) << r.err;
    EXPECT_EQ(report.file + ":" + std::to_string(report.line) + ":" + std::to_string(report.column),
              "libs/portable/src/bin_reader.cpp:54:41");
    EXPECT_EQ(report.message.rfind("a required operation ended in an error: ", 0), 0u) << report.message;
    EXPECT_NE(report.message.find("(os error 5)"), std::string::npos) << report.message;
    EXPECT_EQ(read_bytes(target(".\\readme.txt")), "changed, then made write-only");
    EXPECT_EQ(snapshot_tree(target(".\\data")), later);
    EXPECT_FALSE(example_report().present);
}

// Under Wine a read-only folder is one without write permission (the
// attribute shows it so): its entries go only once the attribute is cleared.
TEST_F(Permissions, ASilentInstallRemovesReadOnlyFilesAndFoldersAppDirIncluded) {
    write_file(app_dir() + L"\\readme.txt", good_data_files[0].content);
    make_read_only(app_dir() + L"\\readme.txt");
    write_file(app_dir() + L"\\old\\deep\\gone.txt", "from an older version");
    make_read_only(app_dir() + L"\\old\\deep\\gone.txt");
    write_file(app_dir() + L"\\keep.txt", "not in any block");
    make_read_only(app_dir() + L"\\keep.txt");
    for (const wchar_t* folder : {L"\\old\\deep", L"\\old", L""}) {
        unix_chmod("0555", app_dir() + folder, read_only);
        if (HasFatalFailure()) return;
    }
    ASSERT_FALSE(opens(app_dir() + L"\\probe.txt", GENERIC_WRITE, CREATE_NEW)) << "app_dir takes new files";
    const std::wstring exe = launcher("good");

    const Result r = run(exe, {.command_line = quote(exe) + L" --silent-install"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    // Nothing was left to skip or to compare.
    EXPECT_EQ(r.out, executing());
    EXPECT_EQ(list_tree(app_dir()), good_tree());
    for (const fixture::DataFile& file : good_data_files) EXPECT_EQ(read_bytes(target(file.path)), file.content);
    expect_main_program_ran();
}

}  // namespace
}  // namespace tarnwick::e2e
