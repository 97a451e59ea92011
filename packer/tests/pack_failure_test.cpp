// How pack fails: every failing file named, a message and status 1 where a
// thread cannot be started, and a block and its depfile that are replaced
// together or not at all.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "host/output_file.h"
#include "host/pack_errors.h"
#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

// Run as root, the tool is run as nobody, for whom a file of mode 000 cannot
// be read.
RunResult run_unprivileged(const std::vector<std::string>& args, const fs::path& cwd) {
    if (geteuid() != 0) return run_tool(args, cwd);
    // setpriv wants to be told what becomes of the supplementary groups when the group is changed;
    // clearing them also keeps root's groups from granting access.
    std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups", TARNWICK_PACK_EXE};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    // Unlike run_tool, this sets no cache folder inside `cwd`, so the caller passes --no-cache.
    return run_program("/usr/bin/setpriv", wrapped, cwd);
}

TEST(PackFailure, EveryFileThatCannotBeReadIsNamed) {
    TempDir dir;
    // mkdtemp makes the folder for its owner only. Nobody must be able to enter it and to create
    // files beside out.bin.
    fs::permissions(dir.path, fs::perms::all);
    const std::vector<std::string> unreadable = {"a.txt", "lib/m.dll", "z.txt"};
    for (const char* name : {"a.txt", "b.txt", "lib/m.dll", "m.exe", "z.txt"}) write_file(dir.path / "app" / name, name);
    // The files are written first and locked afterwards. The folders are then opened fully, so
    // that these three files are the only thing that refuses access.
    for (const std::string& name : unreadable) fs::permissions(dir.path / "app" / name, fs::perms::none);
    fs::permissions(dir.path / "app", fs::perms::all);
    fs::permissions(dir.path / "app/lib", fs::perms::all);
    write_file(dir.path / "out.bin", "previous output");
    fs::permissions(dir.path / "out.bin", fs::perms::all);

    // With a single worker, the second and third file are named only if the work goes on after the
    // first failure.
    RunResult run = run_unprivileged({"pack", "app", "--main", "m.exe", "-o", "out.bin", "-j", "1", "--no-cache"},
                                     dir.path);
    EXPECT_EQ(run.status, 1);
    for (const std::string& name : unreadable) {
        EXPECT_NE(run.err.find("tarnwick-pack: app/" + name + ": cannot open: Permission denied\n"), std::string::npos)
            << name << "\n" << run.err;
    }
    // One line for each unreadable file and nothing else: no complaint about b.txt or m.exe, and
    // no summary.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 3) << run.err;
    EXPECT_EQ(read_file(dir.path / "out.bin"), "previous output");
}

// Run as nobody with a limit of 20 processes: the threads beyond it cannot
// be made.
TEST(PackFailure, AThreadThatCannotBeStartedEndsInAMessageNotAnAbort) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as nobody under a process limit of its own";
    TempDir dir;
    fs::permissions(dir.path, fs::perms::all);
    // As many files as the threads asked for below, so a shortage of work is no reason to start
    // fewer.
    for (int i = 0; i < 300; ++i) write_file(dir.path / "app" / ("f" + std::to_string(i)), std::to_string(i));
    write_file(dir.path / "out.bin", "previous output");
    fs::permissions(dir.path / "out.bin", fs::perms::all);
    // The order of the wrappers matters: prlimit sets the limit while still root, then setpriv
    // changes the user, and the limit is inherited through each exec. Linux does not hold root to
    // this limit, so the tool has to run as another user.
    RunResult run = run_program("/usr/bin/prlimit",
                                {"--nproc=20", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 TARNWICK_PACK_EXE, "pack", "app", "--main", "f0", "-o", "out.bin", "-j", "300",
                                 "--no-cache"},
                                dir.path);
    // run_program reports death by a signal as 128 plus its number, so an abort (signal 6) would
    // show as 134 and not as 1.
    EXPECT_EQ(run.status, 1) << run.err;
    // rfind with position 0 tests for a prefix. The reason given inside the parentheses is left
    // unchecked.
    EXPECT_EQ(run.err.rfind("tarnwick-pack: cannot start 300 threads to compress on (", 0), 0u) << run.err;
    EXPECT_EQ(read_file(dir.path / "out.bin"), "previous output");
    // The unfinished output must be gone as well: no name beside out.bin may contain ".tmp-".
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path)) {
        EXPECT_EQ(entry.path().native().find(".tmp-"), std::string::npos) << entry.path();
    }
}

