// The checks here stand on fixed lines and columns: support tells failures
// apart by the location in the report, so keep them where they are.
#include "launcher_section.h"

#include "fatal.h"
#include "text.h"

namespace tarnwick {

LauncherSection read_launcher_section(const uint8_t* start, size_t section_size) {
    if (section_size < section_header_size) {
        fatal(u"the launcher's bin data section has " + ascii_to_utf16(decimal(section_size)) +
              u" bytes, too few for its header");
    }
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | start[i];
    if (length > section_size - section_header_size) {
        fatal(u"the bin data's length " + ascii_to_utf16(decimal(length)) + u" runs past the end of its section (" +
              ascii_to_utf16(decimal(section_size - section_header_size)) + u" bytes after the header)");
    }
    LauncherSection section;
    section.block = ByteView{start + section_header_size, static_cast<size_t>(length)};
    for (size_t i = 0; i < folder_name_units; ++i) {
        const char16_t unit = static_cast<char16_t>(start[8 + 2 * i] | start[9 + 2 * i] << 8);
        if (unit == u'\0') break;
        section.folder.push_back(unit);
    }
    if (section.folder.size() == folder_name_units) fatal(u"the application folder's name has no end");
    if (section.folder.empty()) section.folder = u"tarnwick";
    return section;
}

}  // namespace tarnwick
