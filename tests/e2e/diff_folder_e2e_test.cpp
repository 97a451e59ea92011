// `tarnwick-pack diff DIR NEW` (the Windows packer) against the next start
// of NEW in DIR: on a folder left in each state, the prediction is what the
// start then prints, writes, leaves and whether it starts the main program.
//
// What Wine covers: links are unix symbolic links inside the prefix's drive
// (Wine makes nothing of CreateSymbolicLinkW): its listings mark a link to
// a folder as a reparse point and a link to a file not at all, and its opens
// reach the target whatever they ask, so the reparse data is never read and
// `diff` tells a link by where an open of it lands; an unreadable file is
// one whose read permission chmod took away, which holds only when Wine
// runs as an ordinary user.
#include <windows.h>

#include <nlohmann/json.hpp>

#include "fixture_files.h"
#include "harness.h"

namespace tarnwick::e2e {
namespace {

using nlohmann::json;

// Runs a unix tool on paths of the prefix and waits (at most ten seconds)
// for `done`: Wine hands out no handle to wait on for a unix process.
template <class Done>
void unix_tool(const char* tool, const std::wstring& arguments, Done done) {
    ASSERT_TRUE(start_unix_tool(tool, arguments)) << "cannot start " << tool << ": " << GetLastError();
    for (int i = 0; i < 1000 && !done(); ++i) Sleep(10);
    ASSERT_TRUE(done()) << tool << " " << utf8(arguments) << " did nothing";
}

void make_unix_link(const std::wstring& target, const std::wstring& link) {
    const std::wstring from = quoted_unix_name(target), to = quoted_unix_name(link);
    ASSERT_FALSE(from.empty() || to.empty()) << "not under Wine";
    unix_tool("/bin/ln", L"-s " + from + L" " + to, [&] { return listed(link); });
}

// The harness's clean-up would reach a link's target under Wine.
void remove_unix_link(const std::wstring& link) {
    if (!listed(link)) return;
    unix_tool("/bin/rm", L"-f " + quoted_unix_name(link), [&] { return !listed(link); });
}

bool readable(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

std::string content_of(const std::string& path) {
    if (path == fixture::good_main_program) return "";  // the example program: not compared by content
    for (const fixture::DataFile& file : fixture::good_data_files) {
        if (path == file.path) return file.content;
    }
    ADD_FAILURE() << "no such entry " << path;
    return "";
}

class DiffFolder : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        exe = launcher("good");
        outside = work + L"\\outside";
        make_dirs(outside);
        // The folder as a first start leaves it.
        ASSERT_EQ(run(exe).status, 0u);
        remove_tree(report_path());
    }
    void TearDown() override {
        for (const std::wstring& link : links) remove_unix_link(link);
        LauncherTest::TearDown();
    }

    std::wstring target(const std::string& path) const { return app_dir() + L"\\" + wide(path.substr(2)); }

    json predict() {
        const std::wstring pack = test_program_dir() + L"\\tarnwick-pack.exe";
        const Result r = run(pack, {.command_line = quote(pack) + L" diff --json " + quote(app_dir()) + L" " +
                                                    quote(exe)});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
        const json prediction = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(prediction.is_discarded()) << r.out << r.err;
        return prediction;
    }

