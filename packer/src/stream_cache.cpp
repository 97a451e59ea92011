/*
 * Keeps compressed streams on disk, one file for each content digest and set of encoder settings.
 * Lookup and storing share the same path function, and a stream read back is used only after it
 * has been decoded and compared with the content.
 */
#include "stream_cache.h"

#include <cstdlib>

#include "file_names.h"
#include "host_files.h"
#include "inspection.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;
namespace {

// The settings are part of the name, so streams made with another quality, window or encoder are
// never looked up by mistake.
fs::path entry_path(const StreamCache& cache, std::string_view sha256) {
    return cache.folder / (std::string(sha256) + "-q" + std::to_string(cache.quality) + "-w" +
                           std::to_string(cache.window) + "-" + cache.encoder + ".br");
}

bool decodes_to(std::string_view stream, std::string_view content) {
    size_t matched = 0;
    bool same = true;
    std::string problem = decode_in_pieces(stream, [&](std::string_view piece) {
        // matched grows only on equal pieces, so it never passes content.size() and substr cannot
        // throw. A piece reaching beyond the content compares unequal.
        same = same && content.substr(matched, piece.size()) == piece;
        if (same) matched += piece.size();
    });
    return problem.empty() && same && matched == content.size();
}

}  // namespace

// A relative XDG_CACHE_HOME is ignored; without a usable HOME either, the path is empty.
fs::path default_cache_folder() {
    const char* cache_home = std::getenv("XDG_CACHE_HOME");
    if (cache_home != nullptr && cache_home[0] == '/') return fs::path(cache_home) / "tarnwick";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return fs::path(home) / ".cache" / "tarnwick";
    return {};
}

std::string open_cache(const StreamCache& cache) {
    std::error_code error;
    fs::create_directories(cache.folder, error);
    if (!error && !fs::is_directory(cache.folder, error)) return printable(cache.folder.native()) + ": not a folder";
    if (error) return printable(cache.folder.native()) + ": " + error.message();
    return "";
}

std::optional<std::string> cached_stream(const StreamCache& cache, std::string_view content, std::string_view sha256) {
    // Far above what the encoder makes of any content; a damaged entry of
    // any size is not read whole.
    const uint64_t limit = 2 * uint64_t{content.size()} + 4096;
    std::optional<std::string> stream = read_file_up_to(entry_path(cache, sha256), limit);
    // A mismatch counts as a miss.
    if (stream && !decodes_to(*stream, content)) stream.reset();
    return stream;
}

std::string store_stream(const StreamCache& cache, std::string_view sha256, std::string_view stream) {
    return replace_file_atomically(entry_path(cache, sha256), stream);
}

}  // namespace tarnwick::pack
