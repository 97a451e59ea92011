#include "resources.h"

#include <string_view>

#include "host/byte_fields.h"

namespace tarnwick::pack {
namespace {

constexpr uint32_t rt_icon = 3;
constexpr uint32_t rt_group_icon = 14;
constexpr uint32_t language_en_us = 0x409;
constexpr uint32_t subdirectory = 0x80000000;  // in an entry's offset: another directory
constexpr uint32_t named = 0x80000000;         // in an entry's name: an offset to a string
constexpr std::u16string_view group_name = u"TARNWICK_ICON";
// Where the section puts its parts: the tree first (types, names,
// languages), then the name string, the data entries, and the data.
constexpr uint32_t icon_names = 32, group_names = 56, icon_languages = 80, group_languages = 104, name_string = 128;
constexpr uint32_t icon_entry = 160, group_entry = 176, icon_data = 192;
constexpr uint32_t group_data_size = 6 + 14;  // GRPICONDIR and its one entry

void put16(std::string& out, uint32_t value) {
    for (int i = 0; i < 2; ++i) out += static_cast<char>(value >> (8 * i));
}

void put32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
}

// A directory table with one entry.
void directory(std::string& out, bool entry_named, uint32_t name, uint32_t offset) {
    put32(out, 0);  // characteristics
    put32(out, 0);  // time stamp: none, so that equal input gives equal output
    put32(out, 0);  // version
    put16(out, entry_named ? 1 : 0);
    put16(out, entry_named ? 0 : 1);
    put32(out, name);
    put32(out, offset);
}

void pad_to(std::string& out, size_t alignment) { out.append((alignment - out.size() % alignment) % alignment, '\0'); }

}  // namespace

std::string icon_resource_section(const IconImage& icon, uint32_t section_rva) {
    const uint32_t group_data = icon_data + static_cast<uint32_t>((icon.png.size() + 7) / 8 * 8);

    std::string out;
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put16(out, 0);
    put16(out, 2);  // two types, by id in ascending order
    put32(out, rt_icon);
    put32(out, subdirectory | icon_names);
    put32(out, rt_group_icon);
    put32(out, subdirectory | group_names);
    directory(out, false, 1, subdirectory | icon_languages);
    directory(out, true, named | name_string, subdirectory | group_languages);
    directory(out, false, language_en_us, icon_entry);
    directory(out, false, language_en_us, group_entry);
    put16(out, static_cast<uint32_t>(group_name.size()));
    for (char16_t c : group_name) put16(out, c);
    pad_to(out, 16);
    put32(out, section_rva + icon_data);
    put32(out, static_cast<uint32_t>(icon.png.size()));
    put32(out, 0);  // code page
    put32(out, 0);
    put32(out, section_rva + group_data);
    put32(out, group_data_size);
    put32(out, 0);
    put32(out, 0);
    out += icon.png;
    pad_to(out, 8);
    // GRPICONDIR and its one entry, which names icon 1; 48 by 48 in bytes.
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    out += static_cast<char>(48);
    out += static_cast<char>(48);
    out += '\0';  // colours
    out += '\0';
    put16(out, icon.planes);
    put16(out, icon.bit_count);
    put32(out, static_cast<uint32_t>(icon.png.size()));
    put16(out, 1);
    return out;
}

IconImage icon_in_resource_section(std::string_view content) {
    IconImage icon;
    if (content.size() < icon_entry + 8) return icon;
    const uint64_t png_size = le(content, icon_entry + 4, 4);
    const uint64_t group_data = icon_data + (png_size + 7) / 8 * 8;
    if (group_data + group_data_size > content.size()) return icon;
    icon.png = std::string(content.substr(icon_data, png_size));
    icon.planes = static_cast<uint16_t>(le(content, group_data + 10, 2));
    icon.bit_count = static_cast<uint16_t>(le(content, group_data + 12, 2));
    return icon;
}

}  // namespace tarnwick::pack
