#include "building.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "block/file_names.h"
#include "host/text_display.h"
#include "pe/icon.h"
#include "building/inspection.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/output_file.h"
#include "host/pack_errors.h"
#include "pe/pe_image.h"
#include "pe/pe_section.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;
namespace {

fs::path first_existing(const std::vector<fs::path>& candidates, const std::string& what, const char* option) {
    std::string looked;
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) return candidate;
        looked += (looked.empty() ? "" : ", ") + shown(candidate);
    }
    throw Failure{{"no " + what + " found (looked for " + looked + "); give one with " + option}};
}

bool inside_folder(const fs::path& folder, const fs::path& path) {
    std::error_code error;
    const fs::path resolved_folder = fs::canonical(folder, error);
    if (error) return false;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path), error);
    auto [folder_end, path_end] = std::mismatch(resolved_folder.begin(), resolved_folder.end(), resolved.begin(),
                                                resolved.end());
    return !error && folder_end == resolved_folder.end();
}

std::string block_of(const BuildOptions& options, const fs::path& output_folder, BuildSummary& summary) {
    if (!options.block.empty()) {
        std::string block = read_whole_file(options.block);
        if (block.substr(0, 2) == "MZ") {
            throw Failure{{shown(options.block) + ": a Windows executable (a launcher?), not a bin data block; "
                                                  "give the block that 'tarnwick-pack pack' wrote"}};
        }
        return block;
    }
    PackOptions pack = options.pack;
    const ScratchFile packed(output_folder / path_from_utf8("." + path_utf8(options.output.filename()) + ".block-" +
                                                            std::to_string(process_id())));
    pack.output = packed.path;
    pack.depfile_target = options.output;
    const PackSummary packed_summary = pack_folder(pack);
    summary.cache_problem = packed_summary.cache_problem;
    summary.counted = true;
    summary.entries = packed_summary.files;
    summary.decoded_bytes = packed_summary.decoded_bytes;
    summary.compressed_bytes = packed_summary.compressed_bytes;
    summary.streams_from_cache = packed_summary.streams_from_cache;
    return read_whole_file(packed.path);
}

// `installed` under the share folder beside the packer, then `in_tree`
// under this source tree.
std::vector<fs::path> candidates(const char* installed, const char* in_tree) {
    std::vector<fs::path> paths;
    if (const fs::path bin = own_executable_folder(); !bin.empty()) {
        paths.push_back(bin.parent_path() / "share" / "tarnwick" / installed);
    }
    paths.push_back(fs::path(TARNWICK_SOURCE_TREE) / in_tree);
    return paths;
}

}  // namespace

std::vector<fs::path> stub_candidates() {
    return candidates("tarnwick-stub.exe", "build/windows/libs/portable/tarnwick-stub.exe");
}

std::vector<fs::path> default_icon_candidates() {
    return candidates("tarnwick.ico", "libs/portable/res/tarnwick.ico");
}

