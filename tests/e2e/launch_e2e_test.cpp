// The main program's start, run for real: what it receives (arguments,
// TARNWICK_APPNAME, current directory, standard handles), what a failure to
// start it reports, and that its exit status is not passed on.
#include <windows.h>

#include "harness.h"

namespace tarnwick::e2e {
namespace {

using Strings = std::vector<std::string>;

std::wstring main_program_of(const std::wstring& app_dir) { return app_dir + L"\\.\\tarnwick.exe"; }

// Makes a folder below `base` whose path is `length` units long, in levels of
// at most 100 units, through the extended-length form so that no length
// limit applies.
std::wstring make_folder_of_length(const std::wstring& base, size_t length) {
    std::wstring folder = base;
    while (folder.size() < length) {
        const size_t left = length - folder.size();
        const size_t part = left <= 101 ? left - 1 : left - 101 == 1 ? 99 : 100;
        folder += L"\\" + std::wstring(part, L'p');
        if (!CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            ADD_FAILURE() << "CreateDirectoryW failed with " << GetLastError() << ": " << utf8(folder);
        }
    }
    return folder;
}

TEST_F(LauncherTest, TheMainProgramReceivesTheArgumentsTheFlowChose) {
    struct Case {
        const wchar_t* file_name;
        const wchar_t* arguments;  // after the program token
        Strings expected;          // after the main program's own path
    };
    const Case cases[] = {
        {L"tarnwick-setup.exe", L"", {}},
        {L"tarnwick-setup.exe", L" a \"b c\" \"\" x\\\"y \"d\\\\\\\\\" e\\\\f\\", {"a", "b c", "", "x\"y", "d\\\\", "e\\\\f\\"}},
        {L"Setup-Install.EXE", L"", {"--install"}},
        {L"support-qs.exe", L"", {"--quick_support"}},
        {L"Setup-Install.EXE", L" one", {"one"}},
        {L"tarnwick-setup.exe", L" a b --silent-install c", {"a", "b", "--silent-install", "c"}},
        {L"tarnwick-setup.exe", L" \u00e9t\u00e9 \u4e2d\u6587 \U0001F600 \"\u00fc x\"",
         {"\u00e9t\u00e9", "\u4e2d\u6587", "\U0001F600", "\u00fc x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.file_name) + " with '" + utf8(c.arguments) + "'");
        remove_tree(report_path());
        const std::wstring exe = launcher("good", c.file_name);
        const Result r = run(exe, {.command_line = quote(exe) + c.arguments});

        EXPECT_EQ(r.status, 0u) << r.err;
        EXPECT_EQ(r.err, "");
        const ExampleReport report = example_report();
        ASSERT_TRUE(report.present) << "the main program did not run";
        Strings expected = {utf8(main_program_of(app_dir()))};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(report.args, expected);
        EXPECT_EQ(report["TARNWICK_APPNAME"], utf8(c.file_name));
    }
}

TEST_F(LauncherTest, TheCommandLineQuotesOnlyWhereNeeded) {
    const std::wstring exe = launcher("good");
    const Result r = run(exe, {.command_line = quote(exe) + L" plain \"with space\" \"\" C:\\dir\\ \"C:\\my dir\\\\\""});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(example_report()["command_line"],
              "\"" + utf8(main_program_of(app_dir())) + "\" plain \"with space\" \"\" C:\\dir\\ \"C:\\my dir\\\\\"");
}

TEST_F(LauncherTest, TarnwickAppNameReplacesAVariableOfThatNameInAnyCase) {
    const std::wstring exe = launcher("good", L"Tarnwick Setup.exe");
    const Result r = run(exe, {.env = {{L"tarnwick_AppName", L"stale"}, {L"OTHER_SETTING", L"kept"}}});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(example_report()["TARNWICK_APPNAME"], "Tarnwick Setup.exe");
}

TEST_F(LauncherTest, TheMainProgramStartsInTheLaunchersCurrentDirectory) {
    const std::wstring elsewhere = work + L"\\somewhere else";
    make_dirs(elsewhere);
    const std::wstring exe = launcher("good");
    const Result r = run(exe, {.current_directory = elsewhere});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(example_report()["current_directory"], utf8(elsewhere));
}

TEST_F(LauncherTest, RedirectedOutputHoldsTheExecutingLineThenTheMainProgramsOutput) {
    const std::wstring exe = launcher("good");
    // Without a report file the main program writes its report to its output.
    const Result r = run(exe, {.env = {{L"TARNWICK_EXAMPLE_REPORT", std::nullopt}}, .out = Stdio::file});
    EXPECT_EQ(r.status, 0u) << r.err;
    const std::string executing = "executing " + utf8(main_program_of(app_dir())) + "\n";
    EXPECT_EQ(r.out.substr(0, executing.size()), executing);
    EXPECT_EQ(r.out.substr(executing.size(), 14), "command_line: ") << r.out;
    EXPECT_NE(r.out.find("stdout: file\n"), std::string::npos) << r.out;
}

TEST_F(LauncherTest, WithoutStandardHandlesNothingIsPrintedAndNoneArePassedOn) {
    const std::wstring exe = launcher("good");
    const Result r = run(exe, {.in = Stdio::none, .out = Stdio::none, .err = Stdio::none});
    // Nothing can be read back from a missing handle. That nothing was
    // written to one shows in the status: a write would fail and end the run
    // with the failed-printing report.
    EXPECT_EQ(r.status, 0u);
    const ExampleReport report = example_report();
    ASSERT_TRUE(report.present);
    EXPECT_EQ(report["stdin"], "none");
    EXPECT_EQ(report["stdout"], "none");
    EXPECT_EQ(report["stderr"], "none");
}

TEST_F(LauncherTest, AMainProgramPathOfTheLegacyLimitAndBeyondStillStarts) {
    // main_program_path is the app_dir under Local AppData + "\.\tarnwick.exe".
    const size_t suffix = main_program_of(app_dir_under(L"")).size();
    // 247 and more go in extended-length form. Wine refuses application names
    // of MAX_PATH units and more even in that form, so 256 (258 with the
    // prefix, the "." segment gone) is as far as this can go here.
    for (size_t length : {size_t{246}, size_t{247}, size_t{256}}) {
        SCOPED_TRACE("main program path of " + std::to_string(length) + " units");
        const std::wstring folder = make_folder_of_length(local_app_data, length - suffix);
        set_local_app_data(folder);
        remove_tree(report_path());

        const std::wstring exe = launcher("good");
        const Result r = run(exe, {.command_line = quote(exe) + L" x"});
        EXPECT_EQ(r.status, 0u) << r.err;
        const ExampleReport report = example_report();
        ASSERT_TRUE(report.present) << r.err;
        // The command line keeps the composed path, "." segment and all.
        const std::wstring main_program = main_program_of(app_dir_under(folder));
        EXPECT_EQ(main_program.size(), length);
        EXPECT_EQ(report.args, (Strings{utf8(main_program), "x"}));
    }
}

TEST_F(LauncherTest, AMissingMainProgramEndsWithTheFailedToExecuteReport) {
    // The empty block extracts nothing, so the main program is not there.
    make_dirs(app_dir());
    const std::wstring exe = launcher("empty", L"tarnwick-setup.exe");
    const Result r = run(exe);

    EXPECT_EQ(r.status, fatal_status);
    EXPECT_EQ(r.out, "executing " + utf8(main_program_of(app_dir())) + "\n");
    const FatalReport report = parse_fatal_report(r.err);
    EXPECT_TRUE(report.well_formed) << r.err;
    const std::string prefix = "failed to execute \"tarnwick-setup.exe\": ";
    EXPECT_EQ(report.message.substr(0, prefix.size()), prefix) << report.message;
    const std::string code = "(os error 2)";
    EXPECT_GE(report.message.size(), code.size());
    EXPECT_EQ(report.message.substr(report.message.size() - std::min(report.message.size(), code.size())), code)
        << report.message;
    EXPECT_EQ(report.file, "libs/portable/src/main.cpp");
    EXPECT_EQ(report.line, 51);
    EXPECT_EQ(report.column, 10);
}

TEST_F(LauncherTest, TheMainProgramsExitStatusIsNotPassedOn) {
    for (const wchar_t* status : {L"1", L"0xC0000005"}) {
        SCOPED_TRACE(utf8(status));
        const std::wstring exe = launcher("good");
        const Result r = run(exe, {.env = {{L"TARNWICK_EXAMPLE_EXIT", status}}});
        EXPECT_EQ(r.status, 0u) << r.err;
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace tarnwick::e2e