// The Brotli library ends the process itself when an allocation fails;
// quality 11 with a 24-bit window needs far more than the 150 MB allowed.
TEST(PackFailure, AnEncoderOutOfMemoryEndsInAMessageAndLeavesNoTemporaryFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
    TempDir dir;
    write_file(dir.path / "app/m.exe", noise(3000000, 5));
    write_file(dir.path / "out.bin", "previous output");
    // The shell takes the first argument after the script as $0, here the tool, and the rest as
    // "$@". The limit is in KiB and survives exec, which puts the tool in the shell's place, so
    // its status arrives directly.
    RunResult run = run_program("/bin/sh",
                                {"-c", "ulimit -v 150000 && exec \"$0\" \"$@\"", TARNWICK_PACK_EXE, "pack", "app",
                                 "--main", "m.exe", "-o", "out.bin", "--window", "24", "--no-cache"},
                                dir.path);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "tarnwick-pack: out of memory in the Brotli encoder\n");
    EXPECT_EQ(read_file(dir.path / "out.bin"), "previous output");
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path)) {
        EXPECT_EQ(entry.path().native().find(".tmp-"), std::string::npos) << entry.path();
    }
}

// A working folder that no longer exists makes every relative path fail to
// resolve.
TEST(PackFailure, AFileSystemCallThatFailsEndsInAMessageNotAnAbort) {
    TempDir dir;
    write_file(dir.path / "app/m.exe", "MZ");
    // The shell removes the folder it stands in and then becomes the tool. The app folder is given
    // as an absolute path and stays readable, so the failure falls on the relative output path.
    RunResult run = run_program("/bin/sh",
                                {"-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" \"$@\"", TARNWICK_PACK_EXE,
                                 "pack", (dir.path / "app").native(), "--main", "m.exe", "-o", "out.bin", "--depfile",
                                 "out.d", "--no-cache"},
                                dir.path);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("tarnwick-pack: out.bin: cannot create the output: No such file or directory\n"),
              std::string::npos)
        << run.err;
    // The C++ runtime prints this word when an exception is not caught.
    EXPECT_EQ(run.err.find("terminate"), std::string::npos) << run.err;
}

// Each rename in turn is made to fail: its old file is made immutable after
// both new files were begun.
TEST(PackFailure, ABlockAndItsDepfileAreReplacedTogetherOrNotAtAll) {
    struct Case {
        const char* name;
        bool old_depfile;
        const char* refused;  // the final path that cannot be replaced
    } cases[] = {
        {"both replaced", true, nullptr},
        {"both written where there was no depfile", false, nullptr},
        {"the block cannot be replaced", true, "out.bin"},
        {"the block cannot be replaced, no depfile before", false, "out.bin"},
        {"the depfile cannot be replaced", true, "out.d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path block_path = dir.path / "out.bin", depfile_path = dir.path / "out.d";
        write_file(block_path, "old block");
        if (c.old_depfile) write_file(depfile_path, "old depfile");
        {
            // The inner scope destroys both outputs before the checks below, so any cleanup tied
            // to their lifetime is over when the folder is searched for temporary files.
            OutputFile block, depfile;
            begin_output(block, block_path);
            begin_output(depfile, depfile_path);
            std::fputs("new block", block.stream);
            std::fputs("new depfile", depfile.stream);
            if (c.refused == nullptr) {
                commit_outputs(block, depfile);
            } else {
                // Skipping leaves the whole test, but the two cases that refuse nothing come first
                // and have run by then.
                if (!set_immutable(dir.path / c.refused, true)) GTEST_SKIP() << "no immutable files here";
                EXPECT_THROW(commit_outputs(block, depfile), Failure);
                // The flag must be cleared before `dir` goes out of scope: an immutable file
                // cannot be deleted, and TempDir ignores errors, so the folder would stay behind.
                set_immutable(dir.path / c.refused, false);
            }
        }
        const bool committed = c.refused == nullptr;
        EXPECT_EQ(read_file(block_path), committed ? "new block" : "old block");
        // Where there was no depfile, a refused block must not leave a new one behind.
        EXPECT_EQ(fs::exists(depfile_path), committed || c.old_depfile);
        // read_file gives an empty string for a file that does not exist, which is the expected
        // value when no depfile was there and none was committed.
        EXPECT_EQ(read_file(depfile_path), committed ? "new depfile" : c.old_depfile ? "old depfile" : "");
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path)) {
            EXPECT_EQ(entry.path().native().find(".tmp-"), std::string::npos) << entry.path();
        }
    }
}

}  // namespace
}  // namespace tarnwick::pack::test
