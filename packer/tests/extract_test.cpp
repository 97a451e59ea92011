// extract: a block's files written out as the launcher lays them out, only
// inside the folder given, refused as verify refuses, and each file whole.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "bin_block.h"
#include "inspecting/extract.h"
#include "host/pack_errors.h"
#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

using fixture::File;

// Every file and folder under `root`, relative, with its content ("/" for
// a folder, "->" and the target for a link).
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    // The directory iterator throws for a missing root, so a folder that was not created is
    // reported as an empty tree instead.
    if (!fs::exists(root)) return files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        // The link test has to come first: is_regular_file follows links, so a link to a file
        // would otherwise be read as that file and the difference lost. The iterator itself does
        // not descend into linked folders.
        std::string content = entry.is_symlink()          ? "->" + fs::read_symlink(entry.path()).native()
                              : entry.is_regular_file() ? read_file(entry.path())
                                                        : "/";
        files[fs::relative(entry.path(), root).native()] = content;
    }
    return files;
}

// The messages of a Failure `run` throws, one per line; "" when it throws none.
template <typename Run>
std::string failure_of(Run run) {
    // Failure is the sole exception turned into text. Another type escapes to the test framework
    // and fails the test, so a crash of another kind cannot pass for a refusal.
    try {
        run();
    } catch (const Failure& failure) {
        std::string out;
        for (const std::string& message : failure.messages) out += message + "\n";
        return out;
    }
    return "";
}

const std::vector<File> app = {{".\\tarnwick.exe", windows_program(noise(30000, 1))},
                               {".\\data\\levels\\1.txt", std::string(5000, 'l')},
                               {".\\data\\caf\xC3\xA9.txt", "caf\xC3\xA9"},
                               {".\\empty", ""}};

TEST(Extract, ALauncherFromPackGivesBackItsFolderByteForByte) {
    TempDir dir;
    write_entries(dir.path / "app", app);
    RunResult packed = run_tool({"pack", "app", "--main", "tarnwick.exe", "-o", "app.bin", "-q"}, dir.path);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const std::string launcher = launcher_image(read_file(dir.path / "app.bin"), "My App");

    const ExtractSummary summary = extract_block(launcher, "app.exe", {dir.path / "out" / "deeper", {}, false});
    EXPECT_EQ(tree(dir.path / "out" / "deeper"), tree(dir.path / "app"));
    ASSERT_EQ(summary.files.size(), 4u);
    EXPECT_EQ(summary.decoded_bytes, 35000u + 5 + 0 + windows_program().size());
    EXPECT_EQ(summary.files[0].path, ".\\data\\caf\xC3\xA9.txt");  // block order: sorted by path
    EXPECT_EQ(summary.files[0].target, dir.path / "out" / "deeper" / "data" / "caf\xC3\xA9.txt");
    EXPECT_EQ(summary.files[0].md5, fixture::md5_hex("caf\xC3\xA9"));

    // Again over what is there: every file is replaced, nothing else added.
    write_file(dir.path / "out" / "deeper" / "empty", "stale");
    extract_block(launcher, "app.exe", {dir.path / "out" / "deeper", {}, false});
    EXPECT_EQ(tree(dir.path / "out" / "deeper"), tree(dir.path / "app"));
}

