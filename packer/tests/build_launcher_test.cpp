// scripts/build-launcher: its usage errors, and that it refuses a block that
// fails verification, or a launcher in place of a block, before it builds
// anything. Making a launcher needs the Windows build's stub: set
// TARNWICK_TEST_WINDOWS_BUILD to a configured one to test it too.
#include <gtest/gtest.h>

#include "bin_block.h"
#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

const std::string script = TARNWICK_SOURCE_DIR "/scripts/build-launcher";

// The build folder named here is never created, so if it exists after a run, the script went on to
// build.
std::vector<std::string> environment(const fs::path& dir) {
    // A Windows build folder that the refusals must never reach.
    return {"TARNWICK_PACK=" TARNWICK_PACK_EXE, "TARNWICK_WINDOWS_BUILD=" + (dir / "no-windows-build").native()};
}

// Status 2 stands for wrong usage, 1 for input that is refused. The case with a missing output
// folder also passes bad.bin, yet expects the folder's message.
TEST(BuildLauncher, RefusesBadArgumentsAndBadBlocksBeforeBuilding) {
    TempDir dir;
    // The recorded digest is that of "other" while the content is "MZ", so verification has to
    // fail.
    write_file(dir.path / "bad.bin", fixture::block({{".\\m.exe", "MZ", "", fixture::md5_hex("other")}}, ".\\m.exe"));
    // Even an empty block makes this file a launcher. Its case passes --no-verify, to show that
    // the refusal does not depend on verification.
    write_file(dir.path / "launcher.exe", launcher_image(fixture::block({})));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {"no arguments", {}, 2, "build-launcher: missing BIN_DATA"},
        {"no output", {"bad.bin"}, 2, "missing OUTPUT_EXE"},
        {"three arguments", {"bad.bin", "out.exe", "more"}, 2, "unexpected argument 'more'"},
        {"unknown option", {"--fast", "bad.bin", "out.exe"}, 2, "unknown option '--fast'"},
        {"missing block", {"nothere.bin", "out.exe"}, 1, "nothere.bin: no such file"},
        {"missing output folder", {"bad.bin", "nodir/out.exe"}, 1, "the folder nodir does not exist"},
        {"block that fails verification", {"bad.bin", "out.exe"}, 1, ".\\m.exe: digest mismatch"},
        {"launcher in place of the block", {"--no-verify", "launcher.exe", "out.exe"}, 1,
         "launcher.exe: a Windows executable (a launcher?), not a bin data block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = run_program(script, c.args, dir.path, environment(dir.path));
        EXPECT_EQ(run.status, c.status) << run.err;
        // The message may stand anywhere in the error output, so the expected texts leave out what
        // comes before them.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.path / "out.exe"));
        EXPECT_FALSE(fs::exists(dir.path / "no-windows-build"));
    }
    RunResult help = run_program(script, {"--help"}, dir.path, environment(dir.path));
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 looks only at the start, so this is a test for a prefix.
    EXPECT_EQ(help.out.rfind("Usage: scripts/build-launcher [--no-verify]", 0), 0u) << help.out;
}

// Packs a small folder, builds a launcher from the block, and compares the listings of the two
// files.
TEST(BuildLauncher, MakesALauncherThatCarriesTheBlock) {
    const char* windows_build = std::getenv("TARNWICK_TEST_WINDOWS_BUILD");
    // The skip leaves the test here, so windows_build is not null where it is appended to a string
    // further down. An empty value counts as unset.
    if (windows_build == nullptr || *windows_build == '\0') {
        GTEST_SKIP() << "set TARNWICK_TEST_WINDOWS_BUILD to a Windows build folder to make a launcher";
    }
    TempDir dir;
    write_file(dir.path / "app/tarnwick.exe", "MZ" + noise(5000, 4));
    write_file(dir.path / "app/data/a.txt", "alpha");
    ASSERT_EQ(run_tool({"pack", "app", "--main", "tarnwick.exe", "-o", "app.bin", "-q"}, dir.path).status, 0);
    // The environment helper does not fit here, since its build folder does not exist. The folder
    // name has a space, so it also has to survive the script's quoting.
    RunResult run = run_program(script, {"--folder", "My App", "app.bin", "launcher.exe"}, dir.path,
                                {"TARNWICK_PACK=" TARNWICK_PACK_EXE, std::string("TARNWICK_WINDOWS_BUILD=") + windows_build});
    ASSERT_EQ(run.status, 0) << run.err;
    RunResult block = run_tool({"list", "--json", "app.bin"}, dir.path);
    RunResult launcher = run_tool({"list", "--json", "launcher.exe"}, dir.path);
    EXPECT_EQ(launcher.status, 0) << launcher.err;
    // The expected listing is derived from that of app.bin, with the launcher's file name and
    // folder filled in, and compared as parsed JSON, not as text.
    EXPECT_EQ(json_of(launcher.out), as_launcher_listing(json_of(block.out), "launcher.exe", "My App"));
    // Made with the block on a page boundary: nothing left for align to do.
    RunResult align = run_tool({"align", "launcher.exe"}, dir.path);
    EXPECT_EQ(align.out, "launcher.exe: the block already starts on a page boundary\n") << align.err;
    // Neither the build nor the align run may leave a temporary file beside the output. Only the
    // top folder is looked through, not app.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path)) {
        EXPECT_EQ(entry.path().filename().native().find(".tmp-"), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace tarnwick::pack::test
