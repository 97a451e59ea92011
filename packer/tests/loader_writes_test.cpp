// What Windows' loader writes into a launcher before its first instruction
// (base relocations, the import address table, the TLS slot index, the
// security cookie) never lands in the .tnwbin section of a launcher or stub
// that verify, list, build --stub, extract, diff or align takes; the
// fixtures are launchers that build made, damaged afterwards.
#include <gtest/gtest.h>

#include "host/byte_fields.h"
#include "pack_test_support.h"
#include "pe/pe_image.h"

namespace tarnwick::pack::test {
namespace {

// The launcher build makes from stub_image(): the sections .text at 0x1000,
// .tnwbin at 0x2000, .rsrc and .reloc; ImageBase 0; the headers end at 0x400
// with room after the section table.
constexpr uint64_t pe = 0x80, optional = pe + 24, directories = optional + 112;
constexpr uint64_t text_address = 0x1000, bin_address = 0x2000;
constexpr uint64_t spare = 0x300;  // unused header bytes, mapped at the same RVA

void put64(std::string& bytes, uint64_t at, uint64_t value) {
    put_le(bytes, at, static_cast<uint32_t>(value));
    put_le(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}

void set_directory(std::string& image, size_t index, uint32_t rva, uint32_t size) {
    put_le(image, directories + 8 * index, rva);
    put_le(image, directories + 8 * index + 4, size);
}

// The section header of `name` in `image`.
uint64_t section_header(const std::string& image, std::string_view name) {
    const uint64_t table = optional + le(image, pe + 20, 2);
    for (uint64_t at = table; at < table + 40 * le(image, pe + 6, 2); at += 40) {
        if (std::string_view(image).substr(at, name.size()) == name) return at;
    }
    ADD_FAILURE() << "no section " << name;
    return table;
}

// `image` with base relocations of one 64-bit field, at `target`.
void relocate(std::string& image, uint64_t target) {
    const uint64_t reloc = section_header(image, ".reloc");
    const uint32_t address = le(image, reloc + 12, 4), raw = le(image, reloc + 20, 4);
    put_le(image, raw, static_cast<uint32_t>(target & ~uint64_t{0xFFF}));
    put_le(image, raw + 4, 12);
    put_le(image, raw + 8, static_cast<uint32_t>(0xA000 | (target & 0xFFF)));  // DIR64, then padding
    put_le(image, reloc + 8, 12);
    set_directory(image, 5, address, 12);
}

enum class Write { relocation, import_table, tls_index, security_cookie };

// `image` with one loader write aimed at `target` (an RVA): all in the
// headers' spare bytes, except a relocation, which goes in .reloc (and
// adjusts the address fields of the TLS directory and the load
// configuration, as a linker has it); the checksum made right again.
std::string aimed(std::string image, Write write, uint64_t target) {
    switch (write) {
        case Write::relocation:
            relocate(image, target);
            break;
        case Write::import_table:
            put_le(image, spare, spare + 0x40);       // OriginalFirstThunk: one import by ordinal
            put_le(image, spare + 12, spare + 0x60);  // Name
            put_le(image, spare + 16, static_cast<uint32_t>(target));
            put64(image, spare + 0x40, 0x8000000000000001);
            image.replace(spare + 0x60, 6, std::string("a.dll", 6));
            set_directory(image, 1, spare, 40);
            break;
        case Write::tls_index:
            put64(image, spare + 16, target);  // AddressOfIndex, ImageBase being 0
            set_directory(image, 9, spare, 40);
            relocate(image, spare + 16);
            break;
        case Write::security_cookie:
            put_le(image, spare, 0x100);  // Size, as a load configuration gives it
            put64(image, spare + 0x58, target);
            put_le(image, spare + 0x4C, 0x08000000);  // DependentLoadFlags (at 0x4E), as the stub has them
            set_directory(image, 10, spare, 0x100);
            relocate(image, spare + 0x58);
            break;
    }
    const uint64_t checksum_at = optional + 64;
    put_le(image, checksum_at, image_checksum(image, checksum_at));
    return image;
}

struct Aim {
    const char* what;
    Write write;
};
const Aim aims[] = {{"a base relocation", Write::relocation},
                    {"the import address table", Write::import_table},
                    {"the TLS slot index", Write::tls_index},
                    {"the security cookie", Write::security_cookie}};

struct Target {
    const char* what;
    uint64_t at;
};
const Target targets[] = {{"the block's length field", bin_address},
                          {"the folder name", bin_address + 8 + 2 * 6},
                          {"the block's bytes", bin_address + bin_section_header_size + 16}};

// A launcher of the folder Google-Helper from `build`, and an icon.
struct Launcher {
    BuildDir dir;
    std::string good;
    Launcher() {
        EXPECT_EQ(dir.build({"--block", "app.bin", "-o", "good.exe", "--stub", "stub.exe", "--icon", "app.ico",
                             "--folder", "Google-Helper"})
                      .status,
                  0);
        good = read_file(dir.dir.path / "good.exe");
    }
    // What verify, list, build --stub, extract, diff and align of `image` do,
    // each with the status it ends with when it refuses the image.
    struct Read {
        RunResult run;
        int refused;
    };
    std::vector<Read> readers(const std::string& image) const {
        const fs::path& at = dir.dir.path;
        write_file(at / "damaged.exe", image);
        fs::remove_all(at / "unpacked");
        return {{run_tool({"verify", "damaged.exe"}, at), 1},
                {run_tool({"list", "damaged.exe"}, at), 1},
                {dir.build({"--block", "app.bin", "-o", "out.exe", "--stub", "damaged.exe", "--icon", "app.ico"}), 1},
                {run_tool({"extract", "damaged.exe", "unpacked"}, at), 1},
                {run_tool({"diff", "good.exe", "damaged.exe"}, at), 2},
                {run_tool({"align", "damaged.exe"}, at), 1}};
    }
};

TEST(LoaderWrites, IntoTheBinSectionAreRefusedByEveryReader) {
    Launcher launcher;
    for (const Aim& aim : aims) {
        for (const Target& target : targets) {
            SCOPED_TRACE(std::string(aim.what) + " into " + target.what);
            const std::string damaged = aimed(launcher.good, aim.write, target.at);
            for (const auto& [run, refused] : launcher.readers(damaged)) {
                EXPECT_EQ(run.status, refused) << run.err;
                EXPECT_NE(run.err.find("damaged.exe: "), std::string::npos) << run.err;
                EXPECT_NE(run.err.find("overlaps the .tnwbin section"), std::string::npos) << run.err;
            }
            EXPECT_FALSE(fs::exists(launcher.dir.dir.path / "out.exe"));
            EXPECT_FALSE(fs::exists(launcher.dir.dir.path / "unpacked"));
            EXPECT_EQ(read_file(launcher.dir.dir.path / "damaged.exe"), damaged);
        }
        // The same write elsewhere, as the toolkit's own stub has them; a load
        // configuration whose cookie lies in .text among them.
        SCOPED_TRACE(std::string(aim.what) + " into .text");
        for (const auto& [run, refused] : launcher.readers(aimed(launcher.good, aim.write, text_address + 0x10))) {
            EXPECT_EQ(run.status, 0) << run.err;
        }
        fs::remove(launcher.dir.dir.path / "out.exe");
    }
}

// A .tnwbin section that the loader maps writable or executable, or fills
// with zeros, is refused; and so is a directory that the loader cannot read
// as it reads it, with the field named.
TEST(LoaderWrites, ABinSectionOrDirectoryTheLoaderTreatsOtherwiseIsRefused) {
    Launcher launcher;
    const uint64_t bin = section_header(launcher.good, ".tnwbin");
    auto with = [&](auto damage) {
        std::string image = launcher.good;
        damage(image);
        put_le(image, optional + 64, image_checksum(image, optional + 64));
        return image;
    };
    const struct {
        const char* what;
        std::string image;
        const char* message;
    } cases[] = {
        {"writable", with([&](std::string& i) { put_le(i, bin + 36, 0xC0000040); }), "make it writable"},
        {"executable", with([&](std::string& i) { put_le(i, bin + 36, 0x60000020); }), "make it executable"},
        {"zero-filled", with([&](std::string& i) { put_le(i, bin + 36, 0x40000080); }),
         "make it not initialized data"},
        {"a relocation block of size 0",
         with([&](std::string& i) { put_le(i, le(i, section_header(i, ".reloc") + 20, 4) + 4, 0); }),
         "has a SizeOfBlock of 0"},
        {"a relocation directory past its section's data",
         with([&](std::string& i) { put_le(i, directories + 8 * 5 + 4, 0x10000); }),
         "does not lie in the file data of one section"},
        {"a relocation type the loader does not apply",
         with([&](std::string& i) {
             i = aimed(i, Write::relocation, text_address);
             put_le(i, le(i, section_header(i, ".reloc") + 20, 4) + 8, 0x5000);
         }),
         "relocation of type 5"},
        {"import descriptors without a terminator",
         with([&](std::string& i) {
             i = aimed(i, Write::import_table, text_address);
             set_directory(i, 1, spare, 20);
         }),
         "ends before its terminating descriptor"},
        {"a TLS index that a relocation does not adjust",
         with([&](std::string& i) {
             i = aimed(i, Write::tls_index, text_address);
             relocate(i, text_address);
         }),
         "AddressOfIndex field (RVA 0x310) is not adjusted by a base relocation"},
        {"a TLS index in .rsrc, which build replaces",
         with([&](std::string& i) { i = aimed(i, Write::tls_index, le(i, section_header(i, ".rsrc") + 12, 4)); }),
         "lies after the start of the .tnwbin section"},
        {"import descriptors that all walk one long thunk array",
         with([&](std::string& i) {
             // The descriptors in .text, each taking the descriptors themselves as its thunks.
             const uint64_t raw = le(i, section_header(i, ".text") + 20, 4);
             put_le(i, section_header(i, ".text") + 8, 0x400);  // all of its file data mapped
             for (uint64_t d = 0; d < 40; ++d) {
                 put_le(i, raw + 20 * d, text_address);
                 put_le(i, raw + 20 * d + 8, 0xFFFFFFFF);  // ForwarderChain: none
                 put_le(i, raw + 20 * d + 12, text_address);
                 put_le(i, raw + 20 * d + 16, text_address + 0x800);
             }
             set_directory(i, 1, text_address, 41 * 20);
         }),
         "the import descriptors' thunk arrays overlap each other"},
        {"a TLS index outside the image", with([&](std::string& i) { i = aimed(i, Write::tls_index, 0x7FFF0000); }),
         "AddressOfIndex (0x7fff0000) is not an address inside the image"},
        {"an import address table over the TLS directory",
         with([&](std::string& i) {
             i = aimed(i, Write::import_table, spare + 0x80 + 8);
             put64(i, spare + 0x80 + 16, text_address + 0x40);
             set_directory(i, 9, spare + 0x80, 40);
             relocate(i, spare + 0x80 + 16);
         }),
         "overwrites the TLS directory's AddressOfIndex field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult run = launcher.readers(c.image)[0].run;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// A fault is worded for what the file is to the command: build completes a
// stub, and says what it moves; the others read a launcher that build made.
TEST(LoaderWrites, AFaultIsWordedForTheStubOrTheLauncherItIsFoundIn) {
    Launcher launcher;
    const std::string in_resources =
        aimed(launcher.good, Write::tls_index, le(launcher.good, section_header(launcher.good, ".rsrc") + 12, 4));
    const std::string fault = "damaged.exe: the TLS directory's AddressOfIndex (RVA 0x3000, 4 bytes) lies after the "
                              "start of the .tnwbin section, in what build ";
    const std::vector<Launcher::Read> reads = launcher.readers(in_resources);
    for (size_t i = 0; i < reads.size(); ++i) {
        const bool as_stub = i == 2;  // build --stub
        SCOPED_TRACE(as_stub ? "build --stub" : "reader " + std::to_string(i));
        EXPECT_NE(reads[i].run.err.find(fault + (as_stub ? "moves or replaces\n"
                                                         : "moved or replaced when it made the launcher\n")),
                  std::string::npos)
            << reads[i].run.err;
    }
}

}  // namespace
}  // namespace tarnwick::pack::test
