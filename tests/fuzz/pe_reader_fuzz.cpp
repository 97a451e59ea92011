// Any bytes as a file handed to list or verify. The packer's reader either
// refuses them with a message, or finds a block that the loader would map
// the same way: a loader-like mapping of the file (pe_mapping.h, written
// apart from the reader) loads it, and the launcher's own reader of its
// section, run on the mapped bytes, returns the same block, byte for byte,
// and the same folder, also after the loader's own writes into the image
// (base relocations for another base, import address tables, the TLS slot
// index, the security cookie), which must leave the section as it was.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "host/pack_errors.h"
#include "launcher_section.h"
#include "pe/pe_section.h"
#include "pe_mapping.h"
#include "text.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fake::reset();
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    pack::BlockLocation location;
    try {
        location = pack::locate_block(file, "fuzz.exe");
    } catch (const pack::Failure& failure) {
        FUZZ_CHECK(failure.messages.size() == 1 && failure.messages[0].rfind("fuzz.exe: ", 0) == 0,
                   failure.messages.empty() ? std::string("no message") : failure.messages[0]);
        return 0;
    }
    FUZZ_CHECK(location.offset <= size && location.size <= size - location.offset,
               std::to_string(location.offset) + "+" + std::to_string(location.size));
    if (!location.in_executable) return 0;

    const fuzz::Loaded loaded = fuzz::load_headers(file);
    FUZZ_CHECK(loaded.refusal.empty(), "verify reads a file that the loader refuses: " + loaded.refusal);
    const fuzz::LoadedBin bin = fuzz::loaded_bin(file, loaded, size);
    FUZZ_CHECK(bin.found, "no .tnwbin section in the loaded image");
    FUZZ_CHECK(bin.section_size <= size, "a loaded section of " + std::to_string(bin.section_size) + " bytes");
    // What the launcher reads is the section after the loader's own writes.
    const fuzz::LoaderWrites writes = fuzz::loader_writes(file, loaded);
    FUZZ_CHECK(writes.refusal.empty(), "verify reads a file whose loader writes fail: " + writes.refusal);
    uint64_t bin_address = 0;
    for (const fuzz::LoadedSection& loaded_section : loaded.sections) {
        if (loaded_section.name == ".tnwbin") {
            bin_address = loaded_section.address;
            break;
        }
    }
    FUZZ_CHECK(writes.window(bin_address, bin.bytes.size()) == bin.bytes,
               "the loader's writes change the .tnwbin section that verify reads");

    // An exactly-sized copy, so that the redzone starts right behind the section.
    std::unique_ptr<uint8_t[]> loaded_bytes(new uint8_t[std::max<size_t>(bin.bytes.size(), 1)]);
    std::memcpy(loaded_bytes.get(), bin.bytes.data(), bin.bytes.size());
    LauncherSection section;
    const std::optional<std::string> report =
        fuzz::fatal_end([&] { section = read_launcher_section(loaded_bytes.get(), bin.bytes.size()); });
    if (report) {
        FUZZ_CHECK(!location.folder_problem.empty(), "the launcher ends where verify sees nothing wrong: " + *report);
        return 0;
    }
    const std::string_view loaded_block(reinterpret_cast<const char*>(section.block.data), section.block.size);
    FUZZ_CHECK(loaded_block == file.substr(location.offset, location.size),
               "the launcher reads a block of " + std::to_string(section.block.size) + " bytes where verify reads " +
                   std::to_string(location.size) + " at " + std::to_string(location.offset));
    FUZZ_CHECK(utf16_to_utf8_lossy(section.folder) == location.folder,
               fuzz::printable(section.folder) + " against " + fuzz::printable(location.folder));
    return 0;
}
