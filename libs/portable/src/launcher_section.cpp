// Support tells failures apart by their location in the report: keep the checks on their lines.
#include "launcher_section.h"

#include "fatal.h"
#include "launch_request.h"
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
    // A launcher edited after it was made must not reach out of Local
    // AppData, nor remove a folder of Windows, with the name.
    if (std::u16string problem = app_folder_problem(section.folder); !problem.empty()) {
        fatal(u"the application folder " + quoted_for_message(section.folder) + u" cannot be used: " + problem);
    }
    return section;
}

}  // namespace tarnwick
