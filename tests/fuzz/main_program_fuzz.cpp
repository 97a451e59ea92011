// Bytes as a main program's file: the check reads only inside them, and
// passes exactly the files named .exe whose headers carry "MZ", the PE
// signature where the DOS header points and the characteristics of an
// executable image that is no DLL. The first byte picks the file's name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "block/main_program.h"

namespace {

uint32_t field(std::string_view bytes, uint64_t at, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) value |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const names[] = {".\\m.exe", ".\\bin\\Tool.EXE", ".\\m.dll", "exe", ".\\m.exe.txt", ".\\m.Exe"};
    const std::string name = names[data[0] % (sizeof names / sizeof names[0])];
    // A copy of its own, so that AddressSanitizer sees a read past its end.
    const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool passed = tarnwick::pack::main_program_problem(name, content).empty();

    std::string suffix = name.size() >= 4 ? name.substr(name.size() - 4) : name;
    for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    bool expected = suffix == ".exe" && content.size() >= 0x40 && content.compare(0, 2, "MZ") == 0;
    if (expected) {
        const uint64_t pe = field(content, 0x3C, 4);
        expected = pe + 24 <= content.size() && content.compare(pe, 4, std::string("PE\0\0", 4)) == 0 &&
                   (field(content, pe + 22, 2) & 0x2002) == 0x0002;
    }
    if (passed != expected) std::abort();
    return 0;
}
