// The launcher flow as a whole, run for real: what ends a run early (a damaged
// block, an argument that is not Unicode, a missing Local AppData folder),
// and a complete run of the good block.
#include <algorithm>

#include "fixture_files.h"
#include "harness.h"

namespace tarnwick::e2e {
namespace {

// An app_dir left by an earlier run, with a nested and a read-only file, so
// that "untouched" means something.
void make_old_app_dir(const std::wstring& app_dir) {
    // The main program and level1.txt have names from the good block, so a run that extracted
    // would overwrite them; a run that cleared the folder would lose keep.txt.
    write_file(app_dir + L"\\tarnwick.exe", "an old main program");
    write_file(app_dir + L"\\data\\levels\\level1.txt", "old level");
    write_file(app_dir + L"\\keep.txt", "not in any block");
    make_read_only(app_dir + L"\\keep.txt");
}

// The rows cover a plain start and the two ways to a silent install, by option and by file name. A
// silent install clears app_dir, so a block checked too late would show in the snapshot.
TEST_F(LauncherTest, MalformedBlockEndsWithTheFatalReportBeforeTouchingAppDir) {
    struct Case {
        const char* block;
        const wchar_t* file_name;
        const wchar_t* arguments;
        const char* message;
    };
    const Case cases[] = {
        {"bad_tag", L"tarnwick-setup.exe", L"", "bin file is not valid!"},
        {"bad_tag", L"tarnwick-setup.exe", L" --silent-install", "bin file is not valid!"},
        {"bad_tag", L"Setup-Install.EXE", L"", "bin file is not valid!"},  // install mode: a silent install
        {"truncated", L"tarnwick-setup.exe", L" --silent-install",
         "range end index 26 out of range for slice of length 17"},
    };
    make_old_app_dir(app_dir());
    const std::string before = snapshot_tree(app_dir());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.block) + " as " + utf8(c.file_name) + " with '" + utf8(c.arguments) + "'");
        const std::wstring exe = launcher(c.block, c.file_name);
        const Result r = run(exe, {.command_line = quote(exe) + c.arguments});

        EXPECT_EQ(r.status, fatal_status);
        EXPECT_EQ(r.out, "");
        const FatalReport report = parse_fatal_report(r.err);
        EXPECT_TRUE(report.well_formed) << r.err;
        EXPECT_EQ(report.message, c.message);
        EXPECT_EQ(report.file, "libs/portable/src/bin_reader.cpp");
        EXPECT_EQ(snapshot_tree(app_dir()), before);
        EXPECT_FALSE(example_report().present);
    }
}

TEST_F(LauncherTest, BacktraceOnRequestNamesTheLauncherFrames) {
    const std::wstring exe = launcher("bad_tag", L"tarnwick-setup.exe");
    const Result r = run(exe, {.env = {{L"TARNWICK_BACKTRACE", L"1"}}});
    EXPECT_EQ(r.status, fatal_status);
    // The fatal report is the first line and the backtrace what follows. Without a line end, find
    // gives npos and npos + 1 wraps to 0, so the ASSERT stops before the whole text is taken for
    // the backtrace.
    const size_t first_line = r.err.find('\n');
    ASSERT_NE(first_line, std::string::npos) << r.err;
    // The launcher keeps frame pointers: the walk gets past the report's own
    // frames into the reader and the flow.
    const std::string rest = r.err.substr(first_line + 1);
    EXPECT_EQ(rest.rfind("stack backtrace:\n  0: tarnwick-setup.exe+0x", 0), 0u) << r.err;
    // The leading line break ties the 3 to a frame number, and the launcher's file name shows that
    // this frame is in its own code, not in a system library.
    EXPECT_NE(rest.find("\n  3: tarnwick-setup.exe+0x"), std::string::npos) << r.err;
}

