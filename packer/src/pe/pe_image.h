// Reading the headers of a PE image, and completing the launcher stub. The
// one reader of Windows executables: every part of the packer that looks at
// one (the stub, a launcher, a main program) reads its headers here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pe/icon.h"

namespace tarnwick::pack {

// What the executable read is to the caller; the reader words its faults
// for it. A stub is the launcher stub that build completes (or verify
// compares against), a launcher one that build made (verify, list, diff,
// extract, align, build's up-to-date check read it), a main program the
// program that a launcher starts.
enum class ExecutableRole { stub, launcher, main_program };

// Whether `file` begins as every Windows executable does, with "MZ": the
// packer takes such a file for one and reads it as one.
bool looks_like_executable(std::string_view file);

// The COFF file header's Characteristics that tell what an image is.
inline constexpr uint32_t image_file_executable_image = 0x0002;
inline constexpr uint32_t image_file_dll = 0x2000;

// The headers every Windows executable begins with: the DOS header with its
// "MZ" and the offset of the PE header, the "PE\0\0" signature there and the
// COFF file header after it.
struct PeFileHeader {
    uint64_t pe = 0;  // the "PE\0\0" signature
    uint64_t section_count = 0;
    uint64_t optional_size = 0;
    uint32_t characteristics = 0;
    std::string problem;  // why `file` lacks them, worded for the role; "" when it has them
};

// The file header of `file`, read from its first bytes and never outside
// them; `problem` says which header is missing or cut off.
PeFileHeader read_pe_file_header(std::string_view file, ExecutableRole role);

// Throws Failure naming `name` (shown with printable) and `what` is wrong
// with the executable.
[[noreturn]] void bad_executable(const std::string& name, const std::string& what);

struct PeSection {
    std::string name;  // up to 8 bytes, trailing NULs dropped
    uint32_t virtual_size = 0;  // as the table gives it; 0 means SizeOfRawData
    uint32_t virtual_address = 0;
    uint32_t raw_size = 0;
    uint32_t raw_offset = 0;
    uint32_t characteristics = 0;
};

struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

// Where the headers are, and what they say. Offsets are file offsets.
struct PeImage {
    uint64_t pe = 0;  // the "PE\0\0" signature
    uint64_t optional = 0;
    uint64_t optional_size = 0;
    uint64_t section_table = 0;
    uint64_t section_count = 0;
    uint16_t magic = 0;  // 0x10B PE32, 0x20B PE32+
    uint64_t file_alignment = 0;
    uint64_t section_alignment = 0;
    uint64_t headers_size = 0;  // SizeOfHeaders
    uint64_t image_size = 0;    // SizeOfImage
    std::vector<PeSection> sections;
    std::vector<DataDirectory> directories;  // NumberOfRvaAndSizes of them
};

inline constexpr size_t security_directory = 4;
inline constexpr uint64_t page_size = 4096;

// The headers of `file`, from read_pe_file_header on, once they are known to
// leave no doubt about what Windows' loader maps: a PE32 or PE32+ optional
// header that holds its data directories (at most 16); FileAlignment a power
// of two from 512 to 64 KiB, SectionAlignment a power of two at least as
// large and at least a page; SizeOfHeaders a multiple of FileAlignment that
// holds the section table and lies within the file; 1 to 96 sections, each
// with raw data at a multiple of FileAlignment, of a multiple of
// FileAlignment bytes, after the headers, inside the file and overlapping no
// other's, or with none at file offset 0; in memory each section on the SectionAlignment right after the
// headers or the section before it, as linkers lay them out, and SizeOfImage
// where the last one ends. With raw offsets aligned so, the loader's
// rounding down to 512 changes nothing, and a section reads the same from
// the file as from the loaded image. And once the loader's own writes into
// the image before the first instruction (base relocations, import address
// tables, the TLS slot index, the security cookie), found as the loader
// finds them, land neither in a .tnwbin section nor after its start nor
// outside the image, and change nothing the loader reads to find them; a
// .tnwbin section must be read-only initialized data. Throws Failure naming
// `name` and the first field that breaks a rule, worded for the role.
PeImage read_pe_image(std::string_view file, const std::string& name, ExecutableRole role);

// The file offset of the optional header's CheckSum field.
uint64_t checksum_offset(const PeImage& image);

// The file offset of data directory `index`'s entry (its RVA, then its
// size), for a PE32 or PE32+ image.
uint64_t directory_entry_offset(const PeImage& image, size_t index);

// The PE image checksum of `file`, with the field at `checksum_at` counted as
// zero.
uint32_t image_checksum(std::string_view file, uint64_t checksum_at);

// The stub (a 64-bit launcher linked with its bin data section after every
// other section but .rsrc and .reloc) with that section's content replaced
// by `section_content`, its raw data on a 4 KiB boundary in the file, a new
// resource section holding `icon` only, .rsrc and .reloc moved after it, and
// every header field that depends on them made to agree: the section table,
// SizeOfImage, SizeOfInitializedData, the resource and base-relocation
// directories and the checksum. Throws Failure naming `stub_name` for a stub
// that is signed, not a 64-bit image, or not laid out that way.
std::string complete_stub(std::string_view stub, const std::string& stub_name, std::string_view section_content,
                          const IconImage& icon);

// complete_stub in pieces, for a section content of `content_size` bytes
// that the caller puts in place: the launcher is `head`, the content, zero
// bytes up to `tail_offset`, then `tail`, with the checksum (zero in `head`)
// computed over the whole and written at `checksum_at`. The certificate
// table's directory entry, zero, is at `security_entry_at`. Throws as
// complete_stub does.
struct CompletedStub {
    std::string head;
    uint64_t tail_offset = 0;
    std::string tail;
    uint64_t checksum_at = 0;
    uint64_t security_entry_at = 0;
};
CompletedStub complete_stub_around(std::string_view stub, const std::string& stub_name, uint64_t content_size,
                                   const IconImage& icon);

// The first offset at which `file` differs from the launcher that
// `completed` gives with the section content `section_header` followed by
// `file`'s own `block_size` bytes at `block_offset` (which must lie in
// `file`); nullopt when it is that launcher. The checksum field is not
// compared. With `signed_allowed`, neither are the certificate table's
// directory entry and, when that entry gives it at the launcher's end and
// reaching the end of `file`, the certificate table: a launcher signed
// afterwards still compares equal.
std::optional<uint64_t> difference_from_completed(std::string_view file, const CompletedStub& completed,
                                                  std::string_view section_header, uint64_t block_offset,
                                                  uint64_t block_size, bool signed_allowed);

}  // namespace tarnwick::pack
