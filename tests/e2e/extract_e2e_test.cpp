// The extraction run for real: what a start writes, skips and prints, and
// where a run ends, on the real file system under the real system rules.
#include <windows.h>

#include "fixture_files.h"
#include "harness.h"

namespace tarnwick::e2e {
namespace {

using fixture::good_data_files;

// The entries of the good block (and of the blocks made from it), in block
// order.
std::vector<std::string> good_paths() {
    // The main program stands at index 0 and readme.txt, the first data file, at index 1. The
    // tests lean on this order: skips(2) begins right after readme.txt.
    std::vector<std::string> paths = {fixture::good_main_program};
    for (const fixture::DataFile& file : good_data_files) paths.push_back(file.path);
    return paths;
}

const std::string readme_content = good_data_files[0].content;

// ASCII letters only; the digits of a hex digest pass through, so "4f0a" becomes "4F0A".
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

// Sets the last write time far into the past, so that a rewrite shows.
void make_old(const std::wstring& path) {
    // FILE_WRITE_ATTRIBUTES is all that SetFileTime needs, and the backup flag lets the same call
    // open a directory.
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << utf8(path);
    // FILETIME holds the low half first, so the high half is 0x01000000: about 7.2e16 steps of 100
    // ns after 1601, which falls in the year 1829. No write made during a test can land on that
    // time.
    FILETIME old = {0x12345678, 0x01000000};
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &old));
    CloseHandle(file);
}

// The using declaration and the public section let expect_kept_after_a_refused_open, a free
// function, start launchers and build expected lines through a fixture reference.
class Extract : public LauncherTest {
public:
    using LauncherTest::run;

    // Block paths begin with ".\", which stays in the joined text; Windows drops the dot when it
    // opens the path.
    std::wstring target(const std::string& path) const { return app_dir() + L"\\" + wide(path); }
    std::string executing() const { return "executing " + utf8(app_dir()) + "\\.\\tarnwick.exe\n"; }
    // The first digest is the one stored in the block, passed as text so that a test can give it
    // in upper case. The second is computed here from what the target held before the run.
    std::string writing(const std::string& path, const std::string& stored, const std::string& existing) const {
        return "writing " + utf8(app_dir()) + "\\" + path + "\n" + stored + " -> " + md5_hex(existing) + "\n";
    }
    std::string skips(size_t from = 0) const {
        std::string lines;
        const std::vector<std::string> paths = good_paths();
        for (size_t i = from; i < paths.size(); ++i) lines += "skip " + paths[i] + "\n";
        return lines;
    }
    // Data files are compared byte for byte, while the main program is checked for presence alone.
    void expect_good_files() const {
        for (const fixture::DataFile& file : good_data_files) {
            EXPECT_EQ(read_bytes(target(file.path)), file.content) << file.path;
        }
        EXPECT_TRUE(exists(target(fixture::good_main_program)));
    }
    // Where a run ended: "<file>:<line>:<column>" and the message.
    static std::string ended_at(const Result& r) {
        const FatalReport report = parse_fatal_report(r.err);
        EXPECT_TRUE(report.well_formed) << r.err;
        return report.file + ":" + std::to_string(report.line) + ":" + std::to_string(report.column) + " " +
               report.message;
    }
};

TEST_F(Extract, AMissingAppDirIsMadeWithEveryEntryAndNothingPrinted) {
    const std::wstring exe = launcher("good");
    const Result r = run(exe);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, executing());
    expect_good_files();
    EXPECT_TRUE(is_directory(target(".\\data\\levels\\deep\\nested")));
}

TEST_F(Extract, ASecondStartSkipsEveryEntryAndChangesNothing) {
    const std::wstring exe = launcher("good");
    ASSERT_EQ(run(exe).status, 0u);
    // The snapshot holds write times as well as contents, so rewriting a file with the same bytes
    // would also make the comparison below fail.
    const std::string before = snapshot_tree(app_dir());

    const Result r = run(exe);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, skips() + executing());
    EXPECT_EQ(snapshot_tree(app_dir()), before);
}

