// The command line: usage errors (exit 2), bad input (exit 1), help (exit 0),
// and that a failed pack leaves no output behind.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

// One run of the tool in a folder of its own. Status 2 is for a command line that makes no sense
// whatever the files are, status 1 for a sensible one whose files or folders cannot be used.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // A case gives as much of the text as identifies the problem. Texts that begin with
    // "tarnwick-pack" also pin down the prefix, with the name of the command after it for usage
    // errors.
    std::string message;                                 // must appear on standard error
    std::function<void(const fs::path&)> setup = {};     // extra files below the test folder
};

// Complete and valid for the folder that the tests set up. A case that adds one option or one file
// to it therefore has a single thing wrong, and out.bin is the output whose old content the error
// test watches.
const std::vector<std::string> pack_ok = {"pack", "app", "--main", "tarnwick.exe", "-o", "out.bin"};

// Works on a copy, so `pack_ok` stays valid for the next case. The additions come last, after all
// the required arguments.
std::vector<std::string> pack_with(std::vector<std::string> extra) {
    std::vector<std::string> args = pack_ok;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Writes below app, the folder to be packed. The default content serves the cases in which only
// the name matters; files that must stay outside the folder are written with write_file instead.
void add(const fs::path& root, const std::string& relative, const std::string& content = "x") {
    write_file(root / "app" / relative, content);
}

std::vector<ErrorCase> error_cases() {
    return {
        // Usage errors.
        {"no command", {}, 2, "tarnwick-pack: missing command\nTry 'tarnwick-pack --help'"},
        {"unknown command", {"frobnicate"}, 2, "tarnwick-pack: unknown command 'frobnicate'"},
        {"pack without APP_DIR", {"pack", "--main", "m.exe", "-o", "out.bin"}, 2, "tarnwick-pack pack: missing APP_DIR"},
        {"pack without --main", {"pack", "app", "-o", "out.bin"}, 2, "missing --main RELPATH"},
        {"pack without -o", {"pack", "app", "--main", "tarnwick.exe"}, 2, "missing -o FILE"},
        {"two folders", pack_with({"other"}), 2, "unexpected argument 'other'"},
        {"quality too high", pack_with({"--quality", "12"}), 2, "--quality must be a whole number from 0 to 11, not '12'"},
        {"quality not a number", pack_with({"--quality=high"}), 2, "--quality must be a whole number from 0 to 11"},
        {"quality with trailing junk", pack_with({"--quality", "5x"}), 2, "not '5x'"},
        {"window too small", pack_with({"--window", "9"}), 2, "--window must be a whole number from 10 to 24"},
        {"window too large", pack_with({"--window", "25"}), 2, "--window must be a whole number from 10 to 24"},
        {"no jobs", pack_with({"-j", "0"}), 2, "--jobs must be a whole number from 1 to 1024"},
        {"negative jobs", pack_with({"-j-3"}), 2, "--jobs must be a whole number from 1 to 1024, not '-3'"},
        {"main program excluded", pack_with({"--exclude", "*.EXE"}), 2,
         "--main tarnwick.exe: left out by --exclude; the main program must be packed"},
        {"main program in an excluded folder", {"pack", "app", "--main", "bin/m.exe", "-o", "out.bin", "--exclude", "bin/"},
         2, "--main bin/m.exe: left out by --exclude", [](const fs::path& root) { add(root, "bin/m.exe", windows_program()); }},
        {"pattern with a backslash", pack_with({"--exclude", "sub\\x"}), 2, "--exclude sub\\x: a \\ in a pattern"},
        {"negation in a pattern file", pack_with({"--exclude-from", "ex.txt"}), 2,
         "--exclude-from ex.txt: line 2: !keep.txt: negation (a leading !) is not supported",
         [](const fs::path& root) { write_file(root / "ex.txt", "*.pdb\n!keep.txt\n"); }},
        {"pattern file missing", pack_with({"--exclude-from", "none.txt"}), 1, "--exclude-from none.txt: cannot open"},
        {"exclude with a block", {"build", "--block", "out.bin", "-o", "out.exe", "--exclude", "x"}, 2,
         "--exclude goes with APP_DIR, not with --block"},
        {"unknown long option", pack_with({"--bogus"}), 2, "unknown option '--bogus'\nTry 'tarnwick-pack pack --help'"},
        {"unknown short option", pack_with({"-x"}), 2, "unknown option '-x'"},
        // A near option is named; a far one, or another command's, is not.
        {"mistyped option", {"build", "app", "--folders", "x"}, 2,
         "tarnwick-pack build: unknown option '--folders' (did you mean --folder?)\n"},
        {"mistyped option with a value", pack_with({"--qaulity=5"}), 2,
         "unknown option '--qaulity' (did you mean --quality?)\n"},
        {"begun option", {"list", "--js", "a"}, 2, "unknown option '--js' (did you mean --json?)\n"},
        {"another command's option", {"verify", "--folder", "x", "a"}, 2, "unknown option '--folder'\n"},
        {"mistyped command", {"bulid", "app"}, 2, "tarnwick-pack: unknown command 'bulid' (did you mean build?)\n"},
        {"value missing", {"pack", "app", "-o", "out.bin", "--main"}, 2, "option '--main' needs a value"},
        {"value given to a flag", pack_with({"--quiet=yes"}), 2, "option '--quiet' takes no value"},
        {"true given to a flag", pack_with({"--no-cache=true"}), 2, "option '--no-cache' takes no value"},
        {"empty value given to a flag", pack_with({"--quiet="}), 2, "option '--quiet' takes no value"},
        {"empty attached value", pack_with({"--cache="}), 2, "--cache needs a folder name"},
        {"empty attached value, not the next argument", pack_with({"--cache=", "c"}), 2, "unexpected argument 'c'"},
        {"unknown short option among flags", pack_with({"-qx"}), 2, "unknown option '-x'"},
        {"unknown option with a value", pack_with({"--bogus=3"}), 2, "unknown option '--bogus'\n"},
        {"short option without its value", {"pack", "app", "--main", "tarnwick.exe", "-o", "out.bin", "-j"}, 2,
         "option '--jobs' needs a value"},
        {"cache and no cache", pack_with({"--cache", "c", "--no-cache"}), 2, "--cache and --no-cache exclude each other"},
        {"cache URL and no cache", pack_with({"--cache-url", "http://h/c", "--no-cache"}), 2,
         "--cache-url and --no-cache exclude each other"},
        {"cache URL of another scheme", pack_with({"--cache-url", "ftp://h/c"}), 2,
         "the cache URL must begin with http:// or https://"},
        {"empty cache URL", pack_with({"--cache-url="}), 2, "--cache-url needs a URL"},
        {"cache timeout of no time", pack_with({"--cache-url", "http://h/c", "--cache-timeout", "0s"}), 2,
         "--cache-timeout must be from 1s to 1h, such as 10s or 2m, not '0s'"},
        {"verify with an empty stub", {"verify", "--stub=", "out.bin"}, 2, "tarnwick-pack verify: --stub needs a file name"},
        {"output named -", {"pack", "app", "--main", "tarnwick.exe", "-o", "-"}, 2,
         "tarnwick-pack pack: -o -: the output is a file, not standard output"},
        {"launcher named -", {"build", "app", "--main", "tarnwick.exe", "-o", "-"}, 2,
         "tarnwick-pack build: -o -: the output is a file"},
        {"depfile named -", pack_with({"--depfile", "-"}), 2, "--depfile -: the output is a file"},
        {"verify without FILE", {"verify"}, 2, "tarnwick-pack verify: missing FILE"},
        {"align with two files", {"align", "a", "b"}, 2, "unexpected argument 'b'"},
        {"list with an unknown option", {"list", "--xml", "a"}, 2, "unknown option '--xml'"},
        {"help for an unknown command", {"help", "frobnicate"}, 2, "unknown command 'frobnicate'"},
        {"help for a command and more", {"help", "verify", "extra"}, 2,
         "tarnwick-pack: unexpected argument 'extra' after 'help verify'\nTry 'tarnwick-pack --help'"},
        {"a number where an option goes", {"verify", "-2", "out.bin"}, 2,
         "tarnwick-pack verify: unknown option '-2'\nTry 'tarnwick-pack verify --help'"},
        {"a digit among short options", {"verify", "-q2", "out.bin"}, 2, "tarnwick-pack verify: unknown option '-2'"},
        {"three dashes", {"list", "---json", "out.bin"}, 2, "tarnwick-pack list: unknown option '---json'"},
        {"a negative number for the folder", {"pack", "-5", "--main", "tarnwick.exe", "-o", "out.bin"}, 2,
         "tarnwick-pack pack: unknown option '-5'"},
        {"a \"--\" that is a value ends no options", {"list", "--max-decoded", "--", "-5"}, 2,
         "tarnwick-pack list: unknown option '-5'"},
        {"a lone dash", {"verify", "-"}, 2, "tarnwick-pack verify: '-' is not an option, and standard input is not read"},
        {"verify both quiet and in JSON", {"verify", "-q", "--json", "out.bin"}, 2,
         "tarnwick-pack verify: -q and --json exclude each other"},
        {"a number after \"--\" is a file", {"verify", "--", "-5"}, 1, "tarnwick-pack: -5: cannot open: No such file"},

        // Bad input.
        {"missing folder", {"pack", "nothere", "--main", "m.exe", "-o", "out.bin"}, 1, "tarnwick-pack: nothere: no such folder"},
        {"folder is a file", {"pack", "app/tarnwick.exe", "--main", "m.exe", "-o", "out.bin"}, 1, "app/tarnwick.exe: not a folder"},
        {"main program missing", {"pack", "app", "--main", "nothere.exe", "-o", "out.bin"}, 1,
         "--main nothere.exe: app/nothere.exe is not a file of the folder"},
        {"main program in other case", {"pack", "app", "--main", "TARNWICK.EXE", "-o", "out.bin"}, 1,
         "(did you mean app/tarnwick.exe?)"},
        {"main program outside", {"pack", "app", "--main", "../tarnwick.exe", "-o", "out.bin"}, 1,
         "--main ../tarnwick.exe: not a path inside app"},
        {"main program absolute outside", {"pack", "app", "--main", "/etc/passwd", "-o", "out.bin"}, 1,
         "--main /etc/passwd: lies outside app; the main program must be one of its files"},
        {"main program is a folder", {"pack", "app", "--main", "sub", "-o", "out.bin"}, 1, "app/sub is not a file of the folder"},
        {"main program not named .exe", {"pack", "app", "--main", "empty.txt", "-o", "out.bin"}, 1,
         "--main empty.txt: app/empty.txt: its name does not end in .exe",
         [](const fs::path& root) { add(root, "empty.txt", ""); }},
        {"main program a DLL by its name", {"pack", "app", "--main", "bin/comctl32.dll", "-o", "out.bin"}, 1,
         "--main bin/comctl32.dll: app/bin/comctl32.dll: its name does not end in .exe",
         [](const fs::path& root) { add(root, "bin/comctl32.dll", windows_program("", 0x2022)); }},
        {"main program a DLL by its headers", {"pack", "app", "--main", "helper.EXE", "-o", "out.bin"}, 1,
         "--main helper.EXE: app/helper.EXE: a DLL, not a program that Windows can start",
         [](const fs::path& root) { add(root, "helper.EXE", windows_program("", 0x2022)); }},
        {"main program text named .exe", {"pack", "app", "--main", "notes.exe", "-o", "out.bin"}, 1,
         "app/notes.exe: not a Windows program: it does not begin with a DOS header (\"MZ\")",
         [](const fs::path& root) { add(root, "notes.exe", "plain text, long enough to hold a DOS header if it were one"); }},
        {"main program without a PE header", {"pack", "app", "--main", "dos.exe", "-o", "out.bin"}, 1,
         "app/dos.exe: not a Windows program: it has no PE header",
         [](const fs::path& root) { add(root, "dos.exe", "MZ" + std::string(200, '\0')); }},
        {"main program not an executable image", {"pack", "app", "--main", "object.exe", "-o", "out.bin"}, 1,
         "app/object.exe: not marked as an executable image",
         [](const fs::path& root) { add(root, "object.exe", windows_program("", 0x0020)); }},
        // With a stub of its own: a tree without a Windows build has none to find.
        {"build with a main program that is no program",
         {"build", "app", "--main", "empty.txt", "-o", "out.exe", "--stub", "stub.exe"}, 1,
         "--main empty.txt: app/empty.txt: its name does not end in .exe",
         [](const fs::path& root) {
             add(root, "empty.txt", "");
             write_file(root / "stub.exe", stub_image());
         }},
        {"symbolic link", pack_ok, 1, "app/link.txt: a symbolic link; links are not packed",
         [](const fs::path& root) { fs::create_symlink("/etc/hostname", root / "app/link.txt"); }},
        {"link to a folder", pack_ok, 1, "app/linked: a symbolic link",
         [](const fs::path& root) { fs::create_directory_symlink(root / "app/sub", root / "app/linked"); }},
        {"FIFO", pack_ok, 1, "app/sub/pipe: a FIFO, not a regular file or a folder",
         [](const fs::path& root) { mkfifo((root / "app/sub/pipe").c_str(), 0600); }},
        {"name not UTF-8", pack_ok, 1, "app/sub/caf\\xE9.txt: the name is not valid UTF-8",
         [](const fs::path& root) { add(root, "sub/caf\xE9.txt"); }},
        {"colon in a name", pack_ok, 1, "app/a:b.txt: the name contains ':', which Windows does not allow",
         [](const fs::path& root) { add(root, "a:b.txt"); }},
        {"backslash in a name", pack_ok, 1, "app/a\\b.txt: the name contains '\\'",
         [](const fs::path& root) { add(root, "a\\b.txt"); }},
        {"control character in a folder name", pack_ok, 1, "app/bad\\x0Adir: the name contains a control character",
         [](const fs::path& root) { add(root, "bad\ndir/x.txt"); }},
        {"device name", pack_ok, 1, "app/sub/nul.txt: 'nul.txt' is a reserved device name on Windows",
         [](const fs::path& root) { add(root, "sub/nul.txt"); }},
        {"trailing dot", pack_ok, 1, "app/trail.: the name ends in a dot or a space",
         [](const fs::path& root) { add(root, "trail."); }},
        {"names that differ in case", pack_ok, 1, ".\\sub\\Readme.txt: same file as .\\sub\\README.txt",
         [](const fs::path& root) {
             add(root, "sub/README.txt");
             add(root, "sub/Readme.txt");
         }},
        {"names that differ in non-ASCII case", pack_ok, 1, ".\\\xC3\xA4.txt: same file as .\\\xC3\x84.txt",
         [](const fs::path& root) {
             add(root, "\xC3\x84.txt");  // A with diaeresis, upper and lower case
             add(root, "\xC3\xA4.txt");
         }},
        {"file of 4 GiB", pack_ok, 1, "app/huge.bin: 4294967296 bytes; files of 4 GiB or more do not fit the block",
         [](const fs::path& root) {
             write_file(root / "app/huge.bin", "");
             fs::resize_file(root / "app/huge.bin", uint64_t{1} << 32);  // sparse: no disk space used
         }},
        {"output inside the folder", {"pack", "app", "--main", "tarnwick.exe", "-o", "app/out.bin"}, 1,
         "app/out.bin: lies inside app, so the next run would pack it"},
        {"output folder missing", {"pack", "app", "--main", "tarnwick.exe", "-o", "nodir/out.bin"}, 1,
         "nodir/out.bin: cannot create the output: No such file or directory"},
        {"output is a link", {"pack", "app", "--main", "tarnwick.exe", "-o", "link.bin"}, 1,
         "link.bin: exists and is not a regular file",
         [](const fs::path& root) { fs::create_symlink("out.bin", root / "link.bin"); }},
        {"output is a device", {"pack", "app", "--main", "tarnwick.exe", "-o", "/dev/null"}, 1,
         "/dev/null: exists and is not a regular file"},
        {"depfile inside the folder", pack_with({"--depfile", "app/out.d"}), 1, "app/out.d: lies inside app"},
        // An output that is the folder or the other output, however spelt.
        {"depfile is the output", pack_with({"--depfile", "out.bin"}), 2,
         "tarnwick-pack pack: --depfile out.bin: the same file as -o out.bin\n"},
        {"depfile is the output, spelled otherwise", pack_with({"--depfile", "app/../././out.bin"}), 2,
         "--depfile app/../././out.bin: the same file as -o out.bin\n"},
        {"depfile is the output through a linked folder", pack_with({"--depfile", "here/out.bin"}), 2,
         "--depfile here/out.bin: the same file as -o out.bin\n",
         [](const fs::path& root) { fs::create_directory_symlink(".", root / "here"); }},
        {"depfile is a hard link to the output", pack_with({"--depfile", "out-link.d"}), 2,
         "--depfile out-link.d: the same file as -o out.bin\n",
         [](const fs::path& root) {
             write_file(root / "out.bin", "previous output");
             fs::create_hard_link(root / "out.bin", root / "out-link.d");
         }},
        {"new output and depfile, one file",
         {"pack", "app", "--main", "tarnwick.exe", "-o", "new.bin", "--depfile", "./new.bin"}, 2,
         "--depfile ./new.bin: the same file as -o new.bin\n"},
        {"depfile is the folder", pack_with({"--depfile", "app/"}), 2,
         "--depfile app/: the same file as APP_DIR app\n"},
        {"output is the folder", {"pack", "app", "--main", "tarnwick.exe", "-o", "./app"}, 2,
         "-o ./app: the same file as APP_DIR app\n"},
        {"cache inside the folder", pack_with({"--cache", "app/cache"}), 1,
         "the cache folder app/cache: lies inside app, so the next run would pack it"},
        {"depfile is a folder", pack_with({"--depfile", "deps"}), 1, "deps: exists and is not a regular file",
         [](const fs::path& root) { fs::create_directory(root / "deps"); }},
        {"verify a missing file", {"verify", "nothere.bin"}, 1, "tarnwick-pack: nothere.bin: cannot open: No such file"},
        {"verify a folder", {"verify", "app"}, 1, "tarnwick-pack: app: not a regular file"},
        {"list a missing file", {"list", "--json", "nothere.bin"}, 1, "nothere.bin: cannot open"},
    };
}

// Runs the table above. Each case is judged by its status and message, and then by what is on
// disk: the old output unchanged, no temporary file, and no file at the places that refused
// outputs named.
TEST(CommandLine, ErrorsNameTheProblemAndLeaveNoOutput) {
    for (const ErrorCase& c : error_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A real program header and not the default "x", so that cases about other things do not
        // fail because of the main program.
        add(dir.path, "tarnwick.exe", windows_program());
        fs::create_directories(dir.path / "app/sub");
        // Runs after the folder is in place, since some setups link to app/sub or put a FIFO into
        // it.
        if (c.setup) c.setup(dir.path);
        // Stands for the result of an earlier run. It is written after the setup, so in the case
        // where link.bin points to out.bin the link has a target by now, and a packer that
        // followed the link would destroy this text.
        write_file(dir.path / "out.bin", "previous output");

        RunResult run = run_tool(c.args, dir.path);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Messages belong on standard error. A script that reads standard output must not take an
        // error for a result.
        EXPECT_EQ(run.out, "");
        // A failed run must leave the earlier output as it was, neither emptied nor removed.
        EXPECT_EQ(read_file(dir.path / "out.bin"), "previous output");
        // Searches the subfolders too, as some cases put the output or the depfile into app. The
        // iterator does not follow links to folders by default, so the case with a link to "."
        // does not send it round in circles.
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path)) {
            EXPECT_EQ(entry.path().native().find(".tmp-"), std::string::npos) << entry.path();
        }
        // For the case that names an output inside the packed folder: it must be refused before
        // the file is created, or the next run would find it there.
        EXPECT_FALSE(fs::exists(dir.path / "app/out.bin"));
        // "-o -" is refused, and must not be taken for a file with the name "-" either.
        EXPECT_FALSE(fs::exists(dir.path / "-"));
    }
}

