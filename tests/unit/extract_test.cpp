// The extractor: what it writes, skips and prints, which failures it passes
// over and which end the run, against the in-memory platform.
#include <gtest/gtest.h>

#include <cctype>

#include "bin_block.h"
#include "bin_reader.h"
#include "paths.h"
#include "test_support.h"

namespace tarnwick {
namespace {

using fixture::File;
using fixture::noise;
using Files = std::vector<File>;

const NativeString app_dir = u"C:\\Users\\user\\AppData\\Local\\tarnwick";
const std::string app_dir_text = "C:\\Users\\user\\AppData\\Local\\tarnwick";

// The source position is part of the expected text. Every stream that does not decode ends with
// this one line, whatever is wrong with it.
const std::string invalid_data_line =
    test::panic_line("a required operation ended in an error: Invalid Data", "libs/portable/src/bin_reader.cpp:41:39");

// The position differs from that of a decoding failure, so the first line of a report tells which
// of the two ended the run.
std::string read_failure_line(const std::string& error) {
    return test::panic_line("a required operation ended in an error: " + error,
                            "libs/portable/src/bin_reader.cpp:54:41");
}

// Widens byte by byte, so the relative path must be ASCII. The ".\" of a block path stays in the
// joined path, and recorded calls and printed lines are compared with it in that form.
NativeString at(const std::string& relative) {
    return join_path(app_dir, NativeString(relative.begin(), relative.end()));
}

std::string content_at(const std::string& relative) { return fake::file_content(at(relative)); }

// Not a Brotli stream: the header asks for a metablock that cannot be read.
const std::string damaged_stream = "\x1b\xff\xff\xff\xff\xff\xff\xff";

// Keeps the newline, to match the expected lines. Text without one gives an empty string, because
// npos + 1 wraps to 0, and so matches none of them.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// Runs the whole way from files to a block, to entries, to the fake disk. At the start only the
// parent of the app directory exists, so the app directory itself has to be made by the extractor.
// A test that calls fake::reset loses that parent too and sets up what it needs by itself.
class Extract : public test::FakeWorldTest {
protected:
    void SetUp() override {
        test::FakeWorldTest::SetUp();
        fake::add_directory(u"C:\\Users\\user\\AppData\\Local");
    }

    // The block stays alive with the entries, whose views point into it.
    void extract(const Files& files) {
        block_ = fixture::block(files);
        BinReader reader = open_bin_reader(ByteView{reinterpret_cast<const uint8_t*>(block_.data()), block_.size()});
        // The list is read to its end before anything is extracted, so a malformed block ends the
        // run before the first file is touched.
        entries_ = read_entries(reader);
        extract_entries(entries_, app_dir);
    }

    // The run that ends with the fatal-error report; returns the report.
    std::string extract_until_fatal(const Files& files) {
        return test::fatal_report([&] { extract(files); });
    }

