// Any bytes as the stub that build completes. complete_stub either refuses
// it with a message, or writes a launcher that
//  - the packer's strict reader accepts again (its own reader: the
//    independent PE tools of the end-to-end tests do not run in libFuzzer),
//  - a loader-like mapping (pe_mapping.h, written apart from the packer)
//    loads, finding the block and folder that were put in,
//  - keeps every section before .tnwbin, header and bytes, as the stub had
//    it, with the resource directory on the new .rsrc holding the icon, and
//    a checksum that an independent sum confirms,
//  - and that verify finds the stub completed with its own block, folder
//    and icon (read back from it), also once signed afterwards.
// The input's last byte chooses the block's size, so that sections of
// several sizes are placed.
#include <cstring>

#include "making/building.h"
#include "fuzz_support.h"
#include "host/byte_fields.h"
#include "host/pack_errors.h"
#include "pack_test_support.h"
#include "pe/pe_image.h"
#include "pe/pe_section.h"
#include "pe_mapping.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fake::reset();
    if (size == 0) return 0;
    const std::string_view stub(reinterpret_cast<const char*>(data), size - 1);
    const std::string block = pack::test::noise(size_t{data[size - 1]} * 61, data[size - 1]);
    const std::string folder = data[size - 1] % 2 ? "My App" : "";
    const std::string content = pack::bin_section_content(block, folder);
    static const pack::IconImage icon{pack::test::png_image()};
    std::string out;
    try {
        out = pack::complete_stub(stub, "stub.exe", content, icon);
    } catch (const pack::Failure& failure) {
        FUZZ_CHECK(failure.messages.size() == 1 && failure.messages[0].rfind("stub.exe: ", 0) == 0,
                   failure.messages.empty() ? std::string("no message") : failure.messages[0]);
        return 0;
    }

    pack::PeImage before, after;
    pack::BlockLocation location;
    try {
        before = pack::read_pe_image(stub, "stub.exe", pack::ExecutableRole::stub);
        after = pack::read_pe_image(out, "out.exe", pack::ExecutableRole::launcher);
        location = pack::locate_block(out, "out.exe");
    } catch (const pack::Failure& failure) {
        FUZZ_CHECK(false, "the launcher written is refused: " + failure.messages[0]);
    }
    FUZZ_CHECK(out.substr(location.offset, location.size) == block, "the block is not the one put in");
    FUZZ_CHECK(location.folder == (folder.empty() ? "tarnwick" : folder), location.folder);

    const fuzz::Loaded loaded = fuzz::load_headers(out);
    FUZZ_CHECK(loaded.refusal.empty(), "the loader would refuse the launcher: " + loaded.refusal);
    const fuzz::LoadedBin bin = fuzz::loaded_bin(out, loaded, out.size());
    FUZZ_CHECK(bin.found && bin.bytes.substr(0, content.size()) == content,
               "the loaded .tnwbin section is not the content put in");

    size_t block_index = 0;
    while (after.sections[block_index].name != ".tnwbin") ++block_index;
    for (size_t i = 0; i < block_index; ++i) {
        const pack::PeSection& old_section = before.sections[i];
        const pack::PeSection& new_section = after.sections[i];
        FUZZ_CHECK(old_section.name == new_section.name && old_section.virtual_address == new_section.virtual_address &&
                       old_section.virtual_size == new_section.virtual_size &&
                       old_section.raw_offset == new_section.raw_offset &&
                       old_section.raw_size == new_section.raw_size,
                   "section " + std::to_string(i) + " changed");
        FUZZ_CHECK(out.substr(new_section.raw_offset, new_section.raw_size) ==
                       stub.substr(old_section.raw_offset, old_section.raw_size),
                   "the bytes of section " + std::to_string(i) + " changed");
    }
    FUZZ_CHECK(after.sections.size() > block_index + 1 && after.sections[block_index + 1].name == ".rsrc",
               "no .rsrc after .tnwbin");
    const pack::PeSection& resources = after.sections[block_index + 1];
    FUZZ_CHECK(after.directories[2].rva == resources.virtual_address &&
                   after.directories[2].size <= resources.virtual_size,
               "the resource directory is not on .rsrc");
    FUZZ_CHECK(out.substr(resources.raw_offset, resources.raw_size).find(icon.png) != std::string::npos,
               "the icon is not in .rsrc");
    FUZZ_CHECK(fuzz::field(out, pack::checksum_offset(after), 4) == fuzz::independent_checksum(out), "checksum");

    std::optional<uint64_t> difference = pack::stub_difference(out, "out.exe", location, stub, "stub.exe");
    FUZZ_CHECK(!difference, "the launcher differs from its stub at " + std::to_string(difference.value_or(0)));
    std::string signed_out = out;
    const uint64_t security_entry = after.optional + 112 + 8 * pack::security_directory;
    pack::put_le(signed_out, security_entry, static_cast<uint32_t>(out.size()));
    pack::put_le(signed_out, security_entry + 4, 16);
    signed_out += std::string(16, '\x5A');
    difference = pack::stub_difference(signed_out, "signed.exe", location, stub, "stub.exe");
    FUZZ_CHECK(!difference, "the signed launcher differs from its stub at " + std::to_string(difference.value_or(0)));
    return 0;
}
