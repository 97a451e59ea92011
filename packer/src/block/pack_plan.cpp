#include "block/pack_plan.h"

#include <algorithm>
#include <system_error>

#include "block/block_format.h"
#include "block/file_names.h"
#include "block/main_program.h"
#include "block/packing.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/pack_errors.h"
#include "text/text_display.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;
namespace {

// `name` inside `folder`. Appended as text: joining with / would take a
// name such as "a:b" for a drive on Windows.
fs::path child_path(const fs::path& folder, const std::string& name) {
    fs::path child = folder;
    if (folder.has_filename()) child += fs::path::preferred_separator;
    child += path_from_utf8(name);
    return child;
}

void scan_into(const fs::path& folder, const std::string& stored_prefix, const std::vector<PathPattern>& excludes,
               FolderScan& scan) {
    scan.folders.push_back(folder);
    std::vector<FolderEntry> entries;
    if (std::string problem = list_folder(folder, entries); !problem.empty()) {
        scan.problems.push_back(shown(folder) + ": cannot list the folder: " + problem);
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (const FolderEntry& entry : entries) {
        const fs::path path = child_path(folder, entry.name);
        // Before any check: what is left out is no concern of the pack.
        // One whose kind could not be learnt is left out by a pattern for either.
        const std::string stored = stored_prefix + "\\" + entry.name;
        const bool folder = entry.kind == EntryKind::folder;
        if (!excludes.empty() && (any_matches(excludes, stored, folder) ||
                                  (!entry.problem.empty() && any_matches(excludes, stored, !folder)))) {
            ++scan.left_out;
            continue;
        }
        if (std::string problem = name_problem(entry.name); !problem.empty()) {
            scan.problems.push_back(shown(path) + ": " + problem);
            continue;
        }
        if (!entry.problem.empty()) {
            scan.problems.push_back(shown(path) + ": " + entry.problem);
            continue;
        }
        switch (entry.kind) {
            case EntryKind::folder:
                scan_into(path, stored, excludes, scan);
                break;
            case EntryKind::file:
                if (std::string problem = stored_path_length_problem(stored); !problem.empty()) {
                    scan.problems.push_back(shown(path) + ": " + problem);
                } else if (entry.size > max_file_size) {
                    scan.problems.push_back(shown(path) + ": " + std::to_string(entry.size) +
                                            " bytes; files of 4 GiB or more do not fit the block");
                } else {
                    scan.files.push_back(SourceFile{path, stored, entry.size});
                }
                break;
            case EntryKind::link:
                // A link could carry files from outside the folder into the
                // block; the launcher writes plain files only.
                scan.problems.push_back(shown(path) +
                                        ": a symbolic link; links are not packed, put a copy of its target there");
                break;
            case EntryKind::other:
                scan.problems.push_back(shown(path) + ": a " + entry.other_kind + ", not a regular file or a folder");
                break;
        }
    }
}

// An absolute --main as a path relative to the folder, both resolved the same
// way so that a link or a ".." on the way to the folder does not matter;
// empty when it does not lie inside the folder. A relative one is returned
// as it is.
std::string main_in_folder(const fs::path& app_dir, const std::string& main_program) {
    if (!path_from_utf8(main_program).is_absolute()) return main_program;
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(fs::absolute(app_dir), error);
    if (error) return {};
    const fs::path main = fs::weakly_canonical(path_from_utf8(main_program), error);
    fs::path relative;
    if (error || !path_within(folder, main, names_ignore_case(), &relative) || relative.empty()) return {};
    return path_utf8(relative);
}

}  // namespace

FolderScan scan_folder(const fs::path& app_dir, const std::vector<PathPattern>& excludes) {
    FolderScan scan;
    scan_into(app_dir, ".", excludes, scan);
    std::sort(scan.files.begin(), scan.files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.stored_path < b.stored_path; });
    std::vector<std::string> paths;
    for (const SourceFile& file : scan.files) paths.push_back(file.stored_path);
    for (std::string& problem : path_set_problems(paths)) scan.problems.push_back(std::move(problem));
    return scan;
}

std::string stored_main_path(std::string_view relative) {
    if (relative.empty() || relative[0] == '/' || relative[0] == '\\') return {};
    std::string out = ".";
    bool any = false;
    while (!relative.empty()) {
        size_t end = relative.find_first_of("/\\");
        std::string_view part = relative.substr(0, end);
        relative = end == std::string_view::npos ? std::string_view() : relative.substr(end + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return {};
        out += "\\";
        out += part;
        any = true;
    }
    return any ? out : std::string();
}

bool main_left_out(const fs::path& app_dir, const std::string& main_program,
                   const std::vector<PathPattern>& excludes) {
    const std::string stored = stored_main_path(main_in_folder(app_dir, main_program));
    return !stored.empty() && file_left_out(excludes, stored);
}

PackPlan plan_pack(const fs::path& app_dir, const std::string& main_program,
                   const std::vector<PathPattern>& excludes) {
    std::error_code error;
    fs::file_status status = fs::status(app_dir, error);
    if (!fs::exists(status)) throw Failure{{shown(app_dir) + ": no such folder"}};
    if (!fs::is_directory(status)) throw Failure{{shown(app_dir) + ": not a folder"}};

    PackPlan plan;
    plan.scan = scan_folder(app_dir, excludes);
    const FolderScan& scan = plan.scan;
    std::vector<std::string>& problems = plan.problems;
    problems = std::move(plan.scan.problems);
    plan.unpackable = problems.size();

    std::string& exe_path = plan.exe_path;
    exe_path = stored_main_path(main_in_folder(app_dir, main_program));
    std::string main_shown = "--main " + printable(main_program);
    auto same_path = [&](const SourceFile& file) { return same_names(file.stored_path, exe_path, names_ignore_case()); };
    const auto main_file = std::find_if(scan.files.begin(), scan.files.end(), same_path);
    // The block names the main program as the folder spells it.
    if (main_file != scan.files.end()) exe_path = main_file->stored_path;
    if (exe_path.empty() && path_from_utf8(main_program).is_absolute()) {
        problems.push_back(main_shown + ": lies outside " + shown(app_dir) +
                           "; the main program must be one of its files");
    } else if (exe_path.empty()) {
        problems.push_back(main_shown + ": not a path inside " + shown(app_dir));
    } else if (main_file == scan.files.end()) {
        std::string problem = main_shown + ": " + shown(app_dir / path_from_utf8(main_program)) +
                              " is not a file of the folder";
        for (const SourceFile& file : scan.files) {
            if (same_names(file.stored_path, exe_path, true)) problem += " (did you mean " + shown(file.source) + "?)";
        }
        problems.push_back(problem);
    } else {
        try {
            if (std::string problem = main_program_problem(exe_path, read_source(*main_file)); !problem.empty()) {
                problems.push_back(main_shown + ": " + shown(main_file->source) + ": " + problem);
            }
        } catch (Failure& failure) {
            problems.insert(problems.end(), failure.messages.begin(), failure.messages.end());
        }
    }
    return plan;
}

std::string read_source(const SourceFile& file) {
    std::string content;
    std::string problem = read_file(file.source, false, max_file_size, content);
    if (problem == read_not_regular) problem = "is no longer a regular file";
    if (problem == read_too_large) problem = "grew to 4 GiB or more while packing";
    if (!problem.empty()) throw Failure{{shown(file.source) + ": " + problem}};
    return content;
}

}  // namespace tarnwick::pack