    // Starts NEW and checks it against the prediction: the lines it
    // prints, where it ends, the files afterwards and the main program.
    void expect_start_as(const json& prediction) {
        std::map<std::string, std::string> left;  // left behind: path -> content before the start
        for (const json& entry : prediction["entries"]) {
            if (entry["change"] == "left_behind" && entry["found_size"].is_number()) {
                left[entry["path"]] = read_bytes(target(entry["path"]));
            }
        }
        std::map<std::string, std::string> before;  // entries not reached
        for (const json& entry : prediction["entries"]) {
            if (entry["change"] == "not_reached" && exists(target(entry["path"]))) {
                before[entry["path"]] = read_bytes(target(entry["path"]));
            }
        }
        const Result r = run(exe);

        std::string lines;
        for (const json& entry : prediction["entries"]) {
            const std::string path = entry["path"], change = entry["change"];
            if (change == "unchanged") lines += "skip " + path + "\n";
            if (change == "rewritten") {
                lines += "writing " + utf8(app_dir()) + "\\" + path + "\n" + std::string(entry["md5"]) + " -> " +
                         std::string(entry["found_md5"]) + "\n";
            }
        }
        if (prediction["main_program_starts"] == true) {
            lines += "executing " + utf8(app_dir()) + "\\" + std::string(prediction["main_program"]) + "\n";
        }
        EXPECT_EQ(r.out, lines);
        if (prediction["start_ends_at"].is_null()) {
            EXPECT_EQ(r.status, 0u) << r.err;
        } else {
            EXPECT_EQ(r.status, fatal_status);
            const FatalReport report = parse_fatal_report(r.err);
            EXPECT_TRUE(report.well_formed) << r.err;
            EXPECT_EQ(report.file + ":" + std::to_string(report.line) + ":" + std::to_string(report.column),
                      "libs/portable/src/bin_reader.cpp:54:41");
        }
        const ExampleReport report = example_report();
        EXPECT_EQ(report.present, prediction["main_program_starts"] == true);
        if (report.present) {
            const std::vector<std::string> arguments(report.args.begin() + 1, report.args.end());
            EXPECT_EQ(json(arguments), prediction["main_program_arguments"]);
        }

        for (const json& entry : prediction["entries"]) {
            const std::string path = entry["path"], change = entry["change"];
            SCOPED_TRACE(change + " " + path);
            if ((change == "added" || change == "rewritten") && path != fixture::good_main_program) {
                EXPECT_EQ(read_bytes(target(path)), content_of(path));
            }
            if (change == "not_writable") {
                EXPECT_FALSE(exists(target(path)));
            }
            if (change == "not_reached" && before.count(path) != 0) {
                EXPECT_EQ(read_bytes(target(path)), before[path]);
            }
            if (change == "not_reached" && before.count(path) == 0) {
                EXPECT_FALSE(exists(target(path)));
            }
            if (left.count(path) != 0) {
                EXPECT_EQ(read_bytes(target(path)), left[path]);
            }
        }
    }

    // The changes of the prediction, "<change> <path>", in its order.
    static std::vector<std::string> changes(const json& prediction) {
        std::vector<std::string> out;
        for (const json& entry : prediction["entries"]) {
            out.push_back(std::string(entry["change"]) + " " + std::string(entry["path"]) +
                          (entry["through_link"] == true ? " through " + std::string(entry["link"]) : ""));
        }
        return out;
    }

