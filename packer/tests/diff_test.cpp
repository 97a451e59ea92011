// diff: what starting NEW does where OLD has run, entry by entry, with the
// main program, the folder, the bytes written and what stands in the way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bin_block.h"
#include "building/diff.h"
#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

using fixture::File;

// The diff of two files (blocks or launchers); the files are kept for the
// inspections' views.
struct Compared {
    // Both strings are members so that what the inspections read stays alive for as long as the
    // diff does; the constructor parameters are already moved from when its body runs.
    std::string old_file, new_file;
    BlockDiff diff;
    Compared(std::string old_content, std::string new_content)
        : old_file(std::move(old_content)), new_file(std::move(new_content)) {
        // The two sides are read differently. OLD gets a layout inspection, which takes no
        // decoding limit, while NEW is inspected under default_max_decoded because its entries'
        // decoded sizes and the bytes to write have to be known.
        diff = diff_blocks(inspect_layout(old_file, "old"), inspect(new_file, "new", default_max_decoded));
    }
};

// "<change> <path>" for each entry, in the diff's order.
std::vector<std::string> changes(const BlockDiff& diff) {
    // Joining change and path into one string lets a test compare kinds, spellings and order in a
    // single assertion, with a readable list when it fails.
    std::vector<std::string> out;
    for (const EntryChange& entry : diff.entries) {
        out.push_back(std::string(change_name(entry.change)) + " " + entry.path);
    }
    return out;
}

// v1 and v2 have the same length, 4000 + 100 = 4100 bytes, so a rewrite cannot be recognised by
// size: the content or its digest has to differ. They must stay above the two file lists, which
// copy them during static initialisation.
const std::string v1 = std::string(4000, '1') + noise(100, 1);
const std::string v2 = std::string(4000, '2') + noise(100, 2);

// OLD's side of the pair. Two of these paths, app.exe and gone.txt, have no counterpart in
// new_files and so end up left behind.
const std::vector<File> old_files = {{".\\app.exe", "MZ old"},
                                     {".\\data\\same.txt", "same"},
                                     {".\\data\\changed.txt", v1},
                                     {".\\gone.txt", "gone"}};
// NEW's side. Same.TXT has the old content under another spelling, changed.txt has the old path
// with other content, and app2.exe and new.txt have paths that OLD lacks, which gives one
// unchanged entry, one rewritten and two added.
const std::vector<File> new_files = {{".\\app2.exe", "MZ new"},
                                     {".\\DATA\\Same.TXT", "same"},
                                     {".\\data\\changed.txt", v2},
                                     {".\\data\\new.txt", "new"}};

