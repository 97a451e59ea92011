// A folder of compressed streams, so that packing a folder again encodes only
// the files that changed.
//
// An entry's file name carries everything its bytes depend on: the SHA-256 of
// the content, the quality, the window and the encoder (its version and how
// the packer drives it). Entries are written whole under a temporary name and
// renamed, so packers running at once and a crash leave no torn entry in
// place. Even so an entry is used only after it has been decoded and found
// equal to the content; a damaged one, or one that holds another content, is
// encoded again and replaced.
//
// The folder is bounded: taking an entry sets its modification time (of the
// file read, never of one that a link put in its place names), and
// after a pack the entries used least recently are removed until the folder
// holds cache_max_size at most. Removing an entry at any time, also while a
// packer reads it, is safe: a packer that misses an entry encodes the content
// again and writes the same bytes. Only files named as entries are ever
// removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::pack {

struct StreamCache {
    std::filesystem::path folder;
    int quality = 11;
    int window = 22;
    std::string encoder;  // names the encoder and how it is driven
};

// The user's cache folder for the packer (user_cache_folder in
// host_files.h); empty when there is none.
std::filesystem::path default_cache_folder();

// The file name of the entry for the content with `sha256`: it names every
// setting the stream depends on.
std::string entry_name(const StreamCache& cache, std::string_view sha256);

// Whether `stream` decodes to exactly `content` and holds nothing the
// encoder does not write (see stream_structure_problem): a metadata block
// that carries bytes, bytes after the stream. Stops at the first byte that
// differs, so a planted stream costs no more than decoding the content once.
bool stream_checks(std::string_view stream, std::string_view content);

// The longest entry read for a content of `size` bytes: far above what the
// encoder makes of any content, so that a damaged entry of any size is not
// read whole.
constexpr uint64_t longest_entry(uint64_t size) { return 2 * size + 4096; }

// Creates the folder when it is missing. Returns "" or why it cannot be used.
std::string open_cache(const StreamCache& cache);

// The stored stream for `content`, whose SHA-256 is `sha256` (lowercase hex),
// when there is one, it is a regular file and it checks (stream_checks).
std::optional<std::string> cached_stream(const StreamCache& cache, std::string_view content, std::string_view sha256);

// Stores `stream` as the entry for the content with `sha256`, replacing any
// entry there. Returns "" or why it could not.
std::string store_stream(const StreamCache& cache, std::string_view sha256, std::string_view stream);

// The bound of a cache folder after a pack: `option` (a --cache-max-size
// value) when not null, else TARNWICK_CACHE_MAX_SIZE when set, else
// default_cache_max_size, 1 GiB: the streams of several versions of a large
// application. Returns "" or why the text is not a size (see parse_size).
inline constexpr uint64_t default_cache_max_size = uint64_t{1} << 30;
inline constexpr const char* cache_max_size_variable = "TARNWICK_CACHE_MAX_SIZE";
std::string cache_max_size_setting(const std::string* option, uint64_t& max_size);

// A duration: a whole number followed by s, m, h, d or w (seconds, minutes,
// hours, days, weeks): 30d, 12h. False when `text` is none.
bool parse_age(std::string_view text, uint64_t& seconds);

// True for a file name that store_stream gives an entry.
bool is_entry_name(std::string_view name);

struct CacheEntryFile {
    std::filesystem::path path;
    uint64_t size = 0;
    std::filesystem::file_time_type used;  // its modification time
};

// The entries in `folder` (files named as entries; nothing else), oldest use
// first. Returns "" or why the folder could not be listed; a missing folder
// is an empty cache.
std::string cache_entries(const std::filesystem::path& folder, std::vector<CacheEntryFile>& entries);

struct PruneResult {
    size_t removed = 0;
    uint64_t removed_bytes = 0;
    size_t kept = 0;
    uint64_t kept_bytes = 0;
    std::vector<std::string> problems;  // entries that could not be removed, each named
};

// Removes the entries last used more than `older_than` seconds ago (when not
// null), then the least recently used until the rest hold `max_size` bytes at
// most. An entry that another process removed meanwhile is no problem.
// Throws Failure, having removed nothing, when `folder` is a link or others
// can change it (private_folder_problem), as open_cache refuses it.
PruneResult prune_cache(const std::filesystem::path& folder, uint64_t max_size,
                        const uint64_t* older_than = nullptr);

}  // namespace tarnwick::pack
