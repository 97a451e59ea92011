// End-to-end harness: runs the real launcher executables (fixture launchers
// made by the build with tarnwick-pack build, one per fixture block, and a
// few more: see tests/e2e/CMakeLists.txt) as child processes under Wine and
// looks at what they did.
//
// Adding a test: write tests/e2e/<concern>_e2e_test.cpp (picked up by the
// glob in tests/e2e/CMakeLists.txt; it becomes the program e2e_<concern> and
// the ctest test e2e.<concern>) with TEST_F(LauncherTest, ...) cases:
//
//   TEST_F(LauncherTest, GoodBlockStartsTheMainProgram) {
//       const std::wstring exe = launcher("good", L"tarnwick-setup.exe");
//       Result r = run(exe, {.command_line = quote(exe) + L" --silent-install"});
//       EXPECT_EQ(r.status, 0u);
//       ExampleReport report = example_report();
//       ...
//   }
//
// RunOptions fields are named with designated initializers, in their
// declaration order: {.command_line = ..., .env = {{L"NAME", L"value"}},
// .out = Stdio::pipe}. The fixture launchers are block_<name>.exe for each
// block; `good` carries the example main program (its report tells what it
// received) and the data files of tests/fixtures/fixture_files.h.
//
// Adding a fixture block: one row in the `blocks` table of
// tests/fixtures/make_fixture_blocks.cpp (name, whether the packer may verify
// it, how to make its bytes with tests/fixtures/bin_block.h). The build then
// makes block_<name>.exe beside the test programs; launcher("<name>", ...)
// copies it.
//
// Every LauncherTest case gets a fresh Local AppData folder (registered in
// the prefix's registry for the length of the case, the previous value put
// back afterwards) and a fresh work folder, both removed at the end unless
// TARNWICK_E2E_KEEP is set. Because the registry value is shared by the
// whole Wine prefix, ctest never runs two e2e programs at once.
//
// Failures of the harness itself (a file that cannot be written, a process
// that cannot be started) are reported as gtest failures at the call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::e2e {

// The exit status after the fatal-error report (STATUS_STACK_BUFFER_OVERRUN).
constexpr uint32_t fatal_status = 0xC0000409;

// ---- text -------------------------------------------------------------------

std::string utf8(std::wstring_view text);   // unpaired surrogates become U+FFFD
std::wstring wide(std::string_view utf8_text);

// `text` in double quotes, nothing escaped: the usual program token.
std::wstring quote(std::wstring_view text);

// ---- files ------------------------------------------------------------------

bool exists(const std::wstring& path);
bool is_directory(const std::wstring& path);

// True when the folder's listing has the path's own entry (FindFirstFileW):
// also a link, whatever its target, which under Wine is what tells a link.
bool listed(const std::wstring& path);

// The whole file; an empty string (and a gtest failure) when it cannot be read.
std::string read_bytes(const std::wstring& path);

// Under Wine, the unix name of a Windows path, in double quotes for a unix
// command line; empty when not under Wine or the path has none.
std::wstring quoted_unix_name(const std::wstring& path);

// Under Wine, starts the unix program `tool` (an absolute unix path) with
// `arguments`. Wine gives no handle to wait on for a unix process, so the
// caller watches for its effect. False when not under Wine or when the start
// failed (GetLastError tells which).
bool start_unix_tool(const char* tool, const std::wstring& arguments);

// The lowercase hexadecimal MD5 of the bytes, computed by the system
// (CryptoAPI), independently of the launcher's own digest code.
std::string md5_hex(const std::string& bytes);

// Creates or truncates the file, creating missing parent folders.
void write_file(const std::wstring& path, std::string_view bytes);

// Creates the folder and its missing ancestors.
void make_dirs(const std::wstring& path);

// Sets FILE_ATTRIBUTE_READONLY.
void make_read_only(const std::wstring& path);

// Last write time in FILETIME units; 0 when the path cannot be opened.
uint64_t modification_time(const std::wstring& path);

