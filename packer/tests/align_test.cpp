// align: it moves a launcher's block section to a page boundary in the file
// and carries every file offset of the headers along, and refuses what it
// cannot move safely.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bin_block.h"
#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

uint32_t get(const std::string& image, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(image[offset + i]);
    return value;
}

void put(std::string& image, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<char>(value >> (8 * i));
}

constexpr size_t pe = 0x80, optional = pe + 24, table = optional + 240;
constexpr size_t checksum_at = optional + 64, directories = optional + 112;

// The image checksum worked out here on its own: 16-bit little-endian words
// (a last odd byte padded with zero) summed wide, the checksum field left
// out, folded to 16 bits at the end, then the file's length added.
uint32_t independent_checksum(const std::string& image) {
    uint64_t sum = 0;
    for (size_t i = 0; i < image.size(); i += 2) {
        if (i == checksum_at || i == checksum_at + 2) continue;
        const uint32_t high = i + 1 < image.size() ? static_cast<unsigned char>(image[i + 1]) : 0;
        sum += static_cast<unsigned char>(image[i]) | high << 8;
    }
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + image.size());
}

// The launcher image of the other tests with what a linked one has after its
// block: a third section ".rdata" holding a debug directory (one entry, its
// data in the same section) and, past the sections, COFF symbols.
struct Linked {
    std::string image;
    size_t rdata_raw = 0;
    std::string rdata;
};

Linked linked_launcher(const std::string& block) {
    Linked linked;
    std::string& image = linked.image;
    image = launcher_image(block);
    put(image, optional + 36, 0x200);  // file alignment
    put(image, optional + 108, 16);    // data directories
    linked.rdata_raw = image.size();
    linked.rdata = std::string(0x200, '\0');
    linked.rdata.replace(0x40, 12, "debug record");
    // The debug entry at the section's start: its data is at raw + 0x40.
    put(linked.rdata, 20, 0x0C);
    put(linked.rdata, 24, static_cast<uint32_t>(linked.rdata_raw + 0x40));
    image += linked.rdata;
    image += "SYMBOLS";
    image[pe + 6] = 3;
    image.replace(table + 80, 6, ".rdata");
    // In memory right after .tnwbin, where the image ended.
    const uint32_t rdata_address = get(image, optional + 56);
    put(image, optional + 56, rdata_address + 0x1000);
    put(image, table + 88, 0x200);
    put(image, table + 92, rdata_address);
    put(image, table + 96, 0x200);
    put(image, table + 100, static_cast<uint32_t>(linked.rdata_raw));
    put(image, pe + 12, static_cast<uint32_t>(linked.rdata_raw + 0x200));
    put(image, directories + 6 * 8, rdata_address);
    put(image, directories + 6 * 8 + 4, 28);
    put(image, checksum_at, 0x1234);
    return linked;
}

