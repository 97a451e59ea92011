// What starting a new launcher does on a machine where an old one has run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "building/inspection.h"

namespace tarnwick::pack {

enum class Change {
    added,        // NEW carries it, OLD did not: written
    rewritten,    // both carry it, the digests differ: decoded and written over
    unchanged,    // both carry it with the same digest: skipped
    left_behind,  // OLD carried it, NEW does not: it stays, the launcher never deletes a file
};

// The words for a change: "added", "rewritten", "unchanged", "left behind".
const char* change_name(Change change);

struct EntryChange {
    Change change = Change::unchanged;
    std::string path;      // NEW's, as stored; OLD's for left_behind
    std::string old_path;  // OLD's when it is spelt otherwise (letter case); else ""
    std::string md5;       // NEW's stored digest; "" for left_behind
    std::string old_md5;   // OLD's stored digest; "" for added
    // NEW's stream; not set for left_behind.
    std::optional<uint64_t> compressed_size;
    std::optional<uint64_t> decoded_size;
};

struct BlockDiff {
    // NEW's entries in its block order, then what is left behind in OLD's.
    std::vector<EntryChange> entries;
    std::string old_main_program;
    std::string main_program;
    bool main_program_changed = false;  // the paths differ, letter case aside
    // A bare block has no folder (nullopt); a launcher's is its name.
    std::optional<std::string> old_folder;
    std::optional<std::string> folder;
    // Both are launchers and their folders differ, letter case aside: NEW
    // writes all its files afresh in its own folder, so every NEW entry is
    // added and every OLD entry left behind, in OLD's folder, which stays.
    bool folder_changed = false;
    // What a warm machine decodes and writes: the added and rewritten entries.
    uint64_t decoded_bytes = 0;
    uint64_t compressed_bytes = 0;
    size_t added = 0, rewritten = 0, unchanged = 0, left_behind = 0;
    // Where OLD's files stand in NEW's way, each naming both paths: a file
    // of NEW where OLD left a folder (every start of NEW then ends with an
    // error) and a folder NEW needs where OLD left a file (NEW's files in
    // it are never written).
    std::vector<std::string> conflicts;
};

// True when starting NEW on a machine where OLD has run changes something
// there: an entry added or rewritten, another main program or folder, or a
// conflict. Entries only left behind change nothing: they stay as they are.
bool changes_machine(const BlockDiff& diff);

// Compares two inspected blocks (see inspect; NEW's decoded, for the sizes),
// paths matched as Windows matches them (fold_case).
BlockDiff diff_blocks(const Inspection& old_block, const Inspection& new_block);

// The diff as text lines for a terminal.
std::string diff_text(const BlockDiff& diff);

}  // namespace tarnwick::pack
