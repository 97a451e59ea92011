#include "stream_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "block/file_names.h"
#include "host/host_files.h"
#include "block/decoding.h"
#include "host/messages.h"
#include "host/output_file.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;
namespace {

fs::path entry_path(const StreamCache& cache, std::string_view sha256) {
    return cache.folder / (std::string(sha256) + "-q" + std::to_string(cache.quality) + "-w" +
                           std::to_string(cache.window) + "-" + cache.encoder + ".br");
}

bool decodes_to(std::string_view stream, std::string_view content) {
    size_t matched = 0;
    bool same = true;
    std::string problem = decode_in_pieces(stream, [&](std::string_view piece) {
        same = same && content.substr(matched, piece.size()) == piece;
        if (same) matched += piece.size();
    });
    return problem.empty() && same && matched == content.size();
}

}  // namespace

fs::path default_cache_folder() { return user_cache_folder(); }

std::string open_cache(const StreamCache& cache) {
    std::error_code error;
    fs::create_directories(cache.folder, error);
    if (!error && !fs::is_directory(cache.folder, error)) return shown(cache.folder) + ": not a folder";
    if (error) return shown(cache.folder) + ": " + error.message();
    return "";
}

std::optional<std::string> cached_stream(const StreamCache& cache, std::string_view content, std::string_view sha256) {
    // Far above what the encoder makes of any content; a damaged entry of
    // any size is not read whole.
    const uint64_t limit = 2 * uint64_t{content.size()} + 4096;
    std::string stream;
    if (!read_file(entry_path(cache, sha256), false, limit, stream).empty() || !decodes_to(stream, content)) {
        return std::nullopt;
    }
    return stream;
}

std::string store_stream(const StreamCache& cache, std::string_view sha256, std::string_view stream) {
    // Written whole under a temporary name and renamed: a reader, also
    // another packer, sees no entry or a complete one.
    const fs::path path = entry_path(cache, sha256);
    fs::path temp;
    Watch* watch = nullptr;
    std::string problem;
    std::FILE* file = create_watched_temporary(path, temp, watch, problem);
    if (file == nullptr) return "cannot create a file beside " + shown(path) + ": " + problem;
    const bool written = std::fwrite(stream.data(), 1, stream.size(), file) == stream.size();
    const std::string write_error = std::strerror(errno);
    bool renamed = false;
    if (std::fclose(file) != 0 || !written) {
        problem = "cannot write " + shown(temp) + ": " + (written ? std::strerror(errno) : write_error);
    } else if (std::string rename_problem = rename_over(temp, path); rename_problem.empty()) {
        renamed = true;
    } else {
        // Windows does not replace a file that is open, as an entry that
        // another packer has just written or is reading may be. The same
        // bytes there are as good as these.
        std::string there;
        if (!read_file(path, false, stream.size(), there).empty() || there != stream) {
            problem = "cannot rename " + shown(temp) + ": " + rename_problem;
        }
    }
    if (!renamed) remove_file_now(temp.c_str());
    unwatch(watch);
    return problem;
}

}  // namespace tarnwick::pack
