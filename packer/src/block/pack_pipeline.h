// The compressing pipeline of a pack: the encoder, the sharing of identical
// contents, and the threads that read and compress while the writer writes
// the entries in block order.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block/pack_plan.h"
#include "block/packing.h"
#include "block/remote_cache.h"
#include "block/stream_cache.h"

namespace tarnwick::pack {

struct Encoding {
    int quality = 11;
    int window = 22;
    const StreamCache* cache = nullptr;  // none when null
    // Asked after `cache` misses, and given the streams encoded here; none
    // when null. Its streams are stored in `cache`.
    RemoteCache* remote = nullptr;
};

// The name of the encoder and its steps, part of a cached stream's name:
// what each step does is part of the output.
std::string encoder_name();

// The stream that a pack with `encoding` takes from its cache for `content`
// (of SHA-256 `sha256`) instead of encoding it; none without a cache.
std::optional<std::string> stream_from_cache(const Encoding& encoding, std::string_view content,
                                             const std::string& sha256);

// Reads, compresses and writes every file's entry to `out` in block order
// on `jobs` threads (0: one per core), counting into `summary`. The files
// held at a time add up to about `jobs` times the largest file; identical
// contents are encoded once; the bytes depend neither on `jobs` nor on the
// cache. After a file fails the others are still read and compressed, so
// that every failing file is named, but nothing more is written. Throws
// Failure with every error (a failed write names `output`).
void pack_entries(const std::vector<SourceFile>& files, const Encoding& encoding, unsigned jobs, bool show_progress,
                  const std::filesystem::path& output, std::FILE* out, PackSummary& summary);

}  // namespace tarnwick::pack
