#include "making/building.h"

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdio>

#include "block/depfile.h"
#include "block/file_names.h"
#include "block/main_program.h"
#include "host/digest.h"
#include "host/byte_fields.h"
#include "text/text_display.h"
#include "pe/icon.h"
#include "inspecting/diff.h"
#include "inspecting/inspection.h"
#include "making/run_files.h"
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

fs::path first_existing(const std::vector<fs::path>& candidates, const std::string& what, const char* option) {
    std::string looked;
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) return candidate;
        looked += (looked.empty() ? "" : ", ") + shown(candidate);
    }
    throw Failure{{"no " + what + " found (looked for " + looked + "); give one with " + option}};
}

void take_counts(BuildSummary& summary, const PackSummary& packed) {
    summary.counted = true;
    summary.entries = packed.files;
    summary.decoded_bytes = packed.decoded_bytes;
    summary.compressed_bytes = packed.compressed_bytes;
    summary.streams_from_cache = packed.streams_from_cache;
    summary.streams_from_remote_cache = packed.streams_from_remote_cache;
    summary.streams_uploaded = packed.streams_uploaded;
    summary.streams_encoded = packed.streams_encoded;
    summary.left_out = packed.left_out;
}

// The files of a build: the launcher and the depfile it writes, and the
// block or the folder, the stub and the icon it reads.
RunFiles build_files(const BuildOptions& options, const fs::path& stub, const fs::path& icon) {
    RunFiles files;
    if (options.block.empty()) {
        files = pack_files(options.pack);
    } else {
        files.written.push_back({options.output, "-o"});
        files.read.push_back({options.block, "--block"});
    }
    files.read.push_back({stub, options.stub.empty() ? "the default stub" : "--stub"});
    files.read.push_back({icon, options.icon.empty() ? "the default icon" : "--icon"});
    return files;
}

// Refuses a --folder that the launcher could not create under Local AppData.
void check_folder_name(const std::string& folder) {
    if (folder.empty()) return;
    if (std::string problem = name_problem(folder); !problem.empty()) {
        throw Failure{{"--folder " + printable(folder) + ": " + problem +
                       " (the folder is one name that Windows can create under Local AppData)"}};
    }
    if (std::string problem = folder_name_problem(folder); !problem.empty()) {
        throw Failure{{"--folder " + printable(folder) + ": " + problem}};
    }
}

// The folder that is to take the launcher, which must exist before any
// work is done.
fs::path output_folder_of(const fs::path& output) {
    const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw Failure{{shown(output) + ": the folder " + shown(folder) + " does not exist"}};
    }
    return folder;
}

// The stub and the icon read, and the stub refused before anything is
// packed when it cannot be completed.
struct BuildInputs {
    std::string stub;
    std::string stub_name;
    IconImage icon;
};

BuildInputs read_build_inputs(const fs::path& stub, const fs::path& icon) {
    BuildInputs inputs{read_whole_file(stub), path_utf8(stub), IconImage{}};
    inputs.icon = read_icon(read_whole_file(icon), path_utf8(icon));
    (void)complete_stub_around(inputs.stub, inputs.stub_name, bin_section_header_size, inputs.icon);
    return inputs;
}

// Packs APP_DIR into `scratch`, a block beside the launcher named after it,
// and puts that into place: the block the launcher is made around. The
// depfile is left to the commit of the launcher: its text comes back in
// `depfile_text`.
void pack_to_scratch(const BuildOptions& options, const fs::path& output_folder, std::optional<ScratchFile>& scratch,
                     BuildSummary& summary, std::string& depfile_text) {
    scratch.emplace(output_folder / path_from_utf8("." + path_utf8(options.output.filename()) + ".block-" +
                                                   std::to_string(process_id())));
    PackedBlock packed = pack_folder(options.pack, scratch->path);
    commit_output(*packed.file);
    settle_caches(options.pack, packed);
    summary.cache_problem = packed.summary.cache_problem;
    summary.remote_problem = packed.summary.remote_problem;
    summary.remote_url = packed.summary.remote_url;
    take_counts(summary, packed.summary);
    depfile_text = std::move(packed.summary.depfile_text);
}