    std::string block_;
    std::vector<BinEntry> entries_;
};

TEST(ParentPath, DropsTheLastComponentAndTheDotsAroundIt) {
    struct Case {
        std::u16string path, parent;
    };
    // A "." or a separator at the end is no component: "C:\a\tarnwick\." has the parent "C:\a",
    // just as "C:\a\b\" has. A drive root or a network share is never cut into; it keeps its
    // separator when it is the parent, and its own parent is the empty string, which ends a walk
    // upwards.
    const std::vector<Case> cases = {
        {u"C:\\a\\tarnwick\\.\\dir\\file.ext", u"C:\\a\\tarnwick\\.\\dir"},
        {u"C:\\a\\tarnwick\\.\\dir", u"C:\\a\\tarnwick"},
        {u"C:\\a\\tarnwick\\.\\file.ext", u"C:\\a\\tarnwick"},
        {u"C:\\a\\tarnwick\\.", u"C:\\a"},
        {u"C:\\a\\b\\", u"C:\\a"},
        {u"C:/a/b", u"C:/a"},
        {u"C:\\a", u"C:\\"},
        {u"C:\\", u""},
        {u"C:\\.", u""},
        {u"\\\\server\\share\\a", u"\\\\server\\share\\"},
        {u"\\\\server\\share", u""},
        {u"\\\\?\\C:\\a\\b", u"\\\\?\\C:\\a"},
        {u"\\\\?\\C:\\a", u"\\\\?\\C:\\"},
        {u"dir\\file", u"dir"},
        {u"file", u""},
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(parent_path(c.path), c.parent) << test::utf8(c.path);
}

TEST_F(Extract, AMissingAppDirIsMadeOutermostFirstAndEveryEntryWrittenSilently) {
    // Drops the folder made in SetUp, so that four levels are missing above the first target, the
    // app directory among them.
    fake::reset();
    fake::add_directory(u"C:\\Users");
    const std::string large = noise(3 * 1024 * 1024 + 17, 7);  // several commits, many input buffers
    const Files files = {{".\\top.txt", "top"},
                         {".\\sub\\dir\\large.bin", large},
                         {".\\sub\\empty", ""},
                         {".\\sub\\dir\\deeper\\x", "x"}};
    extract(files);

    EXPECT_EQ(fake::world().stdout_text, "");
    EXPECT_EQ(content_at(".\\top.txt"), "top");
    EXPECT_EQ(content_at(".\\sub\\dir\\large.bin"), large);
    // An absent file also reads as empty content, so the check that the node exists is what proves
    // that the empty file was written.
    EXPECT_TRUE(fake::has_node(at(".\\sub\\empty")));
    EXPECT_EQ(content_at(".\\sub\\empty"), "");
    EXPECT_EQ(content_at(".\\sub\\dir\\deeper\\x"), "x");

    std::vector<NativeString> created;
    for (const fake::Call& call : fake::world().calls) {
        if (call.operation == "create_directory") created.push_back(call.path);
    }
    // Each missing level is created once, and the "." inside the paths makes no level of its own:
    // "sub" follows the app directory directly.
    const std::vector<NativeString> expected = {
        u"C:\\Users\\user",  u"C:\\Users\\user\\AppData", u"C:\\Users\\user\\AppData\\Local", app_dir,
        at(".\\sub"),        at(".\\sub\\dir"),          at(".\\sub\\dir\\deeper")};
    EXPECT_EQ(created, expected);
    EXPECT_TRUE(fake::world().handles.empty()) << "every file is closed";
}

TEST_F(Extract, AnUnchangedTargetIsSkippedWithOneLineAndNeverOpenedForWriting) {
    const Files files = {{".\\a.txt", "alpha"}, {".\\sub\\b.txt", "beta"}, {".\\empty", ""}};
    extract(files);
    // Only the calls of the second run are to be judged. The output needs no clearing, because
    // writing to absent targets prints nothing.
    fake::world().calls.clear();
    extract(files);

    // A skip line shows the path as the block has it, while the line for a rewrite shows the
    // joined path.
    EXPECT_EQ(fake::world().stdout_text, "skip .\\a.txt\nskip .\\sub\\b.txt\nskip .\\empty\n");
    EXPECT_TRUE(fake::calls_named({"create_for_write", "write_file", "create_directory"}).empty());
}

TEST_F(Extract, ADifferingTargetGetsTwoLinesAndIsRewritten) {
    struct Case {
        const char* what;
        std::string existing;
        std::string content;
        std::string stored_digest;  // empty: the digest of content
        std::string printed_digest;
    };
    // 30 letters and 2 bad bytes keep the digest at its 32 bytes, and each bad byte prints as one
    // replacement character.
    const std::string invalid = std::string(30, 'a') + "\xFF\xC3";
    // The decision rests on the stored digest, not on a comparison of contents: in the last case
    // the contents are equal and the file is rewritten all the same. An existing empty file counts
    // as a differing target and gets its two lines, which an absent one does not.
    const std::vector<Case> cases = {
        {"changed content", "old", "new", "", fixture::md5_hex("new")},
        {"existing empty", "", "filled", "", fixture::md5_hex("filled")},
        {"decoded empty", "was here", "", "", fixture::md5_hex("")},
        {"digest bytes that are not UTF-8", "same", "same", invalid, std::string(30, 'a') + "\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::add_file(at(".\\d\\f.txt"), c.existing);
        const Files files = {{".\\d\\f.txt", c.content, "", c.stored_digest}};
        const std::string printed = c.printed_digest.empty() ? c.stored_digest : c.printed_digest;
        // The stored digest stands on the left and the one computed from the file on disk on the
        // right.
        const std::string lines =
            "writing " + app_dir_text + "\\.\\d\\f.txt\n" + printed + " -> " + fixture::md5_hex(c.existing) + "\n";
        extract(files);
        EXPECT_EQ(fake::world().stdout_text, lines) << c.what;
        EXPECT_EQ(content_at(".\\d\\f.txt"), c.content) << c.what;
        EXPECT_EQ(fake::calls_named({"create_for_write"}).size(), 1u) << c.what;
    }
}

TEST_F(Extract, AnUpperCaseStoredDigestNeverMatchesAndRewritesAtEveryStart) {
    fake::add_file(at(".\\f"), "same");
    std::string upper = fixture::md5_hex("same");
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Files files = {{".\\f", "same", "", upper}};
    const std::string lines = "writing " + app_dir_text + "\\.\\f\n" + upper + " -> " + fixture::md5_hex("same") + "\n";
    extract(files);
    // The digest computed from the file is in lower case and the comparison is exact, so the
    // second run finds the same mismatch, although the first has just written the right content.
    extract(files);
    EXPECT_EQ(fake::world().stdout_text, lines + lines);
    EXPECT_EQ(fake::calls_named({"create_for_write"}).size(), 2u);
}

// Failures the extractor passes over without a message: the entry is left as
// the failure leaves it and the next entry follows.
TEST_F(Extract, IgnoredFailuresLeaveTheTargetAndGoOnWithTheNextEntry) {
    struct Case {
        const char* what;
        std::vector<fake::Fault> faults;
        bool parent_is_a_file;     // ".\d" is a regular file
        std::string existing;      // content of ".\d\f" before the run, when not empty
        bool read_only;
        std::string expected;      // content of ".\d\f" afterwards ("" when absent)
        bool printed;              // the two lines of a differing target
    };
    // 16 bytes, of which a short write takes half: where the disk is full afterwards, 8 bytes
    // remain.
    const std::string content = "0123456789abcdef";
    // The expected content shows how far each entry got. A refused open leaves "old" in place,
    // while a write of nothing comes after the open has emptied the file, so "" remains. The two
    // lines are printed before the open, so they appear even where the target then cannot be
    // written. A write of 0 bytes counts as a failure, as repeating it might never end.
    const std::vector<Case> cases = {
        {"parent cannot be created", {{"create_directory", sys::access_denied, u"\\d"}}, false, "", false, "", false},
        {"parent is a regular file", {}, true, "", false, "", false},
        {"target is read-only", {}, false, "old", true, "old", true},
        {"target held without write sharing", {{"create_for_write", sys::sharing_violation, u"\\d\\f"}}, false, "old",
         false, "old", true},
        {"disk full after a short write",
         {{"write_file", fake::short_write, u"\\d\\f", 0, 1}, {"write_file", sys::disk_full, u"\\d\\f"}}, false, "",
         false, content.substr(0, 8), false},
        {"a write that writes nothing", {{"write_file", fake::zero_write, u"\\d\\f", 0, 1}}, false, "old", false, "",
         true},
        // The level then exists already, which counts as made.
        {"an existence test that fails on an existing level",
         {{"path_metadata", sys::invalid_function, u"tarnwick", 1, 1}},
         false, "", false, content, false},
        {"short writes go on", {{"write_file", fake::short_write, u"\\d\\f", 0, 3}}, false, "", false, content, false},
        {"interrupted writes are retried", {{"write_file", sys::interrupted, u"\\d\\f", 0, 2}}, false, "", false,
         content, false},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::add_directory(app_dir);
        if (c.parent_is_a_file) fake::add_file(at(".\\d"), "a file");
        if (!c.existing.empty()) fake::add_file(at(".\\d\\f"), c.existing, c.read_only);
        // Set only after the files are in place, so that the faults meet the extractor's calls and
        // not the preparation.
        fake::world().faults = c.faults;

        extract({{".\\d\\f", content}, {".\\next", "next"}});

        const std::string lines = c.printed ? "writing " + app_dir_text + "\\.\\d\\f\n" + fixture::md5_hex(content) +
                                                  " -> " + fixture::md5_hex(c.existing) + "\n"
                                            : "";
        EXPECT_EQ(fake::world().stdout_text, lines) << c.what;
        EXPECT_EQ(content_at(".\\d\\f"), c.expected) << c.what;
        // The second entry lies directly in the app directory, so it can be written even where the
        // folder of the first could not be made.
        EXPECT_EQ(content_at(".\\next"), "next") << c.what;
        // Holds for the failed writes too: the file is closed on every way out.
        EXPECT_TRUE(fake::world().handles.empty()) << c.what;
        if (c.parent_is_a_file) {
            EXPECT_EQ(content_at(".\\d"), "a file") << c.what;
            // The existence test finds something at the path, so no attempt is made to create a
            // folder there; the open of the target then fails.
            EXPECT_TRUE(fake::calls_named({"create_directory"}).empty()) << c.what;
        }
    }
}

TEST_F(Extract, AFileLeftShortIsRewrittenAtTheNextStart) {
    const std::string content = noise(1000, 3);
    // Each fault strikes once, so both are used up in the first run and the second meets a working
    // disk.
    fake::world().faults = {{"write_file", fake::short_write, u"f.bin", 0, 1},
                            {"write_file", sys::disk_full, u"f.bin", 0, 1}};
    extract({{".\\f.bin", content}});
    // Half of the 1000 bytes went in before the disk was full, and the cut file stays on disk
    // without any message.
    ASSERT_EQ(content_at(".\\f.bin"), content.substr(0, 500));

    // The digest of the 500 bytes differs from the stored one, which is enough to have the file
    // written again. No record of the earlier failure is needed.
    extract({{".\\f.bin", content}});
    EXPECT_EQ(fake::world().stdout_text, "writing " + app_dir_text + "\\.\\f.bin\n" + fixture::md5_hex(content) +
                                             " -> " + fixture::md5_hex(content.substr(0, 500)) + "\n");
    EXPECT_EQ(content_at(".\\f.bin"), content);
}

// The two failures that end the run, at their fixed report locations. Entries
// before the failing one are in place; the failing target keeps its content;
// nothing after it is touched.
TEST_F(Extract, ARunEndsAtAnUnreadableTargetOrAnUndecodableStreamInBlockOrder) {
    struct Case {
        const char* what;
        std::string stream;                  // of ".\d\f"; empty: a valid one
        std::vector<fake::Fault> faults;
        bool directory_at_target;
        std::string first_line;
        bool printed;                        // the two lines of a differing target
    };
    // The two lines show where each failure strikes. An unreadable target has no digest to print,
    // so the run ends without them. A damaged stream is met only after the digests were compared
    // and printed, but before the target is opened for writing, which is why "old" survives.
    const std::vector<Case> cases = {
        {"a directory at the target path", "", {}, true, read_failure_line("Access is denied. (os error 5)"), false},
        {"a target held without read sharing", "", {{"read_whole_file", sys::sharing_violation, u"\\d\\f"}}, false,
         read_failure_line(
             "The process cannot access the file because it is being used by another process. (os error 32)"),
         false},
        {"a damaged stream", damaged_stream, {}, false, invalid_data_line, true},
    };
    for (const Case& c : cases) {
        fake::reset();
        // The stale content makes the first entry print its two lines, so the output proves that
        // it was handled before the run ended.
        fake::add_file(at(".\\before"), "stale");
        if (c.directory_at_target) fake::add_directory(at(".\\d\\f"));
        else fake::add_file(at(".\\d\\f"), "old");
        fake::world().faults = c.faults;
        // The empty digest stands for that of "good content", even where the stream is damaged, so
        // the expected line can be computed from the content.
        Files files = {{".\\before", "before"},
                       {".\\d\\f", "good content", c.stream, ""},
                       {".\\later\\after", "after"}};
        const std::string report = extract_until_fatal(files);

        EXPECT_EQ(first_line(report), c.first_line) << c.what;
        const std::string lines = "writing " + app_dir_text + "\\.\\before\n" + fixture::md5_hex("before") +
                                  " -> " + fixture::md5_hex("stale") + "\n";
        const std::string own = c.printed ? "writing " + app_dir_text + "\\.\\d\\f\n" +
                                                fixture::md5_hex("good content") + " -> " + fixture::md5_hex("old") +
                                                "\n"
                                          : "";
        EXPECT_EQ(fake::world().stdout_text, lines + own) << c.what;
        EXPECT_EQ(content_at(".\\before"), "before") << c.what;
        if (!c.directory_at_target) {
            EXPECT_EQ(content_at(".\\d\\f"), "old") << c.what;
        }
        // Not even the folder of the later entry is there: folders are made entry by entry and not
        // ahead of the writing.
        EXPECT_FALSE(fake::has_node(at(".\\later"))) << c.what;
        EXPECT_TRUE(fake::world().handles.empty()) << c.what;
    }
}

// The read is the existence test of a target: "not found" answers it, and
// only another refusal asks whether the target is there at all.
TEST_F(Extract, AReadRefusalEndsTheRunOnlyWhereTheTargetIsThere) {
    struct Case {
        const char* what;
        bool existing;                      // ".\d\f" holds "old" before the run
        std::vector<fake::Fault> faults;
        bool fatal;                         // else: written afresh without a line
        bool asks_existence;                // path_metadata of the target
    };
    // The answers are asked for in steps. The two "not found" codes settle it at once. Any other
    // refusal leads to path_metadata, and if that is itself refused with access denied or a
    // sharing violation, the listing of the name decides. Where no step finds the target, it is
    // written afresh, silently, even if it did exist.
    const std::vector<Case> cases = {
        {"access denied on an existing target", true, {{"read_whole_file", sys::access_denied, u"\\d\\f"}}, true,
         true},
        {"access denied where nothing is", false, {{"read_whole_file", sys::access_denied, u"\\d\\f"}}, false, true},
        {"access denied where the existence test finds nothing", true,
         {{"read_whole_file", sys::access_denied, u"\\d\\f"}, {"path_metadata", sys::invalid_function, u"\\d\\f"}},
         false, true},
        // The open of the existence test refused as well: the listing of the
        // name still finds it.
        {"access denied on the read and the existence test of an existing target", true,
         {{"read_whole_file", sys::access_denied, u"\\d\\f"}, {"path_metadata", sys::sharing_violation, u"\\d\\f"}},
         true, true},
        {"access denied on the read, the existence test and the listing", true,
         {{"read_whole_file", sys::access_denied, u"\\d\\f"},
          {"path_metadata", sys::access_denied, u"\\d\\f"},
          {"listed_attributes", sys::access_denied, u"\\d\\f"}},
         false, true},
        {"file not found on an existing target", true, {{"read_whole_file", sys::file_not_found, u"\\d\\f"}}, false,
         false},
        {"path not found on an existing target", true, {{"read_whole_file", sys::path_not_found, u"\\d\\f"}}, false,
         false},
        {"a missing target", false, {}, false, false},
    };
    for (const Case& c : cases) {
        fake::reset();
        // The folder ".\d" exists only in the cases with an existing target; in the others the
        // extractor has to make it first.
        fake::add_directory(app_dir);
        if (c.existing) fake::add_file(at(".\\d\\f"), "old");
        fake::world().faults = c.faults;
        const Files files = {{".\\d\\f", "new"}, {".\\next", "next"}};
        if (c.fatal) {
            EXPECT_EQ(first_line(extract_until_fatal(files)), read_failure_line("Access is denied. (os error 5)"))
                << c.what;
            EXPECT_EQ(content_at(".\\d\\f"), "old") << c.what;
            EXPECT_FALSE(fake::has_node(at(".\\next"))) << c.what;
        } else {
            extract(files);
            // Without a digest of the old content there is nothing to report, so a target taken
            // for absent prints nothing, even when it is overwritten.
            EXPECT_EQ(fake::world().stdout_text, "") << c.what;
            EXPECT_EQ(content_at(".\\d\\f"), "new") << c.what;
            EXPECT_EQ(content_at(".\\next"), "next") << c.what;
        }
        size_t target_tests = 0;
        for (const fake::Call& call : fake::world().calls) {
            // Folders are tested with the same operation, so only calls for the target's own path
            // may count.
            if (call.operation == "path_metadata" && call.path == at(".\\d\\f")) ++target_tests;
        }
        // A target that is simply missing costs no second query, which keeps a first start with
        // many files cheap.
        EXPECT_EQ(target_tests, c.asks_existence ? 1u : 0u) << c.what;
    }
}

// Consecutive entries in one folder test it once; a folder that could not be
// made is tried again by the next entry in it.
TEST_F(Extract, AFolderIsMadeSureOfOnceForConsecutiveEntriesInIt) {
    fake::add_directory(app_dir);
    // Strikes once: ".\b" cannot be made for the entry "3" but can for "4".
    fake::world().faults = {{"create_directory", sys::disk_full, u"\\b", 0, 1}};
    extract({{".\\a\\1", "1"}, {".\\a\\2", "2"}, {".\\b\\3", "3"}, {".\\b\\4", "4"}, {".\\a\\5", "5"}});

    std::vector<NativeString> tested;
    for (const fake::Call& call : fake::world().calls) {
        if (call.operation == "path_metadata") tested.push_back(call.path);
    }
    // The failed create of .\b is followed by the test whether it is a folder.
    const std::vector<NativeString> expected = {at(".\\a"), app_dir,      at(".\\b"), app_dir,
                                                at(".\\b"), at(".\\b"), app_dir,      at(".\\a")};
    EXPECT_EQ(tested, expected);
    EXPECT_EQ(content_at(".\\a\\1") + content_at(".\\a\\2") + content_at(".\\a\\5"), "125");
    EXPECT_FALSE(fake::has_node(at(".\\b\\3")));
    EXPECT_EQ(content_at(".\\b\\4"), "4");
}

// The decoded content has one reservation per run, made at the first decode;
// its memory goes back after every entry and the reservation at the end.
TEST_F(Extract, DecodedContentGoesBackAfterEveryEntry) {
    const std::string large = noise(2 * 1024 * 1024 + 5, 13);
    const Files files = {{".\\a", large}, {".\\b", "b"}, {".\\c", large}};
    extract(files);
    const std::vector<std::string> memory = {"buffer_reserve", "buffer_decommit"};
    // One reservation serves all three entries, and there is one decommit for each, so the memory
    // of a large file is not held while later ones are handled. The targets are absent, so their
    // reads add no reservation.
    EXPECT_EQ(fake::calls_named(memory),
              (std::vector<std::string>{"buffer_reserve", "buffer_decommit", "buffer_decommit", "buffer_decommit"}));
    // The release is not among the operations listed above; the empty set of buffers is what shows
    // it.
    EXPECT_TRUE(fake::world().buffers.empty());
    EXPECT_EQ(content_at(".\\a") + content_at(".\\b") + content_at(".\\c"), large + "b" + large);

    // Unchanged targets are never decoded: only their reads reserve memory.
    fake::world().calls.clear();
    extract(files);
    // One reservation for each of the three reads and no decommit, since the decoder was never
    // started.
    EXPECT_EQ(fake::calls_named(memory), std::vector<std::string>(3, "buffer_reserve"));
    EXPECT_TRUE(fake::world().buffers.empty());
}

TEST_F(Extract, OnlyExactlyOneCompleteStreamDecodes) {
    const std::string content = noise(20000, 5);
    const std::string good = fixture::brotli(content);
    // The case cut at 2 * 4096 bytes needs more stream behind the cut, or it would not be cut at
    // all. Noise hardly compresses, so 20000 bytes are enough.
    ASSERT_GT(good.size(), 3 * 4096u);
    const std::string digest = fixture::md5_hex(content);
    auto decode = [&](const std::string& stream) {
        // The entry only borrows stream and digest, and both live longer than the call.
        BinEntry entry{u".\\f", ByteView{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()},
                       ByteView{reinterpret_cast<const uint8_t*>(digest.data()), digest.size()}};
        ByteBuffer decoded = decompress_entry(entry);
        // The bytes are copied out before the release, because the decoded buffer belongs to the
        // caller and is gone afterwards.
        std::string out(reinterpret_cast<const char*>(decoded.data), decoded.size);
        buffer_release(decoded);
        return out;
    };
    EXPECT_EQ(decode(good), content);

    struct Case {
        const char* what;
        std::string stream;
    };
    // Decoding succeeds only if the stream's end and the input's end fall together. The cut at
    // 8192 bytes leaves the decoder asking for more just when a full input buffer is used up; the
    // last two cases end properly but leave input over, which is refused as well.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"damaged", damaged_stream},
        {"cut one byte short", good.substr(0, good.size() - 1)},
        {"cut at the end of an input buffer", good.substr(0, 2 * 4096)},
        {"a byte after the end", good + "x"},
        {"a second stream after the end", good + good},
    };
    for (const Case& c : cases) {
        // A decode that ends the run never reaches the release in the lambda, so the next case
        // needs a fresh world.
        fake::reset();
        EXPECT_EQ(first_line(test::fatal_report([&] { decode(c.stream); })), invalid_data_line) << c.what;
    }
}

TEST_F(Extract, RunningOutOfMemoryEndsTheRunWithTheAllocationReport) {
    // One byte more than the 1048576 bytes of the first commit, so that a second one is needed.
    const std::string large = noise(1024 * 1024 + 1, 11);
    struct Case {
        const char* what;
        fake::Fault fault;
        std::string existing;  // of ".\f" before the run
        std::string report;
    };
    // The sizes tell the stages apart: 4 GiB of address space reserved for the decoder, then 1 MiB
    // at the first commit and 2 MiB at the next. In the last case the target exists, and its read
    // comes before any decoding, so the fault strikes there, with the 5 bytes of "12345".
    const std::vector<Case> cases = {
        {"the decoder's address space", {"buffer_reserve", 1}, "", "memory allocation of 4294967296 bytes failed\n"},
        {"the first commit", {"buffer_commit", 1}, "", "memory allocation of 1048576 bytes failed\n"},
        {"a later commit", {"buffer_commit", 1, u"", 1}, "", "memory allocation of 2097152 bytes failed\n"},
        {"the read of an existing target", {"buffer_commit", 1}, "12345",
         "memory allocation of 5 bytes failed\n"},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::add_directory(app_dir);
        if (!c.existing.empty()) fake::add_file(at(".\\f"), c.existing);
        fake::world().faults = {c.fault};
        // The whole report is compared, as running out of memory gives this one line alone,
        // without a source position.
        EXPECT_EQ(extract_until_fatal({{".\\f", large}}), c.report) << c.what;
        // The content is decoded completely before the target is opened, so a failure on the way
        // leaves it as it was.
        EXPECT_EQ(content_at(".\\f"), c.existing) << c.what;
    }
}

// The app directory is made only as the folder of some entry, so without entries it stays absent.
TEST_F(Extract, AnEmptyListTouchesNothing) {
    extract({});
    EXPECT_TRUE(fake::calls_named({"path_metadata", "create_directory", "create_for_write"}).empty());
    EXPECT_FALSE(fake::has_node(app_dir));
    EXPECT_EQ(fake::world().stdout_text, "");
}

}  // namespace
}  // namespace tarnwick
