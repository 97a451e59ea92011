// What packing a folder takes: the scan of the folder and the plan made of
// it, before any file is compressed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "block/path_patterns.h"

namespace tarnwick::pack {

// One regular file of the folder.
struct SourceFile {
    std::filesystem::path source;
    std::string stored_path;  // ".\" + the relative path with backslashes
    uint64_t size = 0;        // at scan time
};

struct FolderScan {
    std::vector<SourceFile> files;                // sorted by stored_path, byte order
    std::vector<std::filesystem::path> folders;   // app_dir and every folder below it
    std::vector<std::string> problems;            // each names the file and what is wrong
    size_t left_out = 0;                          // entries a pattern matched: files and folders
};

// Every regular file under app_dir. Symbolic links, anything that is neither
// a regular file nor a folder, files of 4 GiB or more, names the launcher
// cannot create on Windows (see name_problem) and names that collide on
// Windows are reported in `problems`; a badly named folder is not entered.
// An entry that one of `excludes` matches is counted in `left_out` and is
// neither checked, opened nor entered: only its folder's listing has seen it.
FolderScan scan_folder(const std::filesystem::path& app_dir, const std::vector<PathPattern>& excludes = {});

// The stored path of the main program: ".\" and the components of
// `relative` joined by backslashes; "." components and repeated separators
// are dropped. Empty when `relative` is empty, absolute or has a ".."
// component.
std::string stored_main_path(std::string_view relative);

// What packing `app_dir` with the main program `main_program` (as --main
// gives it) would take, and every problem found before anything is read but
// the main program's headers (see main_program_problem).
struct PackPlan {
    FolderScan scan;
    std::string exe_path;               // the main program's stored path, as the folder spells it
    std::vector<std::string> problems;  // the scan's first, then the main program's
    size_t unpackable = 0;              // of the problems, the scan's
};

// Throws Failure when `app_dir` is missing or not a folder; every other
// problem goes into the plan.
PackPlan plan_pack(const std::filesystem::path& app_dir, const std::string& main_program,
                   const std::vector<PathPattern>& excludes = {});

// Whether `excludes` leave out the main program as --main gives it: the file
// or a folder on its way. False for a --main that is no path inside the
// folder, which plan_pack reports.
bool main_left_out(const std::filesystem::path& app_dir, const std::string& main_program,
                   const std::vector<PathPattern>& excludes);

// The content of a scanned file, opened without following a link: the file
// may have been replaced since the scan. Throws Failure naming the file.
std::string read_source(const SourceFile& file);

}  // namespace tarnwick::pack