// The launcher with the block of `path` read straight into its place: the
// block is held once, as part of the launcher.
struct LauncherImage {
    std::string bytes;
    uint64_t block_offset = 0;
    uint64_t block_size = 0;
    // What it was completed from, for the comparison with a signed copy.
    CompletedStub completed;
    std::string section_header;
};

LauncherImage make_image(const BuildOptions& options, const BuildInputs& inputs, const fs::path& path) {
    // A block packed here is the launcher's business: messages name that.
    const fs::path& named = options.block.empty() ? options.output : path;
    std::error_code error;
    const uint64_t planned = fs::file_size(path, error);
    CompletedStub completed = complete_stub_around(inputs.stub, inputs.stub_name,
                                                   bin_section_header_size + (error ? 0 : planned), inputs.icon);
    std::string image = completed.head;
    image.reserve(completed.tail_offset + completed.tail.size());
    std::string section_header = bin_section_header(planned, options.folder);
    image += section_header;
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
    return {std::move(image), block_at, planned, std::move(completed), std::move(section_header)};
}

// When `existing`, the launcher in place, is byte for byte what this build
// would make (the stub, icon and folder give the same bytes around the
// block it carries, and packing the folder would give that block): the
// summary of that pack.
std::optional<PackSummary> unchanged_launcher(const BuildOptions& options, const BuildInputs& inputs,
                                              std::string_view existing) {
    BlockLocation location;
    CompletedStub completed;
    try {
        location = locate_block(existing, path_utf8(options.output));
        if (!location.in_executable) return std::nullopt;
        completed = complete_stub_around(inputs.stub, inputs.stub_name, bin_section_header_size + location.size,
                                         inputs.icon);
    } catch (Failure&) {
        return std::nullopt;
    }
    // Signing, a launcher in place that is signed and otherwise the same is
    // kept: signing it again would give nothing new.
    const bool signing = !options.sign_command.empty();
    if (difference_from_completed(existing, completed, bin_section_header(location.size, options.folder),
                                  location.offset, location.size, signing) ||
        le(existing, completed.checksum_at, 4) != image_checksum(existing, completed.checksum_at) ||
        (signing && le(existing, completed.security_entry_at + 4, 4) == 0)) {
        return std::nullopt;
    }
    return unchanged_pack(options.pack, existing.substr(location.offset, location.size));
}

// The launcher in place, as a made launcher is compared with it; an empty
// digest when there is none that could be read. Signing, the digest and
// size of a signed one are those of it unsigned (see unsigned_form).
struct LauncherInPlace {
    std::string digest;
    uint64_t size = 0;
    bool is_signed = false;
};

// The executable `file` with the certificate table at its end taken off, its
// directory entry zeroed and the checksum set again: what it was before it
// was signed, when the signing tool only added the table. nullopt when it
// has no such table.
std::optional<std::string> unsigned_form(std::string_view file) {
    PeImage image;
    try {
        image = read_pe_image(file, "", ExecutableRole::launcher);
    } catch (Failure&) {
        return std::nullopt;
    }
    if (image.directories.size() <= security_directory || image.magic != 0x20B) return std::nullopt;
    const DataDirectory table = image.directories[security_directory];
    const uint64_t entry_at = directory_entry_offset(image, security_directory);
    if (table.size == 0 || uint64_t{table.rva} + table.size != file.size() || table.rva < entry_at + 8) {
        return std::nullopt;
    }
    std::string bytes(file.substr(0, table.rva));
    put_le(bytes, entry_at, uint32_t{0});
    put_le(bytes, entry_at + 4, uint32_t{0});
    const uint64_t checksum_at = checksum_offset(image);
    put_le(bytes, checksum_at, image_checksum(bytes, checksum_at));
    return bytes;
}

