// Two properties of read_launcher_section.
//
// A good section, made from the input by the packer's writer of the header
// (a folder name that the packer's folder check passes, or the default, a
// block and the linker's padding), is accepted: the reader returns the block
// right after the header with its length and the folder the packer wrote.
//
// Any bytes as the launcher's .tnwbin section, its size in memory the
// input's length: read_launcher_section either ends with its fatal-error
// report (from launcher_section.cpp) before anything else is read, or
// returns the block right after the 520-byte header with the length the
// header gives, inside the section, and the folder name up to its NUL (the
// default for an empty one). A section too short for its header, a length
// past its end or a name without its NUL is never returned.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "block/file_names.h"
#include "fuzz_support.h"
#include "launcher_section.h"
#include "pe/pe_section.h"
#include "text.h"

using namespace tarnwick;

namespace {

// The input's first byte gives the folder name's length in bytes, its second
// how many bytes of padding follow the block; the name comes next, the block
// is the rest.
void check_good_section(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t name_size = std::min<size_t>(data[0], size - 2);
    std::string folder(input.substr(2, name_size));
    if (!pack::folder_name_problem(folder).empty()) folder.clear();
    const std::string_view block = input.substr(2 + name_size);
    // The padding is not zero, so that a reader that looks past the length shows.
    const std::string section = pack::bin_section_content(block, folder) + std::string(data[1], '\xA5');

    fake::reset();
    std::unique_ptr<uint8_t[]> copy(new uint8_t[section.size()]);
    std::memcpy(copy.get(), section.data(), section.size());
    LauncherSection read;
    const std::optional<std::string> report =
        fuzz::fatal_end([&] { read = read_launcher_section(copy.get(), section.size()); });
    FUZZ_CHECK(!report, "a section the packer wrote, folder \"" + fuzz::printable(folder) + "\", " +
                            std::to_string(block.size()) + "-byte block, is refused: " + *report);
    FUZZ_CHECK(read.block.data == copy.get() + section_header_size && read.block.size == block.size(),
               "block at " + std::to_string(read.block.data - copy.get()) + ", " + std::to_string(read.block.size) +
                   " bytes of " + std::to_string(block.size()));
    const auto* name = reinterpret_cast<const uint8_t*>(folder.data());
    const std::u16string expected = folder.empty() ? u"tarnwick" : utf8_to_utf16_lossy(name, folder.size());
    FUZZ_CHECK(read.folder == expected, fuzz::printable(read.folder) + " for " + fuzz::printable(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_good_section(data, size);

    fake::reset();
    // An exactly-sized copy, so that the redzone starts right behind the section.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(size, 1)]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    const uint8_t* start = copy.get();

    bool refused = size < section_header_size;
    uint64_t length = 0;
    std::u16string folder;
    if (!refused) {
        for (int i = 7; i >= 0; --i) length = length << 8 | start[i];
        refused = length > size - section_header_size;
        size_t i = 0;
        for (; i < folder_name_units; ++i) {
            const char16_t unit = static_cast<char16_t>(start[8 + 2 * i] | start[9 + 2 * i] << 8);
            if (unit == u'\0') break;
            folder += unit;
        }
        refused = refused || i == folder_name_units;
    }

    LauncherSection section;
    const std::optional<std::string> report = fuzz::fatal_end([&] { section = read_launcher_section(start, size); });
    if (report) {
        FUZZ_CHECK(fuzz::panic_message(*report, "libs/portable/src/launcher_section.cpp").has_value(), *report);
        FUZZ_CHECK(fake::world().stdout_text.empty(), "output before the report");
        return 0;
    }
    FUZZ_CHECK(!refused, "returned a section that must be refused");
    FUZZ_CHECK(section.block.data == start + section_header_size && section.block.size == length,
               "block at " + std::to_string(section.block.data - start) + ", " + std::to_string(section.block.size) +
                   " bytes");
    FUZZ_CHECK(section.folder == (folder.empty() ? u"tarnwick" : folder), fuzz::printable(section.folder));
    return 0;
}
