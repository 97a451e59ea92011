// diff: what starting a new launcher does where an old one has run, or in
// an installed folder.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inspecting/diff.h"
#include "inspecting/inspection.h"
#include "cli/command_parts.h"
#include "cli/commands.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/output_file.h"
#include "host/pack_errors.h"
#include "text/text_display.h"

namespace tarnwick::pack {
namespace {

// A change as JSON names it: "left_behind" for "left behind".
std::string change_json(Change change) {
    std::string name = change_name(change);
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// What a start of NEW decodes and writes: its added and rewritten entries.
Json writes_json(size_t entries, uint64_t decoded_bytes, uint64_t compressed_bytes) {
    return {{"entry_count", entries}, {"decoded_bytes", decoded_bytes}, {"compressed_bytes", compressed_bytes}};
}

Json arguments_json(const StartModes& start) {
    Json arguments = Json::array();
    for (const std::string& argument : start.main_program_arguments) arguments.push_back(argument);
    return arguments;
}

// Null for what an entry lacks: an empty text, a size not known.
Json text_or_null(const std::string& text) { return text.empty() ? Json() : text_json(text); }
Json size_or_null(const std::optional<uint64_t>& size) { return size ? Json(*size) : Json(); }

// A diff in JSON: each entry as list shows it, with its change and OLD's
// path and digest; what NEW writes on a warm machine counted in `writes`.
Json diff_json(const BlockDiff& diff) {
    auto name_or_null = [](const std::optional<std::string>& name) { return name ? text_json(*name) : Json(); };
    Json entries = Json::array();
    for (const EntryChange& entry : diff.entries) {
        entries.push_back({{"path", text_json(entry.path)},
                           {"change", change_json(entry.change)},
                           {"compressed_size", size_or_null(entry.compressed_size)},
                           {"decoded_size", size_or_null(entry.decoded_size)},
                           {"md5", text_or_null(entry.md5)},
                           {"old_path", text_or_null(entry.old_path)},
                           {"old_md5", text_or_null(entry.old_md5)}});
    }
    Json out;
    out["entries"] = entries;
    out["main_program"] = text_json(diff.main_program);
    out["old_main_program"] = text_json(diff.old_main_program);
    out["main_program_changed"] = diff.main_program_changed;
    out["folder"] = name_or_null(diff.folder);
    out["old_folder"] = name_or_null(diff.old_folder);
    out["folder_changed"] = diff.folder_changed;
    out["added"] = diff.added;
    out["rewritten"] = diff.rewritten;
    out["unchanged"] = diff.same_digest;
    out["left_behind"] = diff.left_behind;
    out["writes"] = writes_json(diff.added + diff.rewritten, diff.decoded_bytes, diff.compressed_bytes);
    Json conflicts = Json::array();
    for (const std::string& conflict : diff.conflicts) conflicts.push_back(text_json(conflict));
    out["conflicts"] = conflicts;
    out["removes_folder"] = diff.start.removes_folder;
    out["main_program_arguments"] = arguments_json(diff.start);
    out["changes_machine"] = changes_machine(diff);
    return out;
}

// A prediction for an installed folder in JSON: each entry with its change,
// what was found there and the link a write goes through.
Json folder_diff_json(const FolderDiff& diff) {
    Json entries = Json::array();
    for (const EntryChange& entry : diff.entries) {
        entries.push_back({{"path", text_json(entry.path)},
                           {"change", change_json(entry.change)},
                           {"compressed_size", size_or_null(entry.compressed_size)},
                           {"decoded_size", size_or_null(entry.decoded_size)},
                           {"md5", text_or_null(entry.md5)},
                           {"found_path", text_or_null(entry.found_path)},
                           {"found_size", size_or_null(entry.found_size)},
                           {"found_md5", text_or_null(entry.found_md5)},
                           {"through_link", entry.through_link},
                           {"link", text_or_null(entry.link)},
                           {"link_target", text_or_null(entry.link_target)},
                           {"problem", text_or_null(entry.problem)}});
    }
    Json out;
    out["folder"] = text_json(diff.folder);
    out["folder_is_link"] = diff.folder_is_link;
    out["folder_link_target"] = text_or_null(diff.folder_link_target);
    out["entries"] = entries;
    out["start_ends_at"] = diff.start_ends_at ? Json{{"path", text_json(diff.entries[*diff.start_ends_at].path)},
                                                     {"error", text_json(diff.entries[*diff.start_ends_at].problem)}}
                                              : Json();
    out["main_program"] = text_json(diff.main_program);
    out["main_program_arguments"] = arguments_json(diff.start);
    out["main_program_starts"] = diff.main_program_starts;
    out["removes_folder"] = diff.start.removes_folder;
    out["added"] = diff.added;
    out["rewritten"] = diff.rewritten;
    out["unchanged"] = diff.same_digest;
    out["not_writable"] = diff.not_writable;
    out["not_reached"] = diff.not_reached;
    out["left_behind"] = diff.left_behind;
    out["left_behind_bytes"] = diff.left_behind_bytes;
    out["writes"] = writes_json(diff.added + diff.rewritten, diff.decoded_bytes, diff.compressed_bytes);
    out["changes_machine"] = changes_machine(diff);
    return out;
}

// --changes: drops the unchanged entries, which change nothing on users'
// machines; the counts stay those of the whole diff. Returns where the entry
// at `at` (never an unchanged one) now stands.
std::optional<size_t> keep_changes(std::vector<EntryChange>& entries, std::optional<size_t> at = std::nullopt) {
    std::vector<EntryChange> kept;
    std::optional<size_t> moved;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].change == Change::same_digest) continue;
        if (at == i) moved = kept.size();
        kept.push_back(std::move(entries[i]));
    }
    entries = std::move(kept);
    return moved;
}

}  // namespace

