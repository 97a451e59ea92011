#include "building.h"

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdio>

#include "block/file_names.h"
#include "block/main_program.h"
#include "host/digest.h"
#include "host/byte_fields.h"
#include "text/text_display.h"
#include "pe/icon.h"
#include "building/inspection.h"
#include "building/run_files.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/output_file.h"
#include "host/pack_errors.h"
#include "pe/pe_image.h"
#include "pe/pe_section.h"
#include "pe/resources.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;
namespace {

// The order of candidates is the order of preference. One whose state cannot be read counts as
// absent, and the failure lists every place tried along with the option that avoids the search.
fs::path first_existing(const std::vector<fs::path>& candidates, const std::string& what, const char* option) {
    std::string looked;
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) return candidate;
        looked += (looked.empty() ? "" : ", ") + shown(candidate);
    }
    throw Failure{{"no " + what + " found (looked for " + looked + "); give one with " + option}};
}

// Setting counted tells build_launcher that the figures come from packing, so it does not take
// them from the inspection.
void take_counts(BuildSummary& summary, const PackSummary& packed) {
    summary.counted = true;
    summary.entries = packed.files;
    summary.decoded_bytes = packed.decoded_bytes;
    summary.compressed_bytes = packed.compressed_bytes;
    summary.streams_from_cache = packed.streams_from_cache;
}

// The files of a build: the launcher and the depfile it writes, and the
// block or the folder, the stub and the icon it reads.
RunFiles build_files(const BuildOptions& options, const fs::path& stub, const fs::path& icon) {
    RunFiles files;
    if (options.block.empty()) {
        PackOptions pack = options.pack;
        pack.output = options.output;
        files = pack_files(pack);
    } else {
        files.written.push_back({options.output, "-o"});
        files.read.push_back({options.block, "--block"});
    }
    files.read.push_back({stub, options.stub.empty() ? "the default stub" : "--stub"});
    files.read.push_back({icon, options.icon.empty() ? "the default icon" : "--icon"});
    return files;
}

// The file that holds the block: the given one, or the folder packed into
// `packed` beside the output; and the depfile's text of that pack.
fs::path block_file(const BuildOptions& options, const fs::path& output_folder, std::optional<ScratchFile>& packed,
                    BuildSummary& summary, std::string& depfile_text) {
    if (!options.block.empty()) return options.block;
    PackOptions pack = options.pack;
    packed.emplace(output_folder / path_from_utf8("." + path_utf8(options.output.filename()) + ".block-" +
                                                  std::to_string(process_id())));
    pack.output = packed->path;
    pack.final_output = options.output;
    PackSummary packed_summary = pack_folder(pack);
    summary.cache_problem = packed_summary.cache_problem;
    take_counts(summary, packed_summary);
    depfile_text = std::move(packed_summary.depfile_text);
    return packed->path;
}

// Commits the depfile of a launcher left as it was, when it does not hold
// `text` already: a right one keeps its time stamp, as the launcher does.
void commit_depfile_if_changed(OutputFile& depfile, const std::string& text) {
    std::string old;
    if (read_file(depfile.final_path, false, text.size(), old).empty() && old == text) return;
    std::fwrite(text.data(), 1, text.size(), depfile.stream);
    commit_output(depfile);
}

// The launcher with the block of `path` read straight into its place: the
// block is held once, as part of the launcher.
struct LauncherImage {
    std::string bytes;
    uint64_t block_offset = 0;
    uint64_t block_size = 0;
};

LauncherImage launcher_image(const BuildOptions& options, const std::string& stub, const std::string& stub_name,
                             const IconImage& icon, const fs::path& path) {
    // A block packed here is the launcher's business: messages name that.
    const fs::path& named = options.block.empty() ? options.output : path;
    std::error_code error;
    const uint64_t planned = fs::file_size(path, error);
    const CompletedStub completed =
        complete_stub_around(stub, stub_name, bin_section_header_size + (error ? 0 : planned), icon);
    std::string image = completed.head;
    image.reserve(completed.tail_offset + completed.tail.size());
    image += bin_section_header(planned, options.folder);
    const size_t block_at = image.size();
    if (std::string problem = append_file(path, true, UINT64_MAX, image); !problem.empty()) {
        throw Failure{{shown(named) + ": " + problem}};
    }
    if (image.size() - block_at != planned || error) {
        throw Failure{{shown(named) + ": changed while it was being read"}};
    }
    if (looks_like_executable(std::string_view(image).substr(block_at))) {
        throw Failure{{shown(path) + ": a Windows executable (a launcher?), not a bin data block; "
                                     "give the block that 'tarnwick-pack pack' wrote"}};
    }
    image.resize(completed.tail_offset, '\0');
    image += completed.tail;
    put_le(image, completed.checksum_at, image_checksum(image, completed.checksum_at));
    return {std::move(image), block_at, planned};
}