// Every entry under `root`, relative to it, backslash separators, folders
// ending in a backslash, sorted: {"data\", "data\x.txt", "readme.txt"}.
// Empty when `root` does not exist.
std::vector<std::string> list_tree(const std::wstring& root);

// One line per entry under `root` with its size, last write time, attributes
// and a digest of its content: compare two snapshots to show that a tree was
// left untouched.
std::string snapshot_tree(const std::wstring& root);

// Deletes `path` and everything below it (read-only files too), never
// following a link. Quiet when it does not exist.
void remove_tree(const std::wstring& path);

// ---- reports ----------------------------------------------------------------

// Standard error after a fatal-error report, taken apart:
//   thread 'main' panicked at '<message>', <file>:<line>:<column>
//   <note line>
struct FatalReport {
    bool well_formed = false;  // exactly those two lines, each ended by "\n"
    std::string message;
    std::string file;
    int line = 0;
    int column = 0;
    std::string note;          // the second line, without its line feed
};
FatalReport parse_fatal_report(const std::string& stderr_text);

// What the example main program wrote to its report file (see
// example/main_program.cpp).
struct ExampleReport {
    bool present = false;                      // the file exists
    std::map<std::string, std::string> values; // every "key: value" but the arguments
    std::vector<std::string> args;             // arg[0], arg[1], ... in order

    bool has(const std::string& key) const { return values.count(key) != 0; }
    std::string operator[](const std::string& key) const;  // "" when absent
};
ExampleReport read_example_report(const std::wstring& path);

// ---- processes --------------------------------------------------------------

// What a standard handle of the child is: none (a null handle), a file in
// the work folder (stdin.txt, empty; stdout.txt; stderr.txt), or a pipe read
// by a thread of the harness (for standard input: one already at its end).
enum class Stdio { none, file, pipe };

struct RunOptions {
    // The exact command line (GetCommandLineW of the child). Empty: the
    // program's path in double quotes.
    std::wstring command_line;
    // Empty: the test's work folder.
    std::wstring current_directory;
    // Applied in order on top of the base environment (the harness's own
    // minus every TARNWICK_* variable, plus TARNWICK_EXAMPLE_REPORT naming the
    // test's report file): a value sets the variable (names matched ignoring
    // case), nullopt removes it.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> env;
    Stdio in = Stdio::none;
    Stdio out = Stdio::file;
    Stdio err = Stdio::file;
};

struct Result {
    uint32_t status = 0;  // GetExitCodeProcess, all 32 bits
    std::string out;      // bytes written to standard output (file or pipe)
    std::string err;      // bytes written to standard error
};

// ---- the fixture ------------------------------------------------------------

// The application folder of the fixture launchers (their FOLDER in
// tests/e2e/CMakeLists.txt), below the Local AppData folder `local`.
std::wstring app_dir_under(const std::wstring& local);

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Copies the fixture launcher block_<block>.exe into the work folder as
    // `file_name` and returns its full path.
    std::wstring launcher(const std::string& block, const std::wstring& file_name = L"tarnwick-setup.exe");

    // Starts `program` as the options say, waits for it (and for its pipes
    // to close), and returns what it did. A run that has not ended after a
    // minute is killed and fails the test.
    Result run(const std::wstring& program, RunOptions options = {});

    // Registers `path` as Local AppData for the rest of this test (a folder
    // that does not exist makes the known-folder lookup fail).
    void set_local_app_data(const std::wstring& path);

    std::wstring app_dir() const { return app_dir_under(local_app_data); }
    std::wstring report_path() const { return work + L"\\report.txt"; }
    ExampleReport example_report() const { return read_example_report(report_path()); }

    std::wstring local_app_data;  // fresh and empty; Local AppData of this test
    std::wstring work;            // fresh and empty; launcher copies, default current directory

private:
    std::wstring root_;
};

// Where the fixture launchers and the test programs are.
std::wstring test_program_dir();

}  // namespace tarnwick::e2e
