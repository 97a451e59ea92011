// diff: what starting NEW does where OLD has run, entry by entry, with the
// main program, the folder, the bytes written and what stands in the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "bin_block.h"
#include "inspecting/diff.h"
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

const std::string old_program = windows_program("old"), new_program = windows_program("new");
const std::vector<File> old_files = {{".\\app.exe", old_program},
                                     {".\\data\\same.txt", "same"},
                                     {".\\data\\changed.txt", v1},
                                     {".\\gone.txt", "gone"}};
const std::vector<File> new_files = {{".\\app2.exe", new_program},
                                     {".\\DATA\\Same.TXT", "same"},
                                     {".\\data\\changed.txt", v2},
                                     {".\\data\\new.txt", "new"}};

TEST(Diff, EachKindOfEntryTheMainProgramAndTheBytesWritten) {
    const Compared c(fixture::block(old_files, ".\\app.exe"), fixture::block(new_files, ".\\app2.exe"));
    const BlockDiff& diff = c.diff;
    EXPECT_EQ(changes(diff), (std::vector<std::string>{"added .\\app2.exe", "unchanged .\\DATA\\Same.TXT",
                                                        "rewritten .\\data\\changed.txt", "added .\\data\\new.txt",
                                                        "left behind .\\app.exe", "left behind .\\gone.txt"}));
    EXPECT_EQ(diff.entries[1].old_path, ".\\data\\same.txt");
    EXPECT_EQ(diff.entries[2].old_md5, fixture::md5_hex(v1));
    EXPECT_EQ(diff.entries[2].md5, fixture::md5_hex(v2));
    EXPECT_EQ(diff.entries[2].decoded_size, v2.size());
    EXPECT_FALSE(diff.entries[4].decoded_size.has_value());
    EXPECT_EQ(diff.decoded_bytes, new_program.size() + v2.size() + 3u);
    EXPECT_EQ(diff.compressed_bytes,
              fixture::brotli(new_program).size() + fixture::brotli(v2).size() + fixture::brotli("new").size());
    EXPECT_EQ(diff.added, 2u);
    EXPECT_EQ(diff.rewritten, 1u);
    EXPECT_EQ(diff.same_digest, 1u);
    EXPECT_EQ(diff.left_behind, 2u);
    EXPECT_TRUE(diff.main_program_changed);
    EXPECT_EQ(diff.old_main_program, ".\\app.exe");
    EXPECT_FALSE(diff.folder_changed);
    EXPECT_FALSE(diff.folder.has_value());
    EXPECT_TRUE(changes_machine(diff));
    EXPECT_TRUE(diff.conflicts.empty());

    const std::string text = diff_text(diff);
    EXPECT_NE(text.find("added       .\\app2.exe (91 bytes)\n"), std::string::npos) << text;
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
    const std::string old_block = fixture::block(old_files, ".\\app.exe");
    const std::string new_block = fixture::block(old_files, ".\\app.exe");
    const Compared moved(launcher_image(old_block, "Old App"), launcher_image(new_block, "New App"));
    EXPECT_TRUE(moved.diff.folder_changed);
    EXPECT_EQ(moved.diff.added, 4u);
    EXPECT_EQ(moved.diff.left_behind, 4u);
    EXPECT_EQ(moved.diff.same_digest, 0u);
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
        EXPECT_FALSE(same.diff.folder_changed);
        EXPECT_EQ(same.diff.same_digest, 4u);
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
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_EQ(text.err, "");
    for (const char* line : {"added       .\\app2.exe (91 bytes)\n",
                             "unchanged   .\\DATA\\Same.TXT (spelt .\\data\\same.txt on the machine)\n",
                             "rewritten   .\\data\\changed.txt (4100 bytes)\n",
                             "left behind .\\gone.txt\n",
                             "main program: .\\app2.exe (changed from .\\app.exe)\n",
                             "folder: MY APP (unchanged)\n",
                             "2 added, 1 rewritten, 1 unchanged, 2 left behind; a warm machine decodes and writes 4194 "
                             "bytes ("}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    }
    RunResult changed = run_tool({"diff", "--json", "old.exe", "new.exe"}, v.dir.path);
    EXPECT_EQ(changed.status, 1) << changed.err;
    const nlohmann::json entries = nlohmann::json::parse(changed.out)["entries"];
    ASSERT_EQ(entries.size(), 6u) << changed.out;
    EXPECT_EQ(entries[0], nlohmann::json::parse(R"({"path": ".\\DATA\\Same.TXT", "change": "unchanged",
        "compressed_size": )" + std::to_string(fixture::brotli("same", 11).size()) +
                                                R"(, "decoded_size": 4, "md5": ")" + fixture::md5_hex("same") +
                                                R"(", "old_path": ".\\data\\same.txt", "old_md5": ")" +
                                                fixture::md5_hex("same") + "\"}"));
    EXPECT_EQ(entries[5], nlohmann::json::parse(R"({"path": ".\\gone.txt", "change": "left_behind",
        "compressed_size": null, "decoded_size": null, "md5": null, "old_path": null, "old_md5": ")" +
                                                fixture::md5_hex("gone") + "\"}"));
    const nlohmann::json counts = nlohmann::json::parse(changed.out);
    EXPECT_EQ(counts["writes"]["entry_count"], 3);
    EXPECT_EQ(counts["writes"]["decoded_bytes"], new_program.size() + v2.size() + 3);
    EXPECT_EQ(counts["added"], 2);
    EXPECT_EQ(counts["rewritten"], 1);
    EXPECT_EQ(counts["unchanged"], 1);
    EXPECT_EQ(counts["left_behind"], 2);
    EXPECT_EQ(counts["main_program"], ".\\app2.exe");
    EXPECT_EQ(counts["old_main_program"], ".\\app.exe");
    EXPECT_EQ(counts["main_program_changed"], true);
    EXPECT_EQ(counts["folder_changed"], false);
    EXPECT_EQ(counts["changes_machine"], true);

    // --changes: no unchanged entry, in the text and the JSON; the counts stay.
    RunResult only = run_tool({"diff", "--changes", "old.exe", "new.exe"}, v.dir.path);
    EXPECT_EQ(only.status, 1) << only.err;
    EXPECT_EQ(only.out.find("unchanged   "), std::string::npos) << only.out;
    EXPECT_EQ(only.out, [&] {
        std::string out = text.out;
        const size_t at = out.find("unchanged   ");
        return at == std::string::npos ? out : out.erase(at, out.find('\n', at) + 1 - at);
    }()) << only.out;
    RunResult only_json = run_tool({"diff", "--changes", "--json", "old.exe", "new.exe"}, v.dir.path);
    const nlohmann::json filtered = nlohmann::json::parse(only_json.out);
    ASSERT_EQ(filtered["entries"].size(), 5u) << only_json.out;
    for (const nlohmann::json& entry : filtered["entries"]) EXPECT_NE(entry["change"], "unchanged");
    EXPECT_EQ(filtered["unchanged"], 1);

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

    RunResult same = run_tool({"diff", "--json", "new.exe", "new.exe"}, v.dir.path);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(nlohmann::json::parse(same.out)["changes_machine"], false);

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