// When `existing`, the launcher in place, is byte for byte what this build
// would make (the stub, icon and folder give the same bytes around the
// block it carries, and packing the folder would give that block): the
// summary of that pack.
std::optional<PackSummary> unchanged_launcher(const BuildOptions& options, std::string_view existing,
                                              const std::string& stub, const std::string& stub_name,
                                              const IconImage& icon, const fs::path& output_folder) {
    BlockLocation location;
    CompletedStub completed;
    try {
        location = locate_block(existing, path_utf8(options.output));
        if (!location.in_executable) return std::nullopt;
        completed = complete_stub_around(stub, stub_name, bin_section_header_size + location.size, icon);
    } catch (Failure&) {
        return std::nullopt;
    }
    if (difference_from_completed(existing, completed, bin_section_header(location.size, options.folder),
                                  location.offset, location.size, false) ||
        le(existing, completed.checksum_at, 4) != image_checksum(existing, completed.checksum_at)) {
        return std::nullopt;
    }
    PackOptions pack = options.pack;
    pack.output = output_folder / path_from_utf8("." + path_utf8(options.output.filename()) + ".block");
    pack.final_output = options.output;
    return unchanged_pack(pack, existing.substr(location.offset, location.size));
}

// Why the main program of the verified block in `inspection` cannot be
// started, from the headers at the start of its decoded content; "" when it
// can.
std::string main_program_problem_in(const Inspection& inspection) {
    for (const EntryReport& report : inspection.entries) {
        // Entries other than the main program are passed over without being decoded.
        if (report.entry.path != inspection.block.exe_path) continue;
        std::string start;
        constexpr size_t enough = size_t{1} << 20;  // far beyond where linkers put the PE header
        (void)decode_while(report.entry.stream, [&](std::string_view piece) {
            // Takes what still fits and stops once the limit is reached. With pieces of 600 KiB
            // the first goes in whole, the second gives 424 KiB, and decoding ends there.
            start.append(piece.substr(0, enough - start.size()));
            return start.size() < enough;
        });
        return main_program_problem(report.entry.path, start);
    }
    return "";
}

// `installed` under the share folder beside the packer, then, for a packer
// run from inside this source tree, `in_tree` under it. An installed packer
// never looks there: the path is that of the machine it was built on, and
// on another machine anyone may have made it.
std::vector<fs::path> candidates(const char* installed, const char* in_tree) {
    std::vector<fs::path> paths;
    const fs::path bin = own_executable_folder();
    if (bin.empty()) return paths;
    paths.push_back(bin.parent_path() / "share" / "tarnwick" / installed);
    if (lies_inside(TARNWICK_SOURCE_TREE, bin)) paths.push_back(fs::path(TARNWICK_SOURCE_TREE) / in_tree);
    return paths;
}

}  // namespace

std::vector<fs::path> stub_candidates() {
    return candidates("tarnwick-stub.exe", "build/windows/libs/portable/tarnwick-stub.exe");
}

fs::path launcher_stub(const fs::path& given) {
    return given.empty() ? first_existing(stub_candidates(), "launcher stub", "--stub FILE") : given;
}

ComparedStub stub_to_compare(const fs::path& given) {
    ComparedStub compared;
    fs::path path;
    try {
        path = launcher_stub(given);
    } catch (const Failure& failure) {
        compared.missing = failure.messages.front();
        return compared;
    }
    compared.name = path_utf8(path);
    compared.bytes = read_whole_file(path);
    (void)complete_stub_around(compared.bytes, compared.name, bin_section_header_size, IconImage{});
    return compared;
}

std::optional<uint64_t> stub_difference(std::string_view file, const std::string& name, const BlockLocation& location,
                                        std::string_view stub, const std::string& stub_name) {
    const uint64_t header_at = location.offset - bin_section_header_size;
    // All zero units are the default folder, which build writes for none given.
    const std::string folder = le(file, header_at + 8, 2) == 0 ? "" : location.folder;
    // The icon from the section that the resource directory begins, as
    // build lays it out; anywhere else, none, and the comparison says where.
    constexpr size_t resource_directory = 2;
    std::string_view resources;
    const PeImage image = read_pe_image(file, name, ExecutableRole::launcher);
    if (image.directories.size() > resource_directory) {
        const DataDirectory directory = image.directories[resource_directory];
        for (const PeSection& section : image.sections) {
            if (section.virtual_address == directory.rva && section.raw_size != 0) {
                resources = file.substr(section.raw_offset, std::min(section.raw_size, directory.size));
            }
        }
    }
    const CompletedStub completed = complete_stub_around(stub, stub_name, bin_section_header_size + location.size,
                                                         icon_in_resource_section(resources));
    return difference_from_completed(file, completed, bin_section_header(location.size, folder), location.offset,
                                     location.size, true);
}

std::vector<fs::path> default_icon_candidates() {
    return candidates("tarnwick.ico", "libs/portable/res/tarnwick.ico");
}

