// pack: the block it writes, byte for byte, and what the launcher reads from it.
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "bin_block.h"
#include "bin_reader.h"
#include "fake_platform.h"
#include "block/depfile.h"
#include "block/packing.h"
#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

// Compressible bytes with some variety, quick to compress.
std::string text_like(size_t size) {
    std::string out;
    for (uint32_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i * 7919 % 100003) + " of the data\n";
    out.resize(size);
    return out;
}

struct SourceTree {
    std::vector<fixture::File> files;  // stored path and content, in stored-path order
};

// Names chosen so that the byte order of the stored paths (with
// backslashes) differs from the order of the paths on disk (with slashes):
// '-' < '\' < '_' < 'a'.
SourceTree make_tree(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"tarnwick.exe", windows_program(noise(70000, 1))},
        {"lib/big.dat", text_like(1500000)},  // past the encoder's step: streamed in parts
        {"lib/core.dll", noise(300000, 2)},
        {"lib/helper.exe", windows_program("a program of its own")},
        {"lib/core.dll.sig", std::string(4096, 'x')},
        {"lib-extra/readme.txt", "text that compresses: " + std::string(5000, 'a')},
        {"lib_data/empty.bin", ""},
        {"a/b/c/d/deep.txt", "deep"},
        {".hidden", "dot files are files too"},
        {"\xC3\xA9t\xC3\xA9/caf\xC3\xA9.txt", "non-ASCII names are UTF-8"},
    };
    SourceTree tree;
    for (const auto& [relative, content] : files) {
        write_file(root / relative, content);
        std::string stored = ".\\" + relative;
        std::replace(stored.begin(), stored.end(), '/', '\\');
        tree.files.push_back({stored, content});
    }
    std::sort(tree.files.begin(), tree.files.end(),
              [](const fixture::File& a, const fixture::File& b) { return a.path < b.path; });
    fs::create_directories(root / "empty-folder");
    return tree;
}