// What --exclude leaves out is never opened: a FIFO (which opening would
// block on), a dangling link and a link to a folder there stop no pack, and
// the summaries count the entries left out, not what lies below them.
TEST(CommandLine, ExcludedEntriesAreNeitherReadNorPacked) {
    TempDir dir;
    add(dir.path, "tarnwick.exe", windows_program());
    add(dir.path, "keep.txt");
    add(dir.path, "x.pdb");
    add(dir.path, "Sub/deeper/y.PDB");
    add(dir.path, "Sub/other.txt");
    add(dir.path, "Build/obj/z.o");
    mkfifo((dir.path / "app/Build/pipe").c_str(), 0600);
    fs::create_symlink("/nowhere", dir.path / "app/Build/obj/dangling");
    fs::create_directory_symlink("..", dir.path / "app/Build/up");
    write_file(dir.path / "ex.txt", "# debug files\n\n*.pdb\n");
    const std::vector<std::string> excludes = {"--exclude", "build/", "--exclude-from", "ex.txt", "--no-cache"};

    std::vector<std::string> plain = pack_with({"--no-cache"});
    ASSERT_EQ(run_tool(plain, dir.path).status, 1);  // without them the FIFO and the links are refused

    std::vector<std::string> args = pack_with(excludes);
    args.insert(args.end(), {"--json", "--depfile", "out.d"});
    RunResult run = run_tool(args, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json summary = nlohmann::json::parse(run.out);
    EXPECT_EQ(summary["excluded_count"], 3);  // Build, x.pdb, y.PDB
    EXPECT_EQ(summary["entry_count"], 3);
    RunResult listed = run_tool({"list", "out.bin"}, dir.path);
    EXPECT_NE(listed.out.find("keep.txt"), std::string::npos);
    EXPECT_NE(listed.out.find("Sub\\other.txt"), std::string::npos) << listed.out;
    for (const char* gone : {"pdb", "PDB", "Build"}) EXPECT_EQ(listed.out.find(gone), std::string::npos) << gone;
    // A file that appears in an excluded folder changes nothing, so the
    // depfile does not name it; the pattern file changes what is packed.
    const std::string depfile = read_file(dir.path / "out.d");
    EXPECT_EQ(depfile.find("Build"), std::string::npos) << depfile;
    EXPECT_NE(depfile.find((dir.path / "ex.txt").generic_string()), std::string::npos) << depfile;

    run = run_tool(pack_with(excludes), dir.path);
    EXPECT_NE(run.err.find("; 3 entries left out; "), std::string::npos) << run.err;

    write_file(dir.path / "stub.exe", stub_image());
    std::vector<std::string> build = {"build", "app", "--main", "tarnwick.exe", "-o", "out.exe", "--stub", "stub.exe"};
    build.insert(build.end(), excludes.begin(), excludes.end());
    run = run_tool(build, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(", 3 entries left out, "), std::string::npos) << run.err;
    build.push_back("--json");
    fs::remove(dir.path / "out.exe");
    run = run_tool(build, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["excluded_count"], 3);
}

// The GNU forms packagers' scripts use: each spelling packs the same
// options, so each gives the bytes of the first.
TEST(CommandLine, TakesTheGnuFormsOfOptions) {
    TempDir dir;
    // Long and compressible, so that quality and window have an effect on the packed bytes. The
    // last check of this test depends on that.
    add(dir.path, "tarnwick.exe",
        windows_program(std::string(20000, 'a') + "some text that compresses " + std::string(20000, 'b')));
    add(dir.path, "sub/data.txt", "a line of text, a line of text, a line of text\n");
    // The list covers values attached with "=", values as the next argument, short options with
    // attached values ("-mtarnwick.exe") and flags bundled with an option ("-qj2"). APP_DIR may
    // stand before or after the options or behind "--". In the third spelling --quality is given
    // as 9 and then as 3, and the last one counts. --no-cache makes each run compress for itself.
    const std::vector<std::vector<std::string>> spellings = {
        {"pack", "app", "--main=tarnwick.exe", "--output=out.bin", "--quality=3", "--window=18", "--jobs=2",
         "--quiet", "--no-cache"},
        {"pack", "app", "--main", "tarnwick.exe", "--output", "out.bin", "--quality", "3", "--window", "18", "--jobs",
         "2", "--quiet", "--no-cache"},
        {"pack", "-qj2", "--no-cache", "-mtarnwick.exe", "-oout.bin", "--quality", "9", "--quality=3", "--window=18",
         "app"},
        {"pack", "--no-cache", "-q", "-j", "2", "--quality", "3", "--window", "18", "-o", "out.bin", "-m",
         "tarnwick.exe", "--", "app"},
    };
    std::string first;
    for (const std::vector<std::string>& args : spellings) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        // Without this, a run that wrote nothing would be compared with the output of the spelling
        // before it and pass.
        fs::remove(dir.path / "out.bin");
        RunResult run = run_tool(args, dir.path);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // The first spelling supplies the reference, so for that one the comparison below is
        // trivially true; it tests the ones that follow.
        if (first.empty()) first = read_file(dir.path / "out.bin");
        EXPECT_EQ(read_file(dir.path / "out.bin"), first);
    }
    // The options were taken: the default quality and window give other bytes.
    ASSERT_EQ(run_tool({"pack", "app", "-m", "tarnwick.exe", "-o", "out.bin", "-q", "--no-cache"}, dir.path).status, 0);
    // A packer that accepted the options and ignored them would give equal bytes for all the
    // spellings above. This difference rules that out.
    EXPECT_NE(read_file(dir.path / "out.bin"), first);
}

