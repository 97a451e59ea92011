#include "stream_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "block/file_names.h"
#include "host/host_files.h"
#include "block/decoding.h"
#include "host/messages.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;
namespace {

fs::path entry_path(const StreamCache& cache, std::string_view sha256) {
    return cache.folder / (std::string(sha256) + "-q" + std::to_string(cache.quality) + "-w" +
                           std::to_string(cache.window) + "-" + cache.encoder + ".br");
}

// Stops at the first byte that differs and one byte past the content, so
// that a planted entry costs no more than decoding the content once.
bool decodes_to(std::string_view stream, std::string_view content) {
    size_t matched = 0;
    std::string problem = decode_while(
        stream,
        [&](std::string_view piece) {
            if (content.substr(matched, piece.size()) != piece) return false;
            matched += piece.size();
            return true;
        },
        content.size());
    return problem.empty() && matched == content.size();
}

}  // namespace

fs::path default_cache_folder() { return user_cache_folder(); }

std::string open_cache(const StreamCache& cache) {
    std::error_code error;
    const bool made = fs::create_directories(cache.folder, error);
    if (!error && !fs::is_directory(cache.folder, error)) return shown(cache.folder) + ": not a folder";
    if (error) return shown(cache.folder) + ": " + error.message();
    // Made private; should that fail, the check below says so.
    if (made) set_mode(cache.folder, 0700);
    if (std::string problem = private_folder_problem(cache.folder); !problem.empty()) {
        return shown(cache.folder) + ": " + problem + "; its streams go into launchers, so it is not used";
    }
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
    std::string problem;
    std::FILE* file = create_temporary(path, temp, problem);
    if (file == nullptr) return "cannot create a file beside " + shown(path) + ": " + problem;
    const bool written = std::fwrite(stream.data(), 1, stream.size(), file) == stream.size();
    const std::string write_error = std::strerror(errno);
    if (std::fclose(file) != 0 || !written) {
        problem = "cannot write " + shown(temp) + ": " + (written ? std::strerror(errno) : write_error);
    } else if (std::string rename_problem = rename_over(temp, path); !rename_problem.empty()) {
        problem = "cannot rename " + shown(temp) + ": " + rename_problem;
    }
    if (!problem.empty()) remove_file_now(temp.c_str());
    return problem;
}

}  // namespace tarnwick::pack
