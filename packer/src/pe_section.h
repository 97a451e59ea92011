// Finding the bin data in a file: a bin data file is the block itself; a
// launcher executable carries it as its section ".tnwbin".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::pack {

inline constexpr std::string_view bin_section_name = ".tnwbin";

struct BlockLocation {
    size_t offset = 0;
    size_t size = 0;
    bool in_executable = false;
};

// A file that begins with "MZ" is taken for a Windows executable: its block
// is the section's content, as long as the section's size in memory less its
// trailing zero bytes, at most 15 of them. The linker pads the section to its
// 16-byte alignment with zeros, and the executable keeps no other record of
// the block's length; a block ends with the main program's path, which
// never ends in a zero byte. Anything else is taken as a bin data file as a
// whole. Throws Failure, naming `name`, for
// an executable whose headers or section table are cut off, that has no
// .tnwbin section or more than one, or whose section is not all in the file.
BlockLocation locate_block(std::string_view file, const std::string& name);

}  // namespace tarnwick::pack
