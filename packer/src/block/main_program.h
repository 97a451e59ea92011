// The check that the main program is one Windows can start.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::pack {

// Why the file named `name` (its last component is enough) holding `content`
// cannot be the main program, which the launcher starts with CreateProcessW:
// its name does not end in ".exe" (any letter case), or its headers are not
// those of a PE executable image (read_pe_file_header's, with the COFF
// header's characteristics marking an executable image and not a DLL). ""
// when it can be. Reads only the headers' first bytes.
std::string main_program_problem(std::string_view name, std::string_view content);

}  // namespace tarnwick::pack
