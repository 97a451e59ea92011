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
// is the content of its section ".tnwbin" after the 8-byte little-endian
// length that opens the section (the rest is the linker's padding). Anything
// else is taken as a bin data file as a whole. Throws Failure, naming `name`,
// for an executable whose headers or section table are cut off, that has no
// .tnwbin section or more than one, whose section is not all in the file, or
// whose recorded length does not fit the section.
BlockLocation locate_block(std::string_view file, const std::string& name);

// The launcher executable `file` with its .tnwbin section moved to a 4 KiB
// boundary in the file (zero bytes before it, the section table, symbol and
// debug offsets and a set checksum updated); unchanged when it is there
// already. Where the section starts in memory does not change. Wine copies a
// section that starts elsewhere into private memory when it loads the
// executable, and maps one on a page boundary straight from the file; for
// Windows both are the same. Throws Failure, naming `name`, for what
// locate_block refuses, a file that is no executable, a signed one, and
// headers that do not hold together.
std::string with_block_on_page_boundary(std::string_view file, const std::string& name);

}  // namespace tarnwick::pack
