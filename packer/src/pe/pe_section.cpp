#include "pe_section.h"

#include <cstdint>

#include "host/byte_fields.h"
#include "pe/pe_image.h"
#include "text.h"
#include "windows_names.h"

namespace tarnwick::pack {
namespace {

constexpr size_t debug_directory = 6;

}  // namespace

BlockLocation locate_block(std::string_view file, const std::string& name) {
    if (!looks_like_executable(file)) return BlockLocation{.offset = 0, .size = file.size()};

    const PeImage layout = read_pe_image(file, name, ExecutableRole::launcher);
    int found = 0;
    BlockLocation location{.in_executable = true};
    uint64_t raw_size = 0;
    for (const PeSection& section : layout.sections) {
        if (section.name != bin_section_name) continue;
        ++found;
        location.size = section.virtual_size;
        raw_size = section.raw_size;
        location.offset = section.raw_offset;
    }
    if (found == 0) {
        bad_executable(name, "a Windows executable without a .tnwbin section, so not a tarnwick launcher");
    }
    if (found > 1) bad_executable(name, "the executable has more than one .tnwbin section");
    // read_pe_image has the raw data in the file; the loader fills what the
    // raw data lacks with zeros, which the block must not need.
    if (location.size > raw_size) {
        bad_executable(name, "the .tnwbin section is larger in memory (" + std::to_string(location.size) +
                                 " bytes) than in the file (" + std::to_string(raw_size) + " bytes)");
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

std::string bin_section_header(uint64_t block_size, std::string_view folder) {
    std::string out(bin_section_header_size, '\0');
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(block_size >> (8 * i));
    const std::u16string units = utf8_to_utf16_lossy(reinterpret_cast<const uint8_t*>(folder.data()), folder.size());
    for (size_t i = 0; i < units.size() && i + 1 < folder_name_units; ++i) {
        out[8 + 2 * i] = static_cast<char>(units[i]);
        out[9 + 2 * i] = static_cast<char>(units[i] >> 8);
    }
    return out;
}

std::string bin_section_content(std::string_view block, std::string_view folder) {
    return bin_section_header(block.size(), folder) + std::string(block);
}

std::string with_block_on_page_boundary(std::string_view file, const std::string& name) {
    const PeImage layout = read_pe_image(file, name, ExecutableRole::launcher);
    // A launcher whose section holds a whole block after its header.
    const uint64_t start = locate_block(file, name).offset - bin_section_header_size;
    const uint64_t size = file.size();
    const uint64_t checksum_at = checksum_offset(layout);
    auto directory = [&](uint64_t index) {
        return index < layout.directories.size() ? layout.directories[index] : DataDirectory{};
    };

    // The zeros go in at `start`; read_pe_image has every section's data
    // after the headers and apart from the others, so none crosses it.
    const uint64_t padding = (page_size - start % page_size) % page_size;
    if (padding == 0) return std::string(file);
    if (size + padding > 0xFFFFFFFF) {
        bad_executable(name, "the executable would be larger than a Windows executable can be (4 GiB)");
    }
    if (directory(security_directory).size != 0) {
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
    for (size_t i = 0; i < layout.sections.size(); ++i) {
        if (layout.sections[i].raw_size == 0) continue;  // no raw data (.bss)
        put_le(out, layout.section_table + 40 * i + 20, static_cast<uint32_t>(moved(layout.sections[i].raw_offset)));
    }
    // Data that begins before `start` and ends after it would be cut in two.
    auto crosses = [&](uint64_t offset, uint64_t bytes) { return offset < start && offset + bytes > start; };
    if (uint64_t symbols = le(file, layout.pe + 12, 4); symbols != 0) {
        if (crosses(symbols, 18 * uint64_t{le(file, layout.pe + 16, 4)})) {
            bad_executable(name, "the executable's symbol table crosses the start of the .tnwbin section's data");
        }
        put_le(out, layout.pe + 12, static_cast<uint32_t>(moved(symbols)));
    }
    if (const DataDirectory debug = directory(debug_directory); debug.size != 0) {
        const uint64_t rva = debug.rva, bytes = debug.size;
        // The debug directory is found by its address; each of its 28-byte
        // entries holds the file offset of its data at byte 24.
        uint64_t at = 0;
        for (const PeSection& section : layout.sections) {
            const uint64_t address = section.virtual_address;
            if (rva >= address && rva + bytes <= address + section.raw_size) {
                at = moved(section.raw_offset) + rva - address;
                break;
            }
        }
        if (at == 0 || at + bytes > out.size()) bad_executable(name, "the debug directory lies outside the file");
        for (uint64_t entry = at; entry + 28 <= at + bytes; entry += 28) {
            const uint64_t data = le(out, entry + 24, 4);
            if (crosses(data, le(out, entry + 16, 4))) {
                bad_executable(name, "debug data crosses the start of the .tnwbin section's data");
            }
            put_le(out, entry + 24, static_cast<uint32_t>(moved(data)));
        }
    }
    if (le(file, checksum_at, 4) != 0) put_le(out, checksum_at, image_checksum(out, checksum_at));
    return out;
}

}  // namespace tarnwick::pack
