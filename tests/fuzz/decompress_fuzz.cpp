// Bytes as the Brotli stream of one entry: decompress_entry returns exactly
// what the reference decoder makes of the stream in one piece, or ends with
// the "Invalid Data" report where the stream is damaged, truncated or
// followed by more bytes. The last byte sometimes makes the output buffer
// unable to grow; the run must then end with the allocation report.
#include <cstring>
#include <memory>

#include "bin_reader.h"
#include "fuzz_support.h"
#include "reference_decoder.h"

namespace tarnwick {
namespace {

// Streams that decode to more are passed over: decompress_entry cannot be
// stopped early, and a few bytes of stream can stand for gigabytes.
constexpr size_t output_cap = size_t{16} << 20;

using fuzz::Reference;

bool is_allocation_report(const std::string& report) {
    unsigned long long bytes = 0;
    return std::sscanf(report.c_str(), "memory allocation of %llu bytes failed", &bytes) == 1 && bytes > 0 &&
           report == "memory allocation of " + std::to_string(bytes) + " bytes failed\n";
}

}  // namespace
}  // namespace tarnwick

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reference reference = fuzz::reference_decode(data, size, output_cap);
    if (reference.kind == Reference::too_large) return 0;

    fake::reset();
    const uint8_t knob = size > 0 ? data[size - 1] : 0;
    const bool starve = (knob & 0xF0) == 0xA0;
    if (starve) {
        fake::Fault fault;
        fault.operation = (knob & 8) ? "buffer_reserve" : "buffer_commit";
        fault.error = sys::not_enough_memory;
        fault.skip = knob & 7;
        fake::world().faults.push_back(fault);
    }

    // An exactly-sized copy, so that the redzone starts right behind the stream.
    std::unique_ptr<uint8_t[]> stream(new uint8_t[size]);
    if (size != 0) std::memcpy(stream.get(), data, size);
    BinEntry entry{u".\\file", ByteView{stream.get(), size}, ByteView{}};

    ByteBuffer decoded;
    std::optional<std::string> report = fuzz::fatal_end([&] { decoded = decompress_entry(entry); });

    if (report) {
        if (starve && is_allocation_report(*report)) return 0;
        FUZZ_CHECK(reference.kind != Reference::complete, "a complete stream ended with: " + *report);
        std::optional<std::string> message = fuzz::panic_message(*report, "libs/portable/src/bin_reader.cpp");
        FUZZ_CHECK(message && message->find("Invalid Data") != std::string::npos, *report);
        return 0;
    }

    FUZZ_CHECK(reference.kind != Reference::followed_by_more,
               "a stream followed by more bytes gave " + std::to_string(decoded.size) + " bytes");
    FUZZ_CHECK(reference.kind == Reference::complete,
               "a stream the reference decoder refuses gave " + std::to_string(decoded.size) + " bytes");
    FUZZ_CHECK(decoded.size <= decoded.committed && decoded.committed <= decoded.reserved,
               std::to_string(decoded.size) + " " + std::to_string(decoded.committed));
    FUZZ_CHECK(decoded.size == reference.output.size() &&
                   (decoded.size == 0 || std::memcmp(decoded.data, reference.output.data(), decoded.size) == 0),
               std::to_string(decoded.size) + " bytes instead of " + std::to_string(reference.output.size()));
    buffer_release(decoded);
    return 0;
}