TEST(Align, MovesTheBlockAndEveryOffsetAfterIt) {
    TempDir dir;
    const std::string block = fixture::block({{".\\a.txt", "alpha"}, {".\\m.exe", "MZ main"}}, ".\\m.exe");
    const Linked before = linked_launcher(block);
    write_file(dir.path / "launcher.exe", before.image);
    chmod((dir.path / "launcher.exe").c_str(), 0751);
    RunResult listed_before = run_tool({"list", "--json", "launcher.exe"}, dir.path);

    RunResult run = run_tool({"align", "launcher.exe"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "launcher.exe: block moved by 2560 bytes to a page boundary\n");
    const std::string after = read_file(dir.path / "launcher.exe");
    const size_t shift = 0x1000 - 0x600;
    ASSERT_EQ(after.size(), before.image.size() + shift);
    EXPECT_EQ(get(after, table + 20), 0x400u);  // .text stays
    EXPECT_EQ(get(after, table + 60), 0x1000u);
    EXPECT_EQ(get(after, table + 100), before.rdata_raw + shift);
    EXPECT_EQ(get(after, table + 52), 0x2000u);  // nothing moves in memory
    EXPECT_EQ(after.substr(0x400, 0x200), before.image.substr(0x400, 0x200));
    EXPECT_EQ(after.substr(0x600, shift), std::string(shift, '\0'));
    EXPECT_EQ(after.substr(0x1000), before.image.substr(0x600).replace(before.rdata_raw - 0x600 + 24, 4,
                                                                       after.substr(before.rdata_raw + shift + 24, 4)));
    EXPECT_EQ(get(after, before.rdata_raw + shift + 24), before.rdata_raw + shift + 0x40);
    EXPECT_EQ(after.substr(get(after, before.rdata_raw + shift + 24), 12), "debug record");
    EXPECT_EQ(after.substr(get(after, pe + 12), 7), "SYMBOLS");
    EXPECT_EQ(get(after, checksum_at), independent_checksum(after));

    struct stat info {};
    ASSERT_EQ(stat((dir.path / "launcher.exe").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0751u);
    EXPECT_EQ(run_tool({"verify", "-q", "launcher.exe"}, dir.path).status, 0);
    EXPECT_EQ(run_tool({"list", "--json", "launcher.exe"}, dir.path).out, listed_before.out);

    // A second run finds nothing to do and leaves the bytes as they are.
    run = run_tool({"align", "launcher.exe"}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "launcher.exe: the block already starts on a page boundary\n");
    EXPECT_EQ(read_file(dir.path / "launcher.exe"), after);
    EXPECT_EQ(run_tool({"align", "-q", "launcher.exe"}, dir.path).out, "");
}

TEST(Align, AnUnsetChecksumStaysUnset) {
    TempDir dir;
    Linked linked = linked_launcher(fixture::block({{".\\m.exe", "MZ"}}, ".\\m.exe"));
    put(linked.image, checksum_at, 0);
    write_file(dir.path / "launcher.exe", linked.image);
    ASSERT_EQ(run_tool({"align", "launcher.exe"}, dir.path).status, 0);
    EXPECT_EQ(get(read_file(dir.path / "launcher.exe"), checksum_at), 0u);
}

TEST(Align, RefusesWhatItCannotMoveAndLeavesItAsItWas) {
    TempDir dir;
    const std::string block = fixture::block({{".\\m.exe", "MZ"}}, ".\\m.exe");
    std::string signed_image = linked_launcher(block).image;
    put(signed_image, directories + 4 * 8, static_cast<uint32_t>(signed_image.size()));
    put(signed_image, directories + 4 * 8 + 4, 8);
    std::string odd_alignment = linked_launcher(block).image;
    put(odd_alignment, optional + 36, 0x400);
    // .tnwbin's data where the headers are, and .text's running into
    // .tnwbin's: moving the block would change the data of both.
    std::string in_headers = linked_launcher(block).image;
    put(in_headers, table + 60, 0x200);
    std::string crossing = linked_launcher(block).image;
    put(crossing, table + 16, 0x400);
    // Debug data that begins before the block and ends inside it.
    Linked crossing_debug = linked_launcher(block);
    put(crossing_debug.image, crossing_debug.rdata_raw + 24, 0x400);
    put(crossing_debug.image, crossing_debug.rdata_raw + 16, 0x400);
    std::string no_section = linked_launcher(block).image;
    no_section.replace(table + 40, 7, ".other\0", 7);
    struct Case {
        const char* name;
        std::string content;
        std::string message;
    } cases[] = {
        {"a bin data file", block, "launcher.exe: not a Windows executable"},
        {"signed", signed_image, "launcher.exe: the launcher is signed"},
        {"section off the file alignment", odd_alignment,
         "launcher.exe: the section .text's file data (512 bytes at 1024) is not on the FileAlignment (1024 bytes)"},
        {"section data inside the headers", in_headers,
         "launcher.exe: the section .tnwbin's file data overlaps the executable's headers"},
        {"section data across the block's start", crossing,
         "launcher.exe: the section .tnwbin's file data overlaps that of .text"},
        {"debug data across the block's start", crossing_debug.image,
         "launcher.exe: debug data crosses the start of the .tnwbin section's data"},
        {"no .tnwbin section", no_section, "launcher.exe: a Windows executable without a .tnwbin section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.path / "launcher.exe", c.content);
        RunResult run = run_tool({"align", "launcher.exe"}, dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("tarnwick-pack: " + c.message), std::string::npos) << run.err;
        EXPECT_EQ(read_file(dir.path / "launcher.exe"), c.content);
    }
    RunResult missing = run_tool({"align"}, dir.path);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("missing LAUNCHER"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace tarnwick::pack::test
