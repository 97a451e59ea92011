// verify and list: they agree with what pack wrote, on a block and inside a
// launcher, and name every damaged entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "bin_block.h"
#include "inspecting/inspection.h"
#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

using fixture::File;

// What list --json writes for `file`, a block or a launcher holding `files`
// (folder: null for a block) that pack wrote.
nlohmann::json expected_json(const std::string& file, const std::vector<File>& files,
                             const std::string& main_program, const nlohmann::json& folder) {
    // Entries must be built in the order pack writes them, because JSON arrays compare element by
    // element. The two totals are summed here from the fixture's own sizes, so list's totals are
    // checked against figures that do not come from the tool.
    nlohmann::json entries = nlohmann::json::array();
    uint64_t compressed = 0, decoded = 0;
    for (const File& entry : files) {
        // The content is compressed again instead of asking the tool, so the comparison holds only
        // while pack's stream is as long as the fixture's at setting 11. A change to pack's
        // compression settings can therefore fail the test here.
        const size_t size = fixture::brotli(entry.content, 11).size();
        entries.push_back({{"path", entry.path},
                           {"compressed_size", size},
                           {"decoded_size", entry.content.size()},
                           {"md5", fixture::md5_hex(entry.content)}});
        compressed += size;
        decoded += entry.content.size();
    }
    return {{"file", file},
            {"entries", entries},
            {"main_program", main_program},
            {"folder", folder},
            {"entry_count", files.size()},
            {"compressed_bytes", compressed},
            {"decoded_bytes", decoded},
            {"problems", nlohmann::json::array()}};
}

// One packed folder is checked in three wrappings: the bare block, a launcher with the default
// folder, and a launcher with a non-ASCII folder name. The entries and totals have to be the same
// in all of them; only the file name, the folder and the launcher-only fields may differ.
TEST(VerifyAndList, AgreeWithPackOnABlockAndInsideALauncher) {
    TempDir dir;
    // The padding is sized so that the whole program comes to 20002 bytes. With 3000 for a.txt and
    // 0 for the empty file that makes the 23002 decoded bytes expected from verify below, so
    // changing any content means changing that number too.
    std::vector<File> files = {{".\\bin\\tarnwick.exe", windows_program(noise(20002 - windows_program().size(), 3))},
                               {".\\data\\a.txt", std::string(3000, 'q')},
                               {".\\empty", ""}};
    for (const File& file : files) {
        std::string relative = file.path.substr(2);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        write_file(dir.path / "app" / relative, file.content);
    }
    RunResult packed = run_tool({"pack", "app", "--main", "bin/tarnwick.exe", "-o", "app.bin"}, dir.path);
    // Stops the test here on failure, since everything below is made from app.bin.
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::string block = read_file(dir.path / "app.bin");
    write_file(dir.path / "launcher.exe", launcher_image(block));
    write_file(dir.path / "named.exe", launcher_image(block, "Caf\xC3\xA9 App"));
    write_file(dir.path / "stub.exe", stub_image());

    // The text null in folder doubles as the mark of a bare block: the loop tests for it to choose
    // between null and real values. A launcher's folder is kept with its JSON quotes, which are
    // stripped where plain text is compared.
    struct Case {
        const char* file;
        std::string folder;  // as list --json shows it
        std::string verified;  // what verify adds after the main program
    } cases[] = {{"app.bin", "null", "\n"},
                 {"launcher.exe", "\"tarnwick\"", " (in the .tnwbin section), folder tarnwick\n"},
                 {"named.exe", "\"Caf\xC3\xA9 App\"", " (in the .tnwbin section), folder Caf\xC3\xA9 App\n"}};
    for (const Case& c : cases) {
        const char* file = c.file;
        SCOPED_TRACE(file);
        RunResult json = run_tool({"list", "--json", file}, dir.path);
        EXPECT_EQ(json.status, 0) << json.err;
        const nlohmann::json folder = c.folder == "null" ? nlohmann::json() : json_of(c.folder);
        const nlohmann::json listed = expected_json(file, files, ".\\bin\\tarnwick.exe", folder);
        EXPECT_EQ(json_of(json.out), listed);
        // verify --json: whether it passed, whether its code is the stub's
        // (these launchers are none made from a stub; a block has no code),
        // and what list --json shows.
        nlohmann::json verified = listed;
        verified["ok"] = true;
        // A block gets null, meaning the question does not apply, while a launcher gets false,
        // meaning it was compared and does not match. The --stub option below supplies the file
        // for that comparison.
        verified["stub_matches"] = c.folder == "null" ? nlohmann::json() : nlohmann::json(false);
        verified["signed"] = c.folder == "null" ? nlohmann::json() : nlohmann::json(false);
        verified["certificate_table_bytes"] = c.folder == "null" ? nlohmann::json() : nlohmann::json(0);
        RunResult verify_json = run_tool({"verify", "--json", "--stub", "stub.exe", file}, dir.path);
        EXPECT_EQ(verify_json.status, 0) << verify_json.err;
        EXPECT_EQ(json_of(verify_json.out), verified);

        RunResult text = run_tool({"list", file}, dir.path);
        EXPECT_EQ(text.status, 0) << text.err;
        std::string digest = fixture::md5_hex(files[1].content);
        EXPECT_NE(text.out.find(".\\data\\a.txt"), std::string::npos) << text.out;
        // Size and digest are looked for as one string with their spacing, so the 3000 has to
        // stand in the row of the file with that digest and not merely somewhere in the output.
        EXPECT_NE(text.out.find("  3000  " + digest), std::string::npos) << text.out;
        // Taking one character off each end removes the JSON quotes. This works because none of
        // the folder names in the table holds a character that JSON would escape.
        const std::string folder_line =
            c.folder == "null" ? "" : "folder: " + c.folder.substr(1, c.folder.size() - 2) + "\n";
        // Compares everything from the main program line to the end of the output, so for a block
        // it also shows that no folder line is printed, and for a launcher that nothing follows
        // it.
        EXPECT_EQ(text.out.substr(text.out.find("\nmain program: ")),
                  "\nmain program: .\\bin\\tarnwick.exe\n" + folder_line);

        RunResult verify = run_tool({"verify", file}, dir.path);
        EXPECT_EQ(verify.status, 0) << verify.err;
        // The expected text ends in a newline taken from the case. For the bare block that newline
        // comes straight after the main program, so an added section or folder note would fail the
        // match.
        EXPECT_NE(verify.out.find(": ok: 3 entries, 23002 bytes decoded, main program .\\bin\\tarnwick.exe" +
                                  c.verified),
                  std::string::npos)
            << verify.out;
        RunResult quiet = run_tool({"verify", "--quiet", file}, dir.path);
        EXPECT_EQ(quiet.status, 0);
        // Joining both streams checks in one step that a passing file prints nothing at all with
        // --quiet.
        EXPECT_EQ(quiet.out + quiet.err, "");
    }
}