// Decodes in one call into 4 MiB, more than the largest test content of 1500000 bytes. `capacity`
// goes in as the room available and comes back as the decoded length. A failure returns a marker
// text, which then differs from the expected content.
std::string decoded(const ByteView& stream) {
    size_t capacity = 1 << 22;
    std::string out(capacity, '\0');
    if (BrotliDecoderDecompress(stream.size, stream.data, &capacity, reinterpret_cast<uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
        return "<not decodable>";
    }
    out.resize(capacity);
    return out;
}

// Encodes each UTF-16 unit by itself in one to three bytes, so `text` must hold no surrogate
// pairs; the names in make_tree need none. For example, U+00E9 becomes 0xC3 0xA9.
std::string utf8_of(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

TEST(Pack, SameBytesWhateverTheJobCountAndOnEveryRun) {
    TempDir dir;
    make_tree(dir.path / "app");
    std::vector<std::string> outputs;
    // 8 appears twice to compare two runs with the same setting. The index in the name keeps their
    // outputs apart, as out-8-1.bin and out-8-2.bin.
    for (const char* jobs : {"1", "8", "8", "3"}) {
        std::string name = std::string("out-") + jobs + "-" + std::to_string(outputs.size()) + ".bin";
        RunResult run = run_tool({"pack", "app", "--main", "tarnwick.exe", "-o", name, "-j", jobs, "--quality", "9"},
                                 dir.path);
        ASSERT_EQ(run.status, 0) << run.err;
        outputs.push_back(read_file(dir.path / name));
    }
    ASSERT_FALSE(outputs[0].empty());
    // EXPECT_TRUE on the comparison keeps whole binary blocks out of the failure message.
    for (const std::string& output : outputs) EXPECT_TRUE(output == outputs[0]);
}

// The fixture builder is the reference for the layout: with its quality (5)
// and the default 22-bit window, pack must write exactly its bytes, sorted
// by stored path, main program last.
TEST(Pack, WritesTheLayoutThatTheFixtureBuilderDefines) {
    TempDir dir;
    SourceTree tree = make_tree(dir.path / "app");
    // The leading "./" must not change the stored name: the block has to end up with
    // .\tarnwick.exe as its main program.
    RunResult run = run_tool({"pack", "app", "--main", "./tarnwick.exe", "-o", "out.bin", "--quality", "5"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(dir.path / "out.bin") == fixture::block(tree.files, ".\\tarnwick.exe"));
}

// Four files of one content (two of them large enough to be encoded in
// steps) and two of another, beside a file of the same size: each content is
// encoded once, by one worker or while another waits, and the block is the
// fixture builder's.
TEST(Pack, IdenticalContentsAreEncodedOnce) {
    struct Case {
        unsigned jobs;
        bool cache;
        size_t encoded;
        size_t from_cache;
    } cases[] = {{1, false, 4, 0}, {6, false, 4, 0}, {6, true, 4, 0}, {6, true, 0, 4}};
    TempDir dir;
    const std::string big = text_like(1500000), small = text_like(3000);
    std::vector<fixture::File> files = {{".\\a\\1.txt", big}, {".\\a\\2.txt", big}, {".\\b.txt", small},
                                        {".\\c.txt", text_like(2999) + "!"}, {".\\d\\1.txt", big},
                                        {".\\d\\2.txt", big}, {".\\e.txt", small}, {".\\m.exe", windows_program()}};
    for (const fixture::File& file : files) {
        std::string relative = file.path.substr(2);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        write_file(dir.path / "app" / relative, file.content);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.jobs) + " jobs, cache " + (c.cache ? "on" : "off"));
        PackOptions options;
        options.app_dir = dir.path / "app";
        options.main_program = "m.exe";
        options.output = dir.path / "out.bin";
        options.quality = 5;
        options.jobs = c.jobs;
        options.use_cache = c.cache;
        options.cache_dir = dir.path / "cache";
        const PackSummary summary = pack_to_output(options);
        EXPECT_EQ(summary.streams_encoded, c.encoded);
        EXPECT_EQ(summary.streams_from_cache, c.from_cache);
        EXPECT_TRUE(read_file(options.output) == fixture::block(files, ".\\m.exe"));
    }
}

TEST(Pack, TheLaunchersReaderReadsWhatPackWrote) {
    TempDir dir;
    SourceTree tree = make_tree(dir.path / "app");
    RunResult run = run_tool({"pack", "app", "-m", "lib\\helper.exe", "-o", "out.bin", "-q", "--quality", "6"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::string block = read_file(dir.path / "out.bin");

    fake::reset();
    BinReader reader = open_bin_reader(ByteView{reinterpret_cast<const uint8_t*>(block.data()), block.size()});
    std::vector<BinEntry> entries = read_entries(reader);
    EXPECT_EQ(read_exe_path(reader), u".\\lib\\helper.exe");
    ASSERT_EQ(entries.size(), tree.files.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(tree.files[i].path);
        EXPECT_EQ(utf8_of(entries[i].path), tree.files[i].path);
        EXPECT_TRUE(decoded(entries[i].data) == tree.files[i].content);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[i].md5.data), entries[i].md5.size),
                  fixture::md5_hex(tree.files[i].content));
    }
}

// RFC 7932, 9.1: the stream header's first bits give the window size.
int window_bits(const std::string& stream) {
    // A window of 22 bits, for example, starts with the low bits 1011: the lowest bit is set, the
    // next three give 5, and 17 + 5 = 22. For 18 they are 0011 and for 24 they are 1111.
    unsigned bits = static_cast<unsigned char>(stream[0]);
    if ((bits & 1) == 0) return 16;
    if (((bits >> 1) & 7) != 0) return 17 + static_cast<int>((bits >> 1) & 7);
    if (((bits >> 4) & 7) != 0) return 8 + static_cast<int>((bits >> 4) & 7);
    return 17;
}

