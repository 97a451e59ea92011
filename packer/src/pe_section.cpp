/*
 * Works out where the bin data lies in a buffer, from the first two bytes on. Input without "MZ"
 * is located whole; otherwise the DOS header leads to the PE header, that to the section table,
 * and the one matching entry to the data. Each offset is checked against the file's size before it
 * is read through, so the order of the checks matters.
 */
#include "pe_section.h"

#include <cstdint>

#include "file_names.h"
#include "pack_errors.h"

namespace tarnwick::pack {
namespace {

// Works from the highest byte down. The caller has to check the range first, and a width above 4
// would lose the upper bytes.
uint32_t le(std::string_view bytes, size_t offset, size_t width) {
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

[[noreturn]] void bad_executable(const std::string& name, const std::string& what) {
    throw Failure{{printable(name) + ": " + what}};
}

}  // namespace

BlockLocation locate_block(std::string_view file, const std::string& name) {
    if (file.substr(0, 2) != "MZ") return BlockLocation{0, file.size(), false};

    // 64-bit arithmetic throughout: header fields are untrusted.
    const uint64_t size = file.size();
    if (size < 0x40) bad_executable(name, "a Windows executable cut off inside its DOS header");
    uint64_t pe = le(file, 0x3C, 4);
    // The 24 bytes are the signature and the COFF header. The size test has to come first, because
    // substr throws when its start is past the end.
    if (pe + 24 > size || file.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
        bad_executable(name, "begins like a Windows executable (MZ) but has no PE header");
    }
    uint64_t section_count = le(file, pe + 6, 2);
    uint64_t table = pe + 24 + le(file, pe + 20, 2);
    if (table + 40 * section_count > size) bad_executable(name, "the executable's section table is cut off");

    // All 8 bytes of the name field are compared, so ".tnwbin2" does not match.
    const std::string_view wanted(".tnwbin\0", 8);
    int found = 0;
    BlockLocation location{0, 0, true};
    uint64_t raw_size = 0;
    for (uint64_t i = 0; i < section_count; ++i) {
        uint64_t header = table + 40 * i;
        if (file.substr(header, 8) != wanted) continue;
        ++found;
        location.size = le(file, header + 8, 4);
        raw_size = le(file, header + 16, 4);
        location.offset = le(file, header + 20, 4);
    }
    if (found == 0) {
        bad_executable(name, "a Windows executable without a .tnwbin section, so not a tarnwick launcher");
    }
    if (found > 1) bad_executable(name, "the executable has more than one .tnwbin section");
    if (location.size > raw_size) {
        bad_executable(name, "the .tnwbin section is larger in memory (" + std::to_string(location.size) +
                                 " bytes) than in the file (" + std::to_string(raw_size) + " bytes)");
    }
    if (uint64_t{location.offset} + location.size > size) {
        bad_executable(name, "the .tnwbin section runs past the end of the file");
    }
    // The section opens with the block's length; the rest is linker padding.
    if (location.size < 8) bad_executable(name, "the .tnwbin section is too short to hold the block's length");
    uint64_t block_size = uint64_t{le(file, location.offset, 4)} | (uint64_t{le(file, location.offset + 4, 4)} << 32);
    // Comparing with size - 8 avoids the overflow that block_size + 8 could have: a 4096-byte
    // section admits at most 4088.
    if (block_size > location.size - 8) {
        bad_executable(name, "the .tnwbin section says its block has " + std::to_string(block_size) +
                                 " bytes, more than the section's " + std::to_string(location.size - 8));
    }
    location.offset += 8;
    location.size = block_size;
    return location;
}

}  // namespace tarnwick::pack