// Output that cannot be written is a failure, whatever the command: a script
// reading `list --json` on a full disk or through a pipe whose reader has
// gone must not get an empty file and 0 (nor `diff` a 0 or 1 that it could
// take for an answer), nor a silent death by SIGPIPE.
TEST(CommandLine, OutputThatCannotBeWrittenEndsWithAMessageAndStatusOne) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    struct Sink {
        const char* name;
        const char* error;
    } sinks[] = {{"/dev/full", "No space left on device"}, {"a closed pipe", "Broken pipe"}};
    TempDir dir;
    add(dir.path, "tarnwick.exe", windows_program());
    ASSERT_EQ(run_tool(pack_ok, dir.path).status, 0);
    const std::vector<std::vector<std::string>> commands = {
        {"list", "out.bin"},   {"list", "--json", "out.bin"},   {"verify", "out.bin"},
        {"verify", "--json", "out.bin", "out.bin"},             {"align", "launcher.exe"},
        {"--help"},            {"help", "list"},                {"--version"},
        {"pack", "--help"},    {"pack", "app", "-m", "tarnwick.exe", "-o", "again.bin", "--json"},
        {"extract", "--json", "out.bin", "extracted"}, {"diff", "out.bin", "out.bin"},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        // A launcher with its block off a page boundary, for align to move.
        std::string launcher = launcher_image(read_file(dir.path / "out.bin"));
        launcher[0x98 + 36] = 0;  // file alignment 0x200
        launcher[0x98 + 37] = 2;
        launcher[0x98 + 108] = 16;  // data directories
        for (const Sink& sink : sinks) {
            SCOPED_TRACE(sink.name);
            write_file(dir.path / "launcher.exe", launcher);
            int ends[2] = {-1, -1};
            const bool to_pipe = sink.name[0] != '/';
            if (to_pipe) {
                ASSERT_EQ(pipe(ends), 0);
                close(ends[0]);  // the reader is gone before anything is written
            }
            RunResult run = run_tool(args, dir.path, to_pipe ? fs::path() : fs::path(sink.name), {}, 0, ends[1]);
            if (to_pipe) close(ends[1]);
            EXPECT_EQ(run.status, args[0] == "diff" ? 2 : 1) << run.err;  // diff's 1 says "they differ"
            EXPECT_NE(run.err.find(std::string("tarnwick-pack: standard output: cannot write: ") + sink.error + "\n"),
                      std::string::npos)
                << run.err;
        }
    }
}

