/*
 * Builds blocks in memory, runs the reader over them and checks either the parsed values or the
 * exact text of the fatal report. Well-formed blocks go through parse, which takes the entries
 * first and the exe path after them from one reader; malformed ones go through reader_failure,
 * which runs the same parse and cuts the message out of the report. The layout exercised is an
 * opening tag, then per entry a path length, path, stream length, stream and 32 digest bytes, then
 * a closing tag and the exe path up to the end. Parsed entries point into the block, so the string
 * must outlive them.
 */
#include "bin_reader.h"

#include "bin_block.h"
#include "test_support.h"
#include "text.h"

namespace tarnwick {
namespace {

using test::fatal_report;
using test::FakeWorldTest;

ByteView view(const std::string& bytes) {
    return ByteView{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// The entries hold views into the block that was parsed, while exe_path is a string of its own.
// Reading an entry's data after the block string is gone would read freed memory.
struct Parsed {
    std::vector<BinEntry> entries;
    std::u16string exe_path;
};

// The order of the two reads matters: the exe path starts behind the closing tag, and the reader
// stands there only once read_entries has gone through the entries.
Parsed parse(const std::string& block) {
    BinReader reader = open_bin_reader(view(block));
    Parsed parsed;
    parsed.entries = read_entries(reader);
    parsed.exe_path = read_exe_path(reader);
    return parsed;
}

// The message part of a reader failure's report.
std::string reader_failure(const std::string& block) {
    // A report from another source file, or one of another shape, comes back whole, so that the
    // failed comparison shows it. The 13 is the length of the text searched for first, which ends
    // with the opening quote.
    std::string report = fatal_report([&] { parse(block); });
    size_t start = report.find("panicked at '");
    size_t end = report.find("', libs/portable/src/bin_reader.cpp:");
    if (start == std::string::npos || end == std::string::npos) return "unexpected report: " + report;
    return report.substr(start + 13, end - start - 13);
}

using BinReaderTest = FakeWorldTest;

TEST_F(BinReaderTest, ReadsEntriesInBlockOrderAsViewsIntoTheBlock) {
    std::string block = fixture::block({{".\\a.txt", "alpha"}, {".\\sub\\dir\\b.bin", std::string(1000, 'b')}},
                                       ".\\tarnwick.exe");
    Parsed parsed = parse(block);
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.entries[0].path, u".\\a.txt");
    EXPECT_EQ(parsed.entries[1].path, u".\\sub\\dir\\b.bin");
    EXPECT_EQ(parsed.exe_path, u".\\tarnwick.exe");

    const BinEntry& b = parsed.entries[1];
    // Compressing the same content again must give the same bytes as in the block, so the entry's
    // data is shown to be the stored stream, not yet decoded.
    std::string stream = fixture::brotli(std::string(1000, 'b'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data.data), b.data.size), stream);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.md5.data), b.md5.size),
              fixture::md5_hex(std::string(1000, 'b')));
    // Views, not copies: they point into the block itself.
    EXPECT_GE(b.data.data, reinterpret_cast<const uint8_t*>(block.data()));
    // The digest lies behind the stream, so this upper bound and the lower bound above enclose the
    // whole entry.
    EXPECT_LE(b.md5.data + 32, reinterpret_cast<const uint8_t*>(block.data()) + block.size());
}

TEST_F(BinReaderTest, EdgeBlocksThatAreValid) {
    // Tags directly after each other, nothing after the trailing tag.
    Parsed empty = parse("tarnwicktarnwick");
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_EQ(empty.exe_path, u"");

    // Empty path and empty stream are read like any other entry; the tag
    // letters inside a path or digest are plain data.
    std::string block = "tarnwick" + fixture::be32(0) + fixture::be32(0) + std::string(32, 'x') +
                        fixture::be32(8) + "tarnwick" + fixture::be32(3) + "abc" + "tarnwick" +
                        std::string(24, '0') + "tarnwick" + ".\\m.exe";
    // The second digest is the 8 tag letters plus 24 zeros, 32 bytes in all. A reader that
    // searched for the tag, and did not compare it only where an entry may start, would stop too
    // early here.
    Parsed parsed = parse(block);
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.entries[0].path, u"");
    EXPECT_EQ(parsed.entries[0].data.size, 0u);
    EXPECT_EQ(parsed.entries[1].path, u"tarnwick");
    EXPECT_EQ(parsed.exe_path, u".\\m.exe");
}