TEST_F(LauncherTest, ArgumentThatIsNotUnicodeEndsWithTheFatalReportBeforeAnythingElse) {
    make_old_app_dir(app_dir());
    const std::wstring exe = launcher("good");
    const std::string before = snapshot_tree(app_dir());
    // The program token of the command line is free text once the
    // application name is given, so it can carry the surrogate too.
    const std::wstring command_lines[] = {
        quote(exe) + L" ok a\xD800z --silent-install",
        quote(exe) + L" --silent-install \"\xDC00\"",
        L"tarnwick\xD800-setup.exe --silent-install",
    };
    // UTF-16 allows surrogates only as a high and low pair; here a high one stands before z, a low
    // one alone in quotes, and a high one in the program token. The z and the hyphen also end the
    // \x escape, which would take in a following hex digit. Each line carries --silent-install, so
    // a run that went on would clear app_dir.
    for (const std::wstring& command_line : command_lines) {
        SCOPED_TRACE(utf8(command_line));
        const Result r = run(exe, {.command_line = command_line});

        EXPECT_EQ(r.status, fatal_status);
        EXPECT_EQ(r.out, "");
        const FatalReport report = parse_fatal_report(r.err);
        EXPECT_TRUE(report.well_formed) << r.err;
        EXPECT_EQ(report.file, "libs/portable/src/main.cpp") << r.err;
        EXPECT_EQ(snapshot_tree(app_dir()), before);
        EXPECT_FALSE(example_report().present);
    }
}

TEST_F(LauncherTest, MissingLocalAppDataFolderPrintsOneLineAndExitsWithZero) {
    struct Case {
        const wchar_t* file_name;
        const wchar_t* arguments;
        Stdio err;
    };
    // The status is 0 here as in a complete run, so the line on stderr is what tells them apart.
    // The rows vary the name and the arguments, and use both a file and a pipe as stderr, since
    // the line has to arrive in either.
    const Case cases[] = {
        {L"tarnwick-setup.exe", L"", Stdio::file},
        {L"tarnwick-setup.exe", L" --silent-install", Stdio::file},
        {L"tarnwick-setup.exe", L" a \"b c\"", Stdio::pipe},
        {L"Setup-Install.exe", L"", Stdio::file},
        {L"tarnwick-qs.exe", L"", Stdio::pipe},
    };
    const std::wstring missing = local_app_data + L"\\missing";
    set_local_app_data(missing);
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.file_name) + " with '" + utf8(c.arguments) + "'");
        const std::wstring exe = launcher("good", c.file_name);
        const Result r = run(exe, {.command_line = quote(exe) + c.arguments, .err = c.err});

        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.err, "not found data local dir\n");
        EXPECT_EQ(r.out, "");
        // The launcher must not make the folder it missed, and the empty listing shows that it
        // left nothing beside that place either.
        EXPECT_FALSE(exists(missing));
        EXPECT_EQ(list_tree(local_app_data), std::vector<std::string>{});
        EXPECT_FALSE(example_report().present);
    }
}

TEST_F(LauncherTest, GoodBlockExtractsAndStartsTheMainProgramThenExitsWithZero) {
    const std::wstring exe = launcher("good", L"tarnwick-setup.exe");
    // The main program's own status is not passed on.
    const Result r = run(exe, {.command_line = quote(exe) + L" first \"with space\"",
                               .env = {{L"TARNWICK_EXAMPLE_EXIT", L"3"}}});

    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    const std::wstring main_program = app_dir() + L"\\.\\tarnwick.exe";
    EXPECT_EQ(r.out, "executing " + utf8(main_program) + "\n");

    // Folders end in a backslash in list_tree. They are no entries of the block but come from the
    // parents of its files. The listing is compared whole, so a stray file fails the test too.
    std::vector<std::string> expected_tree = {"data\\", "data\\levels\\", "data\\levels\\deep\\",
                                              "data\\levels\\deep\\nested\\", "tarnwick.exe"};
    for (const fixture::DataFile& file : fixture::good_data_files) {
        // Drops the leading ".\", which list_tree does not give: ".\readme.txt" becomes
        // "readme.txt".
        const std::string relative = std::string(file.path).substr(2);
        expected_tree.push_back(relative);
        EXPECT_EQ(read_bytes(app_dir() + L"\\" + wide(relative)), file.content) << relative;
    }
    std::sort(expected_tree.begin(), expected_tree.end());
    EXPECT_EQ(list_tree(app_dir()), expected_tree);

    const ExampleReport report = example_report();
    ASSERT_TRUE(report.present) << "the main program did not run";
    // The first argument is the main program's path, not the launcher's, and the quoted text is
    // still one argument after passing through the launcher.
    EXPECT_EQ(report.args, (std::vector<std::string>{utf8(main_program), "first", "with space"}));
    EXPECT_EQ(report["TARNWICK_APPNAME"], "tarnwick-setup.exe");
}

