#include "pe_image.h"

#include <algorithm>

#include "pe/byte_fields.h"
#include "host/text_display.h"
#include "host/pack_errors.h"
#include "pe/pe_section.h"
#include "pe/resources.h"

namespace tarnwick::pack {
namespace {

constexpr uint32_t initialized_data = 0x00000040;

[[noreturn]] void bad_stub(const std::string& name, const std::string& what) {
    throw Failure{{printable(name) + ": " + what}};
}

uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Fields of the optional header, the same offset in PE32 and PE32+.
constexpr uint64_t size_of_initialized_data_at = 8;
constexpr uint64_t section_alignment_at = 32;
constexpr uint64_t file_alignment_at = 36;
constexpr uint64_t size_of_image_at = 56;
constexpr uint64_t size_of_headers_at = 60;
constexpr size_t resource_directory = 2;
constexpr size_t base_relocation_directory = 5;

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

}  // namespace

PeImage read_pe_image(std::string_view file, const std::string& name) {
    const uint64_t size = file.size();
    if (size < 0x40) bad_stub(name, "a Windows executable cut off inside its DOS header");
    PeImage image;
    image.pe = le(file, 0x3C, 4);
    if (image.pe + 24 > size || file.substr(image.pe, 4) != std::string_view("PE\0\0", 4)) {
        bad_stub(name, "begins like a Windows executable (MZ) but has no PE header");
    }
    image.section_count = le(file, image.pe + 6, 2);
    image.optional = image.pe + 24;
    image.optional_size = le(file, image.pe + 20, 2);
    image.section_table = image.optional + image.optional_size;
    if (image.section_table + 40 * image.section_count > size) {
        bad_stub(name, "the executable's section table is cut off");
    }
    if (image.optional_size >= 2) image.magic = static_cast<uint16_t>(le(file, image.optional, 2));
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
        image.sections.push_back(section);
    }
    if (image.magic == 0x10B || image.magic == 0x20B) {
        const uint64_t directories = image.optional + (image.magic == 0x20B ? 112 : 96);
        if (directories <= image.section_table) {
            const uint64_t count = le(file, directories - 4, 4);
            for (uint64_t i = 0; i < count && directories + 8 * i + 8 <= image.section_table; ++i) {
                image.directories.push_back({le(file, directories + 8 * i, 4), le(file, directories + 8 * i + 4, 4)});
            }
        }
    }
    return image;
}

uint64_t checksum_offset(const PeImage& image) { return image.optional + 64; }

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
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint32_t>(sum + file.size());
}