TEST(Extract, OnlyTheNamedEntriesMatchedAsWindowsMatchesNames) {
    TempDir dir;
    const std::string block = fixture::block(app);
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::string> written;  // relative, / separated
    } cases[] = {
        {{".\\data\\levels\\1.txt"}, {"data/levels/1.txt"}},
        {{"data/LEVELS/1.TXT"}, {"data/levels/1.txt"}},
        {{"data\\CAF\xC3\x89.txt", "./empty", "empty"}, {"data/caf\xC3\xA9.txt", "empty"}},
        // A folder, its entries below it.
        {{"DATA"}, {"data/caf\xC3\xA9.txt", "data/levels/1.txt"}},
        {{"./data/levels/"}, {"data/levels/1.txt"}},
        {{"data/levels", "data/levels/1.txt"}, {"data/levels/1.txt"}},
        // Patterns, as --exclude reads them.
        {{"*.TXT"}, {"data/caf\xC3\xA9.txt", "data/levels/1.txt"}},
        {{"d?ta/"}, {"data/caf\xC3\xA9.txt", "data/levels/1.txt"}},
        {{"data/*/1.txt", "e*"}, {"data/levels/1.txt", "empty"}},
        {{".\\**\\1.txt"}, {"data/levels/1.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths[0]);
        fs::remove_all(dir.path / "out");
        const ExtractSummary summary = extract_block(block, "app.bin", {dir.path / "out", c.paths, false});
        std::map<std::string, std::string> expected;
        for (const std::string& path : c.written) {
            for (const File& file : app) {
                std::string relative = file.path.substr(2);
                std::replace(relative.begin(), relative.end(), '\\', '/');
                if (relative == path) expected[path] = file.content;
            }
        }
        std::map<std::string, std::string> files;
        for (const auto& [path, content] : tree(dir.path / "out")) {
            if (content != "/") files[path] = content;
        }
        EXPECT_EQ(files, expected);
        EXPECT_EQ(summary.files.size(), c.written.size());
    }

    // Unknown paths are all named, and nothing is written, not even the folder.
    fs::remove_all(dir.path / "out");
    const std::string message = failure_of([&] {
        extract_block(block, "app.bin", {dir.path / "out", {"empty", "nope.txt", "../empty", "dat", "*.dll"}});
    });
    EXPECT_EQ(message, "nope.txt: no such entry in app.bin\n../empty: no such entry in app.bin\n"
                       "dat: no such entry in app.bin\n*.dll: matches no entry in app.bin\n");
    EXPECT_FALSE(fs::exists(dir.path / "out"));
}

TEST(Extract, RefusesWhatVerifyRefusesBeforeWritingAnything) {
    TempDir dir;
    // In most of these blocks .\a.txt is a perfectly good first entry. It would appear on disk if
    // entries were checked one by one during writing, so its absence shows that the check of the
    // whole block comes first.
    struct Case {
        const char* name;
        std::string block;
        std::string message;
    } cases[] = {
        {"a path up and out", fixture::block({{".\\a.txt", "a"}, {".\\..\\x", "x"}}, ".\\a.txt"),
         ".\\..\\x: '..' is not a file name"},
        {"a rooted path", fixture::block({{".\\a.txt", "a"}, {"\\x", "x"}}, ".\\a.txt"),
         "\\x: the path does not begin with .\\"},
        {"a drive", fixture::block({{".\\a.txt", "a"}, {".\\C:\\x", "x"}}, ".\\a.txt"), "contains ':'"},
        {"a device name", fixture::block({{".\\a.txt", "a"}, {".\\nul.txt", "x"}}, ".\\a.txt"),
         "'nul.txt' is a reserved device name"},
        {"case twins", fixture::block({{".\\a.txt", "a"}, {".\\A.TXT", "x"}}, ".\\a.txt"),
         ".\\A.TXT: same file as .\\a.txt on Windows"},
        {"a main program not carried", fixture::block({{".\\a.txt", "a"}}, ".\\m.exe"),
         "main program .\\m.exe: not among the entries"},
        {"a broken layout", fixture::block({{".\\a.txt", "a"}}, ".\\a.txt").substr(0, 20), "truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same block is tried bare and inside a launcher, since the refusal must not depend on
        // how the block was found.
        for (const std::string& file : {c.block, launcher_image(c.block)}) {
            const std::string message = failure_of([&] { extract_block(file, "bad.bin", {dir.path / "out"}); });
            // Three parts are looked for: the file's name, the particular reason, and the closing
            // statement that nothing was extracted.
            EXPECT_NE(message.find("bad.bin: "), std::string::npos) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            EXPECT_NE(message.find("bad.bin: nothing was extracted: the block fails verification"), std::string::npos)
                << message;
            EXPECT_FALSE(fs::exists(dir.path / "out"));
            // This is where .\..\x would land, one level above the output folder.
            EXPECT_FALSE(fs::exists(dir.path / "x"));
        }
    }
    // A launcher's folder name that the launcher would refuse.
    const std::string message = failure_of([&] {
        // The block itself is sound here, so the refusal can come from the folder name alone,
        // although extract writes to the folder given and not to one called con.
        extract_block(launcher_image(fixture::block({{".\\a.txt", "a"}}, ".\\a.txt"), "con"), "bad.exe",
                      {dir.path / "out", {}, false});
    });
    EXPECT_NE(message.find("application folder con: 'con' is a reserved device name"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(dir.path / "out"));
}

TEST(Extract, NoLinkBelowTheFolderIsFollowedOrReplaced) {
    TempDir dir;
    const std::string block =
        fixture::block({{".\\a.txt", "a"}, {".\\data\\b.txt", "b"}, {".\\z.txt", "z"}}, ".\\a.txt");
    // These files stand where the links lead. Their names match entries of the block, so following
    // a link would overwrite "keep".
    write_file(dir.path / "elsewhere" / "b.txt", "keep");
    write_file(dir.path / "elsewhere" / "z.txt", "keep");
    struct Case {
        const char* name;
        std::string link;    // below out/
        std::string target;  // what it points at
        std::string message;
    } cases[] = {
        {"a link to a folder", "data", (dir.path / "elsewhere").native(),
         ".\\data\\b.txt: " + (dir.path / "out" / "data").native() + ": is a link, which is not followed"},
        {"a link to a file", "z.txt", (dir.path / "elsewhere" / "z.txt").native(),
         ".\\z.txt: " + (dir.path / "out" / "z.txt").native() + ": exists and is not a regular file"},
        {"a dangling link", "z.txt", (dir.path / "nothing").native(),
         ".\\z.txt: " + (dir.path / "out" / "z.txt").native() + ": exists and is not a regular file"},
    };
    // A link in the middle of a path and a link in the place of a file are refused with different
    // messages. The dangling link matters on its own account: a plain existence check follows it,
    // finds nothing and would take the name for free.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link itself and does not enter its target, so clearing out between
        // cases leaves elsewhere intact.
        fs::remove_all(dir.path / "out");
        fs::create_directories(dir.path / "out");
        fs::create_symlink(c.target, dir.path / "out" / c.link);
        const std::string message = failure_of([&] { extract_block(block, "app.bin", {dir.path / "out", {}, false}); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(read_file(dir.path / "elsewhere" / "b.txt"), "keep");
        EXPECT_EQ(read_file(dir.path / "elsewhere" / "z.txt"), "keep");
        // Writing through the dangling link would have created this file.
        EXPECT_FALSE(fs::exists(dir.path / "nothing"));
        EXPECT_EQ(fs::read_symlink(dir.path / "out" / c.link), c.target);  // the link itself stays
    }
    // The folder given is the user's own: a link to it is followed.
    fs::remove_all(dir.path / "out");
    fs::create_directories(dir.path / "real");
    // Here out itself is the link, and the files must arrive in real. The ban on links applies
    // below the chosen folder, not to the folder.
    fs::create_symlink(dir.path / "real", dir.path / "out");
    extract_block(block, "app.bin", {dir.path / "out", {}, false});
    EXPECT_EQ(read_file(dir.path / "real" / "data" / "b.txt"), "b");
}

TEST(Extract, ADamagedStreamOrAFailedWriteStopsThereAndKeepsWhatWasWritten) {
    TempDir dir;
    const std::string content = std::string(3000, 'b') + noise(500, 2);
    // The intact stream is needed for the second case, which drops its last 5 bytes so that the
    // data begins well and ends too early.
    const std::string stream = fixture::brotli(content);
    struct Case {
        const char* name;
        // The faulty entry, placed between two good ones. Its optional fields replace the stream
        // or the stored digest, so each fault can be made without disturbing the layout.
        File second;
        const char* in_the_way;  // a file made where out/ needs a folder; "" for none
        std::string message;
    } cases[] = {
        {"a damaged stream", {".\\b.txt", content, "\x11 not a stream"}, "",
         ".\\b.txt: damaged Brotli stream (WINDOW_BITS); the one file written before it stays in "},
        {"a stream cut short", {".\\b.txt", content, stream.substr(0, stream.size() - 5)}, "",
         ".\\b.txt: truncated Brotli stream: the field ends before the stream does; the one file written before "
         "it stays"},
        {"a wrong digest", {".\\b.txt", content, "", fixture::md5_hex("other")}, "",
         ".\\b.txt: digest mismatch: stored " + fixture::md5_hex("other") + ", the decoded content has " +
             fixture::md5_hex(content) + "; the one file written before it stays in "},
        {"a file where a folder goes", {".\\sub\\b.txt", content}, "sub",
         ".\\sub\\b.txt: " + (dir.path / "out" / "sub").native() +
             ": exists and is not a folder; the one file written before it stays in " + (dir.path / "out").native()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path / "out");
        if (*c.in_the_way != '\0') write_file(dir.path / "out" / c.in_the_way, "in the way");
        // The order a, faulty, m fixes the outcome: one file is complete before the fault, which
        // the message counts, and m.exe must not appear. Unlike a bad path, a bad stream is found
        // while extracting, after writing has begun.
        const std::string block = fixture::block({{".\\a.txt", "alpha"}, c.second, {".\\m.exe", "MZ"}}, ".\\m.exe");
        const std::string message = failure_of([&] { extract_block(block, "app.bin", {dir.path / "out", {}, false}); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        std::map<std::string, std::string> expected = {{"a.txt", "alpha"}};
        // The obstacle has to survive with its content, as extract may not delete a file to make
        // room for a folder.
        if (*c.in_the_way != '\0') expected[c.in_the_way] = "in the way";
        EXPECT_EQ(tree(dir.path / "out"), expected);  // no temporary file, nothing after the fault
    }
}

TEST(Extract, AFolderSpeltInTwoLetterCasesIsOneFolderAsOnWindows) {
    TempDir dir;
    // Three spellings of one folder, with .\b.txt between them, so the match has to be remembered
    // across entries and not just from one to the next.
    const std::string block = fixture::block(
        {{".\\Data\\a.txt", "a"}, {".\\b.txt", "b"}, {".\\data\\c.txt", "c"}, {".\\DATA\\x\\d.txt", "d"}}, ".\\b.txt");
    extract_block(block, "app.bin", {dir.path / "out", {}, false});
    // The first spelling met, Data, names the folder for the rest. On a file system that tells
    // letter cases apart, data and DATA would otherwise become folders of their own.
    EXPECT_EQ(tree(dir.path / "out"), (std::map<std::string, std::string>{{"Data", "/"},
                                                                          {"Data/a.txt", "a"},
                                                                          {"Data/c.txt", "c"},
                                                                          {"Data/x", "/"},
                                                                          {"Data/x/d.txt", "d"},
                                                                          {"b.txt", "b"}}));
}


TEST(Extract, TheCommandGivesBackTheFolderOfALauncherFromBuild) {
    TempDir dir;
    write_entries(dir.path / "app", app);
    write_file(dir.path / "stub.exe", stub_image());
    write_file(dir.path / "app.ico", ico_file({png_image()}));
    RunResult built = run_tool({"build", "app", "--main", "tarnwick.exe", "-o", "app.exe", "--stub", "stub.exe",
                                "--icon", "app.ico", "--folder", "My App", "-q"},
                               dir.path);
    ASSERT_EQ(built.status, 0) << built.err;

    RunResult run = run_tool({"extract", "app.exe", "out"}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("tarnwick-pack: extracted 4 files into out: 35093 bytes decoded, ", 0), 0u) << run.err;
    EXPECT_EQ(tree(dir.path / "out"), tree(dir.path / "app"));

    RunResult json = run_tool({"extract", "--json", "app.exe", "one", "DATA/Levels/1.txt"}, dir.path);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    const nlohmann::json summary = nlohmann::json::parse(json.out);
    EXPECT_EQ(summary["file"], "app.exe");
    EXPECT_EQ(summary["output"], "one");
    EXPECT_EQ(summary["entry_count"], 1);
    EXPECT_EQ(summary["decoded_bytes"], 5000);
    EXPECT_EQ(summary["entries"],
              nlohmann::json::parse(R"([{"path": ".\\data\\levels\\1.txt", "compressed_size": )" +
                                    std::to_string(fixture::brotli(std::string(5000, 'l'), 11).size()) +
                                    R"(, "decoded_size": 5000, "md5": ")" + fixture::md5_hex(std::string(5000, 'l')) +
                                    "\"}]"));
    EXPECT_EQ(read_file(dir.path / "one" / "data" / "levels" / "1.txt"), std::string(5000, 'l'));

    RunResult quiet = run_tool({"extract", "-q", "app.exe", "two"}, dir.path);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");

    write_file(dir.path / "out.bin", fixture::block({{".\\a.txt", "a"}, {".\\..\\x", "x"}}, ".\\a.txt"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"extract", "out.bin", "three"}, 1, "tarnwick-pack: out.bin: .\\..\\x: '..' is not a file name\n"},
        {{"extract", "app.exe", "three", "tarnwick.exe", "nope"}, 1, "tarnwick-pack: nope: no such entry in app.exe\n"},
        {{"extract", "nothere.exe", "three"}, 1, "tarnwick-pack: nothere.exe: cannot open"},
        {{"extract", "app.exe"}, 2, "tarnwick-pack extract: missing DIR\n"},
        {{"extract", "--xml", "app.exe", "three"}, 2, "unknown option '--xml'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunResult refused = run_tool(c.args, dir.path);
        EXPECT_EQ(refused.status, c.status);
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(dir.path / "three"));
        EXPECT_FALSE(fs::exists(dir.path / "x"));
    }
}


TEST(Extract, TheDecodingBudgetCountsTheEntriesWrittenAndStopsInTheOneThatPassesIt) {
    TempDir dir;
    // Each large entry decodes to 3 MiB, 3145728 bytes, from a very small stream. One fits a
    // budget of 4 MiB and two do not, so the limit must act on decoded bytes and not on the size
    // of the block.
    const std::string zeros(3 << 20, '\0');
    const std::string block = fixture::block(
        {{".\\a.dat", zeros}, {".\\b.dat", zeros}, {".\\c.dat", "c"}, {".\\tarnwick.exe", "MZ"}});
    write_file(dir.path / "big.bin", block);
    const std::string stopped = ".\\b.dat: the block decodes to more than 4194304 bytes, the decoding budget; "
                                "decoding stopped in this entry (--max-decoded SIZE or TARNWICK_MAX_DECODED raises "
                                "it); the one file written before it stays in ";
    // After .\a.dat 3145728 of the 4194304 bytes are used. .\b.dat would bring the sum to 6291456,
    // so decoding stops inside it, no part of it is kept, and .\a.dat stays.
    const std::string message =
        failure_of([&] { extract_block(block, "big.bin", {dir.path / "out", {}, false, uint64_t{4} << 20}); });
    EXPECT_NE(message.find(stopped), std::string::npos) << message;
    EXPECT_EQ(tree(dir.path / "out"), (std::map<std::string, std::string>{{"a.dat", zeros}}));
    // Only what is written counts.
    extract_block(block, "big.bin", {dir.path / "some", {"b.dat", "c.dat"}, false, uint64_t{4} << 20});
    // Skipping .\a.dat leaves 3145728 + 1 bytes to decode, which fits the same budget that stopped
    // the full extraction.
    EXPECT_EQ(tree(dir.path / "some"), (std::map<std::string, std::string>{{"b.dat", zeros}, {"c.dat", "c"}}));

    // The option and the environment variable must have the same effect. 7M is enough for the
    // whole block, 2 * 3145728 + 1 + 2 = 6291459 bytes. The last diff also passes with it although
    // the block is given twice, which would be over the limit if OLD were decoded and counted too.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string message;
    } cases[] = {
        {{"extract", "--max-decoded", "4M", "big.bin", "one"}, {}, 1, stopped},
        {{"extract", "big.bin", "two"}, {"TARNWICK_MAX_DECODED=4M"}, 1, stopped},
        {{"extract", "--max-decoded", "7M", "big.bin", "three"}, {}, 0, ""},
        {{"extract", "--max-decoded", "lots", "big.bin", "four"}, {}, 2, "must be a size such as 500M"},
        {{"diff", "--max-decoded", "4M", "big.bin", "big.bin"}, {}, 2, "big.bin: .\\b.dat: the block decodes to more"},
        {{"diff", "big.bin", "big.bin"}, {"TARNWICK_MAX_DECODED=7M"}, 0, ""},
    };
    for (const Case& c : cases) {
        // The environment is part of the trace because it is what sets the limit in some cases,
        // and the arguments alone would not show that.
        SCOPED_TRACE(testing::PrintToString(c.args) + testing::PrintToString(c.env));
        RunResult run = run_tool(c.args, dir.path, {}, c.env);
        EXPECT_EQ(run.status, c.status) << run.err;
        // The successful cases have an empty message, which is found in whatever stderr holds, so
        // for them the status is the real check.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// The budget is a number of bytes that may be decoded: a block that decodes
// to exactly that many passes, one byte less stops in its last byte's entry.
// The empty entry after it costs nothing, so it needs no room.
TEST(DecodingBudget, ABlockOfExactlyTheBudgetPassesAndOneByteLessStops) {
    TempDir dir;
    std::string content(150000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    write_file(dir.path / "app.bin",
               fixture::block({{".\\a.dat", content}, {".\\tarnwick.exe", "MZ"}, {".\\empty.txt", ""}}));
    const uint64_t total = content.size() + 2;
    struct Case {
        std::string command;
        uint64_t budget;
        bool from_variable;
        int status;
    } cases[] = {
        {"verify", total, false, 0},
        {"verify", total - 1, false, 1},
        {"verify", total, true, 0},
        {"verify", total - 1, true, 1},
        {"extract", total, false, 0},
        {"extract", total - 1, false, 1},
        {"extract", total, true, 0},
        {"extract", total - 1, true, 1},
        {"diff", total, false, 0},
        {"diff", total - 1, false, 2},
        {"diff", total, true, 0},
        {"diff", total - 1, true, 2},
    };
    int run_number = 0;
    for (const Case& c : cases) {
        const std::string budget = std::to_string(c.budget);
        SCOPED_TRACE(c.command + (c.from_variable ? " TARNWICK_MAX_DECODED=" : " --max-decoded ") + budget);
        std::vector<std::string> args = {c.command};
        if (!c.from_variable) args.insert(args.end(), {"--max-decoded", budget});
        args.push_back("app.bin");
        const std::string out = "out" + std::to_string(++run_number);
        if (c.command == "extract") args.push_back(out);
        if (c.command == "diff") args.push_back("app.bin");
        RunResult run = run_tool(args, dir.path, {},
                                 c.from_variable ? std::vector<std::string>{"TARNWICK_MAX_DECODED=" + budget}
                                                 : std::vector<std::string>{});
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status != 0) {
            EXPECT_NE(run.err.find(".\\tarnwick.exe: the block decodes to more than " + budget +
                                   " bytes, the decoding budget"),
                      std::string::npos)
                << run.err;
        }
        if (c.command == "extract") {
            // Sizes, so that a failure does not print the whole file.
            std::map<std::string, size_t> written = {{"a.dat", content.size()}};
            if (c.status == 0) written.insert({{"tarnwick.exe", 2}, {"empty.txt", 0}});
            std::map<std::string, size_t> found;
            for (const auto& [path, bytes] : tree(dir.path / out)) found[path] = bytes.size();
            EXPECT_EQ(found, written);
        }
    }
}

}  // namespace
}  // namespace tarnwick::pack::test