TEST_F(Extract, AChangedFileGetsItsTwoLinesAndIsRewritten) {
    const std::wstring exe = launcher("good");
    ASSERT_EQ(run(exe).status, 0u);
    write_file(target(".\\readme.txt"), "changed by the user");

    const Result r = run(exe);
    EXPECT_EQ(r.status, 0u) << r.err;
    const std::string lines = writing(".\\readme.txt", md5_hex(readme_content), "changed by the user");
    // readme.txt is the second entry, so its two lines stand between the skip of the main program
    // and the skips from index 2 on.
    EXPECT_EQ(r.out, "skip .\\tarnwick.exe\n" + lines + skips(2) + executing());
    EXPECT_EQ(read_bytes(target(".\\readme.txt")), readme_content);
}

TEST_F(Extract, AnUpperCaseStoredDigestIsRewrittenAtEveryStart) {
    const std::wstring exe = launcher("upper_digest");
    ASSERT_EQ(run(exe).status, 0u);
    // Both digests here belong to the same content and differ in letter case alone. The expected
    // rewrite therefore pins down that the launcher compares digests as text, case included.
    const std::string lines = "skip .\\tarnwick.exe\n" +
                              writing(".\\readme.txt", upper(md5_hex(readme_content)), readme_content) + skips(2) +
                              executing();
    // The second round shows that the rewrite does not settle the matter: the file is correct
    // after the first, yet the stored digest still differs in case.
    for (int start = 0; start < 2; ++start) {
        // Ageing the file first keeps a rewrite from being missed because it falls within the same
        // clock step as the write before it.
        make_old(target(".\\readme.txt"));
        const uint64_t old = modification_time(target(".\\readme.txt"));
        const Result r = run(exe);
        EXPECT_EQ(r.status, 0u) << r.err;
        EXPECT_EQ(r.out, lines);
        EXPECT_NE(modification_time(target(".\\readme.txt")), old) << "start " << start;
        EXPECT_EQ(read_bytes(target(".\\readme.txt")), readme_content);
    }
}

TEST_F(Extract, ADirectoryAtATargetPathEndsTheRunAtTheReadCheck) {
    // This also creates the application folder, with a directory standing where the second entry's
    // file belongs.
    make_dirs(target(".\\readme.txt"));
    const Result r = run(launcher("good"));
    EXPECT_EQ(r.status, fatal_status);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 finds the text at the very start or not at all, so this is a prefix
    // test. The system's own error text follows the prefix and is left open.
    EXPECT_EQ(ended_at(r).rfind("libs/portable/src/bin_reader.cpp:54:41 a required operation ended in an error: ", 0),
              0u)
        << r.err;
    // Entries in block order: the one before is in place, those after are not.
    EXPECT_TRUE(exists(target(".\\tarnwick.exe")));
    EXPECT_FALSE(exists(target(".\\data")));
}

TEST_F(Extract, ADamagedStreamForAChangedTargetPrintsBothLinesThenEndsTheRun) {
    ASSERT_EQ(run(launcher("good")).status, 0u);
    write_file(target(".\\readme.txt"), "other content");
    // The entries after readme.txt live under data, so an unchanged snapshot of it shows that the
    // run went no further.
    const std::string later = snapshot_tree(target(".\\data"));

    // The second launcher carries another block but works in the same application folder, so it
    // meets the files the good one left and the edited readme.txt.
    const Result r = run(launcher("damaged_stream"));
    EXPECT_EQ(r.status, fatal_status);
    EXPECT_EQ(r.out, "skip .\\tarnwick.exe\n" + writing(".\\readme.txt", md5_hex(readme_content), "other content"));
    EXPECT_EQ(ended_at(r),
              "libs/portable/src/bin_reader.cpp:41:39 a required operation ended in an error: Invalid Data");
    // The old content must survive: a stream that cannot be decoded may not cost the user the file
    // it was meant to replace.
    EXPECT_EQ(read_bytes(target(".\\readme.txt")), "other content");
    EXPECT_EQ(snapshot_tree(target(".\\data")), later);
}

