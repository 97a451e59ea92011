#include "main_program.h"

#include "pe/pe_image.h"

namespace tarnwick::pack {

std::string main_program_problem(std::string_view name, std::string_view content) {
    std::string suffix(name.substr(name.size() < 4 ? 0 : name.size() - 4));
    for (char& c : suffix) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (suffix != ".exe") {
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