    std::wstring exe;
    std::wstring outside;
    std::vector<std::wstring> links;
};

const std::string readme = fixture::good_data_files[0].path;
const std::string empty = fixture::good_data_files[1].path;
const std::string level1 = fixture::good_data_files[2].path;
const std::string level2 = fixture::good_data_files[3].path;
const std::string main_program = fixture::good_main_program;

TEST_F(DiffFolder, AFolderAsAStartLeftItChangesNothing) {
    const json prediction = predict();
    EXPECT_EQ(changes(prediction), (std::vector<std::string>{"unchanged " + main_program, "unchanged " + readme,
                                                              "unchanged " + empty, "unchanged " + level1,
                                                              "unchanged " + level2}));
    EXPECT_EQ(prediction["changes_machine"], false);
    expect_start_as(prediction);
}

TEST_F(DiffFolder, ATruncatedFileIsRewrittenAndAFileNoLongerCarriedStays) {
    write_file(target(level1), "level");
    write_file(target(".\\data\\old.dll"), "from an older version");
    const json prediction = predict();
    EXPECT_EQ(changes(prediction),
              (std::vector<std::string>{"unchanged " + main_program, "unchanged " + readme, "unchanged " + empty,
                                        "rewritten " + level1, "unchanged " + level2, "left_behind .\\data\\old.dll"}));
    EXPECT_EQ(prediction["entries"][3]["found_size"], 5);
    EXPECT_EQ(prediction["entries"][3]["found_md5"], md5_hex("level"));
    EXPECT_EQ(prediction["left_behind_bytes"], 21);
    expect_start_as(prediction);
}

TEST_F(DiffFolder, AFileTurnedIntoAFolderEndsTheStartAndTurnedBackIsRewritten) {
    remove_tree(target(readme));
    make_dirs(target(readme));
    json prediction = predict();
    EXPECT_EQ(changes(prediction),
              (std::vector<std::string>{"unchanged " + main_program, "ends_start " + readme, "not_reached " + empty,
                                        "not_reached " + level1, "not_reached " + level2}));
    EXPECT_EQ(prediction["start_ends_at"]["path"], readme);
    EXPECT_EQ(prediction["main_program_starts"], false);
    expect_start_as(prediction);

    remove_tree(target(readme));
    write_file(target(readme), "a readme of another version");
    prediction = predict();
    EXPECT_EQ(prediction["entries"][1]["change"], "rewritten");
    expect_start_as(prediction);
}

TEST_F(DiffFolder, AFolderTurnedIntoAFileKeepsItsEntriesUnwritten) {
    remove_tree(app_dir() + L"\\data\\levels");
    write_file(app_dir() + L"\\data\\levels", "a file now");
    const json prediction = predict();
    EXPECT_EQ(changes(prediction),
              (std::vector<std::string>{"unchanged " + main_program, "unchanged " + readme, "unchanged " + empty,
                                        "not_writable " + level1, "not_writable " + level2,
                                        "left_behind .\\data\\levels"}));
    EXPECT_EQ(prediction["changes_machine"], true);
    expect_start_as(prediction);
}

TEST_F(DiffFolder, AnUnreadableFileEndsTheStart) {
    if (GetEnvironmentVariableW(L"TARNWICK_E2E_ORDINARY_USER", nullptr, 0) == 0) {
        GTEST_SKIP() << "file permissions do not hold here: Wine runs as root";
    }
    const std::wstring path = target(empty);
    unix_tool("/bin/chmod", L"000 " + quoted_unix_name(path), [&] { return !readable(path); });
    const json prediction = predict();
    EXPECT_EQ(changes(prediction),
              (std::vector<std::string>{"unchanged " + main_program, "unchanged " + readme, "ends_start " + empty,
                                        "not_reached " + level1, "not_reached " + level2}));
    EXPECT_EQ(prediction["start_ends_at"]["path"], empty);
    expect_start_as(prediction);
    unix_tool("/bin/chmod", L"644 " + quoted_unix_name(path), [&] { return readable(path); });
}

TEST_F(DiffFolder, ALinkToAFileOutsideIsWrittenThrough) {
    write_file(outside + L"\\readme.txt", "someone else's file");
    remove_tree(target(readme));
    links.push_back(target(readme));
    make_unix_link(outside + L"\\readme.txt", target(readme));
    const json prediction = predict();
    EXPECT_EQ(changes(prediction),
              (std::vector<std::string>{"unchanged " + main_program, "rewritten " + readme + " through " + readme,
                                        "unchanged " + empty, "unchanged " + level1, "unchanged " + level2}));
    expect_start_as(prediction);
    EXPECT_EQ(wide(std::string(prediction["entries"][1]["link_target"])).find(L"\\outside\\readme.txt"),
              wide(std::string(prediction["entries"][1]["link_target"])).size() - 19)
        << prediction["entries"][1];
    // The write went to the file outside.
    EXPECT_EQ(read_bytes(outside + L"\\readme.txt"), content_of(readme));
}

TEST_F(DiffFolder, AFolderLinkedOutOfTheFolderIsWrittenThrough) {
    const std::wstring levels = app_dir() + L"\\data\\levels";
    remove_tree(levels);
    write_file(outside + L"\\levels\\level1.txt", "an old level");
    links.push_back(levels);
    make_unix_link(outside + L"\\levels", levels);
    const json prediction = predict();
    EXPECT_EQ(changes(prediction),
              (std::vector<std::string>{"unchanged " + main_program, "unchanged " + readme, "unchanged " + empty,
                                        "rewritten " + level1 + " through .\\data\\levels",
                                        "added " + level2 + " through .\\data\\levels"}));
    const std::string linked_to = prediction["entries"][3]["link_target"];
    EXPECT_EQ(linked_to.substr(linked_to.size() - 15), "\\outside\\levels") << linked_to;
    expect_start_as(prediction);
    EXPECT_EQ(read_bytes(outside + L"\\levels\\level1.txt"), content_of(level1));
    EXPECT_EQ(read_bytes(outside + L"\\levels\\deep\\nested\\level 2.txt"), content_of(level2));
}

TEST_F(DiffFolder, AnInstallNameRemovesTheFolderFirstAndWritesEveryEntry) {
    remove_tree(target(readme));
    make_dirs(target(readme));
    write_file(target(".\\data\\old.dll"), "from an older version");
    exe = launcher("good", L"Setup-Install.EXE");
    const json prediction = predict();
    EXPECT_EQ(prediction["removes_folder"], true);
    EXPECT_EQ(changes(prediction), (std::vector<std::string>{"added " + main_program, "added " + readme,
                                                              "added " + empty, "added " + level1, "added " + level2}));
    EXPECT_EQ(prediction["main_program_arguments"], json::parse(R"(["--install"])"));
    expect_start_as(prediction);
    EXPECT_FALSE(exists(target(".\\data\\old.dll")));
}

}  // namespace
}  // namespace tarnwick::e2e