// A differing target that cannot be opened for writing gets both lines; it
// keeps its content and the entries after it follow.
void expect_kept_after_a_refused_open(Extract& test, const std::wstring& exe) {
    const Result r = test.run(exe);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, "skip .\\tarnwick.exe\n" + test.writing(".\\readme.txt", md5_hex(readme_content), "kept") +
                         test.skips(2) + test.executing());
    EXPECT_EQ(read_bytes(test.target(".\\readme.txt")), "kept");
}

TEST_F(Extract, AReadOnlyTargetGetsBothLinesAndKeepsItsContent) {
    const std::wstring exe = launcher("good");
    ASSERT_EQ(run(exe).status, 0u);
    write_file(target(".\\readme.txt"), "kept");
    make_read_only(target(".\\readme.txt"));
    // Tries the same kind of access a rewrite needs. If the open succeeds, the attribute stops
    // nobody here and the test would have nothing to show.
    HANDLE probe = CreateFileW(target(".\\readme.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        GTEST_SKIP() << "the read-only attribute does not stop writing here (Wine run as root)";
    }
    expect_kept_after_a_refused_open(*this, exe);
}

TEST_F(Extract, ATargetHeldWithoutWriteSharingGetsBothLinesAndKeepsItsContent) {
    const std::wstring exe = launcher("good");
    ASSERT_EQ(run(exe).status, 0u);
    write_file(target(".\\readme.txt"), "kept");
    // Sharing for reading lets the launcher compute the digest of the file, while any open for
    // writing meets a sharing violation. The handle has to stay open through the run and be closed
    // before TearDown, since it does not share deletion either.
    HANDLE held = CreateFileW(target(".\\readme.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    expect_kept_after_a_refused_open(*this, exe);
    CloseHandle(held);
}

TEST_F(Extract, AParentPathNamingARegularFilePassesItsEntriesSilently) {
    // write_file makes the data folder on the way, so the entries directly in it can still be
    // written; those below data\levels have a file as their parent.
    write_file(target(".\\data\\levels"), "a file where a folder belongs");
    const Result r = run(launcher("good"));
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, executing());
    EXPECT_EQ(read_bytes(target(".\\data\\levels")), "a file where a folder belongs");
    EXPECT_EQ(read_bytes(target(".\\readme.txt")), readme_content);
    EXPECT_EQ(read_bytes(target(".\\data\\empty.dat")), "");
    EXPECT_TRUE(exists(target(".\\tarnwick.exe")));
}

TEST_F(Extract, TargetPathsBeyondTheLengthLimitAreWrittenAndReadBack) {
    // Every target path of this app_dir (239 units) has 248 units or more;
    // its folders stay below the limit until data\levels.
    local_app_data += L"\\" + std::wstring(239 - app_dir().size() - 1, L'x');
    // The line above brings app_dir to exactly 239 units: with 60 units before, it adds a
    // backslash and 178 letters, 60 + 1 + 178. The folder is new, and SetUp registered the shorter
    // one, so it has to be made and registered again.
    make_dirs(local_app_data);
    set_local_app_data(local_app_data);
    // For readme.txt the sum is 239 + 1 + 12 = 252 units.
    ASSERT_GE(target(".\\readme.txt").size(), 248u);
    const std::wstring exe = launcher("good");
    Result r = run(exe);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, executing());  // every target was missing: nothing else printed
    expect_good_files();

    // The second start must open the long paths for reading to get their digests; a failure there
    // would show as missing skip lines.
    r = run(exe);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, skips() + executing());
}

}  // namespace
}  // namespace tarnwick::e2e