TEST(Pack, QualityAndWindowChooseTheEncoding) {
    TempDir dir;
    std::string content = windows_program(noise(30000, 7) + std::string(30000, 'z'));
    write_file(dir.path / "app" / "m.exe", content);
    auto stream_of = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"pack", "app", "--main", "m.exe", "-o", "out.bin"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult run = run_tool(args, dir.path);
        EXPECT_EQ(run.status, 0) << run.err;
        std::string block = read_file(dir.path / "out.bin");
        return block.substr(8 + 4 + 7 + 4, block.size() - (8 + 4 + 7 + 4) - 32 - 8 - 7);
    };
    EXPECT_EQ(window_bits(stream_of({})), 22);
    EXPECT_EQ(window_bits(stream_of({"--window", "18"})), 18);
    EXPECT_EQ(window_bits(stream_of({"--window=24", "--quality=4"})), 24);
    EXPECT_TRUE(stream_of({}) == fixture::brotli(content, 11));
    EXPECT_TRUE(stream_of({"--quality", "1"}) == fixture::brotli(content, 1));
}

TEST(Pack, SummaryOnStandardErrorAndNoProgressWhenItIsNoTerminal) {
    struct Case {
        std::vector<std::string> files;
        std::string summary;
    } cases[] = {
        {{"m.exe", "n.txt"}, "tarnwick-pack: packed 2 files into out.bin: 1000 bytes decoded, "},
        {{"m.exe"}, "tarnwick-pack: packed 1 file into out.bin: 1000 bytes decoded, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        TempDir dir;
        write_file(dir.path / "app" / "m.exe", windows_program(std::string(1000 - windows_program().size(), 'm')));
        for (size_t i = 1; i < c.files.size(); ++i) write_file(dir.path / "app" / c.files[i], "");
        RunResult run = run_tool({"pack", "app", "--main", "m.exe", "-o", "out.bin"}, dir.path);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(c.summary, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.find('\r'), std::string::npos);
    }
}

TEST(Pack, AnAbsoluteMainProgramInsideTheFolderIsTakenRelativeToIt) {
    TempDir dir;
    write_file(dir.path / "app" / "bin" / "m.exe", windows_program());
    fs::create_directory_symlink(dir.path / "app", dir.path / "linked");
    for (const fs::path& main : {dir.path / "app" / "bin" / "m.exe", dir.path / "app" / "x" / ".." / "bin" / "m.exe",
                                 dir.path / "linked" / "bin" / "m.exe"}) {
        SCOPED_TRACE(main);
        RunResult run = run_tool({"pack", "app", "--main", main.native(), "-o", "out.bin", "-q"}, dir.path);
        ASSERT_EQ(run.status, 0) << run.err;
        std::string block = read_file(dir.path / "out.bin");
        EXPECT_EQ(block.substr(block.size() - 19), "tarnwick.\\bin\\m.exe");
    }
}

TEST(Pack, DepfileNamesEveryFileAndFolderSoThatAnAddedFileIsSeen) {
    TempDir dir;
    write_file(dir.path / "my app" / "m.exe", windows_program());
    write_file(dir.path / "my app" / "sub" / "x#1.txt", "x");
    RunResult run = run_tool({"pack", "my app", "--main", "m.exe", "-o", "out.bin", "--depfile", "out.d"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string root = dir.path.native();
    std::string expected = root + "/out.bin: \\\n  " + root + "/my\\ app \\\n  " + root + "/my\\ app/sub \\\n  " +
                           root + "/my\\ app/m.exe \\\n  " + root + "/my\\ app/sub/x\\#1.txt\n";
    EXPECT_EQ(read_file(dir.path / "out.d"), expected);
}

// pack_folder leaves the block and the depfile to its caller: neither is in
// place until they are committed together, and unchanged_pack writes no
// depfile either.
TEST(Pack, TheBlockAndItsDepfileAreInPlaceOnlyOnceCommitted) {
    TempDir dir;
    const std::vector<fixture::File> files = {{".\\m.exe", windows_program()}, {".\\x.txt", "x"}};
    write_file(dir.path / "app" / "m.exe", files[0].content);
    write_file(dir.path / "app" / "x.txt", files[1].content);
    PackOptions options;
    options.app_dir = dir.path / "app";
    options.main_program = "m.exe";
    options.output = dir.path / "out.bin";
    options.depfile = dir.path / "out.d";
    options.quality = 5;  // the fixture builder's
    options.use_cache = true;
    options.cache_dir = dir.path / "cache";
    OutputFile depfile;
    PackedBlock packed = pack_folder(options, options.output, &depfile);
    EXPECT_FALSE(fs::exists(options.output));
    EXPECT_FALSE(fs::exists(options.depfile));
    ASSERT_NE(depfile.stream, nullptr);
    commit_with_depfile(*packed.file, depfile, packed.summary.depfile_text, false);
    EXPECT_TRUE(read_file(options.output) == fixture::block(files, ".\\m.exe"));
    EXPECT_EQ(read_file(options.depfile), packed.summary.depfile_text);

    fs::remove(options.depfile);
    std::optional<PackSummary> unchanged = unchanged_pack(options, read_file(options.output));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->depfile_text, packed.summary.depfile_text);
    EXPECT_FALSE(fs::exists(options.depfile));
}

// On a terminal (script(1) makes one), while the large file that comes
// first in the block is still being compressed, the small ones that are done
// are counted.
TEST(Pack, ProgressCountsTheFilesThatAreDone) {
    TempDir dir;
    write_file(dir.path / "app/a.bin", text_like(700000));
    write_file(dir.path / "app/b0.exe", windows_program(text_like(1000)));
    for (int i = 1; i < 6; ++i) write_file(dir.path / "app" / ("b" + std::to_string(i)), text_like(1000 + i));
    const std::string command =
        std::string("'") + TARNWICK_PACK_EXE + "' pack app --main b0.exe -o out.bin --no-cache -j 2";
    RunResult run = run_program("/usr/bin/script", {"-qec", command, "/dev/null"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\r6/7 files, "), std::string::npos) << run.out;
}

// Ninja reads back every path as it is, also one with a backslash before a
// space and a name that begins with a space.
TEST(Pack, NinjaReadsTheDepfileAsThePathsItNames) {
    TempDir dir;
    const fs::path app = dir.path / "a\\ b" / "my app";
    write_file(app / "m.exe", windows_program());
    write_file(app / " lead" / "x#1 $.txt", "x");
    RunResult run = run_tool({"pack", app.native(), "--main", "m.exe", "-o", "out.bin", "--depfile", "out.d", "-q"},
                             dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    write_file(dir.path / "build.ninja", "rule packed\n  command = true\n  depfile = out.d\n  deps = gcc\n"
                                         "build out.bin: packed\n");
    ASSERT_EQ(run_program("/usr/bin/ninja", {"-t", "restat"}, dir.path).status, 0);  // out.bin counts as built
    RunResult built = run_program("/usr/bin/ninja", {}, dir.path);
    ASSERT_EQ(built.status, 0) << built.out;
    RunResult deps = run_program("/usr/bin/ninja", {"-t", "deps", "out.bin"}, dir.path);
    std::string listed;
    for (size_t at = deps.out.find("\n    "); at != std::string::npos; at = deps.out.find("\n    ", at + 1)) {
        listed += deps.out.substr(at + 5, deps.out.find('\n', at + 1) - at - 5) + "\n";
    }
    const std::string root = app.native();
    EXPECT_EQ(listed, root + "\n" + root + "/ lead\n" + root + "/ lead/x#1 $.txt\n" + root + "/m.exe\n") << deps.out;
}

}  // namespace
}  // namespace tarnwick::pack::test