void declare_diff(CommandLine& line) {
    add_flag(line, "--changes");
    add_flag(line, "--json");
    add_flag(line, "--silent-install");
    add_value(line, "--max-decoded");
}

int run_diff(const CommandLine& line) {
    if (line.arguments.size() < 2) throw UsageError{line.arguments.empty() ? "missing OLD" : "missing NEW"};
    if (line.arguments.size() > 2) throw UsageError{"unexpected argument '" + printable(line.arguments[2]) + "'"};
    const std::string old_name = line.arguments[0], new_name = line.arguments[1];
    const uint64_t budget = decoding_budget(line);
    const StartModes start = start_modes(path_from_utf8(new_name), flag(line, "--silent-install"));
    // An installed folder as OLD: what a start of NEW does there.
    const bool installed = path_state(path_from_utf8(old_name)).folder;
    const std::string old_content = installed ? "" : read_whole_file(path_from_utf8(old_name));  // views
    const std::string new_content = read_whole_file(path_from_utf8(new_name));
    const Inspection old_block = installed ? Inspection{} : inspect_layout(old_content, old_name);
    const Inspection new_block = inspect(new_content, new_name, budget);
    // The problems of both files are named; the command table gives diff's
    // status of trouble.
    Failure bad;
    for (const auto& [name, inspection] : {std::pair(old_name, &old_block), std::pair(new_name, &new_block)}) {
        if (inspection->problems.empty()) continue;
        for (const std::string& problem : inspection->problems) {
            bad.messages.push_back(printable(name) + ": " + problem);
        }
        bad.messages.push_back(formatted("%s: cannot compare: %zu problem%s", printable(name).c_str(),
                                         inspection->problems.size(), inspection->problems.size() == 1 ? "" : "s"));
    }
    if (!bad.messages.empty()) throw bad;
    if (installed) {
        FolderDiff diff = diff_folder(path_from_utf8(old_name), old_name, new_block, start);
        if (flag(line, "--changes")) diff.start_ends_at = keep_changes(diff.entries, diff.start_ends_at);
        if (flag(line, "--json")) {
            write_json(folder_diff_json(diff));
        } else {
            note_stdout(write_text(stdout, diff_text(diff)));
        }
        return changes_machine(diff) ? 1 : 0;
    }
    BlockDiff diff = diff_blocks(old_block, new_block, start);
    if (flag(line, "--changes")) keep_changes(diff.entries);
    if (flag(line, "--json")) {
        write_json(diff_json(diff));
    } else {
        note_stdout(write_text(stdout, diff_text(diff)));
    }
    return changes_machine(diff) ? 1 : 0;
}

}  // namespace tarnwick::pack
