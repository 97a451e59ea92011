// Any bytes as a bin data block: the reader returns entries whose views lie
// inside the block and match the layout, or ends with one of its fatal-error
// reports, and never reads outside the block.
#include <cstring>
#include <memory>
#include <vector>

#include "bin_reader.h"
#include "fuzz_support.h"
#include "text.h"

namespace tarnwick {
namespace {

constexpr char tag[8] = {'t', 'a', 'r', 'n', 'w', 'i', 'c', 'k'};

// What the layout says about a block, worked out independently of the reader.
struct Expected {
    enum Kind {
        valid,
        // A failure whose message the layout fixes exactly.
        exact_failure,
        // A block cut off where the layout leaves the message open (fewer
        // than eight bytes at an entry boundary, a stream or digest running
        // past the end): any of the reader's length messages will do.
        some_failure,
    } kind = valid;
    std::string message;

    struct Entry {
        size_t path_at, path_length, data_at, data_length;
    };
    std::vector<Entry> entries;
    size_t exe_at = 0;
};

uint32_t be32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

std::string range_end_message(uint64_t end, uint64_t length) {
    return "range end index " + std::to_string(end) + " out of range for slice of length " +
           std::to_string(length);
}

std::string index_message(uint64_t length, uint64_t index) {
    return "index out of bounds: the len is " + std::to_string(length) + " but the index is " +
           std::to_string(index);
}

Expected expected_for(const uint8_t* block, size_t length) {
    Expected out;
    auto fail = [&](Expected::Kind kind, std::string message) {
        out.kind = kind;
        out.message = std::move(message);
        out.entries.clear();
        return out;
    };
    if (length < 8 || std::memcmp(block, tag, 8) != 0) return fail(Expected::exact_failure, "bin file is not valid!");
    uint64_t at = 8;
    for (;;) {
        if (length - at < 8) return fail(Expected::some_failure, {});
        if (std::memcmp(block + at, tag, 8) == 0) {
            out.exe_at = at + 8;
            return out;
        }
        uint64_t path_end = at + 4 + be32(block + at);
        if (path_end > length) return fail(Expected::exact_failure, range_end_message(path_end, length));
        if (path_end + 4 > length) return fail(Expected::exact_failure, index_message(length, length));
        uint64_t data_at = path_end + 4;
        uint64_t data_length = be32(block + path_end);
        uint64_t md5_end = data_at + data_length + 32;
        if (md5_end > length) return fail(Expected::some_failure, {});
        out.entries.push_back({static_cast<size_t>(at + 4), static_cast<size_t>(path_end - at - 4),
                               static_cast<size_t>(data_at), static_cast<size_t>(data_length)});
        at = md5_end;
    }
}

// One of the reader's length messages, with the block length where it
// belongs and an offset that is really past the end.
bool is_length_message(const std::string& message, uint64_t length) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(message.c_str(), "range end index %llu out of range for slice of length %llu", &a, &b) == 2) {
        return message == range_end_message(a, b) && b == length && a > length;
    }
    if (std::sscanf(message.c_str(), "index out of bounds: the len is %llu but the index is %llu", &a, &b) == 2) {
        return message == index_message(a, b) && a == length && b >= length;
    }
    return false;
}

bool inside(const ByteView& view, const uint8_t* block, size_t length) {
    return view.data >= block && view.size <= length && static_cast<size_t>(view.data - block) <= length - view.size;
}

// Decoded text from the block: well-formed, and a fixed point of the
// conversion both ways; plain ASCII comes through unchanged.
void check_text(const std::u16string& text, const uint8_t* bytes, size_t length) {
    FUZZ_CHECK(is_well_formed_utf16(text), fuzz::printable(text));
    std::string utf8 = utf16_to_utf8_lossy(text);
    FUZZ_CHECK(utf8_to_utf16_lossy(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()) == text,
               fuzz::printable(text));
    bool ascii = true;
    for (size_t i = 0; i < length; ++i) ascii = ascii && bytes[i] < 0x80;
    if (ascii) FUZZ_CHECK(text == std::u16string(bytes, bytes + length), fuzz::printable(text));
}

}  // namespace
}  // namespace tarnwick

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fake::reset();
    // An exactly-sized copy, so that the redzone starts right behind the block.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    const uint8_t* block = copy.get();

    std::vector<BinEntry> entries;
    std::u16string exe_path;
    std::optional<std::string> report = fuzz::fatal_end([&] {
        BinReader reader = open_bin_reader(ByteView{block, size});
        entries = read_entries(reader);
        exe_path = read_exe_path(reader);
    });
    Expected expected = expected_for(block, size);

    if (report) {
        FUZZ_CHECK(expected.kind != Expected::valid, "a valid block ended with: " + *report);
        std::optional<std::string> message = fuzz::panic_message(*report, "libs/portable/src/bin_reader.cpp");
        FUZZ_CHECK(message.has_value(), *report);
        if (expected.kind == Expected::exact_failure) {
            FUZZ_CHECK(*message == expected.message, *message + " instead of " + expected.message);
        } else {
            FUZZ_CHECK(is_length_message(*message, size), *message);
        }
        return 0;
    }

    FUZZ_CHECK(expected.kind == Expected::valid, "returned where the block should fail with " +
                                                     (expected.message.empty() ? "a length message" : expected.message));
    FUZZ_CHECK(entries.size() == expected.entries.size(),
               std::to_string(entries.size()) + " entries, expected " + std::to_string(expected.entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const BinEntry& entry = entries[i];
        const Expected::Entry& want = expected.entries[i];
        FUZZ_CHECK(inside(entry.data, block, size) && inside(entry.md5, block, size), "entry " + std::to_string(i));
        FUZZ_CHECK(entry.data.data == block + want.data_at && entry.data.size == want.data_length,
                   "entry " + std::to_string(i));
        FUZZ_CHECK(entry.md5.data == block + want.data_at + want.data_length && entry.md5.size == 32,
                   "entry " + std::to_string(i));
        FUZZ_CHECK(entry.path == utf8_to_utf16_lossy(block + want.path_at, want.path_length),
                   "entry " + std::to_string(i) + ": " + fuzz::printable(entry.path));
        check_text(entry.path, block + want.path_at, want.path_length);
    }
    FUZZ_CHECK(exe_path == utf8_to_utf16_lossy(block + expected.exe_at, size - expected.exe_at),
               fuzz::printable(exe_path));
    check_text(exe_path, block + expected.exe_at, size - expected.exe_at);
    return 0;
}
