// build: a launcher from a block or a folder, the stub's headers made
// consistent, and every refusal before anything is written.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "bin_block.h"
#include "pack_test_support.h"
#include "host/pack_errors.h"
#include "pe/pe_image.h"

namespace tarnwick::pack::test {
namespace {

// Every file under `root`, relative, with its content (a link with its
// target).
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        std::string& content = files[fs::relative(entry.path(), root).native()];
        content = entry.is_symlink()        ? "->" + fs::read_symlink(entry.path()).native()
                  : entry.is_regular_file() ? read_file(entry.path())
                                            : "/";
    }
    return files;
}

// Relative names, resolved in the folder of the test. Tests that need another stub or icon, or the
// ones found beside an installed packer, do not use this list.
const std::vector<std::string> common = {"--stub", "stub.exe", "--icon", "app.ico"};

// Takes `args` by value, so the caller's list stays as it was, and puts `extra` at the end. A call
// can wrap another helper: with(from_block({"--folder", "CON"})) gives the block, the output, the
// folder name, and then the stub and icon.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& extra = common) {
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(Build, FromABlockAndFromItsFolderTheSameLauncherThatListAndVerifyRead) {
    BuildDir b;
    RunResult from_block = b.build(with({"--block", "app.bin", "-o", "one.exe", "--folder", "My App"}));
    ASSERT_EQ(from_block.status, 0) << from_block.err;
    EXPECT_NE(from_block.err.find("tarnwick-pack: built one.exe from stub.exe: "), std::string::npos) << from_block.err;
    RunResult from_folder = b.build(with({"app", "--main", "tarnwick.exe", "-o", "two.exe", "--folder", "My App", "-q",
                                          "--depfile", "two.d"}));
    ASSERT_EQ(from_folder.status, 0) << from_folder.err;
    EXPECT_EQ(from_folder.err, "");
    const std::string launcher = read_file(b.dir.path / "one.exe");
    // Executable, as a linker leaves it.
    EXPECT_NE(fs::status(b.dir.path / "one.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(read_file(b.dir.path / "two.exe"), launcher);
    // The depfile is the launcher's; the temporary block is gone, and the
    // folder form kept its streams in the default cache (run_tool puts it here).
    EXPECT_EQ(read_file(b.dir.path / "two.d").rfind((b.dir.path / "two.exe").native() + ":", 0), 0u);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(b.dir.path)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"app", "app.bin", "app.ico", "cache-home", "one.exe", "stub.exe", "two.d",
                                                "two.exe"}));

    RunResult listed = run_tool({"list", "--json", "one.exe"}, b.dir.path);
    RunResult block = run_tool({"list", "--json", "app.bin"}, b.dir.path);
    EXPECT_EQ(json_of(listed.out), as_launcher_listing(json_of(block.out), "one.exe", "My App"));
    RunResult verified = run_tool({"verify", "one.exe"}, b.dir.path);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find("folder My App\n"), std::string::npos) << verified.out;

    // The block section grew in place on a page boundary in the file; .rsrc
    // and .reloc follow it, the rest is the stub's.
    const PeImage image = read_pe_image(launcher, "one.exe", ExecutableRole::launcher);
    ASSERT_EQ(image.sections.size(), 4u);
    EXPECT_EQ(image.sections[1].name, ".tnwbin");
    EXPECT_EQ(image.sections[1].raw_offset % 4096, 0u);
    EXPECT_EQ(image.sections[1].virtual_size, 520 + read_file(b.dir.path / "app.bin").size());
    EXPECT_EQ(image.sections[2].name, ".rsrc");
    EXPECT_EQ(image.sections[3].name, ".reloc");
    EXPECT_EQ(image.directories[2].rva, image.sections[2].virtual_address);
    EXPECT_EQ(image.directories[5].rva, image.sections[3].virtual_address);
    EXPECT_EQ(launcher.substr(image.sections[3].raw_offset, 8), std::string("\0\x10\0\0\x08\0\0\0", 8));
    EXPECT_EQ(launcher.substr(image.sections[0].raw_offset, 4), "code");
}

// stub_image() with the byte `at` of the file data of its section `section`
// set to `value`.
std::string changed_stub(size_t section, size_t at, char value) {
    std::string stub = stub_image();
    stub[read_pe_image(stub, "stub.exe", ExecutableRole::stub).sections.at(section).raw_offset + at] = value;
    return stub;
}