// A packager with several bad names should learn of them in one run. The folder has three entries
// that cannot be packed, and the main program is wrong as well; all four must be named.
TEST(CommandLine, EveryProblemOfAFolderIsReportedAtOnce) {
    TempDir dir;
    add(dir.path, "tarnwick.exe");
    add(dir.path, "a:b");
    add(dir.path, "CON");
    fs::create_symlink("tarnwick.exe", dir.path / "app/link");
    RunResult run = run_tool({"pack", "app", "--main", "missing.exe", "-o", "out.bin"}, dir.path);
    EXPECT_EQ(run.status, 1);
    // Searched for one by one, so the order of the messages is left open.
    for (const char* message : {"app/a:b: ", "app/CON: ", "app/link: ", "--main missing.exe: "}) {
        EXPECT_NE(run.err.find(std::string("tarnwick-pack: ") + message), std::string::npos) << message << run.err;
    }
    // The count is of entries of the folder only. The missing main program is reported too but is
    // not one of them, so the number is 3 and not 4.
    const std::string count = "tarnwick-pack: app: 3 of its entries cannot be packed; nothing was written\n";
    // Compares the end of standard error with the summary, which must come last. std::min guards
    // the subtraction: if the output is shorter than the summary, the start becomes 0 instead of
    // wrapping round to a huge position, at which substr would throw.
    EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), count.size())), count) << run.err;
}