TEST(Diff, TheNameOfNewAndSilentInstallDecideHowItStarts) {
    struct Case {
        const char* name;
        bool silent_install;
        bool removes_folder;
        std::vector<std::string> arguments;
    } cases[] = {
        {"app.exe", false, false, {}},
        {"Setup-Install.EXE", false, true, {"--install"}},
        {"reinstall.exe", false, true, {"--install"}},
        {"dir/setup-install", false, false, {}},  // typed without its extension: no mode
        {"faqs.exe", false, false, {"--quick_support"}},
        {"App-QS.Exe", false, false, {"--quick_support"}},
        // An argument given: the name decides nothing.
        {"app-qs.exe", true, true, {"--silent-install"}},
        {"setup-install.exe", true, true, {"--silent-install"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StartModes modes = start_modes(c.name, c.silent_install);
        EXPECT_EQ(modes.removes_folder, c.removes_folder);
        EXPECT_EQ(modes.main_program_arguments, c.arguments);
    }
}

TEST(Diff, ANewThatRemovesTheFolderWritesEveryEntryAndLeavesNothingBehind) {
    const Compared c(fixture::block(old_files, ".\\app.exe"), fixture::block(new_files, ".\\app2.exe"));
    const std::string old_block = fixture::block(old_files, ".\\app.exe");
    const BlockDiff diff = diff_blocks(inspect_layout(old_block, "old"), inspect(c.new_file, "new", default_max_decoded),
                                       start_modes("new-install.exe", false));
    EXPECT_EQ(changes(diff), (std::vector<std::string>{"added .\\app2.exe", "added .\\DATA\\Same.TXT",
                                                        "added .\\data\\changed.txt", "added .\\data\\new.txt"}));
    EXPECT_EQ(diff.left_behind, 0u);
    EXPECT_EQ(diff.decoded_bytes, new_program.size() + 4 + v2.size() + 3);
    EXPECT_TRUE(diff.conflicts.empty());
    EXPECT_TRUE(changes_machine(diff));
    const std::string text = diff_text(diff);
    EXPECT_NE(text.find("note: NEW removes the folder first (its name ends in install.exe): every entry is "
                        "written, no file is left behind\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("the main program gets --install\n"), std::string::npos) << text;

    // Even the same block changes the machine then: every file is written again.
    const BlockDiff same = diff_blocks(inspect_layout(old_block, "old"), inspect(old_block, "new", default_max_decoded),
                                       start_modes("x", true));
    EXPECT_EQ(same.added, 4u);
    EXPECT_TRUE(changes_machine(same));
}

// An installed folder: NEW's files extracted, then changed by a case's setup.
struct Installed {
    TempDir dir;
    fs::path folder;
    std::string block;
    Inspection inspection;
    Installed(const std::vector<File>& files, const std::string& main) : folder(dir.path / "app") {
        block = fixture::block(files, main);
        inspection = inspect(block, "new", default_max_decoded);
        for (const File& file : files) write_file(folder / host_path(file.path), file.content);
    }
    static fs::path host_path(std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return path.substr(2);
    }
    fs::path at(const std::string& path) const { return folder / host_path(path); }
};

// "<change> <path>" with what a case looks at besides.
std::vector<std::string> predicted(const FolderDiff& diff) {
    std::vector<std::string> out;
    for (const EntryChange& entry : diff.entries) {
        std::string line = std::string(change_name(entry.change)) + " " + entry.path;
        if (entry.through_link) line += " through " + entry.link + " -> " + entry.link_target;
        if (!entry.problem.empty()) line += ": " + entry.problem;
        out.push_back(line);
    }
    return out;
}

TEST(Diff, AnInstalledFolderInEachStateIsPredictedByTheLaunchersRules) {
    const std::vector<File> files = {{".\\app.exe", "MZ program"},
                                     {".\\data\\a.txt", "alpha"},
                                     {".\\data\\sub\\b.txt", "beta"},
                                     {".\\readme.txt", "read me"}};
    struct Case {
        const char* name;
        std::function<void(const Installed&)> setup;
        std::vector<std::string> entries;
        bool main_program_starts;
        bool changes;
    } cases[] = {
        {"as NEW left it", [](const Installed&) {},
         {"unchanged .\\app.exe", "unchanged .\\data\\a.txt", "unchanged .\\data\\sub\\b.txt",
          "unchanged .\\readme.txt"},
         true, false},
        {"a truncated file and a missing one",
         [](const Installed& i) {
             write_file(i.at(".\\data\\a.txt"), "alp");
             fs::remove(i.at(".\\readme.txt"));
         },
         {"unchanged .\\app.exe", "rewritten .\\data\\a.txt", "unchanged .\\data\\sub\\b.txt", "added .\\readme.txt"},
         true, true},
        {"a folder where a file goes ends the start",
         [](const Installed& i) {
             fs::remove(i.at(".\\data\\a.txt"));
             fs::create_directories(i.at(".\\data\\a.txt") / "inside");
         },
         {"unchanged .\\app.exe", "ends start .\\data\\a.txt: a folder stands there, which cannot be read as a file",
          "not reached .\\data\\sub\\b.txt", "not reached .\\readme.txt"},
         false, true},
        {"a file where a folder goes, left behind",
         [](const Installed& i) {
             fs::remove_all(i.at(".\\data\\sub"));
             write_file(i.at(".\\data\\sub"), "a file now");
         },
         {"unchanged .\\app.exe", "unchanged .\\data\\a.txt",
          "not writable .\\data\\sub\\b.txt: its folder .\\data\\sub is a file", "unchanged .\\readme.txt",
          "left behind .\\data\\sub"},
         true, true},
        {"a file no longer carried, and a link",
         [](const Installed& i) {
             write_file(i.at(".\\old.dll"), "12345");
             fs::create_symlink("/nowhere", i.at(".\\data\\old-link"));
         },
         {"unchanged .\\app.exe", "unchanged .\\data\\a.txt", "unchanged .\\data\\sub\\b.txt",
          "unchanged .\\readme.txt", "left behind .\\data\\old-link: a link, not followed", "left behind .\\old.dll"},
         true, false},
        {"a link to a file outside",
         [](const Installed& i) {
             write_file(i.dir.path / "outside.txt", "other");
             fs::remove(i.at(".\\readme.txt"));
             fs::create_symlink(i.dir.path / "outside.txt", i.at(".\\readme.txt"));
         },
         {"unchanged .\\app.exe", "unchanged .\\data\\a.txt", "unchanged .\\data\\sub\\b.txt",
          "rewritten .\\readme.txt through .\\readme.txt -> LINKED/outside.txt"},
         true, true},
        {"a folder link out of the folder",
         [](const Installed& i) {
             fs::rename(i.at(".\\data"), i.dir.path / "moved");
             fs::create_directory_symlink(i.dir.path / "moved", i.at(".\\data"));
             write_file(i.dir.path / "moved" / "sub" / "b.txt", "changed");
         },
         {"unchanged .\\app.exe", "unchanged .\\data\\a.txt",
          "rewritten .\\data\\sub\\b.txt through .\\data -> LINKED/moved", "unchanged .\\readme.txt"},
         true, true},
        {"a folder link that leads nowhere",
         [](const Installed& i) {
             fs::remove_all(i.at(".\\data\\sub"));
             fs::create_directory_symlink(i.dir.path / "gone", i.at(".\\data\\sub"));
         },
         {"unchanged .\\app.exe", "unchanged .\\data\\a.txt",
          "not writable .\\data\\sub\\b.txt: its folder .\\data\\sub is a link that leads nowhere: it cannot be made",
          "unchanged .\\readme.txt"},
         true, true},
        {"the main program replaced by other content",
         [](const Installed& i) { write_file(i.at(".\\app.exe"), "MZ other"); },
         {"rewritten .\\app.exe", "unchanged .\\data\\a.txt", "unchanged .\\data\\sub\\b.txt",
          "unchanged .\\readme.txt"},
         true, true},
        {"names in other letters, as a copy on Linux may have them",
         [](const Installed& i) {
             fs::rename(i.at(".\\data"), i.folder / "DATA");
             fs::rename(i.folder / "DATA" / "a.txt", i.folder / "DATA" / "A.TXT");
         },
         {"unchanged .\\app.exe", "unchanged .\\data\\a.txt", "unchanged .\\data\\sub\\b.txt",
          "unchanged .\\readme.txt"},
         true, false},
        {"a link to a file not there yet: the write makes it",
         [](const Installed& i) {
             fs::remove(i.at(".\\app.exe"));
             fs::create_symlink(i.dir.path / "x", i.at(".\\app.exe"));
         },
         {"added .\\app.exe through .\\app.exe -> LINKED/x", "unchanged .\\data\\a.txt",
          "unchanged .\\data\\sub\\b.txt", "unchanged .\\readme.txt"},
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Installed installed(files, ".\\app.exe");
        c.setup(installed);
        const FolderDiff diff = diff_folder(installed.folder, "app", installed.inspection, StartModes{});
        std::vector<std::string> expected = c.entries;
        for (std::string& line : expected) {
            const size_t linked = line.find("LINKED");
            if (linked != std::string::npos) line.replace(linked, 6, installed.dir.path.native());
        }
        EXPECT_EQ(predicted(diff), expected);
        EXPECT_EQ(diff.main_program_starts, c.main_program_starts);
        EXPECT_EQ(changes_machine(diff), c.changes);
        EXPECT_EQ(diff.start_ends_at.has_value(), !c.main_program_starts);
    }
}

TEST(Diff, AnInstalledFolderTellsSizesDigestsSpellingsAndWhatTheStartWrites) {
    const Installed installed({{".\\app.exe", "MZ program"}, {".\\data\\a.txt", "alpha"}, {".\\z.txt", "zed"}},
                              ".\\app.exe");
    write_file(installed.at(".\\data\\a.txt"), "alp");
    fs::rename(installed.at(".\\data"), installed.folder / "Data");
    write_file(installed.at(".\\old.txt"), "12345");
    fs::remove(installed.at(".\\z.txt"));
    const FolderDiff diff = diff_folder(installed.folder, "app", installed.inspection, StartModes{});
    ASSERT_EQ(diff.entries.size(), 4u);
    const EntryChange& rewritten = diff.entries[1];
    EXPECT_EQ(rewritten.change, Change::rewritten);
    EXPECT_EQ(rewritten.found_path, ".\\Data\\a.txt");
    EXPECT_EQ(rewritten.found_size, 3u);
    EXPECT_EQ(rewritten.found_md5, fixture::md5_hex("alp"));
    EXPECT_EQ(rewritten.md5, fixture::md5_hex("alpha"));
    EXPECT_EQ(diff.entries[3].change, Change::left_behind);
    EXPECT_EQ(diff.left_behind_bytes, 5u);
    EXPECT_EQ(diff.decoded_bytes, 5u + 3u);
    EXPECT_EQ(diff.compressed_bytes, fixture::brotli("alpha").size() + fixture::brotli("zed").size());
    const std::string text = diff_text(diff);
    EXPECT_NE(text.find("rewritten    .\\data\\a.txt (5 bytes; found 3 bytes, md5 " + fixture::md5_hex("alp") +
                        "; spelt .\\Data\\a.txt there)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("1 added, 1 rewritten, 1 unchanged, 0 not writable, 0 not reached, 1 left behind (5 bytes); "
                        "the start decodes and writes 8 bytes"),
              std::string::npos)
        << text;

    // Removed first, nothing stands in the way and nothing stays, the folder
    // in the way of an entry included.
    fs::create_directory(installed.at(".\\z.txt"));
    const FolderDiff removed =
        diff_folder(installed.folder, "app", installed.inspection, start_modes("app-install.exe", false));
    EXPECT_EQ(predicted(removed), (std::vector<std::string>{"added .\\app.exe", "added .\\data\\a.txt",
                                                             "added .\\z.txt"}));
    EXPECT_TRUE(removed.main_program_starts);
    EXPECT_EQ(removed.left_behind_bytes, 0u);
    EXPECT_TRUE(changes_machine(removed));
}

TEST(Diff, AFolderThatIsALinkHasEveryWriteGoThroughIt) {
    const Installed installed({{".\\app.exe", "MZ program"}, {".\\a.txt", "alpha"}}, ".\\app.exe");
    fs::remove(installed.at(".\\a.txt"));
    fs::create_directory_symlink(installed.folder, installed.dir.path / "link");
    const FolderDiff diff = diff_folder(installed.dir.path / "link", "link", installed.inspection, StartModes{});
    EXPECT_TRUE(diff.folder_is_link);
    EXPECT_EQ(diff.folder_link_target, installed.folder.native());
    EXPECT_EQ(predicted(diff), (std::vector<std::string>{"unchanged .\\app.exe",
                                                          "added .\\a.txt through . -> " + installed.folder.native()}));
}

TEST(Diff, TheCommandOnAnInstalledFolderInTextAndJsonWithDiffsExitStatus) {
    TempDir dir;
    const std::vector<File> files = {{".\\app.exe", windows_program("app")}, {".\\data\\a.txt", "alpha"},
                                     {".\\data\\b.txt", "beta"}, {".\\readme.txt", "read me"}};
    write_entries(dir.path / "v", files);
    RunResult packed = run_tool({"pack", "v", "--main", "app.exe", "-o", "new.bin", "-q", "--no-cache"}, dir.path);
    ASSERT_EQ(packed.status, 0) << packed.err;
    fs::copy_file(dir.path / "new.bin", dir.path / "New-Install.exe");
    write_entries(dir.path / "installed", files);

    RunResult same = run_tool({"diff", "installed", "new.bin"}, dir.path);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_NE(same.out.find("main program: .\\app.exe (started)\n"), std::string::npos) << same.out;

    // An unreadable file where an entry is, a folder linked out of the folder, a
    // truncated file, a file no longer carried.
    fs::remove(dir.path / "installed" / "data" / "b.txt");
    fs::create_directory(dir.path / "installed" / "data" / "b.txt");
    fs::rename(dir.path / "installed" / "data", dir.path / "elsewhere");
    fs::create_directory_symlink(dir.path / "elsewhere", dir.path / "installed" / "data");
    write_file(dir.path / "elsewhere" / "a.txt", "alp");
    write_file(dir.path / "installed" / "readme.txt", "read");
    write_file(dir.path / "installed" / "old.txt", "old!");
    RunResult json = run_tool({"diff", "--json", "installed", "new.bin"}, dir.path);
    EXPECT_EQ(json.status, 1) << json.err;
    const nlohmann::json out = nlohmann::json::parse(json.out);
    EXPECT_EQ(out["start_ends_at"],
              nlohmann::json::parse(R"({"path": ".\\data\\b.txt", "error": "a folder stands there, which cannot be )"
                                    R"(read as a file"})"));
    EXPECT_EQ(out["entries"][1]["change"], "rewritten");
    EXPECT_EQ(out["entries"][1]["through_link"], true);
    EXPECT_EQ(out["entries"][1]["link"], ".\\data");
    EXPECT_EQ(out["entries"][1]["link_target"], (dir.path / "elsewhere").native());
    EXPECT_EQ(out["entries"][1]["found_size"], 3);
    EXPECT_EQ(out["entries"][1]["found_md5"], fixture::md5_hex("alp"));
    EXPECT_EQ(out["entries"][2]["change"], "ends_start");
    EXPECT_EQ(out["entries"][3]["change"], "not_reached");
    EXPECT_EQ(out["entries"][4]["change"], "left_behind");
    EXPECT_EQ(out["entries"][4]["path"], ".\\old.txt");
    EXPECT_EQ(out["entries"][4]["found_size"], 4);
    EXPECT_EQ(out["left_behind"], 1);
    EXPECT_EQ(out["left_behind_bytes"], 4);
    EXPECT_EQ(out["main_program_starts"], false);
    EXPECT_EQ(out["removes_folder"], false);
    EXPECT_EQ(out["changes_machine"], true);

    // --changes keeps the entry that ends the start, and points at it.
    RunResult only = run_tool({"diff", "--changes", "--json", "installed", "new.bin"}, dir.path);
    const nlohmann::json changes = nlohmann::json::parse(only.out);
    for (const nlohmann::json& entry : changes["entries"]) EXPECT_NE(entry["change"], "unchanged");
    EXPECT_EQ(changes["entries"].size(), out["entries"].size() - out["unchanged"].get<size_t>());
    EXPECT_EQ(changes["start_ends_at"], out["start_ends_at"]);

    RunResult text = run_tool({"diff", "installed", "new.bin"}, dir.path);
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_NE(text.out.find("warning: the start ends at .\\data\\b.txt with the fatal report"), std::string::npos)
        << text.out;

    RunResult removed = run_tool({"diff", "--json", "installed", "New-Install.exe"}, dir.path);
    EXPECT_EQ(removed.status, 1) << removed.err;
    const nlohmann::json fresh = nlohmann::json::parse(removed.out);
    EXPECT_EQ(fresh["removes_folder"], true);
    EXPECT_EQ(fresh["added"], 4);
    EXPECT_EQ(fresh["left_behind"], 0);
    EXPECT_EQ(fresh["start_ends_at"], nullptr);
    EXPECT_EQ(fresh["main_program_arguments"], nlohmann::json::parse(R"(["--install"])"));
    RunResult silent = run_tool({"diff", "--json", "--silent-install", "installed", "new.bin"}, dir.path);
    EXPECT_EQ(nlohmann::json::parse(silent.out)["main_program_arguments"],
              nlohmann::json::parse(R"(["--silent-install"])"));
    EXPECT_EQ(nlohmann::json::parse(silent.out)["removes_folder"], true);

    RunResult missing = run_tool({"diff", "nothere", "new.bin"}, dir.path);
    EXPECT_EQ(missing.status, 2);
}

}  // namespace
}  // namespace tarnwick::pack::test
