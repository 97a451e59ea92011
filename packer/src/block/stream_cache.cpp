#include "stream_cache.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block/file_names.h"
#include "host/host_files.h"
#include "block/decoding.h"
#include "block/stream_structure.h"
#include "host/messages.h"
#include "host/output_file.h"
#include "host/pack_errors.h"
#include "text/text_display.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;
namespace {

fs::path entry_path(const StreamCache& cache, std::string_view sha256) {
    return cache.folder / entry_name(cache, sha256);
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

std::string entry_name(const StreamCache& cache, std::string_view sha256) {
    return std::string(sha256) + "-q" + std::to_string(cache.quality) + "-w" + std::to_string(cache.window) + "-" +
           cache.encoder + ".br";
}

bool stream_checks(std::string_view stream, std::string_view content) {
    return decodes_to(stream, content) && stream_structure_problem(stream, content).empty();
}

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
    const uint64_t limit = longest_entry(content.size());
    std::string stream;
    HeldFile entry;
    if (!read_held_file(entry_path(cache, sha256), limit, stream, entry).empty() || !stream_checks(stream, content)) {
        return std::nullopt;
    }
    // The use that decides which entries a prune keeps, set on the file read:
    // by its name it would be set on whatever a link put there since names.
    // An entry whose time cannot be set is as good as the others.
    (void)set_modified_now(entry);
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

std::string cache_max_size_setting(const std::string* option, uint64_t& max_size) {
    return size_setting(option, "--cache-max-size", cache_max_size_variable, default_cache_max_size, max_size);
}

bool parse_age(std::string_view text, uint64_t& seconds) {
    if (text.size() < 2) return false;
    const char unit = text.back();
    const uint64_t scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400
                                                                           : unit == 'w' ? 604800 : 0;
    if (scale == 0) return false;
    uint64_t value = 0;
    for (char c : text.substr(0, text.size() - 1)) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX / scale - digit) / 10) return false;
        value = value * 10 + digit;
    }
    seconds = value * scale;
    return true;
}

bool is_entry_name(std::string_view name) {
    auto digits = [&](size_t& at) {
        const size_t start = at;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
        return at > start;
    };
    if (name.size() < 64) return false;
    for (size_t i = 0; i < 64; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    size_t at = 64;
    if (name.substr(at, 2) != "-q") return false;
    at += 2;
    if (!digits(at) || name.substr(at, 2) != "-w") return false;
    at += 2;
    if (!digits(at) || name.substr(at, 1) != "-") return false;
    const std::string_view encoder = name.substr(at + 1);
    if (encoder.size() <= 3 || encoder.substr(encoder.size() - 3) != ".br") return false;
    for (char c : encoder.substr(0, encoder.size() - 3)) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                           c == '-';
        if (!plain) return false;
    }
    return true;
}

namespace {

// The files of `folder` named as cache entries, as listed: their times are
// not read yet. A missing folder has none.
std::string listed_entries(const fs::path& folder, std::vector<FolderEntry>& listed) {
    listed.clear();
    std::error_code error;
    if (!fs::exists(folder, error) && !error) return "";
    if (std::string problem = list_folder(folder, listed); !problem.empty()) return problem;
    std::erase_if(listed,
                  [](const FolderEntry& entry) { return entry.kind != EntryKind::file || !is_entry_name(entry.name); });
    return "";
}

// The entries of `listed` with their times, oldest use first; an entry
// removed since the listing is left out.
std::vector<CacheEntryFile> with_use_times(const fs::path& folder, const std::vector<FolderEntry>& listed) {
    std::vector<CacheEntryFile> entries;
    for (const FolderEntry& entry : listed) {
        CacheEntryFile file{folder / path_from_utf8(entry.name), entry.size, {}};
        std::error_code time_error;
        file.used = fs::last_write_time(file.path, time_error);
        if (time_error) continue;  // gone meanwhile
        entries.push_back(std::move(file));
    }
    std::sort(entries.begin(), entries.end(), [](const CacheEntryFile& a, const CacheEntryFile& b) {
        return a.used != b.used ? a.used < b.used : a.path < b.path;
    });
    return entries;
}

}  // namespace

std::string cache_entries(const fs::path& folder, std::vector<CacheEntryFile>& entries) {
    entries.clear();
    std::vector<FolderEntry> listed;
    if (std::string problem = listed_entries(folder, listed); !problem.empty()) return problem;
    entries = with_use_times(folder, listed);
    return "";
}

PruneResult prune_cache(const fs::path& folder, uint64_t max_size, const uint64_t* older_than) {
    // Through a link, or in a folder that others can change, the files
    // removed would be others' than the cache's.
    if (existing_file(folder).exists) {
        if (std::string problem = private_folder_problem(folder); !problem.empty()) {
            throw Failure{{shown(folder) + ": " + problem +
                           "; nothing is removed from a cache folder that is a link or that others can change"}};
        }
    }
    PruneResult result;
    std::vector<FolderEntry> listed;
    if (std::string problem = listed_entries(folder, listed); !problem.empty()) {
        result.problems.push_back(shown(folder) + ": cannot list the folder: " + problem);
        return result;
    }
    uint64_t total = 0;
    for (const FolderEntry& entry : listed) total += entry.size;
    // Nothing to remove, so no entry's time is read: a system call each.
    if (older_than == nullptr && total <= max_size) {
        result.kept = listed.size();
        result.kept_bytes = total;
        return result;
    }
    const std::vector<CacheEntryFile> entries = with_use_times(folder, listed);
    total = 0;
    for (const CacheEntryFile& entry : entries) total += entry.size;
    const fs::file_time_type now = fs::file_time_type::clock::now();
    const fs::file_time_type cutoff =
        now - std::chrono::duration_cast<fs::file_time_type::duration>(
                  std::chrono::seconds(std::min<uint64_t>(older_than != nullptr ? *older_than : 0, uint64_t{1} << 32)));
    for (const CacheEntryFile& entry : entries) {
        const bool too_old = older_than != nullptr && entry.used < cutoff;
        if (!too_old && total <= max_size) {
            ++result.kept;
            result.kept_bytes += entry.size;
            continue;
        }
        std::error_code error;
        fs::remove(entry.path, error);
        if (error) {
            result.problems.push_back(shown(entry.path) + ": cannot remove: " + error.message());
            ++result.kept;
            result.kept_bytes += entry.size;
            continue;
        }
        total -= entry.size;
        ++result.removed;
        result.removed_bytes += entry.size;
    }
    return result;
}

}  // namespace tarnwick::pack
