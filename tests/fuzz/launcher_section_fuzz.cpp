// Any bytes as the launcher's .tnwbin section, its size in memory the
// input's length. read_launcher_section either ends with its fatal-error
// report (from launcher_section.cpp) before anything else is read, or
// returns the block right after the 520-byte header with the length the
// header gives, inside the section, and the folder name up to its NUL (the
// default for an empty one). A section too short for its header, a length
// past its end or a name without its NUL is never returned.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "launcher_section.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