// Whether the launcher in place is up to date: a build from APP_DIR that
// would give its bytes again. Then `summary` tells of it and the depfile's
// text comes back in `depfile_text`; otherwise `in_place` is set. The
// launcher in place is let go before the new block is held.
bool launcher_up_to_date(const BuildOptions& options, const BuildInputs& inputs, BuildSummary& summary,
                         std::string& depfile_text, LauncherInPlace& in_place) {
    if (!existing_file(options.output).regular) return false;
    std::string existing;
    if (!read_file(options.output, false, UINT64_MAX, existing).empty()) return false;
    std::optional<PackSummary> unchanged;
    if (options.block.empty()) unchanged = unchanged_launcher(options, inputs, existing);
    if (unchanged) {
        take_counts(summary, *unchanged);
        depfile_text = std::move(unchanged->depfile_text);
        summary.block_bytes = locate_block(existing, path_utf8(options.output)).size;
        return true;
    }
    try {
        in_place.is_signed = looks_like_executable(existing) && certificate_table_size(existing, "") != 0;
    } catch (Failure&) {
        in_place.is_signed = false;  // not a launcher: it is replaced as any file is
    }
    std::optional<std::string> unsigned_bytes;
    if (!options.sign_command.empty()) unsigned_bytes = unsigned_form(existing);
    const std::string& compared = unsigned_bytes ? *unsigned_bytes : existing;
    in_place.digest = sha256_hex(compared);
    in_place.size = compared.size();
    return false;
}

// Why the main program of the verified block in `inspection` cannot be
// started, from the headers at the start of its decoded content; "" when it
// can.
std::string main_program_problem_in(const Inspection& inspection) {
    for (const EntryReport& report : inspection.entries) {
        if (report.entry.path != inspection.block.exe_path) continue;
        std::string start;
        constexpr size_t enough = size_t{1} << 20;  // far beyond where linkers put the PE header
        (void)decode_while(report.entry.stream, [&](std::string_view piece) {
            start.append(piece.substr(0, enough - start.size()));
            return start.size() < enough;
        });
        return main_program_problem(report.entry.path, start);
    }
    return "";
}

// Reads `made` back as list and verify read a launcher, so that what is
// renamed into place is what they would pass: every stream decoded unless
// verify is off. Sets the block's size, and the counts when packing gave
// none. Throws Failure with every problem, naming the launcher.
void verify_image(const BuildOptions& options, const LauncherImage& made, BuildSummary& summary) {
    const std::string& image = made.bytes;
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
}

// Why `result`, what the sign command left in place of `made`, is not
// `made` signed; "" when it is: the same bytes, the block, the folder and
// the icon among them, but for the checksum and a certificate table added
// at the end with its directory entry.
std::string signing_problem(std::string_view result, const LauncherImage& made) {
    if (result == made.bytes) return "left the launcher unsigned (it added no certificate table)";
    if (result.size() < made.bytes.size()) return "cut the launcher short";
    if (std::optional<uint64_t> offset = difference_from_completed(result, made.completed, made.section_header,
                                                                   made.block_offset, made.block_size, true)) {
        return "changed the launcher at offset " + std::to_string(*offset) + " (only a signature may be added)";
    }
    if (result.compare(made.block_offset, made.block_size, made.bytes, made.block_offset, made.block_size) != 0) {
        return "changed the bin data block (only a signature may be added)";
    }
    if (le(result, made.completed.security_entry_at + 4, 4) == 0) {
        return "added no certificate table";
    }
    return "";
}

