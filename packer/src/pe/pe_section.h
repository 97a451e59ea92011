// Finding the bin data in a file: a bin data file is the block itself; a
// launcher executable carries it in its section ".tnwbin":
//   offset 0:   the block's length L, 8 bytes little-endian
//   offset 8:   the application folder's name, 256 UTF-16LE units, NUL-padded
//               (1 to 255 units; all zero: the default folder "tarnwick")
//   offset 520: the block, L bytes; the section's VirtualSize is at least
//               520 + L (the rest is the linker's padding)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::pack {

inline constexpr std::string_view bin_section_name = ".tnwbin";
inline constexpr size_t bin_section_header_size = 520;
inline constexpr size_t folder_name_units = 256;
inline constexpr std::string_view default_folder = "tarnwick";

struct BlockLocation {
    size_t offset = 0;
    size_t size = 0;
    bool in_executable = false;
    // In an executable: the application folder (UTF-8, unpaired surrogates
    // as U+FFFD), and what the launcher would refuse about it, if anything.
    std::string folder = {};
    std::string folder_problem = {};
};

// What a launcher's .tnwbin section holds for `block` and the application
// folder `folder` (valid UTF-8 that passes folder_name_problem; empty: the default).
std::string bin_section_content(std::string_view block, std::string_view folder);

// The first 520 bytes of that content, for a block of `block_size` bytes.
std::string bin_section_header(uint64_t block_size, std::string_view folder);

// A file that begins with "MZ" (looks_like_executable) is taken for a
// launcher: its block and folder are read from its section ".tnwbin" as
// above. Anything else is taken as a bin data file as a whole. Throws
// Failure, naming `name`, for an executable whose headers read_pe_image
// refuses (as a launcher's), that has no .tnwbin
// section or more than one, whose section is larger in memory than in the
// file, or whose recorded length does not fit the section.
BlockLocation locate_block(std::string_view file, const std::string& name);

// The launcher executable `file` with its .tnwbin section moved to a 4 KiB
// boundary in the file (zero bytes before it, the section table, symbol and
// debug offsets and a set checksum updated); unchanged when it is there
// already. Where the section starts in memory does not change. Wine copies a
// section that starts elsewhere into private memory when it loads the
// executable, and maps one on a page boundary straight from the file; for
// Windows both are the same. Throws Failure, naming `name`, for what
// locate_block refuses, a file that is no executable, a signed one, COFF
// symbols or debug data that begin before the section's data and end after
// its start, and a result of 4 GiB or more.
std::string with_block_on_page_boundary(std::string_view file, const std::string& name);

}  // namespace tarnwick::pack
