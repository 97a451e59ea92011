#include "pe_section.h"

#include <cstdint>

#include "host/pack_errors.h"
#include "host/text_display.h"
#include "pe/byte_fields.h"
#include "pe/pe_image.h"
#include "text.h"
#include "windows_names.h"

namespace tarnwick::pack {
namespace {

[[noreturn]] void bad_executable(const std::string& name, const std::string& what) {
    throw Failure{{printable(name) + ": " + what}};
}

}  // namespace

BlockLocation locate_block(std::string_view file, const std::string& name) {
    if (file.substr(0, 2) != "MZ") return BlockLocation{.offset = 0, .size = file.size()};

    const uint64_t size = file.size();
    const PeImage layout = read_pe_image(file, name);
    const uint64_t table = layout.section_table;
    const uint64_t section_count = layout.section_count;

    const std::string_view wanted(".tnwbin\0", 8);
    int found = 0;
    BlockLocation location{.in_executable = true};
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
    if (location.size < bin_section_header_size) {
        bad_executable(name, "the .tnwbin section is too short to hold its " +
                                 std::to_string(bin_section_header_size) + "-byte header");
    }
    uint64_t block_size = uint64_t{le(file, location.offset, 4)} | (uint64_t{le(file, location.offset + 4, 4)} << 32);
    if (block_size > location.size - bin_section_header_size) {
        bad_executable(name, "the .tnwbin section says its block has " + std::to_string(block_size) +
                                 " bytes, more than the section's " +
                                 std::to_string(location.size - bin_section_header_size));
    }
    std::u16string folder;
    for (size_t i = 0; i < folder_name_units; ++i) {
        const char16_t unit = static_cast<char16_t>(le(file, location.offset + 8 + 2 * i, 2));
        if (unit == u'\0') break;
        folder += unit;
    }
    location.folder = folder.empty() ? std::string(default_folder) : utf16_to_utf8_lossy(folder);
    if (folder.size() == folder_name_units) {
        location.folder_problem = "the name has no terminating NUL";
    } else if (!folder.empty()) {
        // The launcher's own rule, on the units it would read.
        location.folder_problem = utf16_to_utf8_lossy(app_folder_problem(folder));
    }
    location.offset += bin_section_header_size;
    location.size = block_size;
    return location;
}

std::string bin_section_content(std::string_view block, std::string_view folder) {
    std::string out(bin_section_header_size, '\0');
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(static_cast<uint64_t>(block.size()) >> (8 * i));
    const std::u16string units = utf8_to_utf16_lossy(reinterpret_cast<const uint8_t*>(folder.data()), folder.size());
    for (size_t i = 0; i < units.size() && i + 1 < folder_name_units; ++i) {
        out[8 + 2 * i] = static_cast<char>(units[i]);
        out[9 + 2 * i] = static_cast<char>(units[i] >> 8);
    }
    out += block;
    return out;
}

std::string with_block_on_page_boundary(std::string_view file, const std::string& name) {
    if (file.substr(0, 2) != "MZ") bad_executable(name, "not a Windows executable");
    // A launcher whose section holds a whole block after its header.
    const uint64_t start = locate_block(file, name).offset - bin_section_header_size;
    const PeImage layout = read_pe_image(file, name);
    const uint64_t size = file.size();
    const uint64_t magic = layout.optional_size >= 2 ? le(file, layout.optional, 2) : 0;
    if (magic != 0x10B && magic != 0x20B) bad_executable(name, "the optional header is neither PE32 nor PE32+");
    // Offsets of the fields used below, by format.
    const uint64_t directories = layout.optional + (magic == 0x20B ? 112 : 96);
    const uint64_t directory_count_at = directories - 4;
    const uint64_t checksum_at = checksum_offset(layout);
    if (directories > layout.section_table) bad_executable(name, "the optional header is cut off");
    const uint64_t directory_count = le(file, directory_count_at, 4);
    auto directory = [&](uint64_t index, uint64_t& rva, uint64_t& bytes) {
        rva = bytes = 0;
        if (index >= directory_count || directories + 8 * index + 8 > layout.section_table) return;
        rva = le(file, directories + 8 * index, 4);
        bytes = le(file, directories + 8 * index + 4, 4);
    };

    // The zeros go in at `start`: the headers must all lie before it.
    if (start < layout.section_table + 40 * layout.section_count) {
        bad_executable(name, "the .tnwbin section's file data overlaps the executable's headers");
    }
    const uint64_t padding = (page_size - start % page_size) % page_size;
    if (padding == 0) return std::string(file);

    const uint64_t file_alignment = le(file, layout.optional + 36, 4);
    if (file_alignment == 0 || start % file_alignment != 0 || padding % file_alignment != 0) {
        bad_executable(name, "the .tnwbin section does not start on the file alignment (" +
                                 std::to_string(file_alignment) + " bytes) that the headers give");
    }
    uint64_t rva = 0, bytes = 0;
    directory(4, rva, bytes);
    if (bytes != 0) {
        bad_executable(name, "the launcher is signed; moving its block would break the signature (sign it after "
                             "'tarnwick-pack align')");
    }

    // Everything from the section's start on moves up by `padding`: the raw
    // data of this and later sections, the COFF symbols, debug data.
    std::string out;
    out.reserve(size + padding);
    out.append(file.substr(0, start));
    out.append(padding, '\0');
    out.append(file.substr(start));
    auto moved = [&](uint64_t offset) { return offset >= start ? offset + padding : offset; };
    for (uint64_t i = 0; i < layout.section_count; ++i) {
        uint64_t header = layout.section_table + 40 * i;
        if (le(file, header + 16, 4) == 0) continue;  // no raw data (.bss)
        put_le(out, header + 20, static_cast<uint32_t>(moved(le(file, header + 20, 4))));
    }
    if (uint64_t symbols = le(file, layout.pe + 12, 4); symbols != 0) {
        put_le(out, layout.pe + 12, static_cast<uint32_t>(moved(symbols)));
    }
    directory(6, rva, bytes);
    if (bytes != 0) {
        // The debug directory is found by its address; each of its 28-byte
        // entries holds the file offset of its data at byte 24.
        uint64_t at = 0;
        for (uint64_t i = 0; i < layout.section_count && at == 0; ++i) {
            uint64_t header = layout.section_table + 40 * i;
            uint64_t address = le(file, header + 12, 4), raw_size = le(file, header + 16, 4);
            if (rva >= address && rva + bytes <= address + raw_size) at = moved(le(file, header + 20, 4)) + rva - address;
        }
        if (at == 0 || at + bytes > out.size()) bad_executable(name, "the debug directory lies outside the file");
        for (uint64_t entry = at; entry + 28 <= at + bytes; entry += 28) {
            put_le(out, entry + 24, static_cast<uint32_t>(moved(le(out, entry + 24, 4))));
        }
    }
    if (le(file, checksum_at, 4) != 0) put_le(out, checksum_at, image_checksum(out, checksum_at));
    return out;
}

}  // namespace tarnwick::pack
