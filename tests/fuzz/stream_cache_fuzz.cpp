// Bytes as a stream-cache entry for a content: the first two bytes give the
// content's length, the content follows, the rest is the entry's file. The
// cache takes the entry exactly when the reference decoder makes the
// content of it, whole, with nothing after the stream, the stream carries no
// metadata bytes, and the file is no larger than the cache reads; it then
// returns the file's bytes unchanged. The walk of a stream's structure finds
// no fault in any stream the reference decoder takes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "block/stream_cache.h"
#include "block/stream_structure.h"
#include "fuzz_support.h"
#include "reference_decoder.h"

namespace fs = std::filesystem;

namespace {

// The reference decoder's whole output, or nothing when the stream is not
// one whole stream or decodes to more than `cap` bytes.
std::optional<std::string> reference_decode(std::string_view stream, size_t cap) {
    tarnwick::fuzz::Reference reference =
        tarnwick::fuzz::reference_decode(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), cap);
    if (reference.kind != tarnwick::fuzz::Reference::complete) return std::nullopt;
    return std::move(reference.output);
}

const fs::path& cache_folder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "stream-cache-fuzz-XXXXXX").native();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] { fs::remove_all(cache_folder()); });
        return fs::path(pattern);
    }();
    return folder;
}

}  // namespace

using namespace tarnwick::pack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t length = std::min<size_t>((size_t{data[0]} << 8 | data[1]), size - 2);
    const std::string content(input.substr(2, length));
    const std::string_view entry = input.substr(2 + length);

    const StreamCache cache{cache_folder(), 11, 22, "fuzz"};
    const std::string sha256(64, 'a');
    FUZZ_CHECK(store_stream(cache, sha256, entry).empty(), "cannot write the entry");
    const std::optional<std::string> taken = cached_stream(cache, content, sha256);

    const bool readable = entry.size() <= 2 * content.size() + 4096;
    const std::optional<std::string> reference = readable ? reference_decode(entry, content.size()) : std::nullopt;
    // The walk of the structure agrees with the decoder on every stream the
    // decoder takes whole: it finds no fault there, at most a metadata block.
    std::optional<std::string> structure;
    if (const std::optional<std::string> whole = reference_decode(entry, 1 << 20)) {
        structure = stream_structure_problem(entry, *whole);
        FUZZ_CHECK(structure->empty() || structure->find("a metadata block at byte") == 0, *structure);
    }
    const bool expected = reference && *reference == content && structure && structure->empty();
    FUZZ_CHECK(taken.has_value() == expected, expected ? "a good entry was refused" : "a bad entry was taken");
    if (taken) FUZZ_CHECK(*taken == entry, "the entry's bytes changed on the way");
    return 0;
}