// A block without entries is well formed, so the run goes on to the start of the main program and
// fails there, after the "executing" line is out.
TEST_F(LauncherTest, EmptyBlockCreatesNothingAndCannotStartItsMainProgram) {
    const std::wstring exe = launcher("empty", L"tarnwick-setup.exe");
    const Result r = run(exe);

    EXPECT_EQ(r.status, fatal_status);
    EXPECT_EQ(r.out, "executing " + utf8(app_dir()) + "\\.\\tarnwick.exe\n");
    const FatalReport report = parse_fatal_report(r.err);
    EXPECT_TRUE(report.well_formed) << r.err;
    // The system's reason after the colon is left open. The quoted name is the launcher's, not the
    // main program's.
    EXPECT_EQ(report.message.rfind("failed to execute \"tarnwick-setup.exe\": ", 0), 0u) << report.message;
    EXPECT_EQ(report.file, "libs/portable/src/main.cpp");
    EXPECT_FALSE(exists(app_dir()));
}

TEST_F(LauncherTest, MissingStandardHandlesAreNoFailure) {
    struct Case {
        const char* name;
        const char* block;
        bool local_app_data_missing;
        Stdio in, out, err;
        uint32_t status;
        bool main_program_runs;
    };
    const Case cases[] = {
        {"no stdout, good block", "good", false, Stdio::file, Stdio::none, Stdio::file, 0, true},
        {"no handles at all, good block", "good", false, Stdio::none, Stdio::none, Stdio::none, 0, true},
        {"no stderr, lookup fails", "good", true, Stdio::none, Stdio::file, Stdio::none, 0, false},
        {"no handles at all, bad tag", "bad_tag", false, Stdio::none, Stdio::none, Stdio::none, fatal_status, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share these paths, so leftovers would mislead: an old report file would pass
        // for a main program that ran, and a filled app_dir would make the next good row skip
        // files instead of writing them.
        remove_tree(app_dir());
        remove_tree(report_path());
        // Set in each row, or the missing folder of the third row would stay in force for the
        // fourth.
        set_local_app_data(c.local_app_data_missing ? local_app_data + L"\\missing" : local_app_data);
        const std::wstring exe = launcher(c.block);
        const Result r = run(exe, {.in = c.in, .out = c.out, .err = c.err});

        // A stream without a handle has nothing to read back: that nothing
        // was written to it shows in the status, as a write would fail and
        // end the run with the failed-printing report. A stream with a
        // handle must hold nothing.
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.out != Stdio::none) {
            EXPECT_EQ(r.out, "");
        }
        if (c.err != Stdio::none) {
            EXPECT_EQ(r.err, "");
        }
        const ExampleReport report = example_report();
        EXPECT_EQ(report.present, c.main_program_runs);
        if (report.present) {
            // The main program reports the handles it was given, so this shows that the launcher
            // passes its own on, missing ones included.
            EXPECT_EQ(report["stdin"], c.in == Stdio::none ? "none" : "file");
            // A constant is enough, as both rows that reach the main program have no stdout; a new
            // row with one needs the conditional form of the lines around it.
            EXPECT_EQ(report["stdout"], "none");
            EXPECT_EQ(report["stderr"], c.err == Stdio::none ? "none" : "file");
        }
    }
}

}  // namespace
}  // namespace tarnwick::e2e
