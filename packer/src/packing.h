// Packing a folder into a bin data block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::pack {

// The largest file a block carries: the launcher reserves 4 GiB of address
// space for one decoded file.
inline constexpr uint64_t max_file_size = (uint64_t{1} << 32) - 1;

struct PackOptions {
    std::filesystem::path app_dir;
    std::string main_program;        // relative to app_dir, / or \ separated
    std::filesystem::path output;
    std::filesystem::path depfile;   // empty: none
    std::filesystem::path depfile_target;  // what the depfile says depends on the files; empty: output
    int quality = 11;                // Brotli quality, 0 to 11
    int window = 22;                 // Brotli window bits, 10 to 24
    unsigned jobs = 0;               // files compressed at a time; 0: one per core
    bool show_progress = false;
};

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
};

// Every regular file under app_dir. Symbolic links, anything that is neither
// a regular file nor a folder, files of 4 GiB or more, names the launcher
// cannot create on Windows (see name_problem) and names that collide on
// Windows are reported in `problems`; a badly named folder is not entered.
FolderScan scan_folder(const std::filesystem::path& app_dir);

// The stored path of the main program: ".\" and the components of
// `relative` joined by backslashes; "." components and repeated separators
// are dropped. Empty when `relative` is empty, absolute or has a ".."
// component.
std::string stored_main_path(std::string_view relative);

struct CompressedFile {
    std::string stream;
    std::string md5;
    uint64_t size = 0;  // decoded bytes
};

// Compresses every file on `jobs` threads, largest first; the results, in
// the order of `files`, do not depend on `jobs`. Throws Failure naming every
// file that could not be read or compressed.
std::vector<CompressedFile> compress_files(const std::vector<SourceFile>& files, int quality, int window,
                                           unsigned jobs, bool show_progress);

struct PackSummary {
    size_t files = 0;
    uint64_t decoded_bytes = 0;
    uint64_t compressed_bytes = 0;
    double seconds = 0;
};

// Scans, checks, compresses and writes the block (and the depfile). Throws
// Failure with every problem found; the output is then left as it was.
PackSummary pack_folder(const PackOptions& options);

}  // namespace tarnwick::pack
