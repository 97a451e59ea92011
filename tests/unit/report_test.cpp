// The standard streams and the fatal-error report.
#include <gtest/gtest.h>

#include "fatal.h"
#include "std_streams.h"
#include "test_support.h"

namespace tarnwick {
namespace {

using Report = test::FakeWorldTest;

TEST_F(Report, NamesTheCheckLocationAndThePlatformError) {
    unsigned line = 0;
    std::string report = test::fatal_report([&] {
        // The checked call must stay on the very next line, since its number is worked out here.
        // The 17 in the expected text is its column, so a change of indentation breaks the test as
        // well.
        line = __LINE__ + 1;
        check_ok(SysError{sys::access_denied});
    });
    EXPECT_EQ(report, "thread 'main' panicked at 'a required operation ended in an error: Access is denied. "
                      "(os error 5)', tests/unit/report_test.cpp:" +
                          std::to_string(line) +
                          ":17\n"
                          "note: run with `TARNWICK_BACKTRACE=1` environment variable to display a backtrace\n");
}

TEST_F(Report, MissingValueAndErrorWithoutSystemText) {
    std::string report = test::fatal_report([] { check_present(false); });
    // rfind from position 0 can match only at the start, which makes this a prefix test. It leaves
    // the line and column open, so this call may move.
    EXPECT_EQ(report.rfind("thread 'main' panicked at 'a required value was missing', tests/unit/report_test.cpp:", 0),
              0u)
        << report;
    fake::reset();
    // The fake system has no text for 1234, so the number follows the colon directly.
    report = test::fatal_report([] { fatal_error(u"failed", SysError{1234}); });
    EXPECT_EQ(report.rfind("thread 'main' panicked at 'failed: (os error 1234)', ", 0), 0u) << report;
}

TEST_F(Report, BacktraceOnRequest) {
    fake::world().variables[u"TARNWICK_BACKTRACE"] = u"1";
    std::string report = test::fatal_report([] { fatal(u"boom"); });
    EXPECT_NE(report.find("\nstack backtrace:\n  0: fake.exe+0x1234\n"), std::string::npos) << report;
    fake::reset();
    // Setting the variable is not enough: the value "0" counts as no request and the report falls
    // back to the note.
    fake::world().variables[u"TARNWICK_BACKTRACE"] = u"0";
    report = test::fatal_report([] { fatal(u"boom"); });
    EXPECT_NE(report.find("note: run with"), std::string::npos) << report;
}

TEST_F(Report, AllocationFailure) {
    std::string report = test::fatal_report([] { fatal_allocation(123456789); });
    // Compared whole: this report has no thread, no location and no backtrace note.
    EXPECT_EQ(report, "memory allocation of 123456789 bytes failed\n");
}

TEST_F(Report, TheReportItselfNeverFailsOnABrokenStderr) {
    // The report's own write fails here. The run must still end, without trying to report that
    // failure through the same broken stream.
    fake::world().faults.push_back({"write_stream", sys::disk_full});
    std::string report = test::fatal_report([] { fatal(u"x"); });
    EXPECT_EQ(report, "");
}

using Streams = test::FakeWorldTest;

TEST_F(Streams, OneWritePerLineInUtf8WithReplacementForLoneSurrogates) {
    std::u16string text = u"writing C:\\caf\u00e9\\";
    text += static_cast<char16_t>(0xDC00);
    print_line(StdStream::output, text);
    EXPECT_EQ(fake::world().stdout_text, "writing C:\\caf\xC3\xA9\\\xEF\xBF\xBD\n");
    // Index 1 is standard output. Text and newline go out together, so another writer cannot get
    // between them.
    EXPECT_EQ(fake::world().stream_writes[1], 1u);
}

TEST_F(Streams, AConsoleGetsUtf16) {
    fake::world().stream_kinds[1] = StreamKind::console;
    print_line(StdStream::output, u"skip .\\a");
    EXPECT_EQ(fake::calls_named({"write_console", "write_stream"}), std::vector<std::string>{"write_console"});
    EXPECT_EQ(fake::world().stdout_text, "skip .\\a\n");
}

TEST_F(Streams, AConsoleGetsWellFormedUtf16WithReplacementForLoneSurrogates) {
    fake::world().stream_kinds[1] = StreamKind::console;
    std::u16string text = u"writing C:\\";
    text += static_cast<char16_t>(0xDC00);
    text += u"\U0001F642";
    // A high surrogate at the very end is followed by the newline that print_line adds, so it has
    // no partner either, while the real pair before it must pass unchanged.
    text += static_cast<char16_t>(0xD800);
    print_line(StdStream::output, text);
    ASSERT_EQ(fake::world().console_writes.size(), 1u);
    EXPECT_EQ(fake::world().console_writes[0], u"writing C:\\\uFFFD\U0001F642\uFFFD\n");
}

TEST_F(Streams, LongConsoleLinesGoInPiecesThatNeverSplitAPair) {
    fake::world().stream_kinds[1] = StreamKind::console;
    struct Case {
        size_t before;  // units before a pair
        // The pieces add up to before + 3 units: the pair and the newline. One unit below the
        // limit, a cut at the limit would split the pair, so the first piece stops one short and
        // the pair moves on. Two units below, the pair just fits and the newline goes alone.
        std::vector<size_t> pieces;
    } cases[] = {
        {console_write_limit - 1, {console_write_limit - 1, 3}},  // the limit falls inside the pair
        {console_write_limit - 2, {console_write_limit, 1}},
        {2 * console_write_limit, {console_write_limit, console_write_limit, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        // Only the log is cleared, not the whole world, because a reset would also undo the
        // console setting made above the loop.
        fake::world().console_writes.clear();
        std::u16string text(c.before, u'x');
        text += u"\U0001F642";
        print_line(StdStream::output, text);
        std::u16string joined;
        std::vector<size_t> pieces;
        for (const std::u16string& piece : fake::world().console_writes) {
            joined += piece;
            pieces.push_back(piece.size());
        }
        EXPECT_EQ(pieces, c.pieces);
        // Sizes alone would not show units that were lost, repeated or swapped at a cut.
        EXPECT_EQ(joined, text + u"\n");
    }
}

TEST_F(Streams, AMissingHandleDropsTheLineSilently) {
    // Stands for a process started without a standard output, where losing the line is no error.
    fake::world().stream_kinds[1] = StreamKind::none;
    print_line(StdStream::output, u"skip .\\a");
    EXPECT_EQ(fake::calls_named({"write_console", "write_stream"}).size(), 0u);
}

TEST_F(Streams, AnyOtherFailureIsFatal) {
    struct Case {
        StdStream stream;
        const char* name;
    };
    for (Case c : {Case{StdStream::output, "stdout"}, Case{StdStream::error, "stderr"}}) {
        fake::reset();
        // The first write fails; the report itself still reaches stderr.
        fake::world().faults.push_back({"write_stream", sys::disk_full, u"", 0, 1});
        // The fault is spent after one write. That matters most for stderr, where the failed line
        // and the report use the same stream.
        std::string report = test::fatal_report([&] { print_line(c.stream, u"line"); });
        // The prefix ends at the file name's colon, so code in std_streams.cpp may move without
        // breaking this test.
        EXPECT_EQ(report.rfind(std::string("thread 'main' panicked at 'failed printing to ") + c.name +
                                   ": There is not enough space on the disk. (os error 112)', "
                                   "libs/portable/src/std_streams.cpp:",
                               0),
                  0u)
            << report;
    }
}

}  // namespace
}  // namespace tarnwick