TEST(CommandLine, HelpGoesToStandardOutputWithTheExitStatuses) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string usage;
    } cases[] = {
        {{"--help"}, "Usage: tarnwick-pack <command>"},
        {{"-h"}, "Usage: tarnwick-pack <command>"},
        {{"help"}, "Usage: tarnwick-pack <command>"},
        {{"help", "list"}, "Usage: tarnwick-pack list [--json] FILE"},
        {{"pack", "--help"}, "Usage: tarnwick-pack pack APP_DIR --main RELPATH -o FILE"},
        {{"pack", "--quality", "99", "-h"}, "Usage: tarnwick-pack pack"},
        {{"verify", "-h"}, "Usage: tarnwick-pack verify [-q] [--stub FILE] [--require-stub] FILE"},
        {{"build", "--help"}, "Usage: tarnwick-pack build APP_DIR --main RELPATH -o OUT.exe"},
        {{"extract", "--help"}, "Usage: tarnwick-pack extract [<options>] FILE DIR [PATH...]"},
        {{"help", "diff"}, "Usage: tarnwick-pack diff [--changes] [--json] [--silent-install] [--max-decoded SIZE] OLD NEW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        RunResult run = run_tool(c.args, dir.path);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind(c.usage, 0), 0u) << run.out;
        EXPECT_NE(run.out.find("Exit status"), std::string::npos);
    }
    // The help is read from an installed packer too, which has no source tree.
    EXPECT_EQ(run_tool({"build", "--help"}, dir.path).out.find("this source tree"), std::string::npos);
    // After "--", "--help" is an argument like any other.
    EXPECT_EQ(run_tool({"verify", "--", "--help"}, dir.path).status, 1);
}