CompletedStub complete_stub_around(std::string_view stub, const std::string& stub_name, uint64_t content_size,
                                   const IconImage& icon) {
    if (stub.substr(0, 2) != "MZ") bad_stub(stub_name, "not a Windows executable, so not a launcher stub");
    const PeImage image = read_pe_image(stub, stub_name);
    if (image.magic != 0x20B || image.directories.size() <= base_relocation_directory ||
        image.optional_size < 112 + 8 * image.directories.size()) {
        bad_stub(stub_name, "not a 64-bit Windows executable, so not a launcher stub");
    }
    if (image.directories[security_directory].size != 0) {
        bad_stub(stub_name, "the stub is signed; build from an unsigned stub and sign the launcher afterwards");
    }
    const uint64_t file_alignment = le(stub, image.optional + file_alignment_at, 4);
    const uint64_t section_alignment = le(stub, image.optional + section_alignment_at, 4);
    const uint64_t headers_size = le(stub, image.optional + size_of_headers_at, 4);
    if (file_alignment == 0 || (file_alignment & (file_alignment - 1)) != 0 || file_alignment > 65536 ||
        section_alignment < file_alignment || (section_alignment & (section_alignment - 1)) != 0) {
        bad_stub(stub_name, "the stub's file or section alignment is not a power of two");
    }

    // The bin data section, then only .rsrc and .reloc, each at most once,
    // all in address order: everything before the bin data section stays.
    size_t block_index = image.sections.size();
    const PeSection* old_resources = nullptr;
    const PeSection* old_relocations = nullptr;
    for (size_t i = 0; i < image.sections.size(); ++i) {
        const PeSection& section = image.sections[i];
        if (i > 0 && section.virtual_address < image.sections[i - 1].virtual_address) {
            bad_stub(stub_name, "the stub's sections are not in address order");
        }
        if (section.name == bin_section_name) {
            if (block_index != image.sections.size()) bad_stub(stub_name, "the stub has more than one .tnwbin section");
            block_index = i;
        } else if (block_index == image.sections.size()) {
            continue;
        } else if (section.name == ".rsrc" && old_resources == nullptr && old_relocations == nullptr) {
            old_resources = &section;
        } else if (section.name == ".reloc" && old_relocations == nullptr) {
            old_relocations = &section;
        } else {
            bad_stub(stub_name, "the section " + printable(section.name) +
                                    " follows .tnwbin; a launcher stub has only .rsrc and .reloc after it");
        }
    }
    if (block_index == image.sections.size()) {
        bad_stub(stub_name, "a Windows executable without a .tnwbin section, so not a launcher stub");
    }
    // What moves must be reached through its data directory alone.
    auto inside = [](const PeSection* section, uint32_t rva) {
        return section != nullptr && rva >= section->virtual_address &&
               rva - section->virtual_address < std::max(section->virtual_size, section->raw_size);
    };
    const PeSection& old_block = image.sections[block_index];
    for (size_t i = 0; i < image.directories.size(); ++i) {
        const DataDirectory& directory = image.directories[i];
        if (directory.size == 0 || i == resource_directory || i == base_relocation_directory) continue;
        if (inside(&old_block, directory.rva) || inside(old_resources, directory.rva) ||
            inside(old_relocations, directory.rva)) {
            bad_stub(stub_name, "data directory " + std::to_string(i) + " points into a section that build moves");
        }
    }
    const DataDirectory old_relocation_directory = image.directories[base_relocation_directory];
    if (old_relocation_directory.size != 0 &&
        (!inside(old_relocations, old_relocation_directory.rva) ||
         old_relocation_directory.rva + uint64_t{old_relocation_directory.size} >
             old_relocations->virtual_address + uint64_t{old_relocations->raw_size})) {
        bad_stub(stub_name, "the base relocations do not lie in the stub's .reloc section");
    }
    // Nothing may follow the sections' data in the file: it would be lost.
    uint64_t kept_end = headers_size, data_end = headers_size;
    for (size_t i = 0; i < image.sections.size(); ++i) {
        const PeSection& section = image.sections[i];
        if (section.raw_size == 0) continue;
        const uint64_t end = uint64_t{section.raw_offset} + section.raw_size;
        if (end > stub.size()) bad_stub(stub_name, "the section " + printable(section.name) + " runs past the end of the file");
        data_end = std::max(data_end, end);
        if (i < block_index) kept_end = std::max(kept_end, end);
    }
    if (stub.size() > data_end || le(stub, image.pe + 12, 4) != 0) {
        bad_stub(stub_name, "the stub carries data after its sections (symbols or debug information); link it "
                            "stripped");
    }
    const uint64_t section_count = block_index + 1 + 1 + (old_relocations != nullptr ? 1 : 0);
    if (image.section_table + 40 * section_count > headers_size) {
        bad_stub(stub_name, "the stub's headers have no room for a resource section");
    }

    // The new layout, in the file and in memory.
    PeSection block = old_block;
    block.virtual_size = static_cast<uint32_t>(content_size);
    block.raw_offset = static_cast<uint32_t>(round_up(kept_end, std::max(page_size, file_alignment)));
    block.raw_size = static_cast<uint32_t>(round_up(content_size, file_alignment));
    PeSection resources;
    resources.name = ".rsrc";
    resources.characteristics = old_resources ? old_resources->characteristics : 0x40000040;
    resources.virtual_address =
        static_cast<uint32_t>(round_up(uint64_t{block.virtual_address} + block.virtual_size, section_alignment));
    const std::string resource_content = icon_resource_section(icon, resources.virtual_address);
    resources.virtual_size = static_cast<uint32_t>(resource_content.size());
    resources.raw_offset = block.raw_offset + block.raw_size;
    resources.raw_size = static_cast<uint32_t>(round_up(resource_content.size(), file_alignment));
    std::vector<std::pair<PeSection, std::string_view>> moved = {{block, {}}, {resources, resource_content}};
    if (old_relocations != nullptr) {
        PeSection relocations = *old_relocations;
        relocations.virtual_address = static_cast<uint32_t>(
            round_up(uint64_t{resources.virtual_address} + resources.virtual_size, section_alignment));
        relocations.raw_offset = resources.raw_offset + resources.raw_size;
        const std::string_view content =
            stub.substr(old_relocations->raw_offset, std::min(old_relocations->virtual_size, old_relocations->raw_size));
        relocations.virtual_size = old_relocations->virtual_size;
        relocations.raw_size = static_cast<uint32_t>(round_up(content.size(), file_alignment));
        moved.push_back({relocations, content});
    }
    const PeSection& last = moved.back().first;
    const uint64_t image_end = round_up(uint64_t{last.virtual_address} + last.virtual_size, section_alignment);
    const uint64_t file_end = uint64_t{last.raw_offset} + last.raw_size;
    if (image_end > 0xFFFFFFFF || file_end > 0xFFFFFFFF) {
        bad_stub(stub_name, "the launcher would be larger than a Windows executable can be (4 GiB)");
    }

    CompletedStub out;
    out.head = std::string(stub.substr(0, kept_end));
    out.head.resize(block.raw_offset, '\0');
    out.content_size = content_size;
    out.tail_offset = resources.raw_offset;
    out.tail.assign(file_end - out.tail_offset, '\0');
    int64_t initialized_change = 0;
    for (size_t i = block_index; i < image.sections.size(); ++i) {
        if (image.sections[i].characteristics & initialized_data) initialized_change -= image.sections[i].raw_size;
    }
    for (size_t i = 0; i < moved.size(); ++i) {
        const auto& [section, content] = moved[i];
        if (i > 0) out.tail.replace(section.raw_offset - out.tail_offset, content.size(), content);
        write_section_header(out.head, image.section_table + 40 * (block_index + i), section);
        if (section.characteristics & initialized_data) initialized_change += section.raw_size;
    }
    std::string& head = out.head;
    head[image.pe + 6] = static_cast<char>(section_count);
    head[image.pe + 7] = static_cast<char>(section_count >> 8);
    const uint64_t initialized_at = image.optional + size_of_initialized_data_at;
    put_le(head, initialized_at, static_cast<uint32_t>(int64_t{le(stub, initialized_at, 4)} + initialized_change));
    put_le(head, image.optional + size_of_image_at, static_cast<uint32_t>(image_end));
    const uint64_t directories = image.optional + 112;
    put_le(head, directories + 8 * resource_directory, resources.virtual_address);
    put_le(head, directories + 8 * resource_directory + 4, resources.virtual_size);
    if (old_relocation_directory.size != 0) {
        const PeSection& relocations = moved.back().first;
        put_le(head, directories + 8 * base_relocation_directory,
               relocations.virtual_address + (old_relocation_directory.rva - old_relocations->virtual_address));
    }
    out.checksum_at = checksum_offset(image);
    put_le(head, out.checksum_at, 0);
    return out;
}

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
