#include "making/run_files.h"

#include <algorithm>
#include <utility>

#include "block/file_names.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/pack_errors.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;

bool lies_inside(const fs::path& folder, const fs::path& path) {
    std::error_code error;
    const fs::path resolved_folder = fs::canonical(folder, error);
    if (error) return false;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return false;
    const fs::path resolved = fs::weakly_canonical(absolute, error);
    return !error && path_within(resolved_folder, resolved, names_ignore_case());
}

namespace {


std::string named(const RunFile& file) { return file.given_as + " " + shown(file.path); }

}  // namespace

RunFiles pack_files(const PackOptions& options) {
    RunFiles files;
    files.written.push_back({options.output, "-o"});
    if (!options.depfile.empty()) files.written.push_back({options.depfile, "--depfile"});
    files.read.push_back({options.app_dir, "APP_DIR"});
    files.packed_folder = options.app_dir;
    if (caching(options)) files.cache_folder = options.cache_dir;
    return files;
}

void check_run_files(const RunFiles& files) {
    // Each output against every input and the outputs before it.
    std::vector<std::pair<FileIdentity, const RunFile*>> seen;
    for (const RunFile& file : files.read) seen.emplace_back(file_identity(file.path), &file);
    for (const RunFile& file : files.written) {
        const FileIdentity identity = file_identity(file.path);
        for (const auto& [other, other_file] : seen) {
            if (identity == other) throw UsageError{named(file) + ": the same file as " + named(*other_file)};
        }
        seen.emplace_back(identity, &file);
    }
    if (files.packed_folder.empty()) return;
    std::vector<std::string> inside;
    for (const RunFile& file : files.written) {
        if (lies_inside(files.packed_folder, file.path)) inside.push_back(shown(file.path));
    }
    if (!files.cache_folder.empty() && lies_inside(files.packed_folder, files.cache_folder)) {
        inside.push_back("the cache folder " + shown(files.cache_folder));
    }
    for (std::string& problem : inside) {
        problem += ": lies inside " + shown(files.packed_folder) + ", so the next run would pack it";
    }
    if (!inside.empty()) throw Failure{inside};
}

}  // namespace tarnwick::pack