// Bad bytes in a path do not end the run. The lone FF gives one U+FFFD and the cut-off pair E2 82
// gives one more, not two; after C3 the bracket is kept, as it is no part of the broken sequence.
TEST_F(BinReaderTest, InvalidUtf8BecomesReplacementCharacters) {
    std::string path = ".\\a\xFF\xE2\x82.txt";  // a lone byte, then a cut-off sequence
    std::string block = fixture::block({{path, "x"}}, "\xC3(\xF0\x9F\x98\x80");
    Parsed parsed = parse(block);
    ASSERT_EQ(parsed.entries.size(), 1u);
    EXPECT_EQ(parsed.entries[0].path, u".\\a\uFFFD\uFFFD.txt");
    EXPECT_EQ(parsed.exe_path, u"\uFFFD(\U0001F600");
}

TEST_F(BinReaderTest, EveryMalformationEndsTheRunWithItsMessage) {
    std::string good = fixture::block({{".\\a", "content", "", ""}});
    std::string entry = fixture::entry_bytes({".\\a", "content", "", ""});
    struct Case {
        const char* what;
        std::string block;
        std::string message;
    };
    // The path starts at 12, behind 8 tag bytes and 4 length bytes, so a length of 10 asks for an
    // end at 22 in a block of 15.
    const std::string path_too_long = "tarnwick" + fixture::be32(10) + "abc";  // length 15
    const std::string path_at_end = "tarnwick" + fixture::be32(3) + "abc";    // ends exactly at 15
    // The messages fix the order of the checks. Length bytes are read one by one, so the first
    // missing one is named. For a stream that runs over, the end reported is that of the digest
    // behind it: 17 + 100 + 32 = 149. Without a closing tag the reader takes what follows for
    // another entry and fails on its path length.
    std::vector<Case> cases = {
        {"empty block", "", "bin file is not valid!"},
        {"short block", "tarn", "bin file is not valid!"},
        {"upper-case tag", "TARNWICKtarnwick", "bin file is not valid!"},
        {"one byte off", "tarnwicXtarnwick", "bin file is not valid!"},
        {"path one past the end", "tarnwick" + fixture::be32(4) + "abc",
         "range end index 16 out of range for slice of length 15"},
        {"path far past the end", path_too_long, "range end index 22 out of range for slice of length 15"},
        {"path to the end, no length", path_at_end, "index out of bounds: the len is 15 but the index is 15"},
        {"length cut after 1 byte", path_at_end + "\x01", "index out of bounds: the len is 16 but the index is 16"},
        {"length cut after 3 bytes", path_at_end + "\x01\x02\x03",
         "index out of bounds: the len is 18 but the index is 18"},
        {"stream past the end", "tarnwick" + fixture::be32(1) + "a" + fixture::be32(100) + "xy",
         "range end index 149 out of range for slice of length 19"},
        {"digest cut short", good.substr(0, 8 + entry.size() - 1),
         "range end index " + std::to_string(8 + entry.size()) + " out of range for slice of length " +
             std::to_string(8 + entry.size() - 1)},
        {"no trailing tag", "tarnwick" + entry,
         "index out of bounds: the len is " + std::to_string(8 + entry.size()) + " but the index is " +
             std::to_string(8 + entry.size())},
        // Half a tag reads as a path length of 0x7461726E.
        {"a cut-off trailing tag", "tarnwick" + entry + "tarn",
         "range end index " + std::to_string(8 + entry.size() + 4 + 0x7461726E) +
             " out of range for slice of length " + std::to_string(12 + entry.size())},
    };
    for (const Case& c : cases) {
        fake::reset();
        EXPECT_EQ(reader_failure(c.block), c.message) << c.what;
    }
}

// The end is 12 + 4294967295 = 4294967307. In 32-bit arithmetic it would wrap to 11, pass the
// bounds check and give a range that ends before it starts.
TEST_F(BinReaderTest, AHugeLengthFieldDoesNotWrapAround) {
    std::string block = "tarnwick" + fixture::be32(0xFFFFFFFF) + "tarnwick";
    EXPECT_EQ(reader_failure(block), "range end index 4294967307 out of range for slice of length 20");
}

}  // namespace
}  // namespace tarnwick