TEST(VerifyAndList, ListEscapesWhatABlockHolds) {
    TempDir dir;
    // The paths hold quotes, a tab, a control byte, a byte that is not valid UTF-8, and U+202E,
    // the right-to-left override. That last one makes a terminal that honours it show setup, then
    // gnp.exe reversed, which reads as setupexe.png.
    write_file(dir.path / "odd.bin",
               fixture::block({{".\\say \"hi\"\t\x01.txt", "x"}, {".\\bad\xFF.txt", "y"},
                               {".\\setup\xE2\x80\xAEgnp.exe", "z"}},
                              ".\\m\xC3\xA9.exe"));
    RunResult json = run_tool({"list", "--json", "odd.bin"}, dir.path);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"path\": \".\\\\say \\\"hi\\\"\\t\\u0001.txt\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"path\": \".\\\\bad\xEF\xBF\xBD.txt\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"main_program\": \".\\\\m\xC3\xA9.exe\""), std::string::npos) << json.out;

    RunResult text = run_tool({"list", "odd.bin"}, dir.path);
    // Plain text writes such bytes as \x and two hex digits and leaves quotes alone. Unlike the
    // JSON form it keeps the value of the invalid byte, so FF can still be told from other bad
    // bytes.
    EXPECT_NE(text.out.find(".\\say \"hi\"\\x09\\x01.txt"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(".\\bad\\xFF.txt"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(".\\setup\\xE2\\x80\\xAEgnp.exe"), std::string::npos) << text.out;
    // verify needs a block of its own because odd.bin names a main program that is not among its
    // entries, which verify reports as a problem. Here the path with the override is both the
    // entry and the main program, so it reaches the ok line.
    write_file(dir.path / "bidi.bin", fixture::block({{".\\setup\xE2\x80\xAEgnp.exe", "z"}}, ".\\setup\xE2\x80\xAEgnp.exe"));
    RunResult verify = run_tool({"verify", "bidi.bin"}, dir.path);
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(verify.out.find("main program .\\setup\\xE2\\x80\\xAEgnp.exe"), std::string::npos) << verify.out;
}

TEST(VerifyAndList, ListColumnsLineUpWithWideAndCombiningCharacters) {
    TempDir dir;
    write_file(dir.path / "wide.bin",
               fixture::block({{".\\\xE6\x97\xA5\xE6\x9C\xAC.txt", "x"},   // two ideographs
                               {".\\cafe\xCC\x81.txt", "y"},                  // e and a combining accent
                               {".\\m.exe", "MZ"}},
                              ".\\m.exe"));
    RunResult run = run_tool({"list", "wide.bin"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    // Terminal columns of this test's text, counted independently: the
    // ideographs (lead byte E6) take two, the combining accent (lead byte
    // CC) none, every other character one.
    auto display_width = [](const std::string& text) {
        size_t width = 0;
        // Continuation bytes, of the form 10xxxxxx, add nothing, so each character is counted once
        // at its lead byte. The first two paths both take 12 bytes but 10 columns: 2 + 4 + 4 for
        // the ideographs, and 2 + 4 + 4 for the accented name, whose accent adds none. Other wide
        // characters in the fixture would need their lead bytes added here.
        for (unsigned char c : text) width += (c & 0xC0) != 0x80 ? (c == 0xE6 ? 2 : c == 0xCC ? 0 : 1) : 0;
        return width;
    };
    // The digest column starts at the same terminal column on every row.
    std::vector<size_t> columns;
    for (size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = run.out.substr(start, end - start);
        // The digest is the last field of a row, so the text before the last space has the same
        // width on every row when the column lines up. The main program line has no such column
        // and is left out.
        if (line.rfind("main program: ", 0) != 0) columns.push_back(display_width(line.substr(0, line.rfind(' '))));
    }
    // Three entries and one further line, which has to line up with them. The count also makes
    // sure that columns[0] exists before the loop reads it.
    ASSERT_EQ(columns.size(), 4u) << run.out;
    for (size_t column : columns) EXPECT_EQ(column, columns[0]) << run.out;
}

// One damaged block and the answers expected for it. verify has to fail on each of them, so only
// list's exit status is kept per case. The messages are fragments, which leaves room for numbers
// that depend on compressed sizes.
struct Damage {
    const char* name;
    std::string block;
    std::vector<std::string> messages;  // each must appear on standard error
    int list_status;                    // list fails only when it cannot read sizes
};

// Both the entry .\m.exe and the default tail are 7 characters long. The cuts in damages() rely on
// this: taking 7 + 8 bytes off the end removes the main program's path and the trailing tag, and
// 32 more removes the last digest.
std::string good_block(const std::string& tail = ".\\m.exe") {
    return fixture::block({{".\\a.txt", "alpha"}, {".\\m.exe", "MZ main"}}, tail);
}

std::vector<Damage> damages() {
    std::string b_stream = fixture::brotli(std::string(2000, 'b') + noise(500, 9));
    std::string b_content = std::string(2000, 'b') + noise(500, 9);
    std::string truncated = good_block();
    // A window-size field that only the large-window extension allows.
    std::string bad_stream = "\x11 not a stream";
    // Offset at which the second entry of good_block() starts: leading tag 8, path length 4, path
    // 7, stream length 4, the stream, digest 32. For a stream of n bytes that is 55 + n. Adding 2
    // to it lands in the middle of the next path length.
    std::string second = std::to_string(8 + 4 + 7 + 4 + fixture::brotli("alpha").size() + 32);
    // Two different kinds of damage in one block, in neighbouring entries. verify has to carry on
    // after the digest mismatch and reach the broken stream for its count to come to 2.
    std::string two_bad = fixture::block({{".\\a.txt", "alpha"},
                                          {".\\b.txt", b_content, "", fixture::md5_hex("other")},
                                          {".\\m.exe", "MZ", bad_stream}},
                                         ".\\m.exe");
    // In an entry the third field replaces the stream and the fourth the digest. list's status
    // follows one rule through the table: it is 1 where the block cannot be walked to its end or a
    // stream cannot be decoded, and 0 where every size is known and only a digest, a path or the
    // main program is wrong.
    return {
        {"wrong digest",
         fixture::block({{".\\a.txt", "alpha"}, {".\\b.txt", b_content, "", fixture::md5_hex("other")}, {".\\m.exe", "MZ"}},
                        ".\\m.exe"),
         {".\\b.txt: digest mismatch: stored " + fixture::md5_hex("other") + ", the decoded content has " +
          fixture::md5_hex(b_content)},
         0},
        {"digest not lowercase hex",
         fixture::block({{".\\a.txt", "alpha"}, {".\\m.exe", "MZ", "", std::string(32, 'A')}}, ".\\m.exe"),
         {".\\m.exe: the stored digest is not 32 lowercase hexadecimal digits"},
         0},
        {"damaged stream",
         fixture::block({{".\\a.txt", "alpha"}, {".\\b.txt", b_content, bad_stream}, {".\\m.exe", "MZ"}},
                        ".\\m.exe"),
         {".\\b.txt: damaged Brotli stream (WINDOW_BITS)"},
         1},
        {"stream cut short",
         fixture::block({{".\\a.txt", "alpha"}, {".\\b.txt", b_content, b_stream.substr(0, b_stream.size() - 5)},
                         {".\\m.exe", "MZ"}},
                        ".\\m.exe"),
         {".\\b.txt: truncated Brotli stream"},
         1},
        {"bytes after the stream",
         fixture::block({{".\\a.txt", "alpha"}, {".\\b.txt", b_content, b_stream + "zz"}, {".\\m.exe", "MZ"}},
                        ".\\m.exe"),
         {".\\b.txt: the Brotli stream ends 2 bytes before the end of its field"},
         1},
        {"block cut inside the second stream",
         truncated.substr(0, truncated.size() - 7 - 8 - 32 - 3),
         {"entry 2 (.\\m.exe) at offset " + second + ": truncated: its stream of "},
         1},
        {"block cut inside a path length",
         good_block().substr(0, std::stoul(second) + 2),
         // Inside an executable the zero bytes of the cut length field are
         // taken for section padding, so the offset is not checked.
         {"truncated: the block ends at offset ", " without the trailing tag \"tarnwick\""},
         1},
        {"trailing tag missing", good_block().substr(0, good_block().size() - 7 - 8),
         {"without the trailing tag"},
         1},
        {"damaged trailing tag", good_block().substr(0, good_block().size() - 7 - 8) + "tarnwicX.\\m.exe",
         {"at offset ", ": truncated or damaged: its path of "},
         1},
        {"leading tag in upper case", "TARNWICK" + good_block().substr(8),
         {"the block does not begin with the tag \"tarnwick\""},
         1},
        {"main program not among the entries", good_block(".\\other.exe"),
         {"main program .\\other.exe: not among the entries"},
         0},
        {"no main program", good_block(""), {"the main program's path after the trailing tag is empty"}, 0},
        {"path outside app_dir",
         fixture::block({{".\\a.txt", "alpha"}, {".\\..\\..\\evil.dll", "x"}, {".\\m.exe", "MZ"}}, ".\\m.exe"),
         {".\\..\\..\\evil.dll: '..' is not a file name"},
         0},
        {"path without .\\", fixture::block({{".\\a.txt", "alpha"}, {"m.exe", "MZ"}}, "m.exe"),
         {"m.exe: the path does not begin with .\\", "main program m.exe: the path does not begin with .\\"},
         0},
        {"same file on Windows",
         fixture::block({{".\\a.txt", "alpha"}, {".\\M.EXE", "MZ"}, {".\\m.exe", "MZ"}}, ".\\m.exe"),
         {".\\m.exe: same file as .\\M.EXE on Windows"},
         0},
        {"same file on Windows, non-ASCII letters",
         fixture::block({{".\\a.txt", "alpha"}, {".\\\xC3\x84.txt", "A"}, {".\\\xC3\xA4.txt", "a"}, {".\\m.exe", "MZ"}},
                        ".\\m.exe"),
         {".\\\xC3\xA4.txt: same file as .\\\xC3\x84.txt on Windows"},
         0},
        {"two bad entries", two_bad,
         {".\\b.txt: digest mismatch", ".\\m.exe: damaged Brotli stream", "verification failed: 2 problems"},
         1},
    };
}

// Runs each row of damages() twice, as a bare block and as the same bytes inside a launcher, and
// expects the same messages both times. Messages that quote an offset must therefore count from
// the start of the block, not of the file.
TEST(VerifyAndList, NameEveryDamagedEntry) {
    TempDir dir;
    for (const Damage& damage : damages()) {
        SCOPED_TRACE(damage.name);
        write_file(dir.path / "bad.bin", damage.block);
        write_file(dir.path / "bad.exe", launcher_image(damage.block));
        for (const char* file : {"bad.bin", "bad.exe"}) {
            SCOPED_TRACE(file);
            // With --quiet the problems still go to standard error and the status is still 1; only
            // standard output stays empty.
            RunResult verify = run_tool({"verify", "--quiet", file}, dir.path);
            EXPECT_EQ(verify.status, 1);
            EXPECT_EQ(verify.out, "");
            for (const std::string& message : damage.messages) {
                EXPECT_NE(verify.err.find("tarnwick-pack: " + std::string(file) + ": "), std::string::npos);
                EXPECT_NE(verify.err.find(message), std::string::npos) << verify.err;
            }
            // The good entry is never blamed.
            EXPECT_EQ(verify.err.find(".\\a.txt:"), std::string::npos) << verify.err;
            EXPECT_EQ(run_tool({"list", file}, dir.path).status, damage.list_status);
        }
    }
}

// Calls decode_stream directly, without the tool, because the limit is a parameter there and small
// values can be tried.
TEST(VerifyAndList, StreamsAreDecodedUpToALimitAndNoFurther) {
    const std::string content = noise(1000, 4);
    const std::string zeros(4 << 20, '\0');
    struct Case {
        std::string content;
        uint64_t limit;
        bool complete;
        uint64_t size;  // bytes decoded before the decoder stopped
    } cases[] = {
        {content, 1000, true, 1000},
        {content, 999, false, 1000},
        {zeros, 1 << 20, false, (1 << 20) + 1},  // stops long before the end of the stream
        {zeros, 4 << 20, true, 4 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        DecodedStream decoded = decode_stream(fixture::brotli(c.content), c.limit);
        EXPECT_EQ(decoded.complete, c.complete);
        EXPECT_EQ(decoded.size, c.size);
        // The digest is compared only for a complete stream, since a stopped one has not seen all
        // the content. It must give the reason instead, with the limit in it.
        if (c.complete) {
            EXPECT_EQ(decoded.md5, fixture::md5_hex(c.content));
        } else {
            EXPECT_EQ(decoded.problem,
                      "decodes to more than " + std::to_string(c.limit) + " bytes, which the launcher cannot hold");
        }
    }
}

TEST(VerifyAndList, FilesThatAreNoUsableLauncher) {
    TempDir dir;
    std::string image = launcher_image(good_block());
    std::string no_section = image;
    // The length 7 is passed so that the NUL counts as part of the new name. Old and new name are
    // equally long, so only the section's name changes and every offset in the image stays as it
    // was.
    no_section.replace(no_section.find(".tnwbin"), 7, ".rdata\0", 7);
    // The section's data starts at 0x600, so this keeps 10 bytes of it while its header still
    // declares the full size.
    std::string cut_section = image.substr(0, 0x600 + 10);
    // The block's length one more than the section holds after its header.
    std::string long_length = image;
    // Reads the size in memory of the second section. The PE header is at 0x80, followed by 24
    // bytes of signature and file header and 240 of optional header; then 40 skips the first
    // section header and 8 reaches the size field. Only the two low bytes are read, so the section
    // must stay below 64 KiB. The casts keep bytes above 0x7F from being sign-extended.
    const uint32_t section_size = static_cast<unsigned char>(image[0x80 + 24 + 240 + 48]) |
                                  static_cast<unsigned char>(image[0x80 + 24 + 240 + 49]) << 8;
    // The section begins with a 520-byte header: 8 bytes that start with the block's length, low
    // byte first, then 256 UTF-16 units for the folder name. A section of 620 bytes has room for
    // 100, so 101 would be written here.
    long_length[0x600] = static_cast<char>(section_size - 520 + 1);
    long_length[0x601] = static_cast<char>((section_size - 520 + 1) >> 8);
    // Folder names the launcher would refuse, in front of a good block.
    std::string unterminated = image;
    // Fills the low byte of all 256 units, which leaves no unit free for the terminating NUL.
    for (size_t i = 0; i < 256; ++i) unterminated[0x600 + 8 + 2 * i] = 'a';
    std::string lone_surrogate = image;
    // Sets the high byte of the first unit. The default folder begins with t, 0x74, so the unit
    // becomes 0xD874, a high surrogate, and the plain letter after it cannot complete the pair.
    lone_surrogate[0x600 + 9] = static_cast<char>(0xD8);
    struct Case {
        const char* name;
        std::string content;
        std::string message;
        int list_status = 1;  // a good block behind a bad folder name is listed
    } cases[] = {
        {"no .tnwbin section", no_section, "bad.exe: a Windows executable without a .tnwbin section"},
        {"section cut off", cut_section, "bad.exe: the section .tnwbin runs past the end of the file"},
        {"block longer than the section", long_length,
         "bad.exe: the .tnwbin section says its block has " + std::to_string(section_size - 520 + 1) +
             " bytes, more than the section's " + std::to_string(section_size - 520)},
        {"MZ and nothing else", "MZ", "bad.exe: a Windows executable cut off inside its DOS header"},
        {"no PE header", "MZ" + std::string(200, '\0'), "bad.exe: begins like a Windows executable (MZ) but has no PE"},
        {"folder name without its NUL", unterminated,
         "bad.exe: application folder " + std::string(256, 'a') + ": the name has no terminating NUL",
         0},
        {"device name as folder", launcher_image(good_block(), "nul"),
         "bad.exe: application folder nul: 'nul' is a reserved device name", 0},
        {"folder name with a lone surrogate", lone_surrogate,
         "bad.exe: application folder \xEF\xBF\xBD: the name is not valid UTF-16", 0},
        {"a folder of Windows as folder", launcher_image(good_block(), "Temp"),
         "bad.exe: application folder Temp: 'Temp' is a folder that Windows keeps in Local AppData", 0},
        {"the Windows toolkit's folder as folder", launcher_image(good_block(), "tarnwick-pack"),
         "bad.exe: application folder tarnwick-pack: 'tarnwick-pack' is the folder of the Windows toolkit's stream "
         "cache",
         0},
        {"neither a launcher nor a block", "\x7F" "ELF" + std::string(300, '\x02'),
         "bad.exe: not a launcher or a bin data block: neither a Windows executable nor a file that begins with the "
         "tag \"tarnwick\"\n"},
    };
    // Each case overwrites the same bad.exe, so the messages can share one file name. The content
    // alone decides how the tool treats it, as the case that is no executable at all shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.path / "bad.exe", c.content);
        RunResult verify = run_tool({"verify", "bad.exe"}, dir.path);
        EXPECT_EQ(verify.status, 1);
        EXPECT_NE(verify.err.find("tarnwick-pack: " + c.message), std::string::npos) << verify.err;
        // With --json, the object of every file, its problems as the text says them.
        RunResult json = run_tool({"verify", "--json", "bad.exe"}, dir.path);
        EXPECT_EQ(json.status, 1);
        const nlohmann::json out = nlohmann::json::parse(json.out);
        EXPECT_EQ(out["file"], "bad.exe");
        EXPECT_EQ(out["ok"], false);
        ASSERT_TRUE(out["problems"].is_array() && !out["problems"].empty()) << json.out;
        // The JSON object has the file name in its own field, so its problems come without the
        // prefix that the text output puts before them.
        const std::string first = c.message.substr(std::string("bad.exe: ").size());
        // Compares only the start, as some messages in the table are just the beginning of what is
        // printed. Anything from a newline on is dropped; without one, find returns npos and the
        // whole message is used.
        EXPECT_EQ(out["problems"][0].get<std::string>().rfind(first.substr(0, first.find('\n')), 0), 0u) << json.out;
        RunResult list = run_tool({"list", "bad.exe"}, dir.path);
        EXPECT_EQ(list.status, c.list_status);
        if (c.list_status != 0) {
            EXPECT_NE(list.err.find("tarnwick-pack: " + c.message), std::string::npos) << list.err;
        }
    }
}

// The launcher that `build` made from the test stub, with the given icon
// and folder options, then changed by `change`.
struct CodeCase {
    const char* name;
    std::vector<std::string> build;  // build's options after --block app.bin -o L.exe --stub stub.exe
    std::function<void(std::string&)> change;
    nlohmann::json matches;
    // Left empty where the offset of the difference is not fixed by the test, which then checks
    // only that a code line is printed.
    std::string line;  // verify's line after "L.exe: "
    uint64_t certificate_table = 0;  // the size of the one the change adds
};

// Appends a certificate table of `size` bytes and names it in the security
// directory, as signing does.
void sign(std::string& launcher, uint32_t size) {
    // Position of the security directory: PE header at 0x80, 24 bytes of signature and file
    // header, 112 to the data directories of a 64-bit optional header, then four directories of 8
    // bytes. That gives 0x128.
    const size_t entry = 0x80 + 24 + 112 + 4 * 8;
    // Has to be taken before the table is appended. The security directory holds a file offset,
    // unlike the other directories, so the old end of the file is the right value.
    const uint32_t table = static_cast<uint32_t>(launcher.size());
    for (int i = 0; i < 4; ++i) {
        // Writes address and size side by side, low byte first, so a size of 64 is stored as 40 00
        // 00 00.
        launcher[entry + i] = static_cast<char>(table >> (8 * i));
        launcher[entry + 4 + i] = static_cast<char>(size >> (8 * i));
    }
    launcher += std::string(size, '\x5A');
}

TEST(Verify, SaysWhetherALauncherIsTheStubCompletedWithItsOwnParts) {
    BuildDir b;
    // An icon of another bit count; the stub's code, one byte changed.
    std::string ico = ico_file({png_image()});
    // In an icon file a 6-byte header comes before the first directory entry, and the bit count is
    // at offset 6 of that entry. This sets its low byte.
    ico[6 + 6] = 24;
    write_file(b.dir.path / "other.ico", ico);
    std::string other_stub = stub_image();
    other_stub[0x400 + 3] = 'f';
    write_file(b.dir.path / "other-stub.exe", other_stub);
    const std::string built = "code: this toolkit's stub";
    auto differs = [](uint64_t offset, const char* stub = "stub.exe") {
        return "code: not this toolkit's stub: it differs from " + std::string(stub) + " at offset " +
               std::to_string(offset);
    };
    auto none = [](std::string&) {};
    // Built with the same options as the cases that append bytes, so its size is the offset where
    // those bytes begin. The lambda uses EXPECT because ASSERT cannot be used in a function that
    // returns a value. plain.exe is needed again at the end of the test.
    const uint64_t size = [&] {
        EXPECT_EQ(b.build({"--block", "app.bin", "-o", "plain.exe", "--stub", "stub.exe", "--icon", "app.ico", "-q"})
                      .status,
                  0);
        return read_file(b.dir.path / "plain.exe").size();
    }();
    // A certificate table that reaches the end of the file still matches. With four bytes after it
    // the launcher does not, and the difference is then placed at the start of the table, which is
    // size. In the last case the 6 bytes searched for are the group icon's header, so the byte
    // after them is the width of its first image.
    const CodeCase cases[] = {
        {"as built", {"--icon", "app.ico", "--folder", "App"}, none, true, built},
        {"the default folder and icon", {}, none, true, built},
        {"another icon", {"--icon", "other.ico", "--folder", "App"}, none, true, built},
        {"signed afterwards", {"--icon", "app.ico"}, [](std::string& l) { sign(l, 64); }, true, built, 64},
        {"another folder written into it", {"--icon", "app.ico", "--folder", "App"},
         [](std::string& l) { l[l.find("A\0p\0p\0")] = 'B'; }, true, built},
        {"one byte of code changed", {"--icon", "app.ico"}, [](std::string& l) { l[0x400 + 3] = 'f'; }, false,
         differs(0x403)},
        {"compared with another stub", {"--icon", "app.ico"}, none, false, differs(0x403, "other-stub.exe")},
        {"bytes after the launcher", {"--icon", "app.ico"}, [](std::string& l) { l += "more"; }, false,
         differs(size)},
        {"a certificate table that leaves bytes after it", {"--icon", "app.ico"},
         [](std::string& l) { sign(l, 8); l += "more"; }, false, differs(size), 8},
        {"the group icon's size changed", {"--icon", "app.ico"},
         [](std::string& l) { l[l.rfind(std::string("\0\0\1\0\1\0", 6)) + 6] = 32; }, false, ""},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--block", "app.bin", "-o", "L.exe", "--stub", "stub.exe", "-q"};
        args.insert(args.end(), c.build.begin(), c.build.end());
        // Removes the launcher of the case before, so the bytes read back below can only come from
        // this build.
        fs::remove(b.dir.path / "L.exe");
        ASSERT_EQ(b.build(args).status, 0);
        std::string launcher = read_file(b.dir.path / "L.exe");
        c.change(launcher);
        write_file(b.dir.path / "L.exe", launcher);
        // The stub is chosen by the case's name, so renaming that case in the table has to be
        // followed here.
        const std::string stub = std::string(c.name) == "compared with another stub" ? "other-stub.exe" : "stub.exe";

        RunResult json = run_tool({"verify", "--json", "--stub", stub, "L.exe"}, b.dir.path);
        // A mismatch alone does not fail verify: the status stays 0 and stub_matches carries the
        // answer. Only --require-stub, further down, turns it into a failure.
        EXPECT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(json_of(json.out)["stub_matches"], c.matches);
        EXPECT_EQ(json_of(json.out)["signed"], c.certificate_table != 0);
        EXPECT_EQ(json_of(json.out)["certificate_table_bytes"], c.certificate_table);
        RunResult text = run_tool({"verify", "--stub", stub, "L.exe"}, b.dir.path);
        EXPECT_EQ(text.status, 0) << text.err;
        const size_t line = text.out.find("\nL.exe: code: ");
        ASSERT_NE(line, std::string::npos) << text.out;
        if (!c.line.empty()) {
            const std::string signature = c.certificate_table == 0 ? "unsigned"
                                          : "signed: a certificate table of " +
                                                std::to_string(c.certificate_table) + " bytes";
            // Compares through to the end of the output, so the code line must be followed by the
            // signature line and by nothing more.
            EXPECT_EQ(text.out.substr(line + 1), "L.exe: " + c.line + "\nL.exe: " + signature + "\n");
        }
        // --require-stub fails the launcher that does not match, naming where.
        RunResult required = run_tool({"verify", "--require-stub", "--stub", stub, "L.exe"}, b.dir.path);
        EXPECT_EQ(required.status, c.matches == true ? 0 : 1) << required.err;
        if (c.matches != true) {
            EXPECT_EQ(required.out, "");
            EXPECT_NE(required.err.find("tarnwick-pack: L.exe: code: not this toolkit's stub: "), std::string::npos)
                << required.err;
            RunResult required_json = run_tool({"verify", "--json", "--require-stub", "--stub", stub, "L.exe"},
                                               b.dir.path);
            EXPECT_EQ(required_json.status, 1);
            EXPECT_EQ(json_of(required_json.out)["ok"], false);
            // The size shows that the mismatch is the one problem reported, so the block inside
            // these changed launchers still verifies.
            EXPECT_EQ(json_of(required_json.out)["problems"].size(), 1u);
        }
    }
    // A bare block carries no code: no line, null, and --require-stub does not apply.
    RunResult block = run_tool({"verify", "--json", "--require-stub", "--stub", "stub.exe", "app.bin"}, b.dir.path);
    EXPECT_EQ(block.status, 0) << block.err;
    EXPECT_EQ(json_of(block.out)["stub_matches"], nlohmann::json());
    EXPECT_EQ(run_tool({"verify", "--stub", "stub.exe", "app.bin"}, b.dir.path).out.find("code:"), std::string::npos);
    // A stub that build would refuse is refused here too, before any file.
    RunResult refused = run_tool({"verify", "--stub", "app.bin", "plain.exe"}, b.dir.path);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("tarnwick-pack: app.bin: not a Windows executable, so not a launcher stub"),
              std::string::npos)
        << refused.err;
}

// An installed packer compares with the stub beside it and nothing else:
// not with the one of the tree it was built in, which is a path of the
// machine that built it.
TEST(Verify, AnInstalledPackerWithoutAStubHasNoneToCompareWith) {
    // The launcher is built with the packer under test and an explicit stub. From there on only
    // the copy in prefix/bin runs, which has no stub in its own tree at first.
    BuildDir b;
    ASSERT_EQ(b.build({"--block", "app.bin", "-o", "L.exe", "--stub", "stub.exe", "--icon", "app.ico", "-q"}).status,
              0);
    const fs::path prefix = b.dir.path / "prefix";
    fs::create_directories(prefix / "bin");
    fs::copy_file(TARNWICK_PACK_EXE, prefix / "bin/tarnwick-pack");
    const std::string packer = (prefix / "bin/tarnwick-pack").native();
    // The place searched is worked out from where the program lies: from prefix/bin to
    // prefix/share/tarnwick. verify and build must both report this same text.
    const std::string looked = "no launcher stub found (looked for " +
                               (prefix / "share/tarnwick/tarnwick-stub.exe").native() + "); give one with --stub FILE";

    // Without --require-stub a missing stub is no error. The rest of the file is still verified,
    // and null says that no comparison was made, as distinct from false.
    RunResult json = run_program(packer, {"verify", "--json", "L.exe"}, b.dir.path);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json_of(json.out)["stub_matches"], nlohmann::json());
    RunResult text = run_program(packer, {"verify", "L.exe"}, b.dir.path);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\nL.exe: code: not compared: " + looked + "\n"), std::string::npos) << text.out;
    // When a match is demanded, being unable to compare counts as a failure, with the same
    // explanation as in the text output.
    RunResult required = run_program(packer, {"verify", "--require-stub", "L.exe"}, b.dir.path);
    EXPECT_EQ(required.status, 1);
    EXPECT_NE(required.err.find("tarnwick-pack: L.exe: code: not compared: " + looked), std::string::npos)
        << required.err;
    // build has nothing to complete without a stub, so here the missing file is an error of the
    // command and the message carries no launcher name.
    RunResult build = run_program(packer, {"build", "--block", "app.bin", "-o", "M.exe", "--icon", "app.ico"},
                                  b.dir.path);
    EXPECT_EQ(build.status, 1);
    EXPECT_NE(build.err.find("tarnwick-pack: " + looked), std::string::npos) << build.err;

    // The stub put beside it is the one compared with.
    fs::create_directories(prefix / "share/tarnwick");
    fs::copy_file(b.dir.path / "stub.exe", prefix / "share/tarnwick/tarnwick-stub.exe");
    // L.exe was built from this same stub.exe, so once the copy is in place the comparison
    // succeeds without --stub and --require-stub is met.
    RunResult found = run_program(packer, {"verify", "--json", "--require-stub", "L.exe"}, b.dir.path);
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(json_of(found.out)["stub_matches"], true);
}

}  // namespace
}  // namespace tarnwick::pack::test