// Returns a warning, not a refusal, and an empty string for other names. MyInstall.EXE is warned
// about, as is a file called just install.exe.
std::string mode_name_warning(const std::string& file_name) {
    // ASCII lower-casing gives what the launcher's full lower-casing gives
    // for these suffixes: no other letter lower-cases to one of theirs.
    std::string lower = file_name;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto ends_with = [&](std::string_view suffix) {
        // The length is tested first, because the subtraction would wrap for a name shorter than
        // the suffix.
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
    const std::string shared = "the shared folder \"" + std::string(default_folder) + "\" under Local AppData";
    if (folder.empty()) {
        return "no --folder: the launcher uses " + shared +
               ", and --silent-install (or an ...install.exe name) of any launcher made without --folder removes "
               "the files of all of them; give the application a folder of its own with --folder NAME";
    }
    if (fold_case(folder) != fold_case(default_folder)) return {};
    return "--folder " + printable(folder) + " is " + shared +
           ", which every launcher made without --folder uses too, and --silent-install (or an ...install.exe "
           "name) of any of them removes the files of all; give the application a folder of its own";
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
    BuildSummary summary;
    summary.stub = launcher_stub(options.stub);
    const fs::path icon_path =
        options.icon.empty() ? first_existing(default_icon_candidates(), "default icon", "--icon ICO") : options.icon;
    check_run_files(build_files(options, summary.stub, icon_path));
    OutputFile launcher;
    launcher.keep_mode_of_existing = true;
    launcher.executable = true;
    begin_output(launcher, options.output);
    // Written only once the launcher is in place, or found right (see
    // commit_depfile_if_changed).
    const fs::path depfile_path = options.block.empty() ? options.pack.depfile : fs::path();
    OutputFile depfile;
    if (!depfile_path.empty()) begin_output(depfile, depfile_path);

    const std::string stub = read_whole_file(summary.stub);
    const std::string stub_name = path_utf8(summary.stub);
    const IconImage icon = read_icon(read_whole_file(icon_path), path_utf8(icon_path));
    // Refuses a stub that cannot be completed before anything is packed.
    (void)complete_stub_around(stub, stub_name, bin_section_header_size, icon);

    // The launcher in place is left untouched when it would not change: its
    // time stamp then tells a build system that nothing did. It is let go
    // before the new block is held.
    std::string existing_digest;
    uint64_t existing_size = 0;
    if (existing_file(options.output).regular) {
        std::string existing;
        if (read_file(options.output, false, UINT64_MAX, existing).empty()) {
            std::optional<PackSummary> unchanged;
            if (options.block.empty()) {
                unchanged = unchanged_launcher(options, existing, stub, stub_name, icon, output_folder);
            }
            if (unchanged) {
                summary.unchanged = true;
                take_counts(summary, *unchanged);
                if (!depfile_path.empty()) commit_depfile_if_changed(depfile, unchanged->depfile_text);
                summary.block_bytes = locate_block(existing, path_utf8(options.output)).size;
                summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                return summary;
            }
            existing_digest = sha256_hex(existing);
            existing_size = existing.size();
        }
    }

    std::optional<ScratchFile> packed;
    std::string depfile_text;
    const LauncherImage made = launcher_image(options, stub, stub_name, icon,
                                              block_file(options, output_folder, packed, summary, depfile_text));
    const std::string& image = made.bytes;

    // Read back as list and verify read a launcher, so that what is renamed
    // into place is what they would pass.
    const std::string name = path_utf8(options.output);
    std::vector<std::string> problems;
    if (options.verify) {
        Inspection inspection = inspect(image, name, options.block.empty() ? UINT64_MAX : options.max_decoded);
        summary.block_bytes = inspection.location.size;
        problems = std::move(inspection.problems);
        if (problems.empty()) {
            if (std::string problem = main_program_problem_in(inspection); !problem.empty()) {
                problems.push_back("main program " + printable(inspection.block.exe_path) + ": " + problem);
            }
        }
        if (!summary.counted) {
            summary.counted = true;
            summary.entries = inspection.entries.size();
            summary.decoded_bytes = inspection.decoded_bytes;
            summary.compressed_bytes = inspection.compressed_bytes;
        }
    } else {
        const BlockLocation location = locate_block(image, name);
        summary.block_bytes = location.size;
        if (location.offset != made.block_offset || location.size != made.block_size) {
            problems.push_back("the block did not reach the launcher intact");
        }
        if (!location.folder_problem.empty()) problems.push_back(location.folder_problem);
    }
    if (!problems.empty()) {
        for (std::string& problem : problems) problem = shown(options.output) + ": " + problem;
        problems.push_back(shown(options.output) + ": refused: the launcher failed verification");
        throw Failure{problems};
    }
    if (!existing_digest.empty() && image.size() == existing_size && sha256_hex(image) == existing_digest) {
        summary.unchanged = true;
        if (!depfile_path.empty()) commit_depfile_if_changed(depfile, depfile_text);
    } else if (!depfile_path.empty()) {
        std::fwrite(image.data(), 1, image.size(), launcher.stream);
        std::fwrite(depfile_text.data(), 1, depfile_text.size(), depfile.stream);
        commit_outputs(depfile, launcher);  // the launcher first
    } else {
        std::fwrite(image.data(), 1, image.size(), launcher.stream);
        commit_output(launcher);
    }
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return summary;
}

}  // namespace tarnwick::pack
