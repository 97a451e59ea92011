// The bin data reader, and the extractor that brings app_dir up to date.
// Two checks stand on fixed lines and columns (the decode check on line 41, the
// read of an existing target on line 54): support tells failures apart by the
// location in the report, so keep them there when editing above them.
#include "bin_reader.h"

#include <brotli/decode.h>

#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "paths.h"
#include "std_streams.h"
#include "text.h"

namespace tarnwick {
namespace {

struct StreamInput {
    BrotliDecoderState* decoder = nullptr;
    ByteView rest;  // the stream, as far as not yet taken into the buffer
    uint8_t buffer[4096];
    const uint8_t* next = nullptr;
    size_t available = 0;
};

void open_stream_input(StreamInput& input, const ByteView& stream);
ByteBuffer decode_to_end(StreamInput& input, ByteBuffer out, Where where = Where::current());
bool read_if_present(const NativeString& path, ByteBuffer& content, Where where = Where::current());
bool create_directories(const NativeString& directory);
void make_parent_directory(ExtractRun& run, NativeString parent);
std::string md5_hex(const ByteBuffer& content);
bool same_digest(const ByteView& stored, const std::string& computed);
SysError write_all(Handle file, const uint8_t* bytes, size_t length);

// The one decoding path; `out` is empty or an earlier decode's decommitted reservation.
ByteBuffer decode_entry(const BinEntry& entry, ByteBuffer out) {
    StreamInput input;
    open_stream_input(input, entry.data);
    ByteBuffer decoded = decode_to_end(input, out);
    BrotliDecoderDestroyInstance(input.decoder);
    return decoded;
}

}  // namespace

void extract_entry(const BinEntry& entry, const NativeString& app_dir, ExtractRun& run) {
    const NativeString target = join_path(app_dir, entry.path);
    // Failures here are passed over: the target's open then fails as well.
    make_parent_directory(run, parent_path(target));

    ByteBuffer existing;
    const bool present = read_if_present(target, existing);
    if (present) {
        // Read whole into one buffer: the digest of the existing content
        // decides whether the target is replaced.
        const std::string computed = md5_hex(existing);
        buffer_release(existing);
        if (same_digest(entry.md5, computed)) {
            print_line(StdStream::output, u"skip " + entry.path);
            return;
        }
        print_line(StdStream::output, u"writing " + target);
        print_line(StdStream::output,
                   utf8_to_utf16_lossy(entry.md5.data, entry.md5.size) + u" -> " + ascii_to_utf16(computed));
    }

    run.decoded = decode_entry(entry, run.decoded);
    // A target that cannot be opened keeps its old content, and one that a
    // failed write left short no longer matches its digest: both are tried
    // again at the next start.
    Handle file = nullptr;
    if (!create_for_write(target, file)) {
        (void)write_all(file, run.decoded.data, run.decoded.size);
        close_handle(file);
    }
    buffer_decommit(run.decoded);
}

void extract_entries(const std::vector<BinEntry>& entries, const NativeString& app_dir) {
    ExtractRun run;
    for (const BinEntry& entry : entries) extract_entry(entry, app_dir, run);
    buffer_release(run.decoded);
    release_kept_memory();
}

ByteBuffer decompress_entry(const BinEntry& entry) { return decode_entry(entry, ByteBuffer{}); }

namespace {

// Address space for one decoded file, reserved once so the buffer never
// moves: the packer keeps every file under 4 GiB.
constexpr size_t decoded_limit = size_t{1} << 32;
static_assert(sizeof(size_t) >= 8, "the launcher is a 64-bit program");

// Committed as the decoder fills it; each commit is a system call.
constexpr size_t decoded_step = size_t{1} << 20;

// The text of the decoder's invalid-data error, after the fixed text of a
// failed required operation.
constexpr char16_t invalid_data[] = u"a required operation ended in an error: Invalid Data";

// Every block of the decoder comes from here, so that running out of memory
// ends the run with the allocation report instead of reading as a damaged
// stream.
void* decoder_alloc(void*, size_t size) {
    if (void* block = work_alloc(size)) return block;
    fatal_allocation(size);
}

void decoder_free(void*, void* block) { work_free(block); }

void open_stream_input(StreamInput& input, const ByteView& stream) {
    check_present(decoder_dictionary_ready());
    // Never null: decoder_alloc does not return without memory.
    input.decoder = BrotliDecoderCreateInstance(decoder_alloc, decoder_free, nullptr);
    input.rest = stream;
    input.next = input.buffer;
    input.available = 0;
}

void refill(StreamInput& input) {
    size_t chunk = input.rest.size < sizeof input.buffer ? input.rest.size : sizeof input.buffer;
    std::memcpy(input.buffer, input.rest.data, chunk);
    input.rest = ByteView{input.rest.data + chunk, input.rest.size - chunk};
    input.next = input.buffer;
    input.available = chunk;
}

// Given back before a report: the tests' platform returns from one by
// unwinding.
void abandon(StreamInput& input, ByteBuffer& out) {
    BrotliDecoderDestroyInstance(input.decoder);
    buffer_release(out);
}

// The whole output of one stream, in `out`: reserved here when empty, else
// an earlier reservation with nothing committed. A damaged or truncated
// stream, and bytes after the end of a complete one, end the run with
// "Invalid Data" reported at `where`.
ByteBuffer decode_to_end(StreamInput& input, ByteBuffer out, Where where) {
    if (out.reserved == 0 && !buffer_reserve(out, decoded_limit)) {
        abandon(input, out);
        fatal_allocation(decoded_limit);
    }
    for (;;) {
        if (input.available == 0 && input.rest.size > 0) refill(input);
        if (out.size == out.committed) {
            size_t wanted = out.committed + decoded_step;
            if (wanted > out.reserved || !buffer_commit(out, wanted)) {
                abandon(input, out);
                fatal_allocation(wanted);
            }
        }
        size_t room = out.committed - out.size;
        uint8_t* next_out = out.data + out.size;
        BrotliDecoderResult result = BrotliDecoderDecompressStream(input.decoder, &input.available, &input.next,
                                                                   &room, &next_out, nullptr);
        out.size = static_cast<size_t>(next_out - out.data);
        const bool input_left = input.available > 0 || input.rest.size > 0;
        if (result == BROTLI_DECODER_RESULT_SUCCESS && !input_left) return out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && input_left) continue;
        break;
    }
    abandon(input, out);
    fatal(invalid_data, where);
}

// True with the whole content of an existing target; false, nothing held,
// when there is none. One that is there but cannot be read (a directory, no
// read access, held without read sharing) ends the run at `where` with the
// read's error.
bool read_if_present(const NativeString& path, ByteBuffer& content, Where where) {
    const SysError error = read_whole_file(path, content);
    if (!error) return true;
    // The read itself tells most missing targets; only its other failures
    // cost an existence test, which still counts an unreadable file.
    if (error.code != sys::file_not_found && error.code != sys::path_not_found && path_exists(path)) {
        check_ok(error, where);
    }
    return false;
}

// The previous entry's folder is there already. One that could not be made
// is tried again by the next entry in it.
void make_parent_directory(ExtractRun& run, NativeString parent) {
    if (parent == run.parent) return;
    run.parent = create_directories(parent) ? std::move(parent) : NativeString{};
}

// Every missing level, the outermost first. A level that cannot be made ends
// the attempt without a message: the target's open then fails, and the entry
// is passed over with it. False when a level could not be made.
bool create_directories(const NativeString& directory) {
    std::vector<NativeString> missing;
    for (NativeString level = directory; !level.empty() && !path_exists(level); level = parent_path(level)) {
        missing.push_back(level);
    }
    for (size_t i = missing.size(); i-- > 0;) {
        if (create_directory(missing[i]) && !is_directory(missing[i])) return false;
    }
    return true;
}

std::string md5_hex(const ByteBuffer& content) {
    uint8_t digest[16];
    check_present(md5(content.data, content.size, digest));
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

// Byte for byte: a stored digest in upper case never matches.
bool same_digest(const ByteView& stored, const std::string& computed) {
    return stored.size == computed.size() && std::memcmp(stored.data, computed.data(), stored.size) == 0;
}

// Goes on after short writes and retries interrupted ones; a write that
// reports no bytes written is a failure.
SysError write_all(Handle file, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        size_t written = 0;
        SysError error = write_file(file, bytes, length, written);
        if (error.code == sys::interrupted) continue;
        if (error) return error;
        if (written == 0) return SysError{sys::write_fault};
        bytes += written;
        length -= written;
    }
    return SysError{};
}

}  // namespace

// ---- the reader -------------------------------------------------------------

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

