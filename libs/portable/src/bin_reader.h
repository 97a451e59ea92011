// The bin data: the block of application files compiled into the launcher.
//
// Layout (all lengths unsigned 32-bit big-endian, no padding):
//   "tarnwick"
//   entries, each: path length N, N bytes of UTF-8 path, stream length D,
//                  D bytes of Brotli stream, 32 bytes of lowercase hex MD5
//   "tarnwick"
//   the main program's relative path, UTF-8, up to the last byte
//
// The reader never reads outside the block. Every malformation ends the run
// with the fatal-error report; the functions return only valid results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace tarnwick {

// A read-only range inside the block.
struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

struct BinEntry {
    std::u16string path;  // owned; invalid UTF-8 shown as U+FFFD
    ByteView data;        // the Brotli stream
    ByteView md5;         // the 32 stored digest bytes, untested
};

struct BinReader {
    ByteView block;
    size_t position = 0;
};

// Tests the leading tag; the read position is then 8.
BinReader open_bin_reader(ByteView block);

// Every entry from the read position to the trailing tag, in block order. The
// position is left on the trailing tag.
std::vector<BinEntry> read_entries(BinReader& reader);

// The text after the trailing tag (the position must be on it).
std::u16string read_exe_path(BinReader& reader);

}  // namespace tarnwick

namespace tarnwick {

// Brings app_dir up to date: for each entry in order, creates its missing
// directories, skips the target when its MD5 matches the stored digest, and
// otherwise decodes the stream and writes the target. Failures to create
// directories, open or write targets are passed over; a target that exists
// but cannot be read, or a stream that cannot be decoded, ends the run.
void extract_entries(const std::vector<BinEntry>& entries, const NativeString& app_dir);

// What one run of extract_entries carries from entry to entry: the parent
// directory the previous entry found or made (empty when it could not be
// made), and the address space for decoded content, reserved at the first
// decode and decommitted after each entry. The run's end releases `decoded`.
struct ExtractRun {
    NativeString parent;
    ByteBuffer decoded;
};

// One entry of extract_entries, within `run`.
void extract_entry(const BinEntry& entry, const NativeString& app_dir, ExtractRun& run);

// The entry's whole decoded content, owned by the caller (buffer_release).
// Ends the run with "Invalid Data" when the stream is damaged or truncated,
// or when bytes follow its end; with the allocation report when memory runs
// out.
ByteBuffer decompress_entry(const BinEntry& entry);

}  // namespace tarnwick
