#include "pe_image.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "host/byte_fields.h"
#include "text/text_display.h"
#include "host/pack_errors.h"
#include "pe/pe_section.h"
#include "pe/resources.h"

namespace tarnwick::pack {
namespace {

// The section flag for initialized data. Sections that carry it are the ones whose raw sizes
// complete_stub_around takes out of, and adds back to, SizeOfInitializedData.
constexpr uint32_t initialized_data = 0x00000040;

// The faults of the first headers, as each role words them.
struct FileHeaderFaults {
    const char* not_executable;
    const char* cut_off;  // inside the DOS header
    const char* no_pe_header;
};

FileHeaderFaults file_header_faults(ExecutableRole role) {
    switch (role) {
    case ExecutableRole::stub:
        return {"not a Windows executable, so not a launcher stub",
                "a Windows executable cut off inside its DOS header",
                "begins like a Windows executable (MZ) but has no PE header"};
    case ExecutableRole::launcher:
        return {"not a Windows executable", "a Windows executable cut off inside its DOS header",
                "begins like a Windows executable (MZ) but has no PE header"};
    case ExecutableRole::main_program:
        break;
    }
    return {"not a Windows program: it does not begin with a DOS header (\"MZ\")",
            "not a Windows program: it does not begin with a DOS header (\"MZ\")",
            "not a Windows program: it has no PE header"};
}

// Rounds up by integer division, so any nonzero alignment works: 4097 on 4096 gives 8192, while
// 4096 and 0 stay as they are.
uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Fields of the optional header, the same offset in PE32 and PE32+.
constexpr uint64_t size_of_initialized_data_at = 8;
constexpr uint64_t section_alignment_at = 32;
constexpr uint64_t file_alignment_at = 36;
constexpr uint64_t size_of_image_at = 56;
constexpr uint64_t size_of_headers_at = 60;
constexpr size_t resource_directory = 2;
constexpr size_t base_relocation_directory = 5;

// Overwrites the 40-byte section table entry at `at` in place, so `out` must already reach that
// far. The name is padded with NULs to exactly 8 bytes, because a replacement of another length
// would shift everything behind it.
void write_section_header(std::string& out, uint64_t at, const PeSection& section) {
    std::string name = section.name;
    name.resize(8, '\0');
    out.replace(at, 8, name);
    put_le(out, at + 8, section.virtual_size);
    put_le(out, at + 12, section.virtual_address);
    put_le(out, at + 16, section.raw_size);
    put_le(out, at + 20, section.raw_offset);
    for (uint64_t field = 24; field < 36; field += 4) put_le(out, at + field, 0);  // no COFF relocations or lines
    put_le(out, at + 36, section.characteristics);
}

// The bytes `section` spans in memory before the next SectionAlignment:
// its VirtualSize, or SizeOfRawData when that is 0.
uint64_t memory_size(const PeSection& section) {
    return section.virtual_size != 0 ? section.virtual_size : section.raw_size;
}

// The bytes of `section` that the loader fills from the file: its
// memory_size, at most SizeOfRawData.
uint64_t mapped_size(const PeSection& section) { return std::min<uint64_t>(memory_size(section), section.raw_size); }

// What the loader writes into the image before the program's first
// instruction, found as the loader finds it; see check_loader_writes.
constexpr size_t import_directory = 1;
constexpr size_t tls_directory = 9;
constexpr size_t load_config_directory = 10;
constexpr uint32_t code = 0x00000020, uninitialized_data = 0x00000080, executable = 0x20000000,
                   writable = 0x80000000;

std::string hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return "0x" + out;
}

// Bytes [start, end) of the loaded image, by RVA, and what they are.
struct Span {
    uint64_t start = 0, end = 0;
    std::string what;
};

bool overlap(const Span& a, const Span& b) { return a.start < b.end && b.start < a.end; }

// Spans that a write must not touch, sorted, with the running maximum of
// their ends, so that one lookup answers whether any of them overlaps.
struct SpanSet {
    std::vector<Span> spans;
    std::vector<size_t> furthest;  // furthest[i]: of spans[0..i], the one that ends last

    explicit SpanSet(std::vector<Span> all) : spans(std::move(all)) {
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
        for (size_t i = 0; i < spans.size(); ++i) {
            furthest.push_back(i > 0 && spans[furthest[i - 1]].end >= spans[i].end ? furthest[i - 1] : i);
        }
    }
    const Span* touched_by(const Span& write) const {
        const size_t before = static_cast<size_t>(
            std::partition_point(spans.begin(), spans.end(), [&](const Span& s) { return s.start < write.end; }) -
            spans.begin());
        if (before == 0 || spans[furthest[before - 1]].end <= write.start) return nullptr;
        return &spans[furthest[before - 1]];
    }
};

// The loaded image as the loader lays it out: the headers, then each
// section, each from its file data and then zeros up to the SectionAlignment.
// read_pe_image has them contiguous from address 0 to SizeOfImage.
struct LoadedImage {
    struct Region {
        uint64_t address, span, file_offset, file_bytes;
    };
    std::string_view file;
    uint64_t size = 0;
    std::vector<Region> regions;

