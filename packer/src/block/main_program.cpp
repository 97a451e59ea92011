/*
 * Tests the name, then the DOS header, the PE signature and the COFF flags, returning at the first
 * failure; each size check comes before the reads that need it.
 */
#include "main_program.h"

#include <cstdint>

#include "host/byte_fields.h"

namespace tarnwick::pack {
namespace {

constexpr uint32_t executable_image = 0x0002;  // IMAGE_FILE_EXECUTABLE_IMAGE
constexpr uint32_t dynamic_library = 0x2000;   // IMAGE_FILE_DLL

}  // namespace

std::string main_program_problem(std::string_view name, std::string_view content) {
    // A name under 4 characters is taken whole: size() - 4 would wrap and substr would throw.
    std::string suffix(name.substr(name.size() < 4 ? 0 : name.size() - 4));
    for (char& c : suffix) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (suffix != ".exe") {
        return "its name does not end in .exe; Windows starts only a program (.exe) as the main program";
    }
    const uint64_t size = content.size();
    if (size < 0x40 || content.substr(0, 2) != "MZ") {
        return "not a Windows program: it does not begin with a DOS header (\"MZ\")";
    }
    const uint64_t pe = le(content, 0x3C, 4);
    // The 4-byte signature and 20-byte COFF header make 24; in 64 bits the sum cannot wrap. The
    // explicit length keeps both NULs in the comparison.
    if (pe + 24 > size || content.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
        return "not a Windows program: it has no PE header";
    }
    const uint32_t characteristics = le(content, pe + 22, 2);
    // A DLL normally carries both flags (0x2002), so the executable flag alone would let it pass.
    if (characteristics & dynamic_library) return "a DLL, not a program that Windows can start";
    if (!(characteristics & executable_image)) {
        return "not marked as an executable image (an object file, or a program its linker could not finish)";
    }
    return "";
}

}  // namespace tarnwick::pack
