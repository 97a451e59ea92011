/*
 * Predicts what starting a new launcher does where an old one has run, by comparing two finished
 * inspections without touching a disk. Entries are paired through their case-folded paths:
 * diff_blocks sorts them into changes, adds up what has to be decoded and then looks for places
 * where a file and a folder want the same name. The direction matters: the first argument is what
 * lies on the machine, the second what is started next. The resulting BlockDiff holds its own
 * strings, so changes_machine and diff_text work from it without the inspections.
 */
#include "diff.h"

#include <map>

#include "block/file_names.h"
#include "host/text_display.h"

namespace tarnwick::pack {
namespace {

// The folder of a launcher, none for a bare block.
std::optional<std::string> folder_of(const Inspection& inspection) {
    if (!inspection.location.in_executable) return std::nullopt;
    return inspection.location.folder;
}

// Where OLD's files, left on the machine, stand in the way of NEW's.
std::vector<std::string> conflicts_of(const Inspection& old_block, const Inspection& new_block) {
    // Sorted keys are needed here: the lower_bound search below relies on the paths under one
    // folder lying together.
    std::map<std::string, std::string_view> old_paths;  // folded -> as stored
    for (const EntryReport& entry : old_block.entries) old_paths.emplace(fold_case(entry.entry.path), entry.entry.path);
    std::vector<std::string> out;
    for (const EntryReport& entry : new_block.entries) {
        const std::string_view path = entry.entry.path;
        const std::string folded = fold_case(path);
        // The trailing separator keeps a mere name prefix from matching: for NEW's .\data, OLD's
        // .\data\a.txt is a hit and .\data2.txt is not. One hit proves the folder, so a single
        // file is named in the message.
        const std::string below = folded + "\\";
        auto inside = old_paths.lower_bound(below);
        if (inside != old_paths.end() && inside->first.compare(0, below.size(), below) == 0) {
            out.push_back(printable(path) + ": OLD left a folder there (holding " + printable(inside->second) +
                          "), which the launcher cannot read as a file: every start of NEW ends with an error");
        }
        // Searching from 2 skips the separator of the leading ".\". For .\a\b\c.txt the loop tries
        // .\a and then .\a\b, and each one that was a file of OLD's is reported.
        for (size_t end = folded.find('\\', 2); end != std::string::npos; end = folded.find('\\', end + 1)) {
            auto file = old_paths.find(folded.substr(0, end));
            if (file != old_paths.end()) {
                out.push_back(printable(path) + ": needs a folder where OLD left the file " +
                              printable(file->second) + ": NEW never writes it");
            }
        }
    }
    return out;
}

}  // namespace

const char* change_name(Change change) {
    switch (change) {
        case Change::added: return "added";
        case Change::rewritten: return "rewritten";
        case Change::unchanged: return "unchanged";
        case Change::left_behind: return "left behind";
    }
    // Reached for a value outside the enumerators. Without a default label, a compiler can warn
    // when a new enumerator has no case above.
    return "";
}

bool changes_machine(const BlockDiff& diff) {
    return diff.added + diff.rewritten > 0 || diff.main_program_changed || diff.folder_changed ||
           !diff.conflicts.empty();
}

BlockDiff diff_blocks(const Inspection& old_block, const Inspection& new_block) {
    BlockDiff diff;
    diff.old_main_program = old_block.block.exe_path;
    diff.main_program = new_block.block.exe_path;
    diff.main_program_changed = fold_case(diff.old_main_program) != fold_case(diff.main_program);
    diff.old_folder = folder_of(old_block);
    diff.folder = folder_of(new_block);
    // Against a bare block this stays false, and the entries are then matched by path as if both
    // sides used one folder.
    diff.folder_changed = diff.old_folder && diff.folder && fold_case(*diff.old_folder) != fold_case(*diff.folder);

    // With another folder, nothing of OLD's is where NEW looks.
    std::map<std::string, size_t> old_by_folded;
    if (!diff.folder_changed) {
        for (size_t i = 0; i < old_block.entries.size(); ++i) {
            old_by_folded.emplace(fold_case(old_block.entries[i].entry.path), i);
        }
    }
    // One flag per OLD entry, false at first. After a folder change old_by_folded is empty, so no
    // flag gets set and the second loop reports all of OLD's entries as left behind.
    std::vector<bool> carried_on(old_block.entries.size());
    for (const EntryReport& entry : new_block.entries) {
        EntryChange change;
        change.path = entry.entry.path;
        change.md5 = entry.entry.md5;
        change.compressed_size = entry.entry.stream.size();
        // Left unset for an incomplete decoding, so that a partial count is not recorded as the
        // entry's size.
        if (entry.decoded.complete) change.decoded_size = entry.decoded.size;
        auto old = old_by_folded.find(fold_case(entry.entry.path));
        if (old == old_by_folded.end()) {
            change.change = Change::added;
        } else {
            const ParsedEntry& before = old_block.entries[old->second].entry;
            carried_on[old->second] = true;
            change.old_md5 = before.md5;
            if (before.path != entry.entry.path) change.old_path = before.path;
            // The launcher compares the file's digest, which is OLD's stored
            // one, with NEW's stored text byte for byte.
            change.change = before.md5 == entry.entry.md5 ? Change::unchanged : Change::rewritten;
        }
        if (change.change != Change::unchanged) {
            diff.decoded_bytes += entry.decoded.size;
            diff.compressed_bytes += entry.entry.stream.size();
        }
        diff.entries.push_back(std::move(change));
    }
    for (size_t i = 0; i < old_block.entries.size(); ++i) {
        if (carried_on[i]) continue;
        EntryChange change;
        change.change = Change::left_behind;
        change.path = old_block.entries[i].entry.path;
        change.old_md5 = old_block.entries[i].entry.md5;
        diff.entries.push_back(std::move(change));
    }
    for (const EntryChange& entry : diff.entries) {
        // The conditional yields a reference to one of diff's own counters, so the increment lands
        // in the result and not in a copy.
        size_t& count = entry.change == Change::added       ? diff.added
                        : entry.change == Change::rewritten ? diff.rewritten
                        : entry.change == Change::unchanged ? diff.unchanged
                                                            : diff.left_behind;
        ++count;
    }
    if (!diff.folder_changed) diff.conflicts = conflicts_of(old_block, new_block);
    return diff;
}

std::string diff_text(const BlockDiff& diff) {
    std::string out;
    for (const EntryChange& entry : diff.entries) {
        char name[16];
        // Pads to 12 columns. The longest name, "left behind", has 11 characters, so a space still
        // parts it from the path, and the text fits the 16-byte buffer.
        std::snprintf(name, sizeof name, "%-12s", change_name(entry.change));
        std::vector<std::string> notes;
        if (entry.change == Change::added || entry.change == Change::rewritten) {
            notes.push_back(std::to_string(entry.decoded_size.value_or(0)) + " bytes");
        }
        // Windows keeps the name of a file it writes over.
        if (!entry.old_path.empty()) notes.push_back("spelt " + printable(entry.old_path) + " on the machine");
        out += name + printable(entry.path);
        // The first note opens the bracket and later ones follow a comma, as in ".\a.txt (120
        // bytes, spelt .\A.txt on the machine)"; without notes there is no bracket.
        for (size_t i = 0; i < notes.size(); ++i) out += (i == 0 ? " (" : ", ") + notes[i];
        out += notes.empty() ? "\n" : ")\n";
    }
    out += "main program: " + printable(diff.main_program);
    out += diff.main_program_changed ? " (changed from " + printable(diff.old_main_program) + ")\n" : " (unchanged)\n";
    // Tested first because folder_changed is also false for a bare block, and the branches below
    // dereference both folders or the new one.
    if (!diff.old_folder || !diff.folder) {
        out += "folder: not compared (a bare block names none; build sets it)\n";
    } else if (diff.folder_changed) {
        out += "folder: " + printable(*diff.folder) + " (changed from " + printable(*diff.old_folder) + ")\n";
    } else {
        out += "folder: " + printable(*diff.folder) + " (unchanged)\n";
    }
    if (diff.folder_changed) {
        out += "warning: the application folder changes from " + printable(*diff.old_folder) + " to " +
               printable(*diff.folder) + ": NEW writes every file afresh in " + printable(*diff.folder) +
               " and leaves " + printable(*diff.old_folder) + " with all of OLD's files in place\n";
    }
    if (diff.left_behind > 0) {
        out += "note: the launcher never deletes a file: what is left behind stays in users' folders\n";
    }
    for (const std::string& conflict : diff.conflicts) out += "warning: " + conflict + "\n";
    out += std::to_string(diff.added) + " added, " + std::to_string(diff.rewritten) + " rewritten, " +
           std::to_string(diff.unchanged) + " unchanged, " + std::to_string(diff.left_behind) +
           " left behind; a warm machine decodes and writes " + std::to_string(diff.decoded_bytes) + " bytes (" +
           std::to_string(diff.compressed_bytes) + " compressed)\n";
    return out;
}

}  // namespace tarnwick::pack