std::string mode_name_warning(const std::string& file_name) {
    // ASCII lower-casing gives what the launcher's full lower-casing gives
    // for these suffixes: no other letter lower-cases to one of theirs.
    std::string lower = file_name;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto ends_with = [&](std::string_view suffix) {
        return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    const std::string name = printable(file_name);
    if (ends_with("install.exe")) {
        return name + " ends in \"install.exe\": started without arguments, such a launcher removes its "
                      "application folder with everything in it and starts the main program with --install";
    }
    if (ends_with("qs.exe")) {
        return name + " ends in \"qs.exe\": started without arguments, such a launcher starts the main program "
                      "with --quick_support";
    }
    return {};
}

std::string shared_folder_warning(const std::string& folder) {
    if (!folder.empty()) return {};
    return "no --folder: the launcher uses the shared folder \"" + std::string(default_folder) +
           "\" under Local AppData, and --silent-install (or an ...install.exe name) of any launcher made "
           "without --folder removes the files of all of them; give the application a folder of its own with "
           "--folder NAME";
}

BuildSummary build_launcher(const BuildOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    if (!options.folder.empty()) {
        if (std::string problem = name_problem(options.folder); !problem.empty()) {
            throw Failure{{"--folder " + printable(options.folder) + ": " + problem +
                           " (the folder is one name that Windows can create under Local AppData)"}};
        }
        if (std::string problem = folder_name_problem(options.folder); !problem.empty()) {
            throw Failure{{"--folder " + printable(options.folder) + ": " + problem}};
        }
    }
    // The output's folder must take the result before any work is done.
    const fs::path output_folder = options.output.parent_path().empty() ? fs::path(".") : options.output.parent_path();
    std::error_code error;
    if (!fs::is_directory(output_folder, error)) {
        throw Failure{{shown(options.output) + ": the folder " + shown(output_folder) + " does not exist"}};
    }
    if (options.block.empty() && inside_folder(options.pack.app_dir, options.output)) {
        throw Failure{{shown(options.output) + ": lies inside " + shown(options.pack.app_dir) +
                       ", so the next build would pack it"}};
    }
    // Replacing an input would lose it.
    for (const auto& [input, what] : {std::pair{options.block, "block"}, std::pair{options.stub, "stub"},
                                      std::pair{options.icon, "icon"}}) {
        if (!input.empty() && fs::equivalent(input, options.output, error)) {
            throw Failure{{shown(options.output) + ": is the " + what + " too; the launcher would replace it"}};
        }
    }
    OutputFile launcher;
    launcher.keep_mode_of_existing = true;
    launcher.executable = true;
    begin_output(launcher, options.output);

    BuildSummary summary;
    summary.stub = options.stub.empty() ? first_existing(stub_candidates(), "launcher stub", "--stub FILE") : options.stub;
    const std::string stub = read_whole_file(summary.stub);
    const fs::path icon_path =
        options.icon.empty() ? first_existing(default_icon_candidates(), "default icon", "--icon ICO") : options.icon;
    const IconImage icon = read_icon(read_whole_file(icon_path), path_utf8(icon_path));
    // Refuses a stub that cannot be completed before anything is packed.
    (void)complete_stub(stub, path_utf8(summary.stub), bin_section_content("", options.folder), icon);

    std::string block = block_of(options, output_folder, summary);
    const std::string image =
        complete_stub(stub, path_utf8(summary.stub), bin_section_content(block, options.folder), icon);
    summary.block_bytes = block.size();
    summary.launcher_bytes = image.size();

    // Read back as list and verify read a launcher, so that what is renamed
    // into place is what they would pass.
    const std::string name = path_utf8(options.output);
    std::vector<std::string> problems;
    if (options.verify) {
        block.clear();
        block.shrink_to_fit();
        Inspection inspection = inspect(image, name, options.block.empty() ? UINT64_MAX : options.max_decoded);
        problems = std::move(inspection.problems);
        if (!summary.counted) {
            summary.counted = true;
            summary.entries = inspection.entries.size();
            for (const EntryReport& entry : inspection.entries) {
                summary.decoded_bytes += entry.decoded.size;
                summary.compressed_bytes += entry.entry.stream.size();
            }
        }
    } else {
        const BlockLocation location = locate_block(image, name);
        if (std::string_view(image).substr(location.offset, location.size) != block) {
            problems.push_back("the block did not reach the launcher intact");
        }
        if (!location.folder_problem.empty()) problems.push_back(location.folder_problem);
    }
    if (!problems.empty()) {
        for (std::string& problem : problems) problem = shown(options.output) + ": " + problem;
        problems.push_back(shown(options.output) + ": refused: the launcher failed verification");
        throw Failure{problems};
    }
    std::fwrite(image.data(), 1, image.size(), launcher.stream);
    commit_output(launcher);
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return summary;
}

}  // namespace tarnwick::pack