TEST(Diff, EachKindOfEntryTheMainProgramAndTheBytesWritten) {
    const Compared c(fixture::block(old_files, ".\\app.exe"), fixture::block(new_files, ".\\app2.exe"));
    const BlockDiff& diff = c.diff;
    // NEW's entries come first in their block's order, then what OLD leaves behind in OLD's order.
    // The indexes used below rely on this: 0 to 3 belong to NEW, 4 and 5 to OLD.
    EXPECT_EQ(changes(diff), (std::vector<std::string>{"added .\\app2.exe", "unchanged .\\DATA\\Same.TXT",
                                                        "rewritten .\\data\\changed.txt", "added .\\data\\new.txt",
                                                        "left behind .\\app.exe", "left behind .\\gone.txt"}));
    // The entry's path keeps NEW's spelling, so OLD's spelling of the same file has to be carried
    // separately.
    EXPECT_EQ(diff.entries[1].old_path, ".\\data\\same.txt");
    EXPECT_EQ(diff.entries[2].old_md5, fixture::md5_hex(v1));
    EXPECT_EQ(diff.entries[2].md5, fixture::md5_hex(v2));
    EXPECT_EQ(diff.entries[2].decoded_size, v2.size());
    // A left behind entry is not in NEW, so there is no decoded size to give; the field is empty
    // rather than zero, which would read as an empty file.
    EXPECT_FALSE(diff.entries[4].decoded_size.has_value());
    // Added and rewritten entries count, the unchanged one does not: 6 for "MZ new", 4100 for v2
    // and 3 for "new" make 4109. The 4 bytes of "same" are missing from the sum on purpose, and
    // the compressed total follows the same rule.
    EXPECT_EQ(diff.decoded_bytes, 6u + v2.size() + 3u);
    EXPECT_EQ(diff.compressed_bytes,
              fixture::brotli("MZ new").size() + fixture::brotli(v2).size() + fixture::brotli("new").size());
    EXPECT_EQ(diff.added, 2u);
    EXPECT_EQ(diff.rewritten, 1u);
    EXPECT_EQ(diff.unchanged, 1u);
    EXPECT_EQ(diff.left_behind, 2u);
    EXPECT_TRUE(diff.main_program_changed);
    EXPECT_EQ(diff.old_main_program, ".\\app.exe");
    EXPECT_FALSE(diff.folder_changed);
    // Both inputs are bare blocks, which name no application folder, so the folder is absent and
    // cannot count as changed.
    EXPECT_FALSE(diff.folder.has_value());
    EXPECT_TRUE(changes_machine(diff));
    EXPECT_TRUE(diff.conflicts.empty());

    // The report pads the change names to one column, so the spaces in the expected lines are part
    // of what is tested.
    const std::string text = diff_text(diff);
    EXPECT_NE(text.find("added       .\\app2.exe (6 bytes)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("unchanged   .\\DATA\\Same.TXT (spelt .\\data\\same.txt on the machine)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("left behind .\\gone.txt\n"), std::string::npos) << text;
    EXPECT_NE(text.find("main program: .\\app2.exe (changed from .\\app.exe)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("note: the launcher never deletes a file: what is left behind stays in users' folders\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("2 added, 1 rewritten, 1 unchanged, 2 left behind; a warm machine decodes and writes " +
                        std::to_string(diff.decoded_bytes) + " bytes"),
              std::string::npos)
        << text;
}

TEST(Diff, WhatChangesTheMachineAndWhatDoesNot) {
    const std::string old_block = fixture::block(old_files, ".\\app.exe");
    std::vector<File> fewer = old_files;
    // The last old file is gone.txt. Without it NEW has nothing to write and one file to leave in
    // place, and leaving a file in place does not change the machine.
    fewer.pop_back();
    std::vector<File> recased = old_files;
    // The content is untouched, so the digest still matches; only the letters of the path differ,
    // and the case below respells the main program as well.
    recased[1].path = ".\\Data\\SAME.txt";
    struct Case {
        const char* name;
        std::string new_block;
        bool changes;
    } cases[] = {
        {"the same block", old_block, false},
        {"an entry only left behind", fixture::block(fewer, ".\\app.exe"), false},
        {"a path spelt in other letters", fixture::block(recased, ".\\APP.exe"), false},
        {"an entry added", fixture::block(new_files, ".\\app2.exe"), true},
        {"another main program among the same files", fixture::block(old_files, ".\\gone.txt"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Compared compared(old_block, c.new_block);
        // The last case shows that changes_machine looks beyond the bytes written: choosing
        // .\gone.txt as main program writes nothing, yet NEW starts something else.
        EXPECT_EQ(changes_machine(compared.diff), c.changes);
        // Naming the one case that writes bytes checks both directions at once: it must have a
        // non-zero count and the other four must have zero. The std::string makes this a
        // comparison of text and not of pointers.
        EXPECT_EQ(compared.diff.decoded_bytes == 0, c.name != std::string("an entry added"));
    }
}

TEST(Diff, AnotherFolderAddsEverythingAndLeavesTheOldFolderBehind) {
    // Old and new blocks are built from the same files and the same main program, so the folder
    // name is the sole difference. Identical files still count as 4 added and 4 left behind,
    // because they are looked for in a folder where OLD wrote nothing.
    const std::string old_block = fixture::block(old_files, ".\\app.exe");
    const std::string new_block = fixture::block(old_files, ".\\app.exe");
    const Compared moved(launcher_image(old_block, "Old App"), launcher_image(new_block, "New App"));
    EXPECT_TRUE(moved.diff.folder_changed);
    EXPECT_EQ(moved.diff.added, 4u);
    EXPECT_EQ(moved.diff.left_behind, 4u);
    EXPECT_EQ(moved.diff.unchanged, 0u);
    EXPECT_TRUE(changes_machine(moved.diff));
    const std::string text = diff_text(moved.diff);
    EXPECT_NE(text.find("folder: New App (changed from Old App)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("warning: the application folder changes from Old App to New App: NEW writes every file "
                        "afresh in New App and leaves Old App with all of OLD's files in place\n"),
              std::string::npos)
        << text;

    // Windows folders ignore letter case; a bare block has no folder to compare.
    for (const Compared& same : {Compared(launcher_image(old_block, "My App"), launcher_image(new_block, "MY APP")),
                                 Compared(launcher_image(old_block, "Old App"), new_block),
                                 Compared(launcher_image(old_block), launcher_image(new_block, "tarnwick"))}) {
        // The third pair gives launcher_image no folder name on the old side and "tarnwick" on the
        // new side. They must compare equal, which ties the default name to that word.
        EXPECT_FALSE(same.diff.folder_changed);
        EXPECT_EQ(same.diff.unchanged, 4u);
        EXPECT_FALSE(changes_machine(same.diff));
    }
}

TEST(Diff, OldFilesInTheWayOfNewOnes) {
    // Two opposite collisions. OLD's file .\lib sits where NEW needs the folder .\LIB, found
    // despite the letter case, and OLD's .\doc\a.txt implies a folder .\doc where NEW carries a
    // file of that name. .\m.exe is the same on both sides and must raise nothing.
    const Compared c(fixture::block({{".\\m.exe", "MZ"}, {".\\lib", "a file"}, {".\\doc\\a.txt", "a"}}, ".\\m.exe"),
                     fixture::block({{".\\m.exe", "MZ"}, {".\\LIB\\x.dll", "x"}, {".\\doc", "a file now"}},
                                    ".\\m.exe"));
    // The outcomes differ: a file blocking a folder leaves one entry unwritten, while a folder
    // blocking a file makes the start itself fail. The messages follow NEW's entry order and quote
    // both spellings.
    EXPECT_EQ(c.diff.conflicts,
              (std::vector<std::string>{
                  ".\\LIB\\x.dll: needs a folder where OLD left the file .\\lib: NEW never writes it",
                  ".\\doc: OLD left a folder there (holding .\\doc\\a.txt), which the launcher cannot read as a "
                  "file: every start of NEW ends with an error"}));
    EXPECT_TRUE(changes_machine(c.diff));
    EXPECT_NE(diff_text(c.diff).find("warning: .\\doc: OLD left a folder there"), std::string::npos);
}


// Two versions of an application folder, and launchers of them made by
// build with `stub` (the test stub unless given).
struct Versions {
    TempDir dir;
    // The stub name goes to the tool as given, so the default refers to the stub.exe written into
    // the temporary folder, while a caller can pass the path of another stub.
    explicit Versions(const std::string& stub = "stub.exe") {
        write_file(dir.path / "stub.exe", stub_image());
        write_file(dir.path / "app.ico", ico_file({png_image()}));
        for (const auto& [folder, files] : {std::pair("v1", &old_files), std::pair("v2", &new_files)}) {
            write_entries(dir.path / folder, *files);
        }
        // The three launchers cover two comparisons. old.exe and new.exe differ in files, but
        // their folder names differ in letter case alone, so the folder counts as unchanged.
        // moved.exe repeats new.exe's files under another folder name.
        build("v1", "app.exe", "old.exe", "My App", stub);
        build("v2", "app2.exe", "new.exe", "MY APP", stub);
        build("v2", "app2.exe", "moved.exe", "Other App", stub);
    }
    void build(const std::string& folder, const std::string& main, const std::string& out, const std::string& name,
               const std::string& stub) {
        RunResult run = run_tool({"build", folder, "--main", main, "-o", out, "--folder", name, "--stub", stub,
                                  "--icon", "app.ico", "-q", "--no-cache"},
                                 dir.path);
        // A fatal assertion needs a function that returns void, which a constructor is not; that
        // is why the check sits in this method. It ends this call, not the constructor that made
        // it.
        ASSERT_EQ(run.status, 0) << run.err;
    }
};

TEST(Diff, TheCommandOnTwoLaunchersInTextAndJsonWithDiffsExitStatus) {
    Versions v;
    RunResult text = run_tool({"diff", "old.exe", "new.exe"}, v.dir.path);
    // The exit status follows the diff convention: 0 when NEW changes nothing, 1 when it does, 2
    // for trouble. Status 1 is therefore a success here, and stderr must stay empty.
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_EQ(text.err, "");
    for (const char* line : {"added       .\\app2.exe (6 bytes)\n",
                             "unchanged   .\\DATA\\Same.TXT (spelt .\\data\\same.txt on the machine)\n",
                             "rewritten   .\\data\\changed.txt (4100 bytes)\n",
                             "left behind .\\gone.txt\n",
                             "main program: .\\app2.exe (changed from .\\app.exe)\n",
                             "folder: MY APP (unchanged)\n",
                             "2 added, 1 rewritten, 1 unchanged, 2 left behind; a warm machine decodes and writes 4109 "
                             "bytes ("}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    }
    RunResult changed = run_tool({"diff", "--json", "old.exe", "new.exe"}, v.dir.path);
    EXPECT_EQ(changed.status, 1) << changed.err;
    const nlohmann::json entries = nlohmann::json::parse(changed.out)["entries"];
    ASSERT_EQ(entries.size(), 6u) << changed.out;
    // Comparing the whole object also catches a key added or dropped. build orders entries by the
    // bytes of their paths, so the capital D of DATA sorts before .\app2.exe and this entry comes
    // first, unlike in the block test above.
    EXPECT_EQ(entries[0], nlohmann::json::parse(R"({"path": ".\\DATA\\Same.TXT", "change": "unchanged",
        "compressed_size": )" + std::to_string(fixture::brotli("same", 11).size()) +
                                                R"(, "decoded_size": 4, "md5": ")" + fixture::md5_hex("same") +
                                                R"(", "old_path": ".\\data\\same.txt", "old_md5": ")" +
                                                fixture::md5_hex("same") + "\"}"));
    // The fields that describe NEW's copy are null, not left out, for a file NEW does not carry;
    // old_md5 is what remains known.
    EXPECT_EQ(entries[5], nlohmann::json::parse(R"({"path": ".\\gone.txt", "change": "left_behind",
        "compressed_size": null, "decoded_size": null, "md5": null, "old_path": null, "old_md5": ")" +
                                                fixture::md5_hex("gone") + "\"}"));
    const nlohmann::json counts = nlohmann::json::parse(changed.out);
    // Two added and one rewritten entry make the three writes.
    EXPECT_EQ(counts["writes"]["entry_count"], 3);
    EXPECT_EQ(counts["writes"]["decoded_bytes"], 4109);
    EXPECT_EQ(counts["added"], 2);
    EXPECT_EQ(counts["rewritten"], 1);
    EXPECT_EQ(counts["unchanged"], 1);
    EXPECT_EQ(counts["left_behind"], 2);
    EXPECT_EQ(counts["main_program"], ".\\app2.exe");
    EXPECT_EQ(counts["old_main_program"], ".\\app.exe");
    EXPECT_EQ(counts["main_program_changed"], true);
    EXPECT_EQ(counts["folder_changed"], false);
    EXPECT_EQ(counts["changes_machine"], true);

    // The 4 files of NEW and the 4 of OLD share no folder, so nothing pairs up and the list has 8
    // entries, with index 7 as its last.
    RunResult json = run_tool({"diff", "--json", "old.exe", "moved.exe"}, v.dir.path);
    EXPECT_EQ(json.status, 1) << json.err;
    const nlohmann::json moved = nlohmann::json::parse(json.out);
    EXPECT_EQ(moved["folder"], "Other App");
    EXPECT_EQ(moved["old_folder"], "My App");
    EXPECT_EQ(moved["folder_changed"], true);
    EXPECT_EQ(moved["added"], 4);
    EXPECT_EQ(moved["left_behind"], 4);
    EXPECT_EQ(moved["entries"][0]["change"], "added");
    EXPECT_EQ(moved["entries"][7]["change"], "left_behind");
    EXPECT_EQ(moved["main_program_changed"], true);
    RunResult warned = run_tool({"diff", "old.exe", "moved.exe"}, v.dir.path);
    EXPECT_NE(warned.out.find("warning: the application folder changes from My App to Other App"), std::string::npos)
        << warned.out;

    // A launcher compared with itself is the plain way to reach status 0.
    RunResult same = run_tool({"diff", "--json", "new.exe", "new.exe"}, v.dir.path);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(nlohmann::json::parse(same.out)["changes_machine"], false);

    // The third field replaces the entry's stream with bytes that do not decode. The layout stays
    // readable, so the fault shows up when NEW is decoded.
    write_file(v.dir.path / "bad.bin", fixture::block({{".\\a.txt", "a", "\x11 not a stream"}}, ".\\a.txt"));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } troubles[] = {
        {{"diff", "old.exe", "bad.bin"}, "tarnwick-pack: bad.bin: .\\a.txt: damaged Brotli stream"},
        {{"diff", "old.exe", "nothere.exe"}, "tarnwick-pack: nothere.exe: cannot open"},
        {{"diff", "old.exe"}, "tarnwick-pack diff: missing NEW\n"},
        {{"diff", "a", "b", "c"}, "unexpected argument 'c'"},
    };
    for (const Case& c : troubles) {
        SCOPED_TRACE(c.args.back());
        RunResult run = run_tool(c.args, v.dir.path);
        // Unreadable input and wrong usage share status 2, so that a script cannot mistake a
        // failure for status 1, a real difference.
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST(Diff, AnotherFolderBetweenLaunchersOfTheRealStub) {
    const char* windows_build = std::getenv("TARNWICK_TEST_WINDOWS_BUILD");
    // An empty variable counts as unset; otherwise the stub path would begin at the root folder.
    if (windows_build == nullptr || *windows_build == '\0') {
        GTEST_SKIP() << "set TARNWICK_TEST_WINDOWS_BUILD to a Windows build folder to use its stub";
    }
    Versions v(std::string(windows_build) + "/libs/portable/tarnwick-stub.exe");
    RunResult same = run_tool({"diff", "new.exe", "new.exe"}, v.dir.path);
    EXPECT_EQ(same.status, 0) << same.err;
    // new.exe and moved.exe carry the same v2 files and main program, so 4 added and 0 unchanged
    // can come from the folder name alone.
    RunResult moved = run_tool({"diff", "--json", "new.exe", "moved.exe"}, v.dir.path);
    EXPECT_EQ(moved.status, 1) << moved.err;
    const nlohmann::json json = nlohmann::json::parse(moved.out);
    EXPECT_EQ(json["folder_changed"], true);
    EXPECT_EQ(json["old_folder"], "MY APP");
    EXPECT_EQ(json["added"], 4);
    EXPECT_EQ(json["unchanged"], 0);
}

}  // namespace
}  // namespace tarnwick::pack::test
