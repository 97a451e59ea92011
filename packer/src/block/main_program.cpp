#include "main_program.h"

#include "pe/pe_image.h"
#include "text/text_display.h"

namespace tarnwick::pack {

std::string main_program_problem(std::string_view name, std::string_view content) {
    if (ascii_lower(name.substr(name.size() < 4 ? 0 : name.size() - 4)) != ".exe") {
        return "its name does not end in .exe; Windows starts only a program (.exe) as the main program";
    }
    const PeFileHeader header = read_pe_file_header(content, ExecutableRole::main_program);
    if (!header.problem.empty()) return header.problem;
    if (header.characteristics & image_file_dll) return "a DLL, not a program that Windows can start";
    if (!(header.characteristics & image_file_executable_image)) {
        return "not marked as an executable image (an object file, or a program its linker could not finish)";
    }
    return "";
}

}  // namespace tarnwick::pack
