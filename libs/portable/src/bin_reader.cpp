#include "bin_reader.h"

#include <cstring>

#include "fatal.h"
#include "text.h"

namespace tarnwick {
namespace {

constexpr char tag[8] = {'t', 'a', 'r', 'n', 'w', 'i', 'c', 'k'};
constexpr size_t digest_length = 32;

[[noreturn]] void range_end_out_of_range(uint64_t end, size_t length, Where where = Where::current()) {
    fatal(u"range end index " + ascii_to_utf16(decimal(end)) + u" out of range for slice of length " +
              ascii_to_utf16(decimal(length)),
          where);
}

// Positions are 64-bit so that an offset plus a 32-bit length cannot wrap.
void require_range(const ByteView& block, uint64_t end, Where where = Where::current()) {
    if (end > block.size) range_end_out_of_range(end, block.size, where);
}

// Fewer than eight bytes cannot be the tag; they are read as an entry, whose
// length fields then name the shortfall.
bool tag_at(const ByteView& block, size_t position) {
    return block.size - position >= sizeof tag && std::memcmp(block.data + position, tag, sizeof tag) == 0;
}

uint32_t read_length(const ByteView& block, size_t position) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (position + i >= block.size) {
            fatal(u"index out of bounds: the len is " + ascii_to_utf16(decimal(block.size)) +
                  u" but the index is " + ascii_to_utf16(decimal(position + i)));
        }
        value = (value << 8) | block.data[position + i];
    }
    return value;
}

}  // namespace

BinReader open_bin_reader(ByteView block) {
    if (!tag_at(block, 0)) fatal(u"bin file is not valid!");
    return BinReader{block, sizeof tag};
}

std::vector<BinEntry> read_entries(BinReader& reader) {
    const ByteView& block = reader.block;
    std::vector<BinEntry> entries;
    for (;;) {
        uint64_t position = reader.position;
        if (tag_at(block, position)) break;

        uint64_t path_end = position + 4 + read_length(block, position);
        require_range(block, path_end);
        BinEntry entry;
        entry.path = utf8_to_utf16_lossy(block.data + position + 4, path_end - position - 4);

        uint64_t data_start = path_end + 4;
        uint64_t data_end = data_start + read_length(block, path_end);
        uint64_t md5_end = data_end + digest_length;
        require_range(block, md5_end);
        entry.data = ByteView{block.data + data_start, data_end - data_start};
        entry.md5 = ByteView{block.data + data_end, digest_length};
        entries.push_back(std::move(entry));
        reader.position = md5_end;
    }
    return entries;
}

std::u16string read_exe_path(BinReader& reader) {
    size_t start = reader.position + sizeof tag;
    return utf8_to_utf16_lossy(reader.block.data + start, reader.block.size - start);
}

}  // namespace tarnwick

namespace tarnwick {

void extract_entries(const std::vector<BinEntry>& entries, const NativeString& app_dir) {
    (void)entries;
    (void)app_dir;
}

}  // namespace tarnwick
