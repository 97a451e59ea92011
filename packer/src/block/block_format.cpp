#include "block_format.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "block/file_names.h"
#include "text/text_display.h"

namespace tarnwick::pack {
namespace {

// Success means only that stdio accepted the bytes; a buffered write can still fail when the
// stream is flushed or closed.
void put(std::FILE* out, std::string_view bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
    }
}

void put_length(std::FILE* out, size_t value, const std::string& what) {
    if (value > std::numeric_limits<uint32_t>::max()) {
        throw std::runtime_error(what + " does not fit its 32-bit length field");
    }
    char bytes[4];
    // Highest byte first: 258 is written as 00 00 01 02.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (24 - 8 * i));
    put(out, std::string_view(bytes, 4));
}

// The caller must have checked that four bytes remain at `offset`. The cast to unsigned char keeps
// a byte from 0x80 up from being sign-extended over the bytes already gathered.
uint32_t length_at(std::string_view block, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(block[offset + i]);
    return value;
}

// `offset` must not exceed the block's size, or the unsigned subtraction would wrap and pass the
// length test.
bool tag_at(std::string_view block, size_t offset) {
    return block.size() - offset >= block_tag.size() && block.substr(offset, block_tag.size()) == block_tag;
}

std::string decimal(uint64_t value) { return std::to_string(value); }

}  // namespace

void write_block_start(std::FILE* out) { put(out, block_tag); }

void write_block_entry(std::FILE* out, const BlockEntry& entry) {
    if (entry.md5.size() != digest_length) throw std::runtime_error(entry.path + ": digest is not 32 bytes");
    put_length(out, entry.path.size(), entry.path + ": the path");
    put(out, entry.path);
    put_length(out, entry.stream.size(), entry.path + ": the compressed stream");
    put(out, entry.stream);
    put(out, entry.md5);
}

void write_block_end(std::FILE* out, std::string_view exe_path) {
    put(out, block_tag);
    // The path has no length field and runs to the block's last byte, so anything written after it
    // would become part of it.
    put(out, exe_path);
}

ParsedBlock parse_block(std::string_view block) {
    ParsedBlock parsed;
    const uint64_t size = block.size();
    const std::string length_note = " (the block is " + decimal(size) + " bytes long)";
    if (!tag_at(block, 0)) {
        parsed.layout_problem = "the block does not begin with the tag \"tarnwick\"";
        return parsed;
    }
    // 64-bit positions: an offset plus a 32-bit length cannot wrap.
    uint64_t position = block_tag.size();
    for (;;) {
        // The tag is tested before a length is read: its first four bytes would otherwise read as
        // a path length of 1,952,543,342.
        if (tag_at(block, position)) break;
        std::string entry = "entry " + decimal(parsed.entries.size() + 1) + " at offset " + decimal(position);
        if (position + 4 > size) {
            parsed.layout_problem = "truncated: the block ends at offset " + decimal(size) +
                                    " without the trailing tag \"tarnwick\"";
            return parsed;
        }
        // With position 8, a 5-byte path ends at 17 and a 20-byte stream at 41; the digest then
        // puts the next position at 73.
        uint64_t path_end = position + 4 + length_at(block, position);
        if (path_end > size) {
            parsed.layout_problem = entry + ": truncated or damaged: its path of " +
                                    decimal(path_end - position - 4) + " bytes runs past the end" + length_note;
            return parsed;
        }
        std::string_view path = block.substr(position + 4, path_end - position - 4);
        entry = "entry " + decimal(parsed.entries.size() + 1) + " (" + printable(path) + ") at offset " +
                decimal(position);
        if (path_end + 4 > size) {
            parsed.layout_problem = entry + ": truncated: the block ends inside its stream length field" + length_note;
            return parsed;
        }
        uint64_t stream_end = path_end + 4 + length_at(block, path_end);
        // This one test covers both the stream and the digest, and keeps the next position within
        // the block, as tag_at needs.
        if (stream_end + digest_length > size) {
            parsed.layout_problem = entry + ": truncated: its stream of " + decimal(stream_end - path_end - 4) +
                                    " bytes and its digest run past the end" + length_note;
            return parsed;
        }
        parsed.entries.push_back(ParsedEntry{
            static_cast<size_t>(position), path, block.substr(path_end + 4, stream_end - path_end - 4),
            block.substr(stream_end, digest_length)});
        position = stream_end + digest_length;
    }
    parsed.trailing_tag_offset = position;
    parsed.exe_path = block.substr(position + block_tag.size());
    return parsed;
}

}  // namespace tarnwick::pack
