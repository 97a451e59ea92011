// The launcher's own .tnwbin section, as the packer completes it:
//   offset 0:   L, the block's length, 8 bytes little-endian
//   offset 8:   the application folder's name, 256 UTF-16LE units, NUL-padded
//               (a name of 1 to 255 units; all zero: the default "tarnwick")
//   offset 520: the block, L bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include "bin_reader.h"
#include "platform.h"
#include "windows_names.h"

namespace tarnwick {

inline constexpr size_t section_header_size = 520;
inline constexpr size_t folder_name_units = 256;

struct LauncherSection {
    ByteView block;
    NativeString folder;  // one name under Local AppData that passes app_folder_problem
};

// Reads the section that starts at `start` and spans `section_size` bytes in
// memory (its VirtualSize, from the image's own headers). Ends the run with
// the fatal-error report, before anything else is read, when the section is
// too short for its header, when 520 + L runs past its end, when the folder
// name has no terminating NUL, or when app_folder_problem refuses it (a
// separator, a drive, "..", a device name, a folder of Windows).
LauncherSection read_launcher_section(const uint8_t* start, size_t section_size);

}  // namespace tarnwick