    LoadedImage(std::string_view bytes, const PeImage& image) : file(bytes), size(image.image_size) {
        regions.push_back({0, round_up(image.headers_size, image.section_alignment), 0, image.headers_size});
        for (const PeSection& section : image.sections) {
            regions.push_back({section.virtual_address, round_up(memory_size(section), image.section_alignment),
                               section.raw_offset, mapped_size(section)});
        }
    }
    bool holds(uint64_t start, uint64_t bytes) const { return start <= size && bytes <= size - start; }
    // The file offset of [start, start + bytes) when the file holds all of
    // it in one piece; zero-filled memory and the image's end do not count.
    std::optional<uint64_t> file_offset(uint64_t start, uint64_t bytes) const {
        if (!holds(start, bytes)) return std::nullopt;
        const Region& region = at(start);
        if (start + bytes > region.address + region.file_bytes) return std::nullopt;
        return region.file_offset + (start - region.address);
    }
    // The little-endian field of `width` bytes (at most 8) at `start`, which
    // the caller has checked lies in the image.
    uint64_t field(uint64_t start, uint64_t width) const {
        uint64_t value = 0;
        for (uint64_t i = width; i-- > 0;) value = value << 8 | byte(start + i);
        return value;
    }

private:
    const Region& at(uint64_t address) const {
        return *(std::partition_point(regions.begin(), regions.end(),
                                      [&](const Region& r) { return r.address <= address; }) -
                 1);
    }
    unsigned char byte(uint64_t address) const {
        const Region& region = at(address);
        if (address - region.address >= region.file_bytes) return 0;
        return static_cast<unsigned char>(file[region.file_offset + (address - region.address)]);
    }
};

// Refuses `file` when a write of Windows' loader, made before the program's
// first instruction, would land in a .tnwbin section (its bytes then differ
// from the file's) or outside the image, when a .tnwbin section is
// writable, executable or not initialized data, and when a structure the
// loader reads to find those writes cannot be read as it reads it or is
// itself changed by one of them. The writes: the base relocations (applied
// whenever the image is not at its preferred base), the import address
// table at every import descriptor's FirstThunk (one pointer per thunk, the
// terminating one included), the TLS slot index (4 bytes) at the TLS
// directory's AddressOfIndex and the security cookie (one pointer) at the
// load configuration's SecurityCookie. A directory counts when its RVA is
// not 0, as the loader takes it. The work is bounded by the file: the
// relocation entries by the relocation directory, which lies in file data,
// the import descriptors by the import directory, and the thunks of all
// descriptors together by the file's size over a pointer's (more means
// arrays that overlap).
void check_loader_writes(std::string_view file, const PeImage& image, const std::string& name, ExecutableRole role) {
    const LoadedImage loaded(file, image);
    const bool wide = image.magic == 0x20B;
    const uint64_t pointer = wide ? 8 : 4;
    const uint64_t base = wide ? uint64_t{le(file, image.optional + 24, 4)} |
                                     uint64_t{le(file, image.optional + 28, 4)} << 32
                               : le(file, image.optional + 28, 4);
    auto directory = [&](size_t i) { return i < image.directories.size() ? image.directories[i] : DataDirectory{}; };
    auto span_text = [](const Span& span) {
        return span.what + " (RVA " + hex(span.start) + ", " + std::to_string(span.end - span.start) + " bytes)";
    };

    std::vector<Span> bins;
    for (const PeSection& section : image.sections) {
        if (section.name != bin_section_name) continue;
        const uint32_t wrong = section.characteristics & (writable | executable | code | uninitialized_data);
        if (wrong != 0 || (section.characteristics & initialized_data) == 0) {
            bad_executable(name, "the .tnwbin section's characteristics (" + hex(section.characteristics) +
                                     ") make it " +
                                     (wrong & writable              ? "writable"
                                      : wrong & (executable | code) ? "executable"
                                                                    : "not initialized data") +
                                     "; it must be read-only initialized data");
        }
        bins.push_back({section.virtual_address,
                        section.virtual_address + round_up(memory_size(section), image.section_alignment),
                        "the .tnwbin section"});
    }
    // What comes after the .tnwbin section's start is what build replaces and
    // moves when it completes a stub; nothing the loader reads or writes for
    // its writes may lie there (but the base relocations themselves, which
    // build moves with their directory).
    const uint64_t moved_from = bins.empty() ? image.image_size : bins.front().start;
    auto before_bin = [&](const Span& span) {
        if (span.end > moved_from) {
            bad_executable(name, span_text(span) + " lies after the start of the .tnwbin section, in what build " +
                                     (role == ExecutableRole::launcher ? "moved or replaced when it made the launcher"
                                                                       : "moves or replaces"));
        }
    };
    // A write the loader makes: inside the image, and not into .tnwbin.
    auto written = [&](Span span) {
        if (!loaded.holds(span.start, span.end - span.start)) {
            bad_executable(name, span_text(span) + " lies outside the image (SizeOfImage " + hex(image.image_size) +
                                     "); Windows' loader writes there");
        }
        for (const Span& bin : bins) {
            if (overlap(span, bin)) {
                bad_executable(name, span_text(span) + " overlaps the .tnwbin section, which Windows' loader would "
                                                       "change before the launcher reads it");
            }
        }
        before_bin(span);
        return span;
    };
    // A virtual address the loader writes through, as an RVA.
    auto address_field = [&](uint64_t value, uint64_t width, const std::string& what) {
        if (value < base || !loaded.holds(value - base, width)) {
            bad_executable(name, what + " (" + hex(value) + ") is not an address inside the image (ImageBase " +
                                     hex(base) + ", SizeOfImage " + hex(image.image_size) + ")");
        }
        return written({value - base, value - base + width, what});
    };

    // What the loader reads to find its later writes, the headers up to the
    // end of the section table among them (the loader reads them again from
    // the image, e_lfanew first).
    std::vector<Span> read = {{0, image.section_table + 40 * image.section_count, "the executable's headers"}};
    // The two address fields the loader writes through. An image that has
    // base relocations may be loaded elsewhere, so each must then be adjusted
    // by one relocation of its full width, or by none where it holds 0 (no
    // cookie: adjusted, it would name one outside the image).
    std::vector<Span> pointers;
    std::vector<int> adjustments;
    std::vector<Span> writes;    // the writes after the relocations

    const DataDirectory tls = directory(tls_directory);
    if (tls.rva != 0) {
        const uint64_t at = uint64_t{tls.rva} + 2 * pointer;
        if (!loaded.holds(tls.rva, 3 * pointer)) bad_executable(name, "the TLS directory lies outside the image");
        pointers.push_back({at, at + pointer, "the TLS directory's AddressOfIndex field"});
        adjustments.push_back(1);
        writes.push_back(address_field(loaded.field(at, pointer), 4, "the TLS directory's AddressOfIndex"));
    }

    const DataDirectory config = directory(load_config_directory);
    if (config.rva != 0) {
        const uint64_t cookie_at = uint64_t{config.rva} + (wide ? 0x58 : 0x3C);
        if (!loaded.holds(config.rva, 4)) {
            bad_executable(name, "the load configuration directory lies outside the image");
        }
        read.push_back({config.rva, config.rva + uint64_t{4}, "the load configuration's Size field"});
        // Present when either the directory or the structure's own Size says so.
        const uint64_t extent = std::max<uint64_t>(config.size, loaded.field(config.rva, 4));
        if (extent >= cookie_at + pointer - config.rva) {
            if (!loaded.holds(cookie_at, pointer)) {
                bad_executable(name, "the load configuration's SecurityCookie field lies outside the image");
            }
            pointers.push_back({cookie_at, cookie_at + pointer, "the load configuration's SecurityCookie field"});
            const uint64_t cookie = loaded.field(cookie_at, pointer);
            adjustments.push_back(cookie != 0 ? 1 : 0);
            if (cookie != 0) {
                writes.push_back(address_field(cookie, pointer, "the load configuration's SecurityCookie"));
            }
        }
    }

    std::vector<Span> tables;  // the import address tables
    const DataDirectory imports = directory(import_directory);
    if (imports.rva != 0) {
        if (!loaded.holds(imports.rva, imports.size)) {
            bad_executable(name, "the import directory lies outside the image");
        }
        // Thunk arrays that do not overlap hold at most this many entries
        // that are not 0, each of which needs a byte from the file.
        uint64_t thunk_budget = file.size() / pointer + 2 * loaded.regions.size();
        uint64_t descriptor = imports.rva;
        for (uint64_t i = 0;; ++i, descriptor += 20) {
            if (descriptor + 20 > uint64_t{imports.rva} + imports.size) {
                bad_executable(name, "the import directory (Size " + std::to_string(imports.size) +
                                         ") ends before its terminating descriptor");
            }
            const uint64_t names = loaded.field(descriptor + 12, 4), first_thunk = loaded.field(descriptor + 16, 4);
            if (names == 0 || first_thunk == 0) break;
            const uint64_t original = loaded.field(descriptor, 4);
            const uint64_t thunks = original != 0 ? original : first_thunk;
            const std::string what = "import descriptor " + std::to_string(i) + "'s ";
            uint64_t count = 0;
            for (;; ++count) {
                if (!loaded.holds(thunks + count * pointer, pointer)) {
                    bad_executable(name, what + (original != 0 ? "OriginalFirstThunk" : "FirstThunk") +
                                             " array runs past the end of the image");
                }
                if (loaded.field(thunks + count * pointer, pointer) == 0) break;
                if (thunk_budget-- == 0) {
                    bad_executable(name, "the import descriptors' thunk arrays overlap each other");
                }
            }
            const uint64_t bytes = (count + 1) * pointer;
            if (original != 0) read.push_back({original, original + bytes, what + "OriginalFirstThunk array"});
            tables.push_back(written({first_thunk, first_thunk + bytes, what + "import address table (FirstThunk)"}));
        }
        read.push_back({imports.rva, descriptor + 20, "the import descriptors"});
    }

    // The later writes may change nothing the loader reads, nor each other's tables.
    const SpanSet untouchable(read);
    std::vector<Span> after_relocations = tables;
    after_relocations.insert(after_relocations.end(), writes.begin(), writes.end());
    std::sort(after_relocations.begin(), after_relocations.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
    for (size_t i = 0; i < after_relocations.size(); ++i) {
        const Span& write = after_relocations[i];
        if (const Span* hit = untouchable.touched_by(write); hit != nullptr) {
            bad_executable(name, span_text(write) + " overwrites " + hit->what + ", which Windows' loader reads");
        }
        for (const Span& p : pointers) {
            if (overlap(write, p)) bad_executable(name, span_text(write) + " overwrites " + p.what);
        }
        if (i > 0 && overlap(after_relocations[i - 1], write)) {
            bad_executable(name, span_text(write) + " overlaps " + span_text(after_relocations[i - 1]));
        }
    }

    // The relocations come first and may move none of the above, bar the
    // two address fields, each by one relocation of its full width, nor the
    // relocations still to come.
    const DataDirectory relocations = directory(base_relocation_directory);
    const bool relocatable = relocations.rva != 0 && relocations.size != 0;
    std::vector<Span> read_first = read;
    if (relocatable) {
        read_first.push_back({relocations.rva, relocations.rva + uint64_t{relocations.size}, "the base relocations"});
    }
    const SpanSet untouched_by_relocations(read_first), import_tables(tables);
    std::vector<int> adjusted(pointers.size(), 0);
    auto relocated = [&](const Span& write) {
        const Span* hit = untouched_by_relocations.touched_by(write);
        if (hit == nullptr) hit = import_tables.touched_by(write);
        for (size_t i = 0; hit == nullptr && i < pointers.size(); ++i) {
            if (!overlap(write, pointers[i])) continue;
            if (write.start != pointers[i].start || write.end != pointers[i].end ||
                ++adjusted[i] > adjustments[i]) {
                hit = &pointers[i];
            }
        }
        if (hit != nullptr) {
            bad_executable(name, span_text(write) + " changes " + hit->what + ", which Windows' loader reads after it");
        }
    };
    if (relocatable) {
        const std::optional<uint64_t> start = loaded.file_offset(relocations.rva, relocations.size);
        if (!start) {
            bad_executable(name, "the base relocation directory (RVA " + hex(relocations.rva) + ", Size " +
                                     std::to_string(relocations.size) +
                                     ") does not lie in the file data of one section");
        }
        for (uint64_t at = 0; at < relocations.size;) {
            const std::string block_name = "the base relocation block at RVA " + hex(relocations.rva + at);
            if (relocations.size - at < 8) bad_executable(name, block_name + " is cut off by the directory's Size");
            const uint64_t page = le(file, *start + at, 4), block = le(file, *start + at + 4, 4);
            if (block < 8 || block > relocations.size - at) {
                bad_executable(name, block_name + " has a SizeOfBlock of " + std::to_string(block) +
                                         ", not from 8 to the rest of the directory");
            }
            for (uint64_t entry = 8; entry + 2 <= block; entry += 2) {
                const uint64_t value = le(file, *start + at + entry, 2), type = value >> 12;
                const uint64_t width = type == 10 ? 8 : type == 3 ? 4 : type >= 1 && type <= 4 ? 2 : 0;
                if (type == 0) continue;
                if (width == 0) {
                    bad_executable(name, block_name + " holds a relocation of type " + std::to_string(type) +
                                             ", which Windows' loader does not apply");
                }
                if (type == 4) entry += 2;  // HIGHADJ: the next entry is its low half
                if (entry + 2 > block) bad_executable(name, block_name + " ends inside a HIGHADJ relocation");
                const uint64_t target = page + (value & 0xFFF);
                relocated(written({target, target + width, "a base relocation in " + block_name}));
            }
            at += block;
        }
    }
    for (const Span& span : read) before_bin(span);
    for (const Span& span : pointers) before_bin(span);
    for (size_t i = 0; relocatable && i < pointers.size(); ++i) {
        if (adjusted[i] != adjustments[i]) {
            bad_executable(name,
                           pointers[i].what + " (RVA " + hex(pointers[i].start) + ") is " +
                               (adjustments[i] == 0 ? "0 but adjusted" : "not adjusted") +
                               " by a base relocation, so at another base the loader would write outside the image");
        }
    }
}

}  // namespace

bool looks_like_executable(std::string_view file) { return file.substr(0, 2) == "MZ"; }

PeFileHeader read_pe_file_header(std::string_view file, ExecutableRole role) {
    const FileHeaderFaults faults = file_header_faults(role);
    PeFileHeader header;
    if (!looks_like_executable(file)) {
        header.problem = faults.not_executable;
    } else if (file.size() < 0x40) {
        header.problem = faults.cut_off;
    } else if (header.pe = le(file, 0x3C, 4);
               header.pe + 24 > file.size() || file.substr(header.pe, 4) != std::string_view("PE\0\0", 4)) {
        header.problem = faults.no_pe_header;
    } else {
        header.section_count = le(file, header.pe + 6, 2);
        header.optional_size = le(file, header.pe + 20, 2);
        header.characteristics = le(file, header.pe + 22, 2);
    }
    return header;
}

void bad_executable(const std::string& name, const std::string& what) {
    throw Failure{{printable(name) + ": " + what}};
}

PeImage read_pe_image(std::string_view file, const std::string& name, ExecutableRole role) {
    const uint64_t size = file.size();
    const PeFileHeader header = read_pe_file_header(file, role);
    if (!header.problem.empty()) bad_executable(name, header.problem);
    PeImage image;
    image.pe = header.pe;
    image.section_count = header.section_count;
    image.optional = image.pe + 24;
    image.optional_size = header.optional_size;
    image.section_table = image.optional + image.optional_size;
    if (image.section_table + 40 * image.section_count > size) {
        bad_executable(name, "the executable's section table is cut off");
    }
    if (image.optional_size >= 2) image.magic = static_cast<uint16_t>(le(file, image.optional, 2));
    if (image.magic != 0x10B && image.magic != 0x20B) {
        bad_executable(name, "the executable's optional header is neither PE32 nor PE32+");
    }
    const uint64_t directories = directory_entry_offset(image, 0);
    if (directories > image.section_table) bad_executable(name, "the executable's optional header is cut off");
    const uint64_t directory_count = le(file, directories - 4, 4);
    if (directory_count > 16 || directories + 8 * directory_count > image.section_table) {
        bad_executable(name, "the optional header does not hold its " + std::to_string(directory_count) +
                                 " data directories");
    }
    for (uint64_t i = 0; i < directory_count; ++i) {
        image.directories.push_back({le(file, directories + 8 * i, 4), le(file, directories + 8 * i + 4, 4)});
    }

    image.file_alignment = le(file, image.optional + file_alignment_at, 4);
    image.section_alignment = le(file, image.optional + section_alignment_at, 4);
    image.headers_size = le(file, image.optional + size_of_headers_at, 4);
    image.image_size = le(file, image.optional + size_of_image_at, 4);
    auto power_of_two = [](uint64_t value) { return value != 0 && (value & (value - 1)) == 0; };
    if (!power_of_two(image.file_alignment) || image.file_alignment < 512 || image.file_alignment > 65536) {
        bad_executable(name, "the FileAlignment " + std::to_string(image.file_alignment) +
                                 " is not a power of two from 512 to 65536");
    }
    if (!power_of_two(image.section_alignment) ||
        image.section_alignment < std::max(image.file_alignment, page_size)) {
        bad_executable(name, "the SectionAlignment " + std::to_string(image.section_alignment) +
                                 " is not a power of two of at least a page (4096) and the FileAlignment");
    }
    if (image.headers_size % image.file_alignment != 0 ||
        image.headers_size < image.section_table + 40 * image.section_count || image.headers_size > size) {
        bad_executable(name,
                       "the SizeOfHeaders " + std::to_string(image.headers_size) +
                           " is not a multiple of the FileAlignment that holds the section table within the file (" +
                           std::to_string(size) + " bytes)");
    }
    if (image.section_count == 0 || image.section_count > 96) {
        bad_executable(name, "the executable has " + std::to_string(image.section_count) + " sections, not 1 to 96");
    }

    uint64_t next_address = round_up(image.headers_size, image.section_alignment);
    for (uint64_t i = 0; i < image.section_count; ++i) {
        const uint64_t at = image.section_table + 40 * i;
        PeSection section;
        section.name = std::string(file.substr(at, 8));
        section.name.erase(section.name.find_last_not_of('\0') + 1);
        section.virtual_size = le(file, at + 8, 4);
        section.virtual_address = le(file, at + 12, 4);
        section.raw_size = le(file, at + 16, 4);
        section.raw_offset = le(file, at + 20, 4);
        section.characteristics = le(file, at + 36, 4);
        const std::string what = "the section " + printable(section.name);
        if (section.virtual_address != next_address) {
            bad_executable(name, what + " starts at the address " + std::to_string(section.virtual_address) +
                                     " in memory, not at " + std::to_string(next_address) +
                                     " where the one before it ends on the SectionAlignment");
        }
        if (memory_size(section) == 0) bad_executable(name, what + " is empty");
        next_address = round_up(section.virtual_address + memory_size(section), image.section_alignment);
        if (section.raw_size == 0 && section.raw_offset != 0) {
            bad_executable(name,
                           what + " has no file data but a file offset (" + std::to_string(section.raw_offset) + ")");
        }
        if (section.raw_size != 0) {
            const uint64_t end = uint64_t{section.raw_offset} + section.raw_size;
            if (section.raw_offset % image.file_alignment != 0 || section.raw_size % image.file_alignment != 0) {
                bad_executable(name, what + "'s file data (" + std::to_string(section.raw_size) + " bytes at " +
                                         std::to_string(section.raw_offset) + ") is not on the FileAlignment (" +
                                         std::to_string(image.file_alignment) + " bytes)");
            }
            if (section.raw_offset < image.headers_size) {
                bad_executable(name, what + "'s file data overlaps the executable's headers");
            }
            if (end > size) bad_executable(name, what + " runs past the end of the file");
            for (const PeSection& other : image.sections) {
                if (other.raw_size != 0 && section.raw_offset < uint64_t{other.raw_offset} + other.raw_size &&
                    other.raw_offset < end) {
                    bad_executable(name, what + "'s file data overlaps that of " + printable(other.name));
                }
            }
        }
        image.sections.push_back(section);
    }
    if (image.image_size != next_address) {
        bad_executable(name, "the SizeOfImage " + std::to_string(image.image_size) + " is not " +
                                 std::to_string(next_address) + ", where the last section ends in memory");
    }
    check_loader_writes(file, image, name, role);
    return image;
}

uint64_t checksum_offset(const PeImage& image) { return image.optional + 64; }

uint64_t directory_entry_offset(const PeImage& image, size_t index) {
    return image.optional + (image.magic == 0x20B ? 112 : 96) + 8 * uint64_t{index};
}

// The checksum field counts as zero, so the result is the same whether the field is still empty or
// already filled. A file of odd length gets a zero as its last high byte.
uint32_t image_checksum(std::string_view file, uint64_t checksum_at) {
    // 16-bit little-endian words, the carry folded back in after each; plus
    // the file's length.
    auto byte = [&](uint64_t i) -> uint32_t {
        if (i >= file.size() || (i >= checksum_at && i < checksum_at + 4)) return 0;
        return static_cast<unsigned char>(file[i]);
    };
    uint64_t sum = 0;
    for (uint64_t i = 0; i < file.size(); i += 2) {
        sum += byte(i) | (byte(i + 1) << 8);
        // One fold is enough to bring the sum back to 16 bits: the largest case, 0xFFFF + 0xFFFF =
        // 0x1FFFE, becomes 0xFFFE + 1 = 0xFFFF. The bytes FF FF 02 00 give 0x10001, folded to 2,
        // and with the length 4 the checksum is 6.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint32_t>(sum + file.size());
}

CompletedStub complete_stub_around(std::string_view stub, const std::string& stub_name, uint64_t content_size,
                                   const IconImage& icon) {
    const PeImage image = read_pe_image(stub, stub_name, ExecutableRole::stub);
    if (image.magic != 0x20B || image.directories.size() <= base_relocation_directory) {
        bad_executable(stub_name, "not a 64-bit Windows executable, so not a launcher stub");
    }
    if (image.directories[security_directory].size != 0) {
        bad_executable(stub_name, "the stub is signed; build from an unsigned stub and sign the launcher afterwards");
    }
    const uint64_t file_alignment = image.file_alignment;
    const uint64_t section_alignment = image.section_alignment;
    const uint64_t headers_size = image.headers_size;

    // The bin data section, then only .rsrc and .reloc, each at most once
    // (read_pe_image has them in address order): everything before the bin data section stays.
    size_t block_index = image.sections.size();
    const PeSection* old_resources = nullptr;
    const PeSection* old_relocations = nullptr;
    for (size_t i = 0; i < image.sections.size(); ++i) {
        const PeSection& section = image.sections[i];
        if (section.name == bin_section_name) {
            if (block_index != image.sections.size()) {
                bad_executable(stub_name, "the stub has more than one .tnwbin section");
            }
            block_index = i;
        } else if (block_index == image.sections.size()) {
            continue;
        } else if (section.name == ".rsrc" && old_resources == nullptr && old_relocations == nullptr) {
            old_resources = &section;
        } else if (section.name == ".reloc" && old_relocations == nullptr) {
            old_relocations = &section;
        } else {
            bad_executable(stub_name, "the section " + printable(section.name) +
                                          " follows .tnwbin; a launcher stub has only .rsrc and .reloc after it");
        }
    }
    if (block_index == image.sections.size()) {
        bad_executable(stub_name, "a Windows executable without a .tnwbin section, so not a launcher stub");
    }
    // What moves must be reached through its data directory alone.
    auto inside = [&](const PeSection* section, uint32_t rva) {
        return section != nullptr && rva >= section->virtual_address &&
               rva - section->virtual_address < round_up(memory_size(*section), section_alignment);
    };
    const PeSection& old_block = image.sections[block_index];
    for (size_t i = 0; i < image.directories.size(); ++i) {
        const DataDirectory& directory = image.directories[i];
        if (directory.size == 0 || i == resource_directory || i == base_relocation_directory) continue;
        if (inside(&old_block, directory.rva) || inside(old_resources, directory.rva) ||
            inside(old_relocations, directory.rva)) {
            bad_executable(stub_name,
                           "data directory " + std::to_string(i) + " points into a section that build moves");
        }
    }
    const DataDirectory old_relocation_directory = image.directories[base_relocation_directory];
    if (old_relocation_directory.size != 0 &&
        (!inside(old_relocations, old_relocation_directory.rva) ||
         old_relocation_directory.rva + uint64_t{old_relocation_directory.size} >
             old_relocations->virtual_address + mapped_size(*old_relocations))) {
        bad_executable(stub_name, "the base relocations do not lie in the stub's .reloc section");
    }
    // Nothing may follow the sections' data in the file: it would be lost.
    uint64_t kept_end = headers_size, data_end = headers_size;
    for (size_t i = 0; i < image.sections.size(); ++i) {
        const PeSection& section = image.sections[i];
        if (section.raw_size == 0) continue;
        const uint64_t end = uint64_t{section.raw_offset} + section.raw_size;
        data_end = std::max(data_end, end);
        if (i < block_index) kept_end = std::max(kept_end, end);
    }
    if (stub.size() > data_end || le(stub, image.pe + 12, 4) != 0) {
        bad_executable(stub_name, "the stub carries data after its sections (symbols or debug information); link it "
                                  "stripped");
    }
    const uint64_t section_count = block_index + 1 + 1 + (old_relocations != nullptr ? 1 : 0);
    if (image.section_table + 40 * section_count > headers_size) {
        bad_executable(stub_name, "the stub's headers have no room for a resource section");
    }

    // The new layout, in the file and in memory, worked out in 64 bits and
    // checked against the 32-bit fields before any is narrowed.
    struct Placed {
        uint64_t virtual_address, virtual_size, raw_offset, raw_size;
    };
    const uint64_t block_raw = round_up(kept_end, std::max(page_size, file_alignment));
    const Placed block_place{old_block.virtual_address, content_size, block_raw, round_up(content_size, file_alignment)};
    const uint64_t resources_address =
        round_up(block_place.virtual_address + block_place.virtual_size, section_alignment);
    if (resources_address > 0xFFFFFFFF) {
        bad_executable(stub_name, "the launcher would be larger than a Windows executable can be (4 GiB)");
    }
    const std::string resource_content = icon_resource_section(icon, static_cast<uint32_t>(resources_address));
    const Placed resources_place{resources_address, resource_content.size(),
                                 block_place.raw_offset + block_place.raw_size,
                                 round_up(resource_content.size(), file_alignment)};
    const std::string_view relocation_content =
        old_relocations == nullptr || old_relocations->raw_size == 0
            ? std::string_view()
            : stub.substr(old_relocations->raw_offset, mapped_size(*old_relocations));
    const Placed relocations_place{
        round_up(resources_place.virtual_address + resources_place.virtual_size, section_alignment),
        old_relocations == nullptr ? 0 : old_relocations->virtual_size,
        resources_place.raw_offset + resources_place.raw_size, round_up(relocation_content.size(), file_alignment)};
    const Placed& last = old_relocations != nullptr ? relocations_place : resources_place;
    const uint64_t image_end =
        round_up(last.virtual_address + (last.virtual_size != 0 ? last.virtual_size : last.raw_size), section_alignment);
    const uint64_t file_end = last.raw_offset + last.raw_size;
    if (image_end > 0xFFFFFFFF || file_end > 0xFFFFFFFF) {
        bad_executable(stub_name, "the launcher would be larger than a Windows executable can be (4 GiB)");
    }
    auto placed = [](PeSection section, const Placed& place) {
        section.virtual_address = static_cast<uint32_t>(place.virtual_address);
        section.virtual_size = static_cast<uint32_t>(place.virtual_size);
        section.raw_offset = static_cast<uint32_t>(place.raw_offset);
        section.raw_size = static_cast<uint32_t>(place.raw_size);
        return section;
    };
    PeSection resources;
    resources.name = ".rsrc";
    resources.characteristics = old_resources ? old_resources->characteristics : 0x40000040;
    std::vector<std::pair<PeSection, std::string_view>> moved = {
        {placed(old_block, block_place), {}}, {placed(resources, resources_place), resource_content}};
    if (old_relocations != nullptr) moved.push_back({placed(*old_relocations, relocations_place), relocation_content});

    CompletedStub out;
    out.head = std::string(stub.substr(0, kept_end));
    out.head.resize(block_place.raw_offset, '\0');
    out.tail_offset = resources_place.raw_offset;
    out.tail.assign(file_end - out.tail_offset, '\0');
    std::string& head = out.head;
    int64_t initialized_change = 0;
    for (size_t i = block_index; i < image.sections.size(); ++i) {
        if (image.sections[i].characteristics & initialized_data) initialized_change -= image.sections[i].raw_size;
    }
    for (size_t i = 0; i < moved.size(); ++i) {
        const auto& [section, content] = moved[i];
        if (i > 0) out.tail.replace(section.raw_offset - out.tail_offset, content.size(), content);
        write_section_header(head, image.section_table + 40 * (block_index + i), section);
        if (section.characteristics & initialized_data) initialized_change += section.raw_size;
    }
    head[image.pe + 6] = static_cast<char>(section_count);
    head[image.pe + 7] = static_cast<char>(section_count >> 8);
    const uint64_t initialized_at = image.optional + size_of_initialized_data_at;
    const int64_t initialized = int64_t{le(stub, initialized_at, 4)} + initialized_change;
    if (initialized < 0 || initialized > 0xFFFFFFFF) {
        bad_executable(stub_name, "the stub's SizeOfInitializedData does not agree with its sections");
    }
    put_le(head, initialized_at, static_cast<uint32_t>(initialized));
    put_le(head, image.optional + size_of_image_at, static_cast<uint32_t>(image_end));
    const uint64_t resource_entry_at = directory_entry_offset(image, resource_directory);
    put_le(head, resource_entry_at, static_cast<uint32_t>(resources_place.virtual_address));
    put_le(head, resource_entry_at + 4, static_cast<uint32_t>(resources_place.virtual_size));
    if (old_relocation_directory.size != 0) {
        put_le(head, directory_entry_offset(image, base_relocation_directory),
               static_cast<uint32_t>(relocations_place.virtual_address +
                                     (old_relocation_directory.rva - old_relocations->virtual_address)));
    }
    out.checksum_at = checksum_offset(image);
    out.security_entry_at = directory_entry_offset(image, security_directory);
    put_le(head, out.checksum_at, 0);
    return out;
}

std::optional<uint64_t> difference_from_completed(std::string_view file, const CompletedStub& completed,
                                                  std::string_view section_header, uint64_t block_offset,
                                                  uint64_t block_size, bool signed_allowed) {
    const uint64_t size = completed.tail_offset + completed.tail.size();
    std::vector<std::pair<uint64_t, uint64_t>> skipped = {{completed.checksum_at, 4}};
    uint64_t end = size;  // where `file` must end
    if (signed_allowed && completed.security_entry_at + 8 <= file.size()) {
        skipped.push_back({completed.security_entry_at, 8});
        const uint64_t table = le(file, completed.security_entry_at, 4);
        const uint64_t table_size = le(file, completed.security_entry_at + 4, 4);
        if (table_size != 0 && table == size && table + table_size == file.size()) end = file.size();
    }
    auto compared = [&](uint64_t offset) {
        for (const auto& [at, bytes] : skipped) {
            if (offset >= at && offset - at < bytes) return false;
        }
        return true;
    };
    // The first compared offset from `at` on where `file` differs from
    // `expected`, or from zero bytes up to `zeros_end`.
    auto mismatch = [&](uint64_t at, std::string_view expected, uint64_t zeros_end = 0) -> std::optional<uint64_t> {
        const uint64_t stop = std::min<uint64_t>(file.size(), expected.empty() ? zeros_end : at + expected.size());
        for (uint64_t offset = at; offset < stop; ++offset) {
            if (expected.empty()) {
                offset = std::min<uint64_t>(stop, file.find_first_not_of('\0', offset));
            } else {
                offset = std::mismatch(file.begin() + offset, file.begin() + stop, expected.begin() + (offset - at))
                             .first - file.begin();
            }
            if (offset < stop && compared(offset)) return offset;
        }
        return std::nullopt;
    };
    const uint64_t block_at = completed.head.size() + section_header.size();
    std::optional<uint64_t> first = mismatch(0, completed.head);
    if (!first) first = mismatch(completed.head.size(), section_header);
    // The block is the launcher's own: it differs only when it is elsewhere.
    if (!first && block_at != block_offset) first = mismatch(block_at, file.substr(block_offset, block_size));
    if (!first) first = mismatch(block_at + block_size, {}, completed.tail_offset);
    if (!first) first = mismatch(completed.tail_offset, completed.tail);
    if (!first && file.size() != end) first = std::min(file.size(), size);
    return first;
}

// The resize pads the content with zeros up to `tail_offset`, so the tail lands at the raw offsets
// that the section table already names. It must come after the content is appended and before the
// tail.
std::string complete_stub(std::string_view stub, const std::string& stub_name, std::string_view section_content,
                          const IconImage& icon) {
    const CompletedStub completed = complete_stub_around(stub, stub_name, section_content.size(), icon);
    std::string out = completed.head;
    out += section_content;
    out.resize(completed.tail_offset, '\0');
    out += completed.tail;
    put_le(out, completed.checksum_at, image_checksum(out, completed.checksum_at));
    return out;
}

}  // namespace tarnwick::pack