// The tool's list of commands comes from the table of commands: each row
// gives its line, aligned, and its own help (not a neighbour's).
TEST(CommandLine, TheToolsHelpListsEachCommandAndEachHasItsOwnHelp) {
    TempDir dir;
    const std::string commands =
        "Commands:\n"
        "  build    make a launcher from a folder or a block\n"
        "  pack     pack a folder into a bin data block\n"
        "  verify   decode every stream of a block or a launcher and check it\n"
        "  list     list the entries of a block or a launcher\n"
        "  extract  write the files of a block or a launcher into a folder\n"
        "  diff     show what a new launcher changes where an old one has run\n"
        "  align    move an older launcher's block to a page boundary in the file\n"
        "  cache    show, prune or clear the stream cache of pack and build\n"
        "\nOptions:\n";
    EXPECT_NE(run_tool({"--help"}, dir.path).out.find(commands), std::string::npos);
    for (const char* command : {"build", "pack", "verify", "list", "extract", "diff", "align", "cache"}) {
        SCOPED_TRACE(command);
        const RunResult run = run_tool({"help", command}, dir.path);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind("Usage: tarnwick-pack " + std::string(command) + " ", 0), 0u) << run.out;
        EXPECT_EQ(run_tool({command, "--help"}, dir.path).out, run.out);
    }
}

}  // namespace
}  // namespace tarnwick::pack::test
