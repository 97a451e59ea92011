// A folder of compressed streams, so that packing a folder again encodes only
// the files that changed.
//
// An entry's file name carries everything its bytes depend on: the SHA-256 of
// the content, the quality, the window and the encoder (its version and how
// the packer drives it). Entries are written whole under a temporary name and
// renamed, so packers running at once and a crash leave no torn entry in
// place. Even so an entry is used only after it has been decoded and found
// equal to the content; a damaged one, or one that holds another content, is
// encoded again and replaced. Nothing is ever removed: the folder grows by
// each new stream, and deleting it (or any entry) at any time is safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::pack {

struct StreamCache {
    std::filesystem::path folder;
    int quality = 11;
    int window = 22;
    std::string encoder;  // names the encoder and how it is driven
};

// $XDG_CACHE_HOME/tarnwick when that variable holds an absolute path, else
// $HOME/.cache/tarnwick; empty when neither is set.
std::filesystem::path default_cache_folder();

// Creates the folder when it is missing. Returns "" or why it cannot be used.
std::string open_cache(const StreamCache& cache);

// The stored stream for `content`, whose SHA-256 is `sha256` (lowercase hex),
// when there is one and it decodes to exactly `content`.
std::optional<std::string> cached_stream(const StreamCache& cache, std::string_view content, std::string_view sha256);

// Stores `stream` as the entry for the content with `sha256`, replacing any
// entry there. Returns "" or why it could not.
std::string store_stream(const StreamCache& cache, std::string_view sha256, std::string_view stream);

}  // namespace tarnwick::pack
