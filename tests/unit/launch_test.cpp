/*
 * Follows a launch from its separate parts to a started process, over a fake system. The early
 * groups test the parts alone: the environment block, the application name, the launcher's file
 * name and its quoted form. The last group calls launch_main_program and reads the printed text,
 * the process record, the order of calls and the open handles from the shared fake world. Loops
 * that change that world per case call fake::reset first and set files, paths and faults after it.
 */
#include <gtest/gtest.h>

#include "launch_request.h"
#include "main.h"
#include "test_support.h"

namespace tarnwick {
namespace {

using Args = std::vector<std::u16string>;
using fake::world;

// Entries, each ending in a NUL, and the NUL that ends the block.
std::u16string block_of(std::initializer_list<std::u16string_view> entries) {
    std::u16string block;
    for (std::u16string_view entry : entries) {
        block += entry;
        // A view carries no terminator, so it is added by hand. One entry "A=x" gives five units,
        // the last two of them NUL.
        block += u'\0';
    }
    return block + u'\0';
}

// ---- environment block ----------------------------------------------------------

class EnvironmentBlock : public test::FakeWorldTest {
protected:
    std::u16string build(std::u16string_view app_name) {
        std::u16string block;
        SysError error = build_environment_block(app_name, block);
        // Not fatal to the test, so after an error the caller still compares whatever the block
        // holds.
        EXPECT_FALSE(error) << error.code;
        return block;
    }
};

TEST_F(EnvironmentBlock, SetsTheNameIgnoringCaseAndSortsByTheSystemsComparison) {
    // The input is out of order on purpose. A leading "=" belongs to the key, so "=C:" survives,
    // while "novalue" and a bare "=" are dropped. "E=" stays with an empty value, and "Q=a=b"
    // keeps its second "=". The existing key keeps its lower-case spelling and only its value
    // changes.
    world().environment = {u"PATH=C:\\Windows", u"=C:=C:\\apps", u"b=1",    u"_x=2", u"Z=3",
                           u"novalue",          u"=",            u"tarnwick_appname=old", u"Q=a=b", u"E="};
    // Upper-case ordinal order: "_" (0x5F) after the letters, "=" before them.
    EXPECT_EQ(build(u"tarnwick-setup.exe"),
              block_of({u"=C:=C:\\apps", u"b=1", u"E=", u"PATH=C:\\Windows", u"Q=a=b",
                        u"tarnwick_appname=tarnwick-setup.exe", u"Z=3", u"_x=2"}));
}

TEST_F(EnvironmentBlock, AddsTheNameWhenAbsentAndLeavesNoSecondSpelling) {
    // The other two entries come from the fake world's default environment.
    EXPECT_EQ(build(u"a.exe"), block_of({u"=C:=C:\\apps", u"PATH=C:\\Windows", u"TARNWICK_APPNAME=a.exe"}));

    // Both spellings are the same key when case is ignored, so they must merge into one entry.
    world().environment = {u"TARNWICK_APPNAME=1", u"Tarnwick_AppName=2", u"A=x"};
    EXPECT_EQ(build(u"a.exe"), block_of({u"A=x", u"TARNWICK_APPNAME=a.exe"}));

    world().environment = {};
    EXPECT_EQ(build(u"a.exe"), block_of({u"TARNWICK_APPNAME=a.exe"}));
}

TEST_F(EnvironmentBlock, ANulInAValueCannotBeCarried) {
    std::u16string block;
    // The length 7 is given because a plain literal would stop at the NUL. Inside a block that NUL
    // would end the entry after "a" and turn "b.exe" into an entry of its own.
    EXPECT_EQ(build_environment_block(std::u16string(u"a\0b.exe", 7), block).code, sys::invalid_parameter);
}

TEST_F(EnvironmentBlock, ReadAndCompareFailuresEndTheRunWithTheirMessages) {
    // Stops before the line number, so the check holds when code moves within that file.
    const std::string file = "', libs/portable/src/launch_request.cpp:";
    struct Case {
        const char* operation;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"environment_block", "failure getting env string from OS: Access is denied. (os error 5)"},
        {"compare_ordinal_ignore_case", "comparing environment keys failed: Access is denied. (os error 5)"},
    };
    for (const Case& c : cases) {
        fake::reset();
        world().faults = {fake::Fault{c.operation, sys::access_denied, {}, 0, -1}};
        std::u16string block;
        std::string report = test::fatal_report([&] { (void)build_environment_block(u"a.exe", block); });
        // With position 0, rfind looks only at the start of the report, which makes this a prefix
        // test.
        EXPECT_EQ(report.rfind("thread 'main' panicked at '" + c.message + file, 0), 0u) << report;
    }
}

// ---- application name -----------------------------------------------------------

class ApplicationName : public test::FakeWorldTest {};

TEST_F(ApplicationName, ShortAbsolutePathsPassAsTheyAreLongOnesInExtendedLengthForm) {
    // Fills the middle with "d" up to exactly `length` units. Head and tail together must not be
    // longer than that, or the unsigned subtraction wraps.
    auto padded = [](std::u16string head, size_t length, std::u16string tail) {
        head.append(length - head.size() - tail.size(), u'd');
        return head + tail;
    };
    // The limit lies between these two: 246 units pass unchanged, 247 are converted.
    const std::u16string at_246 = padded(u"C:\\", 246, u"\\.\\t.exe");
    const std::u16string at_247 = padded(u"C:\\", 247, u"\\.\\t.exe");
    const std::u16string unc_247 = padded(u"\\\\srv\\share\\", 247, u"\\t.exe");
    const std::u16string device_247 = padded(u"\\\\.\\dev\\", 247, u"\\t.exe");
    struct Case {
        std::u16string path;
        std::u16string expected;
        bool asks_for_full_path;
    };
    const std::vector<Case> cases = {
        {u"C:\\a\\.\\t.exe", u"C:\\a\\.\\t.exe", false},
        {u"C:/a/t.exe", u"C:/a/t.exe", false},
        {u"\\\\srv\\share\\t.exe", u"\\\\srv\\share\\t.exe", false},
        {u"//srv/share/t.exe", u"//srv/share/t.exe", false},
        {at_246, at_246, false},
        {at_247, u"\\\\?\\" + at_247.substr(0, 239) + u"\\t.exe", true},
        {unc_247, u"\\\\?\\UNC\\" + unc_247.substr(2), true},
        {device_247, u"\\\\?\\" + device_247.substr(4), true},
        {u"\\\\?\\" + at_247, u"\\\\?\\" + at_247, false},
        {u"\\??\\" + at_247, u"\\??\\" + at_247, false},
        // Not absolute: always through the full path, short or not.
        {u"a\\t.exe", u"\\\\?\\C:\\work\\a\\t.exe", true},
        {u"C:t.exe", u"\\\\?\\C:\\work\\t.exe", true},
        {u"\\t.exe", u"\\\\?\\C:\\t.exe", true},
    };
    for (const Case& c : cases) {
        // Also clears the recorded calls, so that the count below belongs to this case alone.
        fake::reset();
        NativeString name;
        EXPECT_FALSE(application_name_for(c.path, name));
        EXPECT_EQ(name, c.expected) << test::utf8(c.path);
        EXPECT_EQ(fake::calls_named({"full_path_name"}).size(), c.asks_for_full_path ? 1u : 0u)
            << test::utf8(c.path);
    }
}

TEST_F(ApplicationName, AFullPathFailureIsReturned) {
    // The path below is relative because a short absolute one would never ask for the full path,
    // and the fault would not be met.
    world().faults = {fake::Fault{"full_path_name", sys::not_enough_memory, {}, 0, -1}};
    NativeString name;
    EXPECT_EQ(application_name_for(u"relative.exe", name).code, sys::not_enough_memory);
}

// ---- file name and quoted form ----------------------------------------------------

TEST(FileNameOf, TheLastComponentAsAPathLibrarySeesIt) {
    struct Case {
        std::u16string path;
        std::u16string name;
    };
    // An empty result means there is no file name. A trailing separator or "." is skipped, so
    // "C:\apps\." gives "apps", but a trailing ".." gives nothing. In a verbatim path "." is not
    // skipped. Server and share belong to the root, so neither counts as a name.
    const std::vector<Case> cases = {
        {u"C:\\apps\\tarnwick-setup.exe", u"tarnwick-setup.exe"},
        {u"C:/apps/x-qs.exe", u"x-qs.exe"},
        {u"C:\\apps\\x.exe\\", u"x.exe"},
        {u"C:\\apps\\.", u"apps"},
        {u"x.exe", u"x.exe"},
        {u"C:x.exe", u"x.exe"},
        {u"\\\\srv\\share\\x.exe", u"x.exe"},
        {u"\\\\?\\C:\\long\\x.exe", u"x.exe"},
        {u"\\\\?\\C:\\a/b", u"a/b"},  // only the backslash separates in a verbatim path
        {u"\\\\?\\UNC\\srv\\share\\x.exe", u"x.exe"},
        {u"\\\\.\\pipe\\x", u"x"},
        {u"C:\\", u""},
        {u"C:", u""},
        {u"C:\\apps\\..", u""},
        {u"..", u""},
        {u".", u""},
        {u"", u""},
        {u"\\\\srv\\share", u""},
        {u"\\\\srv\\share\\", u""},
        {u"\\\\?\\C:\\", u""},
        {u"\\\\?\\C:\\a\\.", u""},
        {u"\\\\?\\UNC\\srv\\share", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(file_name_of(c.path), c.name) << test::utf8(c.path);
}

TEST(QuotedForMessage, EscapesWhatCannotBeShownAsItIs) {
    struct Case {
        std::u16string text;
        std::u16string quoted;
    };
    const std::vector<Case> cases = {
        {u"tarnwick-setup.exe", u"\"tarnwick-setup.exe\""},
        {u"a\"b", u"\"a\\\"b\""},
        {u"a\\b", u"\"a\\\\b\""},
        {u"\t\r\n", u"\"\\t\\r\\n\""},
        {std::u16string(u"a\0b", 3), u"\"a\\0b\""},
        {u"e\u0301.exe", u"\"e\\u{301}.exe\""},          // combining acute accent
        {u"\u00e9t\u00e9 \u4e2d\u03a9.exe", u"\"\u00e9t\u00e9 \u4e2d\u03a9.exe\""},
        {u"\U0001F600", u"\"\U0001F600\""},             // a pair, printable
        {std::u16string(1, char16_t(0xD800)) + u"x", u"\"\\u{d800}x\""},
        {u"x" + std::u16string(1, char16_t(0xDFFF)), u"\"x\\u{dfff}\""},
        {u"\u0007\u200b\u00a0\U000E0001", u"\"\\u{7}\\u{200b}\\u{a0}\\u{e0001}\""},
        {u"'", u"\"'\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted_for_message(c.text), c.quoted) << test::utf8(c.text);
}

// ---- the launch over the fake -----------------------------------------------------

const std::u16string app_dir = u"C:\\Users\\user\\AppData\\Local\\tarnwick";
// Keeps the ".\" in the middle, while the fixture stores the file without it, so both spellings
// must lead to the same file.
const std::u16string main_program = app_dir + u"\\.\\tarnwick.exe";

// Limits the recorded calls to those whose order matters here; others, such as the full path
// lookup, do not disturb the comparison.
const std::vector<std::string> launch_calls = {"write_stream",    "module_path",      "environment_block",
                                               "duplicate_std_handle", "create_process", "wait_for_process",
                                               "process_exit_code",    "close_handle"};

class LaunchMainProgram : public test::FakeWorldTest {
protected:
    void SetUp() override {
        // The base set-up goes first, so the file is added to a world that is already prepared.
        test::FakeWorldTest::SetUp();
        fake::add_file(app_dir + u"\\tarnwick.exe", "MZ main program");
    }
    // The "failed to execute" report for the default launcher name.
    static std::string failed_to_execute(const std::string& error) {
        return test::panic_line("failed to execute \"tarnwick-setup.exe\": " + error,
                                "libs/portable/src/main.cpp:51:10");
    }
    // Keeps the newline. Without one, npos + 1 wraps to 0 and the result is empty, so a report
    // lacking a full line does not match.
    static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }
};

TEST_F(LaunchMainProgram, PrintsFirstThenStartsWithTheRequestAndWaits) {
    world().exit_code = 1;  // not the launcher's business
    launch_main_program(main_program, {u"a b", u"--silent-install", u""});

    EXPECT_EQ(world().stdout_text, "executing " + test::utf8(main_program) + "\n");
    ASSERT_EQ(world().started.size(), 1u);
    const fake::ProcessRecord& started = world().started[0];
    EXPECT_EQ(started.application_name, main_program);
    // The program path is quoted although it has no space. "a b" is quoted for its space, and the
    // empty argument becomes "" because it would otherwise vanish when the line is split.
    EXPECT_EQ(started.command_line, u"\"" + main_program + u"\" \"a b\" --silent-install \"\"");
    EXPECT_EQ(started.environment,
              block_of({u"=C:=C:\\apps", u"PATH=C:\\Windows", u"TARNWICK_APPNAME=tarnwick-setup.exe"}));
    // The default world has no standard input, and output and error.
    EXPECT_TRUE(started.use_std_handles);
    // The flag covers all three handles, so a missing input is passed on as null beside two real
    // ones.
    EXPECT_EQ(started.std_handles[0], nullptr);
    EXPECT_EQ(started.std_streams[1], u"output");
    EXPECT_EQ(started.std_streams[2], u"error");

    // Three duplications but two closes before the wait: the missing input gives no handle to
    // close. The duplicates are released as soon as the process exists, so the launcher does not
    // hold them while it waits. The last two closes are for the process and thread handles, after
    // the exit code has been read.
    EXPECT_EQ(fake::calls_named(launch_calls),
              (std::vector<std::string>{"write_stream", "module_path", "environment_block", "duplicate_std_handle",
                                        "duplicate_std_handle", "duplicate_std_handle", "create_process",
                                        "close_handle", "close_handle", "wait_for_process", "process_exit_code",
                                        "close_handle", "close_handle"}));
    EXPECT_TRUE(world().handles.empty());
}

TEST_F(LaunchMainProgram, ALauncherWithoutStandardHandlesPassesNone) {
    for (StreamKind& kind : world().stream_kinds) kind = StreamKind::none;
    launch_main_program(main_program, {});

    // Without an output stream the "executing" line is lost, but the launch goes on.
    EXPECT_EQ(world().stdout_text, "");
    ASSERT_EQ(world().started.size(), 1u);
    const fake::ProcessRecord& started = world().started[0];
    EXPECT_FALSE(started.use_std_handles);
    for (Handle handle : started.std_handles) EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(started.command_line, u"\"" + main_program + u"\"");
    EXPECT_TRUE(world().handles.empty());
}

TEST_F(LaunchMainProgram, ALongPathStartsInExtendedLengthFormAndKeepsTheCommandLine) {
    // The folder has 3 + 240 + 9 = 252 units and the program path 267, well past the point where
    // the extended form is used. Only the application name changes; the command line keeps the
    // path as it was given, with its ".\".
    const std::u16string long_dir = u"C:\\" + std::u16string(240, u'd') + u"\\tarnwick";
    const std::u16string long_program = long_dir + u"\\.\\tarnwick.exe";
    fake::add_file(long_dir + u"\\tarnwick.exe", "MZ");
    launch_main_program(long_program, {});

    ASSERT_EQ(world().started.size(), 1u);
    EXPECT_EQ(world().started[0].application_name, u"\\\\?\\" + long_dir + u"\\tarnwick.exe");
    EXPECT_EQ(world().started[0].command_line, u"\"" + long_program + u"\"");
}

TEST_F(LaunchMainProgram, EveryStartOrWaitFailureIsReportedWithTheLaunchersName) {
    struct Case {
        const char* what;
        fake::Fault fault;
        Args arguments;
        std::string error;
        size_t started;
    };
    // The operation "none" matches no call, so those two rows fail through their set-up: a file
    // that is not there, and an argument with a NUL, which a command line cannot carry. Wait and
    // status fail after the process was created, hence a count of 1. The duplicate fault is
    // limited to the error stream.
    const std::vector<Case> cases = {
        {"missing file", {"none", 0, {}, 0, -1}, {}, "The system cannot find the file specified. (os error 2)", 0},
        {"refused", {"create_process", sys::access_denied, {}, 0, -1}, {}, "Access is denied. (os error 5)", 0},
        {"duplicate", {"duplicate_std_handle", 6, u"error", 0, -1}, {}, "(os error 6)", 0},
        {"nul", {"none", 0, {}, 0, -1}, {std::u16string(u"a\0b", 3)}, "(os error 87)", 0},
        {"wait", {"wait_for_process", 6, {}, 0, -1}, {}, "(os error 6)", 1},
        {"status", {"process_exit_code", sys::access_denied, {}, 0, -1}, {}, "Access is denied. (os error 5)", 1},
    };
    for (const Case& c : cases) {
        fake::reset();
        // The folder is present in each case, so "missing file" lacks the file and nothing else.
        fake::add_directory(app_dir);
        if (std::string(c.what) != "missing file") fake::add_file(app_dir + u"\\tarnwick.exe", "MZ");
        world().faults = {c.fault};
        std::string report = test::fatal_report([&] { launch_main_program(main_program, c.arguments); });
        EXPECT_EQ(first_line(report), failed_to_execute(c.error)) << c.what;
        // The line is printed before anything that can fail here, so it is present in each case.
        EXPECT_EQ(world().stdout_text.rfind("executing ", 0), 0u) << c.what;
        EXPECT_EQ(world().started.size(), c.started) << c.what;
        // Duplicates, process and thread handles are all given back.
        EXPECT_TRUE(world().handles.empty()) << c.what;
    }
}

TEST_F(LaunchMainProgram, NotAnExecutableIsReportedToo) {
    // No fault is set: the content alone, which lacks the "MZ" the other program files begin with,
    // makes the start fail.
    fake::add_file(app_dir + u"\\tarnwick.exe", "not an image");
    std::string report = test::fatal_report([&] { launch_main_program(main_program, {}); });
    EXPECT_EQ(first_line(report), failed_to_execute("(os error 193)"));
}

TEST_F(LaunchMainProgram, TheReportQuotesTheLaunchersOwnFileName) {
    // The name holds a combining accent and double quotes, so the report shows whether it went
    // through the message quoting. It also has to come from the launcher's path, not from the
    // program being started.
    world().module_path = u"C:\\dl\\se\u0301tup \"x\".exe";
    world().faults = {fake::Fault{"create_process", sys::file_not_found, {}, 0, -1}};
    std::string report = test::fatal_report([&] { launch_main_program(main_program, {}); });
    EXPECT_EQ(first_line(report),
              test::panic_line("failed to execute \"se\\u{301}tup \\\"x\\\".exe\": The system cannot find the file "
                               "specified. (os error 2)",
                               "libs/portable/src/main.cpp:51:10"));
}

TEST_F(LaunchMainProgram, TheLaunchersOwnPathChecksStandWhereReported) {
    struct Case {
        const char* what;
        std::u16string module_path;
        uint32_t module_error;
        std::string location;
    };
    // A failed path lookup and a path without a file name are reported at different places. "C:\"
    // and a path ending in ".." share the second one, since file_name_of gives an empty name for
    // both. An error of 0 means that no fault is set.
    const std::vector<Case> cases = {
        {"no module path", u"C:\\apps\\l.exe", sys::access_denied, "libs/portable/src/main.cpp:41:39\n"},
        {"no file name", u"C:\\", 0, "libs/portable/src/main.cpp:42:36\n"},
        {"ends in ..", u"C:\\apps\\..", 0, "libs/portable/src/main.cpp:42:36\n"},
    };
    for (const Case& c : cases) {
        fake::reset();
        world().module_path = c.module_path;
        if (c.module_error != 0) world().faults = {fake::Fault{"module_path", c.module_error, {}, 0, -1}};
        std::string report = test::fatal_report([&] { launch_main_program(main_program, {}); });
        std::string line = first_line(report);
        // Compares the end of the line, including its newline. The minimum keeps a line shorter
        // than the location from wrapping the start position, which would make substr throw
        // instead of failing the check.
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), c.location.size())), c.location) << c.what;
        if (c.module_error != 0) {
            EXPECT_NE(line.find("Access is denied. (os error 5)"), std::string::npos) << line;
        }
        EXPECT_EQ(world().stdout_text.rfind("executing ", 0), 0u) << c.what;
        // The launcher's own path is checked before the environment is read or a process is
        // created.
        EXPECT_TRUE(fake::calls_named({"environment_block", "create_process"}).empty()) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick
