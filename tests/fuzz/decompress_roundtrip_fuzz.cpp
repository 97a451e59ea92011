// Bytes compressed by the host's encoder, with settings taken from the last
// byte (quality, window and mode), decode back to exactly those bytes.
#include <brotli/encode.h>

#include <cstring>
#include <memory>

#include "bin_reader.h"
#include "fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t knob = size > 0 ? data[size - 1] : 0;
    const size_t content_size = size > 0 ? size - 1 : 0;
    const int quality = knob % 12;
    const int window = BROTLI_MIN_WINDOW_BITS + (knob >> 4) % (BROTLI_MAX_WINDOW_BITS - BROTLI_MIN_WINDOW_BITS + 1);
    const BrotliEncoderMode mode = static_cast<BrotliEncoderMode>((knob >> 2) % 3);

    size_t stream_size = BrotliEncoderMaxCompressedSize(content_size);
    FUZZ_CHECK(stream_size != 0, std::to_string(content_size));
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[stream_size]);
    FUZZ_CHECK(BrotliEncoderCompress(quality, window, mode, content_size, data, &stream_size, buffer.get()),
               "quality " + std::to_string(quality) + ", window " + std::to_string(window));
    // An exactly-sized copy, so that the redzone starts right behind the stream.
    std::unique_ptr<uint8_t[]> stream(new uint8_t[stream_size]);
    std::memcpy(stream.get(), buffer.get(), stream_size);
    buffer.reset();

    fake::reset();
    BinEntry entry{u".\\file", ByteView{stream.get(), stream_size}, ByteView{}};
    ByteBuffer decoded;
    std::optional<std::string> report = fuzz::fatal_end([&] { decoded = decompress_entry(entry); });
    FUZZ_CHECK(!report, *report);
    FUZZ_CHECK(decoded.size == content_size &&
                   (content_size == 0 || std::memcmp(decoded.data, data, content_size) == 0),
               std::to_string(decoded.size) + " bytes instead of " + std::to_string(content_size) + ", quality " +
                   std::to_string(quality) + ", window " + std::to_string(window));
    buffer_release(decoded);
    return 0;
}