// Each step changes something (or nothing) and builds again; the launcher
// must then be the one a fresh build makes, and rewritten only when its
// bytes changed, whatever the time stamps say.
TEST(Build, TheSummaryCountsTheStreamsEncodedAndThoseTakenFromTheCache) {
    BuildDir b;  // its pack left both streams in the cache
    struct Case {
        std::vector<std::string> args;
        std::string line;
        std::string absent;
    } cases[] = {
        {{"app", "--main", "tarnwick.exe", "-o", "cached.exe"}, "folder tarnwick; 0 streams encoded, 2 from the cache, ",
         ""},
        {{"app", "--main", "tarnwick.exe", "-o", "fresh.exe", "--no-cache"}, "folder tarnwick; 2 streams encoded, ",
         "from the cache"},
        // A block carried whole is not packed: no streams to count.
        {{"--block", "app.bin", "-o", "block.exe"}, "folder tarnwick, ", "encoded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunResult run = b.build(with(c.args));
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        if (!c.absent.empty()) {
            EXPECT_EQ(run.err.find(c.absent), std::string::npos) << run.err;
        }
    }
    RunResult json = b.build(with({"app", "--main", "tarnwick.exe", "-o", "json.exe", "--json"}));
    EXPECT_EQ(nlohmann::json::parse(json.out)["cached_streams"], 2) << json.out;
}

TEST(Build, ALauncherIsMadeAgainExactlyWhenItsBytesWouldChange) {
    BuildDir b;
    const fs::path out = b.dir.path / "out.exe";
    const std::vector<std::string> folder_build = with({"app", "--main", "tarnwick.exe", "-o", "out.exe"});
    ASSERT_EQ(b.build(folder_build).status, 0);
    const fs::file_time_type long_ago = fs::last_write_time(out) - std::chrono::hours(24);
    auto restored = [&](const char* relative, const std::string& content) {
        write_file(b.dir.path / "app" / relative, content);
        fs::last_write_time(b.dir.path / "app" / relative, long_ago - std::chrono::hours(1));
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> args;
        bool rewritten;
    } steps[] = {
        {"nothing changed", [] {}, folder_build, false},
        {"a file restored with an older time stamp", [&] { restored("data/a.txt", std::string(2000, 'b')); },
         folder_build, true},
        {"nothing changed since", [] {}, folder_build, false},
        {"another application folder", [] {}, with({"app", "--main", "tarnwick.exe", "-o", "out.exe", "--folder", "X"}),
         true},
        {"the main program restored with an older time stamp",
         [&] { restored("tarnwick.exe", windows_program(noise(3000, 6))); }, folder_build, true},
        {"a file added", [&] { write_file(b.dir.path / "app/data/b.txt", "b"); }, folder_build, true},
        {"nothing changed, without the stream cache", [] {},
         with({"app", "--main", "tarnwick.exe", "-o", "out.exe", "--no-cache"}), false},
        {"a file removed", [&] { fs::remove(b.dir.path / "app/data/b.txt"); }, folder_build, true},
        // The icon and the stub's base relocations lie after the block, its
        // code before it; each change keeps every size.
        {"another icon of the same size",
         [&] { write_file(b.dir.path / "app.ico", ico_file({png_image(48, 48, "other dots")})); }, folder_build, true},
        {"a stub with other base relocations", [&] { write_file(b.dir.path / "stub.exe", changed_stub(3, 1, 0)); },
         folder_build, true},
        {"a stub with other code", [&] { write_file(b.dir.path / "stub.exe", changed_stub(0, 0, 'C')); }, folder_build,
         true},
        {"the block of the launcher in place", [] {}, with({"--block", "app.bin", "-o", "out.exe"}), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (std::string(step.name) == "the block of the launcher in place") {
            ASSERT_EQ(run_tool({"pack", "app", "--main", "tarnwick.exe", "-o", "app.bin", "-q"}, b.dir.path).status, 0);
        }
        step.change();
        const std::string before = read_file(out);
        fs::last_write_time(out, long_ago);
        RunResult run = b.build(step.args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> fresh_args = step.args;
        std::replace(fresh_args.begin(), fresh_args.end(), std::string("out.exe"), std::string("fresh.exe"));
        ASSERT_EQ(b.build(fresh_args).status, 0);
        EXPECT_TRUE(read_file(out) == read_file(b.dir.path / "fresh.exe"));
        fs::remove(b.dir.path / "fresh.exe");
        EXPECT_EQ(read_file(out) != before, step.rewritten);
        EXPECT_EQ(fs::last_write_time(out) != long_ago, step.rewritten);
        if (!step.rewritten) {
            EXPECT_NE(run.err.find("tarnwick-pack: out.exe is up to date"), std::string::npos) << run.err;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(b.dir.path)) {
            EXPECT_EQ(entry.path().filename().native().find(".out.exe"), std::string::npos) << entry.path();
            EXPECT_EQ(entry.path().native().find(".tmp-"), std::string::npos) << entry.path();
        }
    }
    // --json says so too.
    std::vector<std::string> json_build = folder_build;
    json_build.push_back("--json");
    RunResult same = b.build(json_build);
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(json_of(same.out)["left_untouched"], true) << same.out;
    write_file(b.dir.path / "app/data/a.txt", "changed");
    RunResult changed = b.build(json_build);
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(json_of(changed.out)["left_untouched"], false) << changed.out;
}

TEST(Build, BadInputNamesWhatIsWrongExitsOneAndLeavesNothingBehind) {
    const std::string block_ok[] = {"--block", "app.bin", "-o", "out.exe"};
    auto from_block = [&](std::vector<std::string> extra) {
        std::vector<std::string> args(std::begin(block_ok), std::end(block_ok));
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
        std::function<void(const fs::path&)> setup = {};
    } cases[] = {
        {"missing stub", from_block({"--stub", "nothere.exe", "--icon", "app.ico"}), 1,
         "tarnwick-pack: nothere.exe: cannot open: No such file or directory"},
        {"output folder missing", with({"--block", "app.bin", "-o", "nodir/out.exe"}), 1,
         "tarnwick-pack: nodir/out.exe: the folder nodir does not exist"},
        {"output folder missing before packing", with({"app", "--main", "tarnwick.exe", "-o", "nodir/out.exe"}), 1,
         "tarnwick-pack: nodir/out.exe: the folder nodir does not exist"},
        {"output inside the folder", with({"app", "--main", "tarnwick.exe", "-o", "app/out.exe"}), 1,
         "tarnwick-pack: app/out.exe: lies inside app, so the next run would pack it"},
        {"launcher given as the block", with({"--block", "launcher.exe", "-o", "out.exe"}), 1,
         "tarnwick-pack: launcher.exe: a Windows executable (a launcher?), not a bin data block",
         [](const fs::path& dir) { write_file(dir / "launcher.exe", launcher_image(read_file(dir / "app.bin"))); }},
        {"device name as folder", with(from_block({"--folder", "CON"})), 1,
         "tarnwick-pack: --folder CON: 'CON' is a reserved device name on Windows"},
        {"path as folder", with(from_block({"--folder", "a\\b"})), 1, "tarnwick-pack: --folder a\\b: the name contains"},
        {"folder ending in a dot", with(from_block({"--folder", "app."})), 1, "tarnwick-pack: --folder app.: "},
        {"folder too long", with(from_block({"--folder", std::string(256, 'x')})), 1,
         "the name is longer than 255 UTF-16 units"},
        {"empty folder", with(from_block({"--folder="})), 2, "tarnwick-pack build: --folder needs a name"},
        {"a folder of Windows", with(from_block({"--folder", "microsoft"})), 1,
         "tarnwick-pack: --folder microsoft: 'microsoft' is a folder that Windows keeps in Local AppData, and "
         "--silent-install would remove it with everything in it; give the application a folder of its own, such as "
         "its name"},
        {"a folder of a Windows package", with(from_block({"--folder", "Microsoft.Photos"})), 1,
         "tarnwick-pack: --folder Microsoft.Photos: names beginning with 'Microsoft.' belong to folders of Windows"},
        {"the Windows toolkit's folder", with(from_block({"--folder", "Tarnwick-Pack"})), 1,
         "tarnwick-pack: --folder Tarnwick-Pack: 'Tarnwick-Pack' is the folder of the Windows toolkit's stream cache "
         "in Local AppData, and --silent-install would remove it with everything in it; give the application a "
         "folder of its own"},
        {"bad icon", from_block({"--stub", "stub.exe", "--icon", "small.ico"}), 1,
         "tarnwick-pack: small.ico: an .ico file without a 48 by 48 image (it holds 32x32 PNG)",
         [](const fs::path& dir) { write_file(dir / "small.ico", ico_file({png_image(32, 32)})); }},
        {"signed stub", from_block({"--stub", "signed.exe", "--icon", "app.ico"}), 1,
         "tarnwick-pack: signed.exe: the stub is signed",
         [](const fs::path& dir) {
             std::string stub = stub_image();
             stub[0x80 + 24 + 112 + 4 * 8 + 4] = 8;  // a certificate table of 8 bytes
             write_file(dir / "signed.exe", stub);
         }},
        {"stub with a section after the bin data", from_block({"--stub", "odd.exe", "--icon", "app.ico"}), 1,
         "tarnwick-pack: odd.exe: the section .data follows .tnwbin",
         [](const fs::path& dir) { write_file(dir / "odd.exe", stub_image(".data")); }},
        {"stub that is no executable", from_block({"--stub", "app.bin", "--icon", "app.ico"}), 1,
         "tarnwick-pack: app.bin: not a Windows executable, so not a launcher stub"},
        {"block that fails verification", with({"--block", "bad.bin", "-o", "out.exe"}), 1,
         "tarnwick-pack: out.exe: .\\m.exe: digest mismatch",
         [](const fs::path& dir) {
             write_file(dir / "bad.bin", fixture::block({{".\\m.exe", "MZ", "", fixture::md5_hex("no")}}, ".\\m.exe"));
         }},
        {"block whose main program is no program", with({"--block", "text.bin", "-o", "out.exe"}), 1,
         "tarnwick-pack: out.exe: main program .\\readme.exe: not a Windows program: it does not begin with a DOS "
         "header",
         [](const fs::path& dir) {
             write_file(dir / "text.bin", fixture::block({{".\\readme.exe", "a text, not a program"}}, ".\\readme.exe"));
         }},
        {"block whose main program is a DLL", with({"--block", "dll.bin", "-o", "out.exe"}), 1,
         "tarnwick-pack: out.exe: main program .\\m.dll: its name does not end in .exe",
         [](const fs::path& dir) {
             write_file(dir / "dll.bin", fixture::block({{".\\m.dll", windows_program("", 0x2022)}}, ".\\m.dll"));
         }},
        {"APP_DIR with --block", with(from_block({"app"})), 2, "give either APP_DIR or --block FILE, not both"},
        {"pack option with --block", with(from_block({"--quality", "5"})), 2, "--quality goes with APP_DIR"},
        {"--no-verify with APP_DIR", with({"app", "--main", "tarnwick.exe", "-o", "out.exe", "--no-verify"}), 2,
         "--no-verify goes with --block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildDir b;
        if (c.setup) c.setup(b.dir.path);
        const auto before = tree(b.dir.path);
        RunResult run = b.build(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(tree(b.dir.path), before);
    }
}

// An output that is an input or the other output, however it is spelt, is
// refused before anything is read or written, naming both: the launcher and
// the depfile built before and every input stay as they were (an up-to-date
// launcher once had its depfile written over it).
TEST(Build, AnOutputThatIsAnInputOrTheOtherOutputIsAUsageErrorAndChangesNothing) {
    auto from_folder = [](std::vector<std::string> extra) {
        std::vector<std::string> args = {"app", "--main", "tarnwick.exe", "-o", "out.exe"};
        args.insert(args.end(), extra.begin(), extra.end());
        return with(args);
    };
    auto link_to = [](const char* target, const char* name, bool hard) {
        return [=](const fs::path& dir) {
            hard ? fs::create_hard_link(dir / target, dir / name) : fs::create_symlink(target, dir / name);
        };
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
        std::function<void(const fs::path&)> setup = {};
    } cases[] = {
        {"depfile is the launcher", from_folder({"--depfile", "out.exe"}),
         "--depfile out.exe: the same file as -o out.exe"},
        {"depfile is the launcher, spelt otherwise", from_folder({"--depfile", "app/.././out.exe"}),
         "--depfile app/.././out.exe: the same file as -o out.exe"},
        {"depfile is the launcher through a linked folder", from_folder({"--depfile", "here/out.exe"}),
         "--depfile here/out.exe: the same file as -o out.exe",
         [](const fs::path& dir) { fs::create_directory_symlink(".", dir / "here"); }},
        {"depfile is a hard link to the launcher", from_folder({"--depfile", "out-link.d"}),
         "--depfile out-link.d: the same file as -o out.exe", link_to("out.exe", "out-link.d", true)},
        {"depfile is the icon", from_folder({"--depfile", "app.ico"}),
         "--depfile app.ico: the same file as --icon app.ico"},
        {"depfile is the stub", from_folder({"--depfile", "./stub.exe"}),
         "--depfile ./stub.exe: the same file as --stub stub.exe"},
        {"depfile is the folder", from_folder({"--depfile", "app"}), "--depfile app: the same file as APP_DIR app"},
        {"new launcher and depfile, one file",
         with({"app", "--main", "tarnwick.exe", "-o", "new.exe", "--depfile", "./new.exe"}),
         "--depfile ./new.exe: the same file as -o new.exe"},
        {"launcher is the icon", with({"app", "--main", "tarnwick.exe", "-o", "app.ico"}),
         "-o app.ico: the same file as --icon app.ico"},
        {"launcher is a hard link to the icon", with({"app", "--main", "tarnwick.exe", "-o", "icon-link.exe"}),
         "-o icon-link.exe: the same file as --icon app.ico", link_to("app.ico", "icon-link.exe", true)},
        {"launcher is a symbolic link to the icon", with({"--block", "app.bin", "-o", "icon-link.exe"}),
         "-o icon-link.exe: the same file as --icon app.ico", link_to("app.ico", "icon-link.exe", false)},
        {"launcher is the block", with({"--block", "app.bin", "-o", "app.bin"}),
         "-o app.bin: the same file as --block app.bin"},
        {"launcher is the block through a link", with({"--block", "block-link.bin", "-o", "app.bin"}),
         "-o app.bin: the same file as --block block-link.bin", link_to("app.bin", "block-link.bin", false)},
        {"launcher is the stub", with({"--block", "app.bin", "-o", "./stub.exe"}),
         "-o ./stub.exe: the same file as --stub stub.exe"},
        {"launcher is the folder", with({"app", "--main", "tarnwick.exe", "-o", "app/."}),
         "-o app/.: the same file as APP_DIR app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildDir b;
        ASSERT_EQ(b.build(from_folder({"--depfile", "out.d", "-q"})).status, 0);
        if (c.setup) c.setup(b.dir.path);
        const auto before = tree(b.dir.path);
        RunResult run = b.build(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("tarnwick-pack build: " + c.message + "\n"), std::string::npos) << run.err;
        EXPECT_EQ(tree(b.dir.path), before);
    }
}

// A build that fails after the folder is packed, because the block or the
// launcher cannot be written (a file size limit stands in for a full disk)
// or the depfile cannot be replaced, names the launcher, never its scratch
// block, and keeps the old launcher and the old depfile.
TEST(Build, AFailedBuildKeepsTheOldLauncherAndDepfileAndNamesTheLauncher) {
    BuildDir b;
    const std::vector<std::string> args =
        with({"app", "--main", "tarnwick.exe", "-o", "out.exe", "--depfile", "out.d", "--no-cache", "-q"});
    ASSERT_EQ(b.build(args).status, 0);
    // A new file changes the block, the launcher and the depfile.
    write_file(b.dir.path / "app/data/new.txt", noise(3000, 7));
    RunResult packed =
        run_tool({"pack", "app", "--main", "tarnwick.exe", "-o", "new.bin", "--no-cache", "-q"}, b.dir.path);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const uint64_t block_kib = fs::file_size(b.dir.path / "new.bin") / 1024;
    fs::remove(b.dir.path / "new.bin");
    ASSERT_GT(fs::file_size(b.dir.path / "out.exe") / 1024, block_kib + 2);
    struct Case {
        const char* name;
        uint64_t limit_kib;
    } cases[] = {
        {"the block cannot be written", block_kib - 1},
        {"the launcher cannot be written", block_kib + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = tree(b.dir.path);
        // Writes past the limit then fail with EFBIG, SIGXFSZ ignored.
        const std::string limit = "ulimit -f " + std::to_string(c.limit_kib);
        std::vector<std::string> limited = {"-c", limit + " && trap '' XFSZ && exec \"$0\" \"$@\"", TARNWICK_PACK_EXE,
                                            "build"};
        limited.insert(limited.end(), args.begin(), args.end());
        RunResult run = run_program("/bin/bash", limited, b.dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("\ntarnwick-pack: out.exe: cannot write the output: File too large\n"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find(".out.exe.block"), std::string::npos) << run.err;
        EXPECT_EQ(tree(b.dir.path), before);
    }
    // A depfile that cannot be replaced once the launcher is in place puts
    // the old launcher back.
    const auto before = tree(b.dir.path);
    if (!set_immutable(b.dir.path / "out.d", true)) GTEST_SKIP() << "no immutable files here";
    RunResult run = b.build(args);
    set_immutable(b.dir.path / "out.d", false);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("\ntarnwick-pack: out.d: cannot replace the output: "), std::string::npos) << run.err;
    EXPECT_EQ(tree(b.dir.path), before);
}

// A launcher that is left untouched keeps a right depfile untouched too, and
// a depfile that is missing or wrong is written afresh; either way it names
// the launcher and every file and folder packed.
TEST(Build, AnUpToDateLauncherLeavesARightDepfileAndMendsAWrongOne) {
    BuildDir b;
    const fs::path out = b.dir.path / "out.exe", depfile = b.dir.path / "out.d";
    const std::vector<std::string> args =
        with({"app", "--main", "tarnwick.exe", "-o", "out.exe", "--depfile", "out.d"});
    std::vector<std::string> without_cache = args;
    without_cache.push_back("--no-cache");
    ASSERT_EQ(b.build(args).status, 0);
    const std::string launcher = read_file(out), text = read_file(depfile);
    EXPECT_EQ(text.rfind(out.native() + ":", 0), 0u) << text;
    for (const char* packed : {"app \\\n", "app/data \\\n", "app/data/a.txt \\\n", "app/tarnwick.exe\n"}) {
        EXPECT_NE(text.find("\n  " + (b.dir.path / packed).native()), std::string::npos) << packed << " in " << text;
    }
    const fs::file_time_type long_ago = fs::last_write_time(out) - std::chrono::hours(24);
    struct Step {
        const char* name;
        std::function<void()> change;
        const std::vector<std::string>& args;
        bool depfile_written;
    } steps[] = {
        {"nothing changed", [] {}, args, false},
        {"nothing changed, without the stream cache", [] {}, without_cache, false},
        {"the depfile removed", [&] { fs::remove(depfile); }, args, true},
        {"the depfile changed", [&] { write_file(depfile, "out.exe: elsewhere\n"); }, args, true},
        {"the depfile removed, without the stream cache", [&] { fs::remove(depfile); }, without_cache, true},
        {"the depfile changed, without the stream cache", [&] { write_file(depfile, text + " "); }, without_cache,
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        fs::last_write_time(out, long_ago);
        if (fs::exists(depfile)) fs::last_write_time(depfile, long_ago);
        RunResult run = b.build(step.args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("tarnwick-pack: out.exe is up to date"), std::string::npos) << run.err;
        EXPECT_EQ(read_file(out), launcher);
        EXPECT_EQ(fs::last_write_time(out), long_ago);
        EXPECT_EQ(read_file(depfile), text);
        EXPECT_EQ(fs::last_write_time(depfile) != long_ago, step.depfile_written);
        for (const fs::directory_entry& entry : fs::directory_iterator(b.dir.path)) {
            EXPECT_EQ(entry.path().native().find(".tmp-"), std::string::npos) << entry.path();
        }
    }
}

// Lays out an installation below the test folder, with bin and share/tarnwick side by side, and
// runs the packer from there without --stub and --icon. It has to find both from the place of its
// own executable.
TEST(Build, TakesTheStubAndTheIconFromBesideAnInstalledPacker) {
    BuildDir b;
    const fs::path prefix = b.dir.path / "prefix";
    fs::create_directories(prefix / "bin");
    // The executable is copied, so that the path it runs from lies in the prefix and not in the
    // build tree.
    fs::copy_file(TARNWICK_PACK_EXE, prefix / "bin/tarnwick-pack");
    write_file(prefix / "share/tarnwick/tarnwick-stub.exe", stub_image());
    // The content is a bare PNG although the name ends in .ico. The build has to go by the content
    // to accept it.
    write_file(prefix / "share/tarnwick/tarnwick.ico", png_image());
    // run_program with the path of the copy, since the packer that the other tests run lies
    // elsewhere.
    RunResult run = run_program((prefix / "bin/tarnwick-pack").native(), {"build", "--block", "app.bin", "-o", "out.exe"},
                                b.dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    // The path in the message proves which stub was taken. A stub found in some other place would
    // also give status 0.
    EXPECT_NE(run.err.find("from " + (prefix / "share/tarnwick/tarnwick-stub.exe").native() + ":"), std::string::npos)
        << run.err;
    // The installed icon went in: the plain PNG, as the only image.
    EXPECT_NE(read_file(b.dir.path / "out.exe").find(png_image()), std::string::npos);
}

TEST(Build, WarnsAboutNamesThatSelectAMode) {
    struct Case {
        const char* output;
        std::string warning;  // empty: none
    } cases[] = {
        {"MyApp-Uninstall.exe",
         "tarnwick-pack: warning: MyApp-Uninstall.exe ends in \"install.exe\": started without arguments, such a "
         "launcher removes its application folder with everything in it and starts the main program with --install\n"},
        {"REINSTALL.EXE", "REINSTALL.EXE ends in \"install.exe\""},
        {"faqs.exe", "tarnwick-pack: warning: faqs.exe ends in \"qs.exe\": started without arguments, such a launcher "
                     "starts the main program with --quick_support\n"},
        {"setup.exe", ""},
        {"Setup.EXE", ""},
        {"install.exe.bak", "tarnwick-pack: warning: install.exe.bak does not end in \".exe\": Windows will not "
                            "start the file by a double click\n"},
        {"myapp", "myapp does not end in \".exe\""},
    };
    BuildDir b;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        RunResult run = b.build(with({"--block", "app.bin", "-o", c.output, "--folder", "My App", "-q"}));
        EXPECT_EQ(run.status, 0) << run.err;
        if (c.warning.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
        }
    }
}

// Without --folder, and with the default's name given (Windows ignores
// letter case), every such launcher shares one folder.
TEST(Build, WarnsOnceAboutTheSharedFolder) {
    BuildDir b;
    RunResult shared = b.build(with({"--block", "app.bin", "-o", "shared.exe", "-q"}));
    EXPECT_EQ(shared.status, 0) << shared.err;
    EXPECT_EQ(shared.err,
              "tarnwick-pack: warning: no --folder: the launcher uses the shared folder \"tarnwick\" under Local "
              "AppData, and --silent-install (or an ...install.exe name) of any launcher made without --folder "
              "removes the files of all of them; give the application a folder of its own with --folder NAME\n");
    for (const std::string folder : {"tarnwick", "TarnWick"}) {
        RunResult named = b.build(with({"--block", "app.bin", "-o", "named.exe", "--folder", folder, "-q"}));
        EXPECT_EQ(named.status, 0) << named.err;
        EXPECT_EQ(named.err, "tarnwick-pack: warning: --folder " + folder +
                                 " is the shared folder \"tarnwick\" under Local AppData, which every launcher made "
                                 "without --folder uses too, and --silent-install (or an ...install.exe name) of any "
                                 "of them removes the files of all; give the application a folder of its own\n");
    }
    for (const char* folder : {"My App", "tarnwick2"}) {
        RunResult own = b.build(with({"--block", "app.bin", "-o", "own.exe", "--folder", folder, "-q"}));
        EXPECT_EQ(own.status, 0) << own.err;
        EXPECT_EQ(own.err, "");
    }
}

// Damage to the headers of a good image: `at` finds the section header of
// a section by name, `set` writes a 4-byte field.
struct Headers {
    std::string& image;
    PeImage layout;
    Headers(std::string& bytes, ExecutableRole role) : image(bytes), layout(read_pe_image(bytes, "good", role)) {}
    uint64_t at(const std::string& section) const {
        for (size_t i = 0; i < layout.sections.size(); ++i) {
            if (layout.sections[i].name == section) return layout.section_table + 40 * i;
        }
        ADD_FAILURE() << "no section " << section;
        return 0;
    }
    uint32_t get(uint64_t offset) const {
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(image[offset + i]);
        return value;
    }
    void set(uint64_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<char>(value >> (8 * i));
    }
};

TEST(Build, VerifyAndListRefuseHeadersThatLeaveTheLoaderInDoubtAndBuildRefusesSuchAStub) {
    struct Case {
        const char* name;
        std::function<void(Headers&)> damage;
        std::string message;
    } cases[] = {
        {"huge SizeOfHeaders", [](Headers& h) { h.set(h.layout.optional + 60, 0x72A9B8A4); },
         "the SizeOfHeaders 1923725476 is not a multiple of the FileAlignment that holds the section table within "
         "the file"},
        {"SizeOfHeaders near 4 GiB", [](Headers& h) { h.set(h.layout.optional + 60, 0xF0000000); },
         "the SizeOfHeaders 4026531840 is not"},
        {"SizeOfHeaders past the first section's data", [](Headers& h) { h.set(h.layout.optional + 60, 0x600); },
         "the section .text's file data overlaps the executable's headers"},
        {"a section offset that the loader rounds down",
         [](Headers& h) { h.set(h.at(".tnwbin") + 20, h.get(h.at(".tnwbin") + 20) + 0x10); },
         "the section .tnwbin's file data ("},
        {"cut short by 512 bytes", [](Headers& h) { h.image.resize(h.image.size() - 512); },
         "runs past the end of the file"},
        {"cut short by 1024 bytes", [](Headers& h) { h.image.resize(h.image.size() - 1024); },
         "runs past the end of the file"},
        {"FileAlignment 0x20", [](Headers& h) { h.set(h.layout.optional + 36, 0x20); },
         "the FileAlignment 32 is not a power of two from 512 to 65536"},
        {"SectionAlignment below the FileAlignment", [](Headers& h) { h.set(h.layout.optional + 32, 0x100); },
         "the SectionAlignment 256 is not a power of two of at least a page"},
        {"sections that overlap in the file",
         [](Headers& h) { h.set(h.at(".rsrc") + 20, h.get(h.at(".tnwbin") + 20)); },
         "the section .rsrc's file data overlaps that of .tnwbin"},
        {"sections that overlap in memory",
         [](Headers& h) { h.set(h.at(".rsrc") + 12, h.get(h.at(".tnwbin") + 12)); },
         "the section .rsrc starts at the address"},
        {"a section without file data at a file offset", [](Headers& h) { h.set(h.at(".rsrc") + 16, 0); },
         "the section .rsrc has no file data but a file offset ("},
        {".reloc at offset 0xFFFFFFFF", [](Headers& h) { h.set(h.at(".reloc") + 20, 0xFFFFFFFF); },
         "the section .reloc's file data ("},
        {"SizeOfImage short of the last section",
         [](Headers& h) { h.set(h.layout.optional + 56, h.get(h.layout.optional + 56) - 0x1000); },
         "where the last section ends in memory"},
    };
    BuildDir b;
    ASSERT_EQ(b.build(with({"--block", "app.bin", "-o", "good.exe", "-q"})).status, 0);
    const std::string launcher = read_file(b.dir.path / "good.exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stub = stub_image(), damaged = launcher;
        Headers stub_headers(stub, ExecutableRole::stub), launcher_headers(damaged, ExecutableRole::launcher);
        c.damage(stub_headers);
        c.damage(launcher_headers);
        write_file(b.dir.path / "bad-stub.exe", stub);
        write_file(b.dir.path / "bad.exe", damaged);
        RunResult built = b.build(
            {"--block", "app.bin", "-o", "out.exe", "--stub", "bad-stub.exe", "--icon", "app.ico", "--folder", "App"});
        EXPECT_EQ(built.status, 1);
        EXPECT_EQ(built.err.rfind("tarnwick-pack: bad-stub.exe: ", 0), 0u) << built.err;
        EXPECT_NE(built.err.find(c.message), std::string::npos) << built.err;
        EXPECT_FALSE(fs::exists(b.dir.path / "out.exe"));
        for (const char* command : {"verify", "list"}) {
            RunResult read = run_tool({command, "bad.exe"}, b.dir.path);
            EXPECT_EQ(read.status, 1) << command;
            EXPECT_EQ(read.out, "") << command;
            EXPECT_EQ(read.err.rfind("tarnwick-pack: bad.exe: ", 0), 0u) << read.err;
            EXPECT_NE(read.err.find(c.message), std::string::npos) << read.err;
        }
    }
    // The good launcher, for comparison, and an icon that is a PNG signature
    // and a size only.
    EXPECT_EQ(run_tool({"verify", "-q", "good.exe"}, b.dir.path).status, 0);
    write_file(b.dir.path / "tiny.png", png_image().substr(0, 24));
    RunResult tiny =
        b.build({"--block", "app.bin", "-o", "out.exe", "--stub", "stub.exe", "--icon", "tiny.png", "--folder", "App"});
    EXPECT_EQ(tiny.status, 1);
    EXPECT_NE(tiny.err.find("tarnwick-pack: tiny.png: the PNG image is cut off"), std::string::npos) << tiny.err;
    EXPECT_FALSE(fs::exists(b.dir.path / "out.exe"));
}

// Bin data that would take the launcher past 4 GiB is refused before any
// size is cut to 32 bits: a section that ends past 4 GiB in memory, and one
// larger than 4 GiB itself. The section's bytes are zero pages reserved but
// never touched, so the test costs no memory.
TEST(Build, ABlockTooLargeForAWindowsExecutableIsRefusedBeforeAnySizeIsNarrowed) {
    const std::string stub = stub_image();
    const IconImage icon{png_image()};
    // The smaller size still fits 32 bits, but the section's address and the bytes before the
    // block take its end past 4 GiB. The larger one would become 4096 when cut to 32 bits, a
    // harmless-looking size that later checks could accept.
    for (const uint64_t size : {uint64_t{4294967296} - 4096, uint64_t{4294967296} + 4096}) {
        SCOPED_TRACE(size);
        void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        // complete_stub is called directly, as a run of the tool would need a block file of this
        // size. Returning without an exception is the failure here, so it is recorded right after
        // the call.
        try {
            (void)complete_stub(stub, "stub.exe", std::string_view(static_cast<const char*>(pages), size), icon);
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            // ASSERT, because the next line reads the first message.
            ASSERT_EQ(failure.messages.size(), 1u);
            EXPECT_EQ(failure.messages[0],
                      "stub.exe: the launcher would be larger than a Windows executable can be (4 GiB)");
        }
        munmap(pages, size);
    }
}

}  // namespace
}  // namespace tarnwick::pack::test
