// The bin data block, written and read back.
//
// Layout (all lengths unsigned 32-bit big-endian, no padding):
//   "tarnwick"
//   entries, each: path length N, N bytes of UTF-8 path, stream length D,
//                  D bytes of Brotli stream, 32 bytes of lowercase hex MD5
//   "tarnwick"
//   the main program's relative path, UTF-8, up to the last byte
//
// The parser walks the block exactly as the launcher's reader does, so a
// block it accepts is one the launcher reads to the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::pack {

inline constexpr std::string_view block_tag = "tarnwick";
inline constexpr size_t digest_length = 32;

// The largest file a block carries: the launcher reserves 4 GiB of address
// space for one decoded file.
inline constexpr uint64_t max_file_size = (uint64_t{1} << 32) - 1;

// One entry to write; the stream and digest are stored as given.
struct BlockEntry {
    std::string path;
    std::string stream;
    std::string md5;
};

// The block is written in three steps, so that entries can go out one at a
// time as they become ready: the leading tag, each entry in block order, then
// the trailing tag and the main program's path. Each throws
// std::runtime_error when a path or stream is too long for its 32-bit length
// field or when writing fails; the output is then incomplete.
void write_block_start(std::FILE* out);
void write_block_entry(std::FILE* out, const BlockEntry& entry);
void write_block_end(std::FILE* out, std::string_view exe_path);

// One entry as the launcher reads it: views into the parsed block.
struct ParsedEntry {
    size_t offset = 0;  // where its path length field begins
    std::string_view path;
    std::string_view stream;
    std::string_view md5;
};

// What the launcher would make of a block. When `layout_problem` is set the
// launcher would end its run there; `entries` then holds the entries before
// the damage and `exe_path` is empty.
struct ParsedBlock {
    std::vector<ParsedEntry> entries;
    std::string_view exe_path;
    size_t trailing_tag_offset = 0;
    std::string layout_problem;  // names the entry and what is cut off
};

// Never reads outside `block`.
ParsedBlock parse_block(std::string_view block);

}  // namespace tarnwick::pack
