// Making a launcher: the stub completed with a block, a folder and an icon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block/decoding.h"
#include "block/packing.h"
#include "pe/pe_section.h"

namespace tarnwick::pack {

struct BuildOptions {
    std::filesystem::path block;   // a bin data file; empty: pack `pack.app_dir` first
    // For packing APP_DIR: its output is `output` and its depfile the
    // launcher's; build packs to a scratch block beside the launcher.
    PackOptions pack;
    std::filesystem::path output;  // the launcher to write
    std::filesystem::path icon;    // empty: the default icon
    std::string folder;            // the application folder under Local AppData; empty: "tarnwick"
    std::filesystem::path stub;    // empty: looked up (stub_candidates)
    bool verify = true;            // decode and check every stream of the result
    // The decoding budget of that check for a given `block` (see inspect); a
    // block packed here is checked whole.
    uint64_t max_decoded = default_max_decoded;
    // Run through the host's shell on the finished launcher's temporary file,
    // `{file}` replaced by its quoted absolute path, to sign it in place;
    // empty: the launcher is left unsigned.
    std::string sign_command;
};

struct BuildSummary {
    std::filesystem::path stub;
    uint64_t block_bytes = 0;
    double seconds = 0;
    std::string cache_problem;  // why the stream cache could not be used; empty when it could
    std::string remote_problem;  // the remote cache's first fault; empty when none (see PackSummary)
    std::string remote_url;      // the remote cache's URL without credentials; empty without one
    // The entries carried: from packing APP_DIR, or from verifying a --block;
    // not counted for a --block carried with verify off.
    bool counted = false;
    size_t entries = 0;
    uint64_t decoded_bytes = 0;
    uint64_t compressed_bytes = 0;
    size_t streams_from_cache = 0;
    size_t streams_from_remote_cache = 0;
    size_t streams_uploaded = 0;
    size_t streams_encoded = 0;  // when packing APP_DIR
    size_t left_out = 0;  // entries of APP_DIR that --exclude left out
    bool launcher_left_untouched = false;  // the launcher in place held these bytes already
    bool signature_dropped = false;        // a signed launcher was replaced by an unsigned one
};

// Where a stub or the default icon is looked for, in order: beside the
// installed packer (<bindir>/../share/tarnwick/), then in this source tree.
std::vector<std::filesystem::path> stub_candidates();
std::vector<std::filesystem::path> default_icon_candidates();

// The stub `given`, or when that is empty the first of stub_candidates()
// that exists. Throws Failure saying where it looked when none does.
std::filesystem::path launcher_stub(const std::filesystem::path& given);

// The stub that launchers are compared with: `given`, or when that is
// empty the one launcher_stub finds, read and checked as build checks it.
// With none given and none found, `name` is empty and `missing` says where
// it was looked for. Throws Failure for a stub that cannot be read or that
// build refuses.
struct ComparedStub {
    std::string name;
    std::string bytes;
    std::string missing;
};
ComparedStub stub_to_compare(const std::filesystem::path& given);

// Where the launcher `file` (named `name`, its block at `location` as
// locate_block gives it) first differs from `stub` completed as build
// completes it with that block, the launcher's own folder and the icon it
// carries; nullopt when it is that completion byte for byte but for the
// checksum and a signature added afterwards (the certificate table and
// its directory entry). The block is neither decoded nor copied. Throws
// Failure naming `stub_name` for a stub that build refuses.
std::optional<uint64_t> stub_difference(std::string_view file, const std::string& name, const BlockLocation& location,
                                        std::string_view stub, const std::string& stub_name);

// The size of the certificate table (the Authenticode signature) that the
// headers of the executable `file` give; 0 when it is unsigned. Throws
// Failure naming `name` for headers read_pe_image refuses.
uint64_t certificate_table_size(std::string_view file, const std::string& name);

// The warning for a launcher file name that selects a mode when the
// launcher is started without arguments, or that does not end in ".exe"
// (letter case ignored), which Windows does not start by a double click;
// empty for any other name.
std::string mode_name_warning(const std::string& file_name);

// The warning for a launcher made without a folder of its own (an empty
// `folder`, the default "tarnwick", or that name given, in any letter case):
// every such launcher shares that folder, and the removal of any of them
// takes the files of all. Empty otherwise.
std::string shared_folder_warning(const std::string& folder);

// Writes the launcher `options.output`: checks the folder name, the output's
// folder, the outputs against the inputs (check_run_files), the stub and the
// icon before any packing, packs (APP_DIR form) to a temporary block beside
// the output, completes the stub, reads the result back as the launcher will
// (and decodes every stream unless verify is off), and only then renames it
// into place, and the depfile after it. A launcher that would not change is
// left untouched, and its depfile too when its text is right. With a
// sign_command, the launcher is signed before the rename and read back: it
// must be what was made with a certificate table added and nothing else
// changed; a launcher in place that is that apart from its signature counts
// as one that would not change, and is not signed again. Throws
// UsageError for an output that is an input or the other output, Failure
// naming what else is wrong (the launcher, never its temporary block); the
// output, the depfile and their folder are then left as they were.
BuildSummary build_launcher(const BuildOptions& options);

}  // namespace tarnwick::pack
