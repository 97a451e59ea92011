// A loader-like mapping of a PE file, written apart from the packer's
// reader, for the fuzz targets' properties: the headers and then each
// section, in table order, are laid into the image as Windows' loader and
// Wine do it, a section's file data taken from its PointerToRawData rounded
// down to 512. Only the window of the image that a caller asks about is
// kept, so an image of any SizeOfImage costs no more than the window. The
// loader's own writes into the image follow (loader_writes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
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

// What Windows' loader writes into the loaded image before the program's
// first instruction, made in its order on a sparse copy: the base
// relocations, when it has some, for a load elsewhere than its preferred
// base (each block
// read as the relocations before it left it), the security cookie that the
// load configuration names, every import descriptor's import address table
// (entry by entry, each after its thunk is read), and the TLS slot index at
// AddressOfIndex. Each write stores bytes that differ from what was there
// (the relocations add the delta), so that any write into a section shows.
struct LoaderWrites {
    std::string refusal;  // a write the loader could not make; empty: all made
    const Loaded* loaded = nullptr;
    std::string_view file;
    std::map<uint64_t, char> changed;  // by RVA

    bool inside(uint64_t address, uint64_t width) const {
        return address <= loaded->image_size && width <= loaded->image_size - address;
    }
    uint64_t read(uint64_t address, uint64_t width) const {
        std::string bytes = mapped_window(file, *loaded, address, width);
        for (auto it = changed.lower_bound(address); it != changed.end() && it->first < address + width; ++it) {
            bytes[it->first - address] = it->second;
        }
        return field(bytes, 0, static_cast<int>(width));
    }
    void write(uint64_t address, uint64_t value, uint64_t width, const char* what) {
        if (!inside(address, width)) {
            if (refusal.empty()) refusal = std::string(what) + " outside the image";
            return;
        }
        for (uint64_t i = 0; i < width; ++i) changed[address + i] = static_cast<char>(value >> (8 * i));
    }
    // The loaded image from `address` on, `size` bytes, with the writes.
    std::string window(uint64_t address, uint64_t size) const {
        std::string bytes = mapped_window(file, *loaded, address, size);
        for (auto it = changed.lower_bound(address); it != changed.end() && it->first < address + size; ++it) {
            bytes[it->first - address] = it->second;
        }
        return bytes;
    }
};

inline LoaderWrites loader_writes(std::string_view file, const Loaded& loaded) {
    LoaderWrites out;
    out.loaded = &loaded;
    out.file = file;
    auto refuse = [&](const std::string& why) {
        if (out.refusal.empty()) out.refusal = why;
    };
    const uint64_t optional = field(file, 0x3C, 4) + 24;
    const bool wide = out.read(optional, 2) == 0x20B;
    const uint64_t pointer = wide ? 8 : 4, mask = wide ? ~uint64_t{0} : 0xFFFFFFFF;
    const uint64_t directories = optional + (wide ? 112 : 96), count = out.read(directories - 4, 4);
    auto directory = [&](uint64_t i, uint64_t part) { return i < count ? out.read(directories + 8 * i + part, 4) : 0; };
    const uint64_t relocations = directory(5, 0), relocations_size = directory(5, 4);
    // An image without base relocations stays at its preferred base.
    const uint64_t delta = relocations == 0 || relocations_size == 0 ? 0 : wide ? 0x712340000 : 0x12340000;
    const uint64_t base = (wide ? out.read(optional + 24, 8) : out.read(optional + 28, 4)) + delta;
    // Work is capped well above what a file of this size could ask for.
    uint64_t budget = 4 * file.size() + 64;

    for (uint64_t at = 0; relocations != 0 && at < relocations_size && out.refusal.empty();) {
        const uint64_t page = out.read(relocations + at, 4), block = out.read(relocations + at + 4, 4);
        if (block < 8 || block > relocations_size - at || !out.inside(relocations + at, block)) {
            refuse("a base relocation block the loader cannot read");
            break;
        }
        for (uint64_t entry = 8; entry + 2 <= block && out.refusal.empty(); entry += 2) {
            if (budget-- == 0) {
                refuse("too many relocations");
                return out;
            }
            const uint64_t value = out.read(relocations + at + entry, 2), target = page + (value & 0xFFF);
            switch (value >> 12) {
                case 0: break;
                case 1: out.write(target, out.read(target, 2) + (delta >> 16), 2, "a relocation"); break;
                case 2: out.write(target, out.read(target, 2) + delta, 2, "a relocation"); break;
                case 3: out.write(target, out.read(target, 4) + delta, 4, "a relocation"); break;
                case 4: {
                    entry += 2;
                    if (entry + 2 > block) {
                        refuse("a HIGHADJ relocation cut off");
                        return out;
                    }
                    const uint64_t low = out.read(relocations + at + entry, 2);
                    const uint64_t whole = (out.read(target, 2) << 16) + low + delta + 0x8000;
                    out.write(target, whole >> 16, 2, "a relocation");
                    break;
                }
                case 10: out.write(target, out.read(target, 8) + delta, 8, "a relocation"); break;
                default: refuse("a relocation of a type the loader refuses");
            }
        }
        at += block;
    }

    // A virtual address the loader writes through, as an RVA.
    auto rva_of = [&](uint64_t address) { return (address - base) & mask; };
    if (const uint64_t config = directory(10, 0); config != 0 && out.refusal.empty()) {
        const uint64_t cookie_at = wide ? 0x58 : 0x3C;
        if (std::max(directory(10, 4), out.read(config, 4)) >= cookie_at + pointer) {
            const uint64_t cookie = out.read(config + cookie_at, pointer);
            if (cookie != 0) {
                const uint64_t at = rva_of(cookie);
                out.write(at, ~out.read(at, pointer), pointer, "the security cookie");
            }
        }
    }

    for (uint64_t descriptor = directory(1, 0); descriptor != 0 && out.refusal.empty(); descriptor += 20) {
        if (budget-- == 0) {
                refuse("too many import descriptors");
                return out;
            }
        const uint64_t original = out.read(descriptor, 4), name = out.read(descriptor + 12, 4);
        const uint64_t first_thunk = out.read(descriptor + 16, 4);
        if (name == 0 || first_thunk == 0) break;
        const uint64_t thunks = original != 0 ? original : first_thunk;
        for (uint64_t i = 0; out.refusal.empty() && out.read(thunks + i * pointer, pointer) != 0; ++i) {
            if (budget-- == 0) {
                refuse("too many thunks");
                return out;
            }
            const uint64_t at = first_thunk + i * pointer;
            out.write(at, ~out.read(at, pointer), pointer, "the import address table");
        }
    }

    if (const uint64_t tls = directory(9, 0); tls != 0 && out.refusal.empty()) {
        const uint64_t at = rva_of(out.read(tls + 2 * pointer, pointer));
        out.write(at, ~out.read(at, 4), 4, "the TLS slot index");
    }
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
