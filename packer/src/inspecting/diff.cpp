#include "inspecting/diff.h"

#include "block/file_names.h"
#include "block/folded_paths.h"
#include "host/digest.h"
#include "host/host_files.h"
#include "host/pack_errors.h"
#include "text/text_display.h"
#include "text.h"

namespace tarnwick::pack {
namespace {

// The folder of a launcher, none for a bare block.
std::optional<std::string> folder_of(const Inspection& inspection) {
    if (!inspection.location.in_executable) return std::nullopt;
    return inspection.location.folder;
}

// Where OLD's files, left on the machine, stand in the way of NEW's.
std::vector<std::string> conflicts_of(const Inspection& old_block, const Inspection& new_block) {
    FoldedPaths<std::string_view> old_paths;  // as stored
    for (const EntryReport& entry : old_block.entries) add_path(old_paths, entry.entry.path, entry.entry.path);
    std::vector<std::string> out;
    for (const EntryReport& entry : new_block.entries) {
        const std::string_view path = entry.entry.path;
        if (const auto* inside = first_below(old_paths, path)) {
            out.push_back(printable(path) + ": OLD left a folder there (holding " + printable(inside->second) +
                          "), which the launcher cannot read as a file: every start of NEW ends with an error");
        }
        for (const std::string& folder : folded_folders(path)) {
            if (const std::string_view* file = find_folded(old_paths, folder)) {
                out.push_back(printable(path) + ": needs a folder where OLD left the file " + printable(*file) +
                              ": NEW never writes it");
            }
        }
    }
    return out;
}

// A NEW entry's change as yet undecided: its path, digest and sizes.
EntryChange change_of(const EntryReport& entry) {
    EntryChange change;
    change.path = entry.entry.path;
    change.md5 = entry.entry.md5;
    change.compressed_size = entry.entry.stream.size();
    if (entry.decoded.complete) change.decoded_size = entry.decoded.size;
    return change;
}

// One entry as a text line: its change in a column of `width`, its path and
// the notes in brackets, the size it writes first.
std::string entry_line(const EntryChange& entry, int width, std::vector<std::string> notes, const char* separator) {
    if (entry.change == Change::added || entry.change == Change::rewritten) {
        notes.insert(notes.begin(), std::to_string(entry.decoded_size.value_or(0)) + " bytes");
    }
    char name[16];
    std::snprintf(name, sizeof name, "%-*s", width, change_name(entry.change));
    std::string out = name + printable(entry.path);
    for (size_t i = 0; i < notes.size(); ++i) out += (i == 0 ? " (" : separator) + notes[i];
    return out + (notes.empty() ? "\n" : ")\n");
}

std::string arguments_text(const StartModes& start) {
    std::string out;
    for (const std::string& argument : start.main_program_arguments) out += (out.empty() ? "" : " ") + argument;
    return out;
}

// What the start modes make of a start, for the text.
std::string start_text(const StartModes& start) {
    std::string out;
    if (!start.main_program_arguments.empty()) {
        out += "the main program gets " + arguments_text(start) + "\n";
    }
    if (start.removes_folder) {
        out += "note: NEW removes the folder first (" + start.because +
               "): every entry is written, no file is left behind\n";
    }
    return out;
}

}  // namespace

const char* change_name(Change change) {
    switch (change) {
        case Change::added: return "added";
        case Change::rewritten: return "rewritten";
        case Change::same_digest: return "unchanged";
        case Change::left_behind: return "left behind";
        case Change::not_writable: return "not writable";
        case Change::ends_start: return "ends start";
        case Change::not_reached: return "not reached";
    }
    return "";
}

StartModes start_modes(const std::filesystem::path& new_file, bool silent_install) {
    StartModes modes;
    if (silent_install) {
        modes.removes_folder = true;
        modes.because = "started with --silent-install";
        modes.main_program_arguments = {"--silent-install"};
        return modes;
    }
    // The launcher's own test: the whole name in full lower case, no word boundary.
    const std::string name = path_utf8(new_file.filename());
    const std::u16string lower =
        to_lower_full(utf8_to_utf16_lossy(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    if (ends_with(lower, u"install.exe")) {
        modes.removes_folder = true;
        modes.because = "its name ends in install.exe";
        modes.main_program_arguments = {"--install"};
    } else if (ends_with(lower, u"qs.exe")) {
        modes.main_program_arguments = {"--quick_support"};
    }
    return modes;
}

bool changes_machine(const BlockDiff& diff) {
    return diff.added + diff.rewritten > 0 || diff.main_program_changed || diff.folder_changed ||
           !diff.conflicts.empty() || diff.start.removes_folder;
}

BlockDiff diff_blocks(const Inspection& old_block, const Inspection& new_block, const StartModes& start) {
    BlockDiff diff;
    diff.start = start;
    diff.old_main_program = old_block.block.exe_path;
    diff.main_program = new_block.block.exe_path;
    diff.main_program_changed = fold_case(diff.old_main_program) != fold_case(diff.main_program);
    diff.old_folder = folder_of(old_block);
    diff.folder = folder_of(new_block);
    diff.folder_changed = diff.old_folder && diff.folder && fold_case(*diff.old_folder) != fold_case(*diff.folder);

    // With another folder, or NEW's removed first, nothing of OLD's is where NEW looks.
    const bool old_files_there = !diff.folder_changed && !start.removes_folder;
    FoldedPaths<size_t> old_paths;  // the number of OLD's entry
    if (old_files_there) {
        for (size_t i = 0; i < old_block.entries.size(); ++i) add_path(old_paths, old_block.entries[i].entry.path, i);
    }
    std::vector<bool> carried_on(old_block.entries.size());
    for (const EntryReport& entry : new_block.entries) {
        EntryChange change = change_of(entry);
        const size_t* old = find_path(old_paths, entry.entry.path);
        if (old == nullptr) {
            change.change = Change::added;
        } else {
            const ParsedEntry& before = old_block.entries[*old].entry;
            carried_on[*old] = true;
            change.old_md5 = before.md5;
            if (before.path != entry.entry.path) change.old_path = before.path;
            // The launcher compares the file's digest, which is OLD's stored
            // one, with NEW's stored text byte for byte.
            change.change = before.md5 == entry.entry.md5 ? Change::same_digest : Change::rewritten;
        }
        if (change.change != Change::same_digest) {
            diff.decoded_bytes += entry.decoded.size;
            diff.compressed_bytes += entry.entry.stream.size();
        }
        diff.entries.push_back(std::move(change));
    }
    // A removed folder takes OLD's files with it; another folder keeps them.
    for (size_t i = 0; i < old_block.entries.size() && (old_files_there || diff.folder_changed); ++i) {
        if (carried_on[i]) continue;
        EntryChange change;
        change.change = Change::left_behind;
        change.path = old_block.entries[i].entry.path;
        change.old_md5 = old_block.entries[i].entry.md5;
        diff.entries.push_back(std::move(change));
    }
    for (const EntryChange& entry : diff.entries) {
        size_t& count = entry.change == Change::added         ? diff.added
                        : entry.change == Change::rewritten   ? diff.rewritten
                        : entry.change == Change::same_digest ? diff.same_digest
                                                              : diff.left_behind;
        ++count;
    }
    if (old_files_there) diff.conflicts = conflicts_of(old_block, new_block);
    return diff;
}

std::string diff_text(const BlockDiff& diff) {
    std::string out;
    for (const EntryChange& entry : diff.entries) {
        std::vector<std::string> notes;
        // Windows keeps the name of a file it writes over.
        if (!entry.old_path.empty()) notes.push_back("spelt " + printable(entry.old_path) + " on the machine");
        out += entry_line(entry, 12, std::move(notes), ", ");
    }
    out += "main program: " + printable(diff.main_program);
    out += diff.main_program_changed ? " (changed from " + printable(diff.old_main_program) + ")\n" : " (unchanged)\n";
    out += start_text(diff.start);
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
           std::to_string(diff.same_digest) + " unchanged, " + std::to_string(diff.left_behind) +
           " left behind; a warm machine decodes and writes " + std::to_string(diff.decoded_bytes) + " bytes (" +
           std::to_string(diff.compressed_bytes) + " compressed)\n";
    return out;
}


namespace {

namespace fs = std::filesystem;

// The components of a stored path, ".\a\b" giving ".", "a", "b".
std::vector<std::string> components_of(std::string_view path) {
    std::vector<std::string> out;
    for (size_t start = 0;;) {
        const size_t end = path.find('\\', start);
        out.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

std::string last_component(const std::string& path) { return components_of(path).back(); }

// An entry of the folder as a listing found it.
struct Found {
    std::string path;  // ".\a\b" as the folder spells it
    EntryKind kind = EntryKind::other;
    std::string other_kind;
    uint64_t size = 0;
};

// Everything below `folder`, by its path. Links are listed and never
// entered, so the walk stays inside the folder and cannot loop through one;
// its size is bounded all the same (a bind mount loops).
FoldedPaths<Found> walk_folder(const fs::path& folder, const std::string& name) {
    FoldedPaths<Found> found;
    std::vector<std::pair<std::string, fs::path>> pending = {{".", folder}};
    size_t count = 0;
    while (!pending.empty()) {
        const auto [relative, host] = std::move(pending.back());
        pending.pop_back();
        std::vector<FolderEntry> entries;
        const std::string problem = list_folder(host, entries);
        if (!problem.empty()) {
            const std::string what = relative == "." ? "" : " " + printable(relative);
            throw Failure{{printable(name) + ": cannot list" + what + ": " + problem}};
        }
        count += entries.size();
        if (count > max_folder_entries) {
            throw Failure{{printable(name) + ": holds more than " + std::to_string(max_folder_entries) +
                           " entries: not compared"}};
        }
        for (FolderEntry& entry : entries) {
            Found item{relative + "\\" + entry.name, entry.kind, entry.other_kind, entry.size};
            if (entry.kind == EntryKind::folder) pending.emplace_back(item.path, host / path_from_utf8(entry.name));
            std::string folded = fold_case(item.path);
            add_folded(found, std::move(folded), std::move(item));
        }
    }
    return found;
}

// One path of the folder as a start finds it at the time: what the host
// says, then what the start's own writes made of it.
struct Level {
    fs::path host;
    std::string path;  // as the folder spells it, or NEW where it has nothing
    PathState state;
};

struct Machine {
    fs::path root;
    bool removed = false;  // the folder was removed first: nothing is there
    FoldedPaths<Found> found;
    FoldedPaths<Level> levels;
};

// The levels of `path` from the folder itself (".") to its last component.
std::vector<Level*> levels_of(Machine& machine, std::string_view path) {
    std::vector<Level*> out;
    std::string folded;
    for (const std::string& component : components_of(path)) {
        folded = out.empty() ? fold_case(component) : folded + "\\" + fold_case(component);
        Level* known = find_folded(machine.levels, folded);
        if (known == nullptr) {
            Level level;
            if (out.empty()) {
                level.host = machine.root;
                level.path = component;
            } else {
                // The folder's own spelling where the walk saw the name; a
                // name below a link is taken as NEW spells it.
                const Found* seen = find_folded(machine.found, folded);
                level.path = seen != nullptr ? seen->path : out.back()->path + "\\" + component;
                level.host = out.back()->host / path_from_utf8(last_component(level.path));
            }
            if (!machine.removed) level.state = path_state(level.host);
            known = &add_folded(machine.levels, folded, std::move(level)).first->second;
        }
        out.push_back(known);
    }
    return out;
}

// Larger than any file the packer takes: it cannot match a stored digest.
constexpr uint64_t max_compared_size = uint64_t{1} << 32;

// Compares an existing file as the launcher does: read whole through any
// link, its MD5 against the stored text byte for byte. "" or the read's problem.
std::string compare_file(const Level& target, std::string_view stored_md5, EntryChange& change) {
    std::string content;
    const std::string problem = read_file(target.host, true, max_compared_size, content);
    if (problem == read_too_large) {
        std::error_code error;
        change.found_size = fs::file_size(target.host, error);
        change.change = Change::rewritten;
        return "";
    }
    if (!problem.empty()) return problem;
    change.found_size = content.size();
    const std::string found = md5_hex(content);
    change.change = found == stored_md5 ? Change::same_digest : Change::rewritten;
    if (change.change == Change::rewritten) change.found_md5 = found;
    return "";
}

// One entry of the start, the folder as the earlier entries left it.
void predict_entry(Machine& machine, const EntryReport& entry, EntryChange& change) {
    const std::vector<Level*> levels = levels_of(machine, entry.entry.path);
    Level& target = *levels.back();
    const Level* link = nullptr;
    std::string blocked;
    for (Level* level : levels) {
        if (link == nullptr && level->state.link) link = level;
        if (level == &target || !blocked.empty()) continue;
        const std::string name = level == levels.front() ? "the folder itself" : "its folder " + printable(level->path);
        if (!level->state.exists && level->state.link) {
            blocked = name + " is a link that leads nowhere: it cannot be made";
        } else if (!level->state.exists) {
            level->state.exists = level->state.folder = true;  // made
        } else if (!level->state.folder) {
            blocked = name + " is a file";
        }
    }
    if (target.path != entry.entry.path) change.found_path = target.path;
    if (!blocked.empty()) {
        change.change = Change::not_writable;
        change.problem = blocked;
        return;
    }
    if (!target.state.exists) {
        change.change = Change::added;
    } else if (target.state.folder) {
        change.change = Change::ends_start;
        change.problem = "a folder stands there, which cannot be read as a file";
    } else if (std::string problem = compare_file(target, entry.entry.md5, change); !problem.empty()) {
        change.change = Change::ends_start;
        change.problem = std::move(problem);
    }
    if (change.change != Change::added && change.change != Change::rewritten) return;
    target.state.exists = true;
    target.state.folder = false;
    if (link != nullptr) {
        change.through_link = true;
        change.link = link->path;
        change.link_target = link->state.link_target;
        change.link_problem = link->state.link_problem;
    }
}

// Whether the main program's file is there when the extraction is done.
bool main_program_there(Machine& machine, std::string_view exe_path) {
    const std::vector<Level*> levels = levels_of(machine, exe_path);
    for (size_t i = 0; i + 1 < levels.size(); ++i) {
        if (!levels[i]->state.folder) return false;
    }
    return levels.back()->state.exists && !levels.back()->state.folder;
}

}  // namespace

FolderDiff diff_folder(const fs::path& folder, const std::string& folder_name, const Inspection& new_block,
                       const StartModes& start) {
    FolderDiff diff;
    diff.folder = folder_name;
    diff.start = start;
    diff.main_program = new_block.block.exe_path;
    Machine machine;
    machine.root = folder;
    machine.found = walk_folder(folder, folder_name);
    const PathState root = path_state(folder);
    diff.folder_is_link = root.link;
    diff.folder_link_target = root.link_target;
    machine.removed = start.removes_folder;

    for (const EntryReport& entry : new_block.entries) {
        EntryChange change = change_of(entry);
        if (diff.start_ends_at) {
            change.change = Change::not_reached;
        } else {
            predict_entry(machine, entry, change);
            if (change.change == Change::ends_start) diff.start_ends_at = diff.entries.size();
        }
        if (change.change == Change::added || change.change == Change::rewritten) {
            diff.decoded_bytes += entry.decoded.size;
            diff.compressed_bytes += entry.entry.stream.size();
        }
        diff.entries.push_back(std::move(change));
    }

    if (diff.start_ends_at) {
        diff.main_program_problem = "the start ends at " + printable(diff.entries[*diff.start_ends_at].path);
    } else if (!main_program_there(machine, diff.main_program)) {
        diff.main_program_problem = "its file is not there: the start ends with failed to execute";
    } else {
        diff.main_program_starts = true;
    }

    // What stays: every file and link no entry of NEW writes, but links
    // that stand as folders on NEW's paths. Nothing, once the folder is removed.
    FoldedPaths<bool> carried, needed_folders;
    for (const EntryReport& entry : new_block.entries) {
        add_path(carried, entry.entry.path, true);
        for (std::string& folder : folded_folders(entry.entry.path)) {
            add_folded(needed_folders, std::move(folder), true);
        }
    }
    for (const auto& [folded, item] : machine.found.entries) {
        if (machine.removed || item.kind == EntryKind::folder || find_folded(carried, folded) != nullptr) continue;
        if (item.kind == EntryKind::link && find_folded(needed_folders, folded) != nullptr) continue;
        EntryChange change;
        change.change = Change::left_behind;
        change.path = item.path;
        if (item.kind == EntryKind::file) {
            change.found_size = item.size;
            diff.left_behind_bytes += item.size;
        } else {
            change.problem = item.kind == EntryKind::link ? "a link, not followed" : "a " + item.other_kind;
        }
        diff.entries.push_back(std::move(change));
    }

    for (const EntryChange& entry : diff.entries) {
        switch (entry.change) {
            case Change::added: ++diff.added; break;
            case Change::rewritten: ++diff.rewritten; break;
            case Change::same_digest: ++diff.same_digest; break;
            case Change::left_behind: ++diff.left_behind; break;
            case Change::not_writable: ++diff.not_writable; break;
            case Change::ends_start: break;
            case Change::not_reached: ++diff.not_reached; break;
        }
    }
    return diff;
}

bool changes_machine(const FolderDiff& diff) {
    return diff.added + diff.rewritten + diff.not_writable > 0 || diff.start_ends_at || !diff.main_program_starts ||
           diff.start.removes_folder;
}

std::string diff_text(const FolderDiff& diff) {
    std::string out;
    for (const EntryChange& entry : diff.entries) {
        std::vector<std::string> notes;
        if (entry.change == Change::rewritten && entry.found_size) {
            notes.push_back("found " + std::to_string(*entry.found_size) + " bytes" +
                            (entry.found_md5.empty() ? "" : ", md5 " + entry.found_md5));
        }
        if (entry.change == Change::left_behind && entry.found_size) {
            notes.push_back(std::to_string(*entry.found_size) + " bytes");
        }
        if (!entry.found_path.empty()) notes.push_back("spelt " + printable(entry.found_path) + " there");
        if (!entry.problem.empty()) notes.push_back(entry.problem);
        if (entry.through_link) {
            notes.push_back("written through the link " + printable(entry.link) + " to " +
                            (entry.link_target.empty() ? "an unknown place (" + entry.link_problem + ")"
                                                       : printable(entry.link_target)));
        }
        out += entry_line(entry, 13, std::move(notes), "; ");
    }
    out += "folder: " + printable(diff.folder);
    if (diff.folder_is_link) {
        out += " (a link to " +
               (diff.folder_link_target.empty() ? std::string("an unknown place") : printable(diff.folder_link_target)) +
               (diff.start.removes_folder ? ", which the removal takes away" : ": every write goes through it") + ")";
    }
    out += "\n";
    if (diff.start_ends_at) {
        const EntryChange& end = diff.entries[*diff.start_ends_at];
        out += "warning: the start ends at " + printable(end.path) + " with the fatal report (" + end.problem +
               "): the entries after it are not reached and the main program is not started\n";
    }
    out += "main program: " + printable(diff.main_program);
    out += diff.main_program_starts ? " (started)\n" : " (not started: " + diff.main_program_problem + ")\n";
    out += start_text(diff.start);
    if (diff.left_behind > 0) {
        out += "note: the launcher never deletes a file: what is left behind stays in the folder\n";
    }
    out += std::to_string(diff.added) + " added, " + std::to_string(diff.rewritten) + " rewritten, " +
           std::to_string(diff.same_digest) + " unchanged, " + std::to_string(diff.not_writable) + " not writable, " +
           std::to_string(diff.not_reached) + " not reached, " + std::to_string(diff.left_behind) + " left behind (" +
           std::to_string(diff.left_behind_bytes) + " bytes); the start decodes and writes " +
           std::to_string(diff.decoded_bytes) + " bytes (" + std::to_string(diff.compressed_bytes) + " compressed)\n";
    return out;
}

}  // namespace tarnwick::pack
