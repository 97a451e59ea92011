// What starting a new launcher does on a machine where an old one has run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "inspecting/inspection.h"

namespace tarnwick::pack {

enum class Change {
    added,        // NEW carries it, OLD did not: written
    rewritten,    // both carry it, the digests differ: decoded and written over
    same_digest,  // both carry it with the same digest: skipped
    left_behind,  // OLD carried it, NEW does not: it stays, the launcher never deletes a file
    // Against an installed folder only:
    not_writable,  // its folder is a file there, or cannot be made: the write fails, silently
    ends_start,    // a file there that cannot be read: the start ends with the fatal report
    not_reached,   // after the entry that ends the start
};

// The words for a change: "added", "rewritten", "unchanged" (same_digest),
// "left behind", "not writable", "ends start", "not reached".
const char* change_name(Change change);

// How a start of NEW begins, by the launcher's own rules for its command
// line: started without arguments, its file name decides (ignoring letter
// case, a name ending in "install.exe" removes the folder first and gives
// the main program --install; one ending in "qs.exe" gives it
// --quick_support); started with the one argument --silent-install, the
// folder is removed first and the main program gets that argument.
struct StartModes {
    bool removes_folder = false;
    std::string because;  // why it removes the folder, for the text; "" when it does not
    std::vector<std::string> main_program_arguments;
};
StartModes start_modes(const std::filesystem::path& new_file, bool silent_install);

struct EntryChange {
    Change change = Change::same_digest;
    std::string path;      // NEW's, as stored; OLD's for left_behind
    std::string old_path;  // OLD's when it is spelt otherwise (letter case); else ""
    std::string md5;       // NEW's stored digest; "" for left_behind
    std::string old_md5;   // OLD's stored digest; "" for added
    // NEW's stream; not set for left_behind.
    std::optional<uint64_t> compressed_size;
    std::optional<uint64_t> decoded_size;
    // Against an installed folder: what was found there (its spelling when
    // it differs from NEW's, its size, and its digest for rewritten), the
    // link the write goes through and where it points ("" when that cannot
    // be read, `link_problem` says why), and why an entry is not writable or
    // ends the start.
    std::string found_path;
    std::optional<uint64_t> found_size;
    std::string found_md5;
    bool through_link = false;
    std::string link;
    std::string link_target;
    std::string link_problem;
    std::string problem;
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
    size_t added = 0, rewritten = 0, same_digest = 0, left_behind = 0;
    // Where OLD's files stand in NEW's way, each naming both paths: a file
    // of NEW where OLD left a folder (every start of NEW then ends with an
    // error) and a folder NEW needs where OLD left a file (NEW's files in
    // it are never written).
    std::vector<std::string> conflicts;
    // How NEW starts; with the folder removed first every NEW entry is added
    // and nothing of OLD's stays in NEW's folder.
    StartModes start;
};

// True when starting NEW on a machine where OLD has run changes something
// there: an entry added or rewritten, another main program or folder, a
// conflict, or the folder removed first. Entries only left behind change
// nothing: they stay as they are.
bool changes_machine(const BlockDiff& diff);

// Compares two inspected blocks (see inspect; NEW's decoded, for the sizes),
// paths matched as Windows matches them (fold_case).
BlockDiff diff_blocks(const Inspection& old_block, const Inspection& new_block, const StartModes& start = {});

// The diff as text lines for a terminal.
std::string diff_text(const BlockDiff& diff);

// What starting NEW does in an installed application folder (a user's
// %LOCALAPPDATA%\<folder>, or a copy of it).
struct FolderDiff {
    std::string folder;  // as given, for messages
    // The folder itself is a link: every write goes through it.
    bool folder_is_link = false;
    std::string folder_link_target;
    StartModes start;
    // NEW's entries in block order, then the files left behind, by path.
    std::vector<EntryChange> entries;
    std::optional<size_t> start_ends_at;  // the entry whose read ends the start
    std::string main_program;
    bool main_program_starts = false;
    std::string main_program_problem;  // why it is not started, when it is not
    uint64_t decoded_bytes = 0;        // what the start decodes and writes
    uint64_t compressed_bytes = 0;
    size_t added = 0, rewritten = 0, same_digest = 0, not_writable = 0, not_reached = 0, left_behind = 0;
    uint64_t left_behind_bytes = 0;
};

// Predicts a start of NEW (inspected, its streams decoded for the sizes) in
// `folder` by the launcher's rules: entries in block order; a missing folder
// on an entry's way is made, one that is a file (or a link leading nowhere)
// makes the entry fail without a message; the existence test follows links;
// an existing file (links followed) is read and its MD5 compared with the
// stored digest byte for byte; a file that cannot be read, a folder where a
// file goes among them, ends the start; files no NEW entry names stay. With
// the folder removed first (start.removes_folder, as Windows removes it:
// links inside as links, their targets untouched) every entry is added.
// Names are matched as Windows matches them, letter case ignored. The folder
// is listed without following links, at most max_folder_entries entries.
// Throws Failure when the folder cannot be listed or holds more.
FolderDiff diff_folder(const std::filesystem::path& folder, const std::string& folder_name,
                       const Inspection& new_block, const StartModes& start);

inline constexpr size_t max_folder_entries = 1000000;

// True when the start changes something in the folder or does not do all
// its work: an entry added, rewritten or not writable, an early end, a main
// program not started, or the folder removed first.
bool changes_machine(const FolderDiff& diff);

std::string diff_text(const FolderDiff& diff);

}  // namespace tarnwick::pack
