// Paths beyond ASCII: a launcher stored in a folder whose name has letters of
// several scripts, spaces and a character outside the Basic Multilingual
// Plane, with a Local AppData folder of the same kind, works from start to end.
#include <windows.h>

#include "fixture_files.h"
#include "harness.h"

namespace tarnwick::e2e {
namespace {

using fixture::good_data_files;

TEST_F(LauncherTest, ALauncherInANonAsciiFolderWithANonAsciiLocalAppDataRunsEndToEnd) {
    const std::wstring folder = work + L"\\Programme f\u00fcr G\u00e4ste \u4e2d\u6587 \U0001F600";
    const std::wstring local = local_app_data + L"\\Donn\u00e9es locales \u0434\u0430\u043d\u043d\u044b\u0435";
    make_dirs(folder);
    make_dirs(local);
    set_local_app_data(local);
    const std::wstring file_name = L"T\u00e4rnwick Setup \u00e9\u00df.exe";
    const std::wstring exe = folder + L"\\" + file_name;
    ASSERT_TRUE(CopyFileW((test_program_dir() + L"\\block_good.exe").c_str(), exe.c_str(), FALSE)) << GetLastError();
    const std::wstring app_dir = app_dir_under(local);
    const std::wstring main_program = app_dir + L"\\.\\tarnwick.exe";

    Result r = run(exe, {.command_line = quote(exe) + L" \u00fcber \"caf\u00e9 cr\u00e8me\"",
                         .current_directory = folder});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "executing " + utf8(main_program) + "\n");
    for (const fixture::DataFile& file : good_data_files) {
        EXPECT_EQ(read_bytes(app_dir + L"\\" + wide(file.path)), file.content) << file.path;
    }
    const ExampleReport report = example_report();
    ASSERT_TRUE(report.present) << "the main program did not run";
    EXPECT_EQ(report["TARNWICK_APPNAME"], utf8(file_name));
    EXPECT_EQ(report.args, (std::vector<std::string>{utf8(main_program), "\u00fcber", "caf\u00e9 cr\u00e8me"}));
    EXPECT_EQ(report["current_directory"], utf8(folder));

    // The digests of what it wrote there hold at the next start.
    r = run(exe, {.current_directory = folder});
    EXPECT_EQ(r.status, 0u) << r.err;
    std::string skips = "skip " + std::string(fixture::good_main_program) + "\n";
    for (const fixture::DataFile& file : good_data_files) skips += "skip " + std::string(file.path) + "\n";
    EXPECT_EQ(r.out, skips + "executing " + utf8(main_program) + "\n");
}

}  // namespace
}  // namespace tarnwick::e2e
