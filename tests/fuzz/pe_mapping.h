// A loader-like mapping of a PE file, written apart from the packer's
// reader, for the fuzz targets' properties: the headers and then each
// section, in table order, are laid into the image as Windows' loader and
// Wine do it, a section's file data taken from its PointerToRawData rounded
// down to 512. Only the window of the image that a caller asks about is
// kept, so an image of any SizeOfImage costs no more than the window.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::fuzz {

inline uint64_t field(std::string_view bytes, uint64_t at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | (at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0);
    }
    return value;
}

struct LoadedSection {
    std::string name;  // the 8 bytes, up to the first NUL
    uint64_t address = 0, virtual_size = 0, raw_size = 0, raw_offset = 0;
};

struct Loaded {
    std::string refusal;  // why the loader would not map the file; empty: it maps
    uint64_t image_size = 0;
    std::vector<LoadedSection> sections;
};

inline uint64_t up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The headers as the loader reads them, and whether it maps the file.
inline Loaded load_headers(std::string_view file) {
    Loaded out;
    const uint64_t pe = field(file, 0x3C, 4);
    if (file.substr(0, 2) != "MZ" || pe + 24 > file.size() || file.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
        out.refusal = "no PE header";
        return out;
    }
    const uint64_t optional = pe + 24, count = field(file, pe + 6, 2);
    const uint64_t table = optional + field(file, pe + 20, 2);
    const uint64_t section_alignment = field(file, optional + 32, 4), file_alignment = field(file, optional + 36, 4);
    out.image_size = field(file, optional + 56, 4);
    const uint64_t headers = field(file, optional + 60, 4);
    if (table + 40 * count > file.size() || section_alignment == 0 || file_alignment == 0) {
        out.refusal = "headers cut off or no alignment";
        return out;
    }
    if (headers > out.image_size) out.refusal = "SizeOfHeaders past SizeOfImage";
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = table + 40 * i;
        LoadedSection section;
        section.name = std::string(file.substr(at, 8));
        section.name = section.name.substr(0, section.name.find('\0'));
        section.virtual_size = field(file, at + 8, 4);
        section.address = field(file, at + 12, 4);
        section.raw_size = field(file, at + 16, 4);
        section.raw_offset = field(file, at + 20, 4) & ~uint64_t{511};
        const uint64_t span = up(section.virtual_size != 0 ? section.virtual_size : section.raw_size,
                                 section_alignment);
        if (section.address + span > out.image_size) out.refusal = "a section past SizeOfImage";
        if (section.raw_size != 0 && section.raw_offset + std::min(up(section.raw_size, file_alignment), span) >
                                         up(file.size(), file_alignment)) {
            out.refusal = "a section's file data past the end of the file";
        }
        out.sections.push_back(section);
    }
    return out;
}

// The bytes of the loaded image from `address` on, `size` of them.
inline std::string mapped_window(std::string_view file, const Loaded& loaded, uint64_t address, uint64_t size) {
    std::string window(size, '\0');
    auto lay = [&](uint64_t at, uint64_t span, uint64_t from, uint64_t length) {
        // Bytes [at, at + span) of the image: `length` from the file at
        // `from`, then zeros.
        const uint64_t lo = std::max(at, address), hi = std::min(at + span, address + size);
        if (lo >= hi) return;
        std::fill(window.begin() + (lo - address), window.begin() + (hi - address), '\0');
        const uint64_t file_end = std::min({hi, at + length, from < file.size() ? at + (file.size() - from) : at});
        if (file_end > lo) window.replace(lo - address, file_end - lo, file.substr(from + (lo - at), file_end - lo));
    };
    const uint64_t pe = field(file, 0x3C, 4);
    const uint64_t headers = field(file, pe + 24 + 60, 4);
    lay(0, headers, 0, headers);
    const uint64_t section_alignment = field(file, pe + 24 + 32, 4);
    for (const LoadedSection& section : loaded.sections) {
        const uint64_t memory = section.virtual_size != 0 ? section.virtual_size : section.raw_size;
        lay(section.address, up(memory, section_alignment), section.raw_offset, std::min(memory, section.raw_size));
    }
    return window;
}

// What the launcher finds in its own .tnwbin section: the section named so
// (the first), its size in memory from the address on, and the header read
// from the loaded image.
struct LoadedBin {
    bool found = false;
    uint64_t section_size = 0;
    std::string bytes;  // the section as loaded, `section_size` bytes
};

inline LoadedBin loaded_bin(std::string_view file, const Loaded& loaded, uint64_t limit) {
    LoadedBin out;
    uint64_t address = 0;
    for (const LoadedSection& section : loaded.sections) {
        if (section.name != ".tnwbin") continue;
        out.found = true;
        address = section.address;
        break;
    }
    if (!out.found) return out;
    // As the launcher measures it: the first section that holds the address.
    for (const LoadedSection& section : loaded.sections) {
        if (address >= section.address && address - section.address < section.virtual_size) {
            out.section_size = section.virtual_size - (address - section.address);
            break;
        }
    }
    if (out.section_size <= limit) out.bytes = mapped_window(file, loaded, address, out.section_size);
    return out;
}

// The PE checksum, worked out here on its own: 16-bit words summed wide,
// the CheckSum field left out, folded at the end, plus the length.
inline uint32_t independent_checksum(std::string_view file) {
    const uint64_t checksum_at = field(file, 0x3C, 4) + 24 + 64;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < file.size(); i += 2) {
        if (i == checksum_at || i == checksum_at + 2) continue;
        sum += field(file, i, i + 1 < file.size() ? 2 : 1);
    }
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + file.size());
}

}  // namespace tarnwick::fuzz
