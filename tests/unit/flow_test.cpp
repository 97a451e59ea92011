/*
 * Checks the launcher's choices before the main program starts, and the runs that stop early. The
 * mode, argument and path tests call functions directly with fixed inputs and need no fixture. The
 * RunLauncher tests prepare the shared fake world first, pass a block to run_launcher, and then
 * read back the exit code, the stream texts and the recorded calls. That call record shows how far
 * a run got before it ended.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "bin_block.h"
#include "main.h"
#include "test_support.h"

namespace tarnwick {
namespace {

using Args = std::vector<std::u16string>;

TEST(DecideModes, FromTheInvocationNameOnlyWithoutArguments) {
    struct Case {
        Args arguments;
        bool install, quick_support, silent;
    };
    // The rows fit a match on the end of the lower-cased name: "reinstall.exe" ends in
    // "install.exe" and "FAQS.EXE" in "qs.exe", while "installer.exe" ends in neither. Install by
    // name brings silent with it, but "--silent-install" does not bring install. Even an empty
    // second argument switches the name rule off.
    const std::vector<Case> cases = {
        {{u"tarnwick.exe"}, false, false, false},
        {{u"C:\\dl\\Setup-Install.EXE"}, true, false, true},
        {{u"reinstall.exe"}, true, false, true},
        {{u"setup-install"}, false, false, false},  // typed without its extension
        {{u"FAQS.EXE"}, false, true, false},
        {{u"C:\\tools\\support-qs.exe"}, false, true, false},
        {{u"Setup-Install.EXE", u""}, false, false, false},
        {{u"Setup-Install.EXE", u"--silent-install"}, false, false, true},
        {{u"app-qs.exe", u"x"}, false, false, false},
        // Full Unicode lower-casing: U+0130 lowers to "i" plus a combining dot,
        // so it never reads as a plain "i"; U+212A (Kelvin) lowers to "k".
        {{u"\u0130NSTALL.EXE"}, false, false, false},
        {{u"\u0130nstall.exe"}, false, false, false},
        {{u"X\u00c9-INSTALL.EXE"}, true, false, true},
        {{u"installer.exe"}, false, false, false},
    };
    for (const Case& c : cases) {
        RunModes modes = decide_modes(c.arguments);
        EXPECT_EQ(modes.install_mode, c.install) << test::utf8(c.arguments[0]);
        EXPECT_EQ(modes.quick_support_mode, c.quick_support) << test::utf8(c.arguments[0]);
        EXPECT_EQ(modes.silent_install, c.silent) << test::utf8(c.arguments[0]);
    }
}

TEST(DecideModes, SilentInstallIsOneExactArgumentAnywhereAfterTheFirst) {
    struct Case {
        Args arguments;
        bool silent;
    };
    // Position 0 is the program name, so the flag standing there alone does not count. Case, a
    // suffix or a stray space each break the match.
    const std::vector<Case> cases = {
        {{u"l.exe", u"a", u"b", u"--silent-install"}, true},
        {{u"l.exe", u"a", u"--silent-install", u"b"}, true},
        {{u"--silent-install"}, false},
        {{u"l.exe", u"--Silent-Install"}, false},
        {{u"l.exe", u"--silent-install=1"}, false},
        {{u"l.exe", u"--silent-install "}, false},
        {{u"l.exe", u" --silent-install"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decide_modes(c.arguments).silent_install, c.silent) << test::utf8(c.arguments.back());
    }
}

TEST(MainProgramArguments, ModesReplaceTheArgumentsOtherwiseUnchanged) {
    // A mode taken from the name yields one argument that stands in for the whole list.
    EXPECT_EQ(main_program_arguments_for(decide_modes({u"Setup-Install.EXE"}), {u"Setup-Install.EXE"}),
              Args{u"--install"});
    EXPECT_EQ(main_program_arguments_for(decide_modes({u"x-qs.exe"}), {u"x-qs.exe"}), Args{u"--quick_support"});
    // The silent flag alone replaces nothing: only the first argument is dropped, and the empty
    // one, the one with a space and the flag itself pass through.
    Args given = {u"launcher.exe", u"a b", u"", u"--silent-install", u"\u00e9"};
    EXPECT_EQ(main_program_arguments_for(decide_modes(given), given), Args(given.begin() + 1, given.end()));
    EXPECT_EQ(main_program_arguments_for(decide_modes({u"l.exe"}), {u"l.exe"}), Args{});
}

TEST(JoinPath, AddsABackslashOnlyWhenNeeded) {
    EXPECT_EQ(join_path(u"C:\\Users\\u\\AppData\\Local", u"tarnwick"), u"C:\\Users\\u\\AppData\\Local\\tarnwick");
    EXPECT_EQ(join_path(u"C:\\", u"tarnwick"), u"C:\\tarnwick");
    EXPECT_EQ(join_path(u"D:/data/", u"tarnwick"), u"D:/data/tarnwick");
    // The ".\" in the second part is kept, not resolved; the launch then works with a path of this
    // form.
    EXPECT_EQ(join_path(u"C:\\x\\tarnwick", u".\\tarnwick.exe"), u"C:\\x\\tarnwick\\.\\tarnwick.exe");
}

// Where the report names the check `call` (a unique text of the source
// line) in `file`: its line, and the column of the call's opening
// parenthesis, read from the source itself so that the check may move.
std::string location_of(const std::string& file, const std::string& call) {
    // Needs the source tree at run time. If the file cannot be opened, the loop ends at once and
    // the closing text makes the comparison fail readably.
    std::ifstream source(std::string(TARNWICK_SOURCE_DIR) + "/" + file);
    std::string line;
    for (int number = 1; std::getline(source, line); ++number) {
        const size_t at = line.find(call);
        if (at != std::string::npos) {
            // Both offsets count from zero, so one is added. With `call` at offset 8 and its
            // parenthesis at 5, the column is 14. `call` must contain a parenthesis.
            return file + ":" + std::to_string(number) + ":" + std::to_string(at + call.find('(') + 1);
        }
    }
    return "(" + call + " is not in " + file + ")";
}

class RunLauncher : public test::FakeWorldTest {
protected:
    int run(const std::string& block) {
        // The view below points into this member, so the bytes stay in place after the call even
        // if the caller passed a temporary.
        block_ = block;
        return run_launcher(ByteView{reinterpret_cast<const uint8_t*>(block_.data()), block_.size()});
    }
    std::string block_;
};

// Operations that look at or change the disk, or start something.
const std::vector<std::string> outside_world = {
    "local_app_data", "path_metadata", "listed_attributes", "create_directory", "read_whole_file", "create_for_write",
    "open_tree_root", "create_process", "environment_block"};

TEST_F(RunLauncher, AMalformedBlockEndsTheRunBeforeAnyFolderLookup) {
    fake::world().command_line = u"tarnwick.exe --silent-install";
    fake::add_file(u"C:\\Users\\user\\AppData\\Local\\tarnwick\\keep.txt", "kept");
    std::string report = test::fatal_report([&] { run("TARNWICKtarnwick"); });
    // Only the first line of the report is compared, with its newline.
    EXPECT_EQ(report.substr(0, report.find('\n') + 1),
              test::panic_line("bin file is not valid!", location_of("libs/portable/src/bin_reader.cpp",
                                                                     "fatal(u\"bin file is not valid!\")")));
    EXPECT_TRUE(fake::calls_named(outside_world).empty());
    EXPECT_EQ(fake::file_content(u"C:\\Users\\user\\AppData\\Local\\tarnwick\\keep.txt"), "kept");
}

TEST_F(RunLauncher, AFailedLocalAppDataLookupPrintsOneLineAndExitsZero) {
    fake::world().command_line = u"Setup-Install.exe";
    // The value is too large for a positive int32_t; the cast makes it negative, which is how an
    // HRESULT marks failure.
    fake::world().local_app_data = KnownFolder{static_cast<int32_t>(0x80070003), {}};
    EXPECT_EQ(run(fixture::block({{".\\tarnwick.exe", "MZ"}})), 0);
    EXPECT_EQ(fake::world().stderr_text, "not found data local dir\n");
    EXPECT_EQ(fake::world().stdout_text, "");
    EXPECT_EQ(fake::calls_named(outside_world), std::vector<std::string>{"local_app_data"});
}

TEST_F(RunLauncher, OnlySOkCountsAsFoundAndStderrMayBeMissing) {
    // S_FALSE is a success code to the usual sign test, so this row tells a check for S_OK from a
    // check for "not negative". The path that comes with it must go unused.
    fake::world().local_app_data = KnownFolder{1 /* S_FALSE */, u"C:\\ignored"};
    fake::world().stream_kinds[2] = StreamKind::none;
    EXPECT_EQ(run(fixture::block({})), 0);
    EXPECT_EQ(fake::world().stderr_text, "");
    EXPECT_EQ(fake::calls_named(outside_world), std::vector<std::string>{"local_app_data"});
}

}  // namespace
}  // namespace tarnwick
