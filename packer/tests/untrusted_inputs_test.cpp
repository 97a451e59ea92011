// Files from others: a FIFO never blocks the tool, a block's decoding is
// bounded by a budget, and the stream cache is used only when it is private.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>

#include "bin_block.h"
#include "block/decoding.h"
#include "block/stream_structure.h"
#include "host/host_files.h"
#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

// Gives the reader, the tool and the stream cache awkward input: FIFOs in place of files, cache
// folders with wide permissions, blocks that decode to more than the budget and brotli streams
// with bytes the decoder skips. Functions such as parse_size and stream_structure_problem are
// called directly; whole commands go through run_tool, and their status, messages and files are
// checked. Where a FIFO is read, hang_guard bounds the wait, so that a blocked open fails the test
// instead of stopping the run.
constexpr unsigned hang_guard = 30;

void make_fifo(const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

TEST(UntrustedInputs, AFifoIsRefusedWithoutBlocking) {
    TempDir dir;
    make_fifo(dir.path / "f.fifo");
    for (bool follow_link : {false, true}) {
        // Opening a FIFO for reading normally waits for a writer, so the call gets a thread of its
        // own and the test can give up waiting. pack::read_file is the tool's reader; the plain
        // name is the test helper that returns a file's bytes.
        auto reading = std::async(std::launch::async, [&] {
            std::string content;
            return pack::read_file(dir.path / "f.fifo", follow_link, UINT64_MAX, content);
        });
        if (reading.wait_for(std::chrono::seconds(hang_guard)) != std::future_status::ready) {
            // A writer lets the blocked open go on, so that the test ends.
            close(open((dir.path / "f.fifo").c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << "read_file blocked on a FIFO";
        }
        EXPECT_EQ(reading.get(), read_not_regular);
    }

    // The block, the stub and the icon are well formed, so in each build command the FIFO is the
    // only input at fault.
    write_file(dir.path / "app.bin", fixture::block({{".\\tarnwick.exe", "MZ"}}));
    write_file(dir.path / "stub.exe", stub_image());
    write_file(dir.path / "app.ico", ico_file({png_image()}));
    const std::vector<std::vector<std::string>> commands = {
        {"verify", "f.fifo"},
        {"list", "f.fifo"},
        {"align", "f.fifo"},
        {"build", "--block", "f.fifo", "-o", "out.exe", "--stub", "stub.exe", "--icon", "app.ico"},
        {"build", "--block", "app.bin", "-o", "out.exe", "--stub", "f.fifo", "--icon", "app.ico"},
        {"build", "--block", "app.bin", "-o", "out.exe", "--stub", "stub.exe", "--icon", "f.fifo"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(testing::PrintToString(command));
        RunResult run = run_tool(command, dir.path, {}, {}, hang_guard);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("f.fifo"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.path / "out.exe"));
    }
}

TEST(UntrustedInputs, ACacheEntryThatIsAFifoIsMadeAgain) {
    TempDir dir;
    write_file(dir.path / "app/m.exe", windows_program(noise(5000, 1)));
    write_file(dir.path / "app/b.txt", std::string(3000, 'b'));
    const std::vector<std::string> pack = {"pack", "app", "--main", "m.exe", "-o", "out.bin", "--cache", "cache",
                                           "--quality", "5", "-q"};
    ASSERT_EQ(run_tool(pack, dir.path).status, 0);
    const std::string cold = read_file(dir.path / "out.bin");
    size_t planted = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path / "cache")) {
        // mkfifo fails when the name is taken, so the entry is removed first. The count of 2 then
        // shows that the warm pack meets a FIFO for both of its files.
        fs::remove(entry.path());
        make_fifo(entry.path());
        ++planted;
    }
    ASSERT_EQ(planted, 2u);
    RunResult warm = run_tool(pack, dir.path, {}, {}, hang_guard);
    EXPECT_EQ(warm.status, 0) << warm.err;
    EXPECT_TRUE(read_file(dir.path / "out.bin") == cold);
}

TEST(UntrustedInputs, ACacheFolderOthersCanChangeIsNotUsed) {
    TempDir dir;
    write_file(dir.path / "app/m.exe", windows_program(noise(5000, 1)));
    const std::vector<std::string> pack = {"pack", "app", "--main", "m.exe", "-o", "out.bin", "--cache", "cache",
                                           "--quality", "5", "-q"};
    // A folder the packer makes is the user's alone.
    ASSERT_EQ(run_tool(pack, dir.path).status, 0);
    // The mask drops bits such as set-group-ID, which a folder can inherit; what is left must be
    // 0700.
    EXPECT_EQ(fs::status(dir.path / "cache").permissions() & fs::perms::all, fs::perms::owner_all);

    for (fs::perms writable : {fs::perms::group_write, fs::perms::others_write}) {
        fs::remove_all(dir.path / "cache");
        fs::create_directory(dir.path / "cache");
        // Set explicitly, because the umask decides what create_directory leaves. The two modes
        // are 0775 and 0757, so the message is compared up to the 07 they share.
        fs::permissions(dir.path / "cache", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec | writable);
        RunResult run = run_tool(pack, dir.path);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("warning: stream cache: cache: writable by group or others (mode 07"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("so it is not used"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_empty(dir.path / "cache"));
    }
}

TEST(DecodingBudget, Sizes) {
    // Units are powers of 1024 in either letter case, with an optional B or iB. The largest size
    // is 2^64 - 1; one more is refused, and so is 16777216T, 2^24 times 2^40, where the number
    // fits and only the product overflows. A minus sign, a leading space and an empty text are
    // refused too.
    struct Case {
        const char* text;
        bool valid;
        uint64_t size;
    } cases[] = {
        {"4096", true, 4096},
        {"500M", true, 500ull << 20},
        {"2G", true, 2ull << 30},
        {"2g", true, 2ull << 30},
        {"16GiB", true, 16ull << 30},
        {"1TB", true, 1ull << 40},
        {"3k", true, 3072},
        {"0", true, 0},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"16777216T", false, 0},  // 2^64
        {"", false, 0},
        {"G", false, 0},
        {"2X", false, 0},
        {"2GG", false, 0},
        {"-1", false, 0},
        {" 2G", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t size = 0;
        EXPECT_EQ(parse_size(c.text, size), c.valid);
        if (c.valid) {
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST(DecodingBudget, ABlockThatDecodesToMoreIsRefusedNamingTheEntry) {
    TempDir dir;
    // 3 MiB in each of two entries: with 4M, a.dat fits and b.dat crosses the budget at 4194304 of
    // 6291456 bytes, which leaves two entries not decoded. 7M is more than the 6291459 bytes of
    // the whole block's contents.
    const std::string zeros(3 << 20, '\0');
    write_file(dir.path / "big.bin", fixture::block({{".\\a.dat", zeros},
                                                      {".\\b.dat", zeros},
                                                      {".\\c.dat", "c"},
                                                      {".\\tarnwick.exe", "MZ"}}));
    const std::string stopped = "big.bin: .\\b.dat: the block decodes to more than 4194304 bytes, the decoding "
                                "budget; decoding stopped in this entry";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        // 0 when the budget suffices, 1 when decoding stopped, 2 when the size cannot be parsed,
        // whether it came from the option or the environment.
        int status;
    } cases[] = {
        {{"--max-decoded", "4M"}, {}, 1},
        {{}, {"TARNWICK_MAX_DECODED=4M"}, 1},
        {{"--max-decoded=4M"}, {"TARNWICK_MAX_DECODED=1G"}, 1},  // the option wins
        {{"--max-decoded", "7M"}, {}, 0},
        {{}, {}, 0},  // far below the default
        {{"--max-decoded", "lots"}, {}, 2},
        {{}, {"TARNWICK_MAX_DECODED=4 M"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + testing::PrintToString(c.env));
        for (const char* command : {"verify", "list"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> args = {command};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back("big.bin");
            RunResult run = run_tool(args, dir.path, {}, c.env);
            EXPECT_EQ(run.status, c.status) << run.err;
            if (c.status == 1) {
                EXPECT_NE(run.err.find(stopped), std::string::npos) << run.err;
                EXPECT_NE(run.err.find("big.bin: 2 entries after .\\b.dat not decoded"), std::string::npos)
                    << run.err;
                EXPECT_EQ(run.err.find(".\\a.dat:"), std::string::npos) << run.err;
            }
            if (c.status == 2) {
                EXPECT_NE(run.err.find("must be a size such as 500M"), std::string::npos) << run.err;
            }
            if (std::string(command) == "list" && c.status == 1) {
                EXPECT_NE(run.out.find(std::to_string(zeros.size())), std::string::npos) << run.out;  // a.dat
                // The main program comes after the entry where decoding stopped, so list must name
                // it without having decoded it.
                EXPECT_NE(run.out.find("main program: .\\tarnwick.exe"), std::string::npos) << run.out;
            }
        }
    }
}

TEST(DecodingBudget, DecodingStopsWhenTheTakerSaysSo) {
    const std::string stream = fixture::brotli(std::string(1 << 20, 'z'));
    size_t pieces = 0;
    // The taker refuses its first piece; a single call for 1 MiB of content shows that no further
    // piece is offered.
    EXPECT_EQ(decode_while(stream,
                           [&](std::string_view) {
                               ++pieces;
                               return false;
                           }),
              decoding_stopped);
    EXPECT_EQ(pieces, 1u);
}

// The encoder's streams through its streaming interface: `content` in
// `steps` pieces, each followed by `between` (a flush or metadata).
std::string streamed(const std::string& content, int quality, int window, size_t steps,
                     BrotliEncoderOperation between, const std::string& metadata = "") {
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
    BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, static_cast<uint32_t>(window));
    std::string out;
    // Repeats one operation until its input is used up and no output is pending, as the 64 KiB
    // buffer may not hold it all. The condition comes last because a finish or a flush has no
    // input here and still needs its call.
    auto run = [&](BrotliEncoderOperation operation, std::string_view input) {
        size_t available_in = input.size();
        const uint8_t* next_in = reinterpret_cast<const uint8_t*>(input.data());
        do {
            uint8_t buffer[1 << 16];
            size_t available_out = sizeof buffer;
            uint8_t* next_out = buffer;
            if (!BrotliEncoderCompressStream(state, operation, &available_in, &next_in, &available_out, &next_out,
                                             nullptr)) {
                std::abort();
            }
            out.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(next_out - buffer));
        } while (available_in > 0 || BrotliEncoderHasMoreOutput(state));
    };
    // The + 1 gives at most `steps` pieces: 10 bytes in 3 steps go as 4, 4 and 2. Without it, a
    // single byte in 3 steps would make pieces of 0 bytes and a loop that never ends.
    const size_t piece = content.size() / steps + 1;
    for (size_t at = 0; at < content.size(); at += piece) {
        run(BROTLI_OPERATION_PROCESS, std::string_view(content).substr(at, piece));
        // Only metadata brings bytes of its own. A process operation without input adds nothing,
        // so that choice gives a stream with nothing between the pieces.
        run(between, between == BROTLI_OPERATION_EMIT_METADATA ? std::string_view(metadata) : std::string_view());
    }
    // Needed for empty content too, where the loop above makes no piece: this call writes the end
    // of the stream.
    run(BROTLI_OPERATION_FINISH, {});
    BrotliEncoderDestroyInstance(state);
    return out;
}

std::string text_content() {
    std::string out;
    for (int i = 0; i < 3000; ++i) out += "line " + std::to_string(i * 7919 % 1000) + ": the quick brown fox\n";
    return out;
}

TEST(StreamStructure, WhatTheEncoderWritesPassesAndMetadataDoesNot) {
    // One content of many kinds: text, noise and a run of zeros, then the bytes 156 to 255 and 0
    // to 99 twenty times over, and text in UTF-8.
    std::string mixed = text_content() + noise(20000, 9) + std::string(5000, '\0');
    for (int i = 0; i < 4000; ++i) mixed += static_cast<char>(i % 200 - 100);  // signed-looking bytes
    mixed += "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC " + text_content().substr(0, 3000);
    const std::vector<std::string> contents = {"", "a", text_content(), noise(70000, 3), mixed};
    for (const std::string& content : contents) {
        // The encoder's whole range of qualities, with its smallest standard window, 10, and its
        // largest, 24: the check must accept what the encoder chooses in each, from one call and
        // from pieces.
        for (int quality = 0; quality <= 11; ++quality) {
            for (int window : {10, 22, 24}) {
                SCOPED_TRACE(std::to_string(content.size()) + " bytes, quality " + std::to_string(quality) +
                             ", window " + std::to_string(window));
                const std::string stream = fixture::brotli_window(content, quality, window);
                EXPECT_EQ(stream_structure_problem(stream, content), "");
                EXPECT_EQ(stream_structure_problem(streamed(content, quality, window, 3, BROTLI_OPERATION_PROCESS),
                                                   content),
                          "");
            }
        }
    }
    const std::string content = windows_program(text_content());  // packed below as the main program
    // One metadata block follows each of the two pieces. The decoded bytes still equal the
    // content, so a comparison of content alone would let this stream pass.
    const std::string with_metadata =
        streamed(content, 9, 22, 2, BROTLI_OPERATION_EMIT_METADATA, "planted bytes");
    EXPECT_EQ(decode_stream(with_metadata).md5, fixture::md5_hex(content));  // the decoder skips them
    EXPECT_NE(stream_structure_problem(with_metadata, content).find("a metadata block at byte"), std::string::npos);
    // A flush pads with an empty metadata block, which carries nothing.
    EXPECT_EQ(stream_structure_problem(streamed(content, 9, 22, 2, BROTLI_OPERATION_FLUSH), content), "");
    const std::string good = fixture::brotli(content, 9);
    EXPECT_EQ(stream_structure_problem(good + "x", content), "1 bytes after the end of the stream");
    EXPECT_NE(stream_structure_problem(good.substr(0, good.size() - 1), content), "");
    EXPECT_NE(stream_structure_problem(good, content + "more"), "");

    // In the cache: the planted entry is passed over and made again.
    TempDir dir;
    write_file(dir.path / "app/m.exe", content);
    const std::vector<std::string> pack = {"pack", "app", "--main", "m.exe", "-o", "out.bin", "--cache", "cache",
                                           "--quality", "9", "-q"};
    ASSERT_EQ(run_tool(pack, dir.path).status, 0);
    const std::string cold = read_file(dir.path / "out.bin");
    const fs::path entry = fs::directory_iterator(dir.path / "cache")->path();
    write_file(entry, with_metadata);
    ASSERT_EQ(run_tool(pack, dir.path).status, 0);
    EXPECT_TRUE(read_file(dir.path / "out.bin") == cold);
    // The planted stream decodes to the right content, so only its structure makes the pack encode
    // again; the entry must then hold the encoder's own bytes.
    EXPECT_TRUE(read_file(entry) == fixture::brotli(content, 9));
}

}  // namespace
}  // namespace tarnwick::pack::test