// Replaces every {file} in `command` with `quoted`.
std::string with_file(const std::string& command, const std::string& quoted) {
    constexpr std::string_view placeholder = "{file}";
    std::string out;
    size_t from = 0;
    for (size_t at; (at = command.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
        out.append(command, from, at - from);
        out += quoted;
    }
    return out + command.substr(from);
}

// Runs the sign command on the launcher's temporary file, closed for it,
// and checks what it left there against `made`. Throws Failure naming the
// launcher; the temporary file goes with `launcher`.
void sign_in_place(const BuildOptions& options, OutputFile& launcher, const LauncherImage& made) {
    close_output(launcher);
    const std::string name = shown(options.output);
    std::string problem;
    // Absolute: a relative name beginning with "-" would be read as an option.
    const fs::path file = fs::absolute(launcher.temp_path);
    const std::string quoted = shell_quoted(path_utf8(file), problem);
    if (!problem.empty()) throw Failure{{name + ": cannot sign " + shown(file) + ": " + problem}};
    const int status = run_shell_command(with_file(options.sign_command, quoted), problem);
    if (status != 0) {
        throw Failure{{name + ": the sign command " +
                       (status < 0 ? problem : "failed with exit status " + std::to_string(status)) +
                       "; the launcher in place was left as it was"}};
    }
    std::string result;
    if (problem = read_file(file, false, UINT64_MAX, result); !problem.empty()) {
        throw Failure{{name + ": the signed launcher cannot be read back: " + problem}};
    }
    if (problem = signing_problem(result, made); !problem.empty()) {
        throw Failure{{name + ": the sign command " + problem + "; the launcher in place was left as it was"}};
    }
}

// Puts the launcher into place, signed first when that is asked for, then
// the depfile; a launcher that holds these bytes already (signed, when
// signing) is left untouched, and its depfile too when its text is right.
void commit_launcher(const BuildOptions& options, OutputFile& launcher, OutputFile& depfile,
                     const std::string& depfile_text, const LauncherImage& made, const LauncherInPlace& in_place,
                     BuildSummary& summary) {
    const std::string& image = made.bytes;
    const bool signing = !options.sign_command.empty();
    if (!in_place.digest.empty() && image.size() == in_place.size && sha256_hex(image) == in_place.digest &&
        (!signing || in_place.is_signed)) {
        summary.launcher_left_untouched = true;
        commit_depfile_if_changed(depfile, depfile_text);
        return;
    }
    std::fwrite(image.data(), 1, image.size(), launcher.stream);
    if (signing) sign_in_place(options, launcher, made);
    commit_with_depfile(launcher, depfile, depfile_text, true);
    summary.signature_dropped = in_place.is_signed && !signing;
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

uint64_t certificate_table_size(std::string_view file, const std::string& name) {
    const PeImage image = read_pe_image(file, name, ExecutableRole::launcher);
    return image.directories.size() > security_directory ? image.directories[security_directory].size : 0;
}

std::vector<fs::path> default_icon_candidates() {
    return candidates("tarnwick.ico", "libs/portable/res/tarnwick.ico");
}

std::string mode_name_warning(const std::string& file_name) {
    // The launcher's own rule for its name, as diff applies it.
    const StartModes modes = start_modes(path_from_utf8(file_name), false);
    const std::string name = printable(file_name);
    if (modes.removes_folder) {
        return name + " ends in \"install.exe\": started without arguments, such a launcher removes its "
                      "application folder with everything in it and starts the main program with --install";
    }
    if (!modes.main_program_arguments.empty()) {
        return name + " ends in \"qs.exe\": started without arguments, such a launcher starts the main program "
                      "with --quick_support";
    }
    const bool exe = file_name.size() >= 4 && ascii_lower(file_name.substr(file_name.size() - 4)) == ".exe";
    if (!exe) return name + " does not end in \".exe\": Windows will not start the file by a double click";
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
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    check_folder_name(options.folder);
    const fs::path output_folder = output_folder_of(options.output);
    BuildSummary summary;
    summary.stub = launcher_stub(options.stub);
    const fs::path icon_path =
        options.icon.empty() ? first_existing(default_icon_candidates(), "default icon", "--icon ICO") : options.icon;
    check_run_files(build_files(options, summary.stub, icon_path));
    OutputFile launcher;
    launcher.keep_mode_of_existing = true;
    launcher.executable = true;
    begin_output(launcher, options.output);
    // Begun now, written only once the launcher is in place or found right.
    OutputFile depfile;
    if (options.block.empty() && !options.pack.depfile.empty()) begin_output(depfile, options.pack.depfile);
    const BuildInputs inputs = read_build_inputs(summary.stub, icon_path);

    // The launcher in place is left untouched when it would not change: its
    // time stamp then tells a build system that nothing did.
    std::string depfile_text;
    LauncherInPlace in_place;
    if (launcher_up_to_date(options, inputs, summary, depfile_text, in_place)) {
        summary.launcher_left_untouched = true;
        commit_depfile_if_changed(depfile, depfile_text);
        summary.seconds = seconds();
        return summary;
    }

    std::optional<ScratchFile> scratch;
    if (options.block.empty()) pack_to_scratch(options, output_folder, scratch, summary, depfile_text);
    const LauncherImage made = make_image(options, inputs, scratch ? scratch->path : options.block);
    verify_image(options, made, summary);
    commit_launcher(options, launcher, depfile, depfile_text, made, in_place, summary);
    summary.seconds = seconds();
    return summary;
}

}  // namespace tarnwick::pack
