// pack and build: the commands that make a bin data block from a folder, and
// a launcher from a folder or a block.
#include <filesystem>
#include <optional>
#include <string>

#include "block/decoding.h"
#include "block/packing.h"
#include "block/stream_cache.h"
#include "making/building.h"
#include "making/run_files.h"
#include "cli/command_parts.h"
#include "cli/commands.h"
#include "host/digest.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/output_file.h"
#include "host/pack_errors.h"
#include "text/text_display.h"
#include "pe/pe_section.h"

namespace tarnwick::pack {
namespace {

// The sign command when --sign-command is not given.
constexpr const char* sign_command_variable = "TARNWICK_SIGN_COMMAND";

// The options of packing a folder, which pack and build share; build
// refuses them with --block, so they form a group of their own.
constexpr const char* packing_group = "Pack options";

void declare_packing_options(CommandLine& line) {
    add_value(line, "-m,--main", packing_group);
    add_value(line, "--quality", packing_group);
    add_value(line, "--window", packing_group);
    add_value(line, "-j,--jobs", packing_group);
    add_value(line, "--depfile", packing_group);
    add_values(line, "--exclude", packing_group);
    add_values(line, "--exclude-from", packing_group);
    add_value(line, "--cache", packing_group);
    add_flag(line, "--no-cache", packing_group);
    add_value(line, "--cache-max-size", packing_group);
    add_value(line, "--cache-url", packing_group);
    add_flag(line, "--cache-url-read-only", packing_group);
    add_value(line, "--cache-ca", packing_group);
    add_value(line, "--cache-timeout", packing_group);
    add_value(line, "-o,--output");
    add_flag(line, "-q,--quiet");
}

// The patterns of --exclude and of each --exclude-from FILE, whose names go
// in `files`. A bad pattern is a UsageError; a file that cannot be read, a
// Failure.
std::vector<PathPattern> exclude_patterns(const CommandLine& line, std::vector<std::filesystem::path>& files) {
    std::vector<PathPattern> patterns;
    for (const std::string& text : values(line, "--exclude")) {
        PathPattern pattern;
        if (std::string problem = parse_pattern(text, pattern); !problem.empty()) {
            throw UsageError{"--exclude " + printable(text) + ": " + problem};
        }
        patterns.push_back(std::move(pattern));
    }
    for (const std::string& name : values(line, "--exclude-from")) {
        if (name.empty()) throw UsageError{"--exclude-from needs a file name"};
        std::string text;
        // A pattern file of a megabyte is already far beyond any real one.
        if (std::string problem = read_file(path_from_utf8(name), true, 1 << 20, text); !problem.empty()) {
            throw Failure{{"--exclude-from " + printable(name) + ": " + problem}};
        }
        if (std::vector<std::string> problems = parse_pattern_lines(text, patterns); !problems.empty()) {
            throw UsageError{"--exclude-from " + printable(name) + ": " + problems[0]};
        }
        files.push_back(path_from_utf8(name));
    }
    return patterns;
}

// The packing options of `line` (APP_DIR is the one positional argument).
// The stream cache is on unless --no-cache: in --cache DIR, else in the
// user's cache folder; and the remote cache, when a URL is set, with it.
PackOptions packing_options(const CommandLine& line) {
    PackOptions options;
    options.app_dir = path_from_utf8(one_positional(line, "APP_DIR"));
    std::optional<std::string> main_program = value(line, "--main");
    if (!main_program) throw UsageError{"missing --main RELPATH"};
    options.main_program = *main_program;
    options.output = path_from_utf8(output_option(line));
    options.excludes = exclude_patterns(line, options.exclude_files);
    if (main_left_out(options.app_dir, options.main_program, options.excludes)) {
        throw UsageError{"--main " + printable(options.main_program) +
                         ": left out by --exclude; the main program must be packed"};
    }
    if (std::optional<std::string> depfile = value(line, "--depfile")) {
        if (depfile->empty()) throw UsageError{"--depfile needs a file name"};
        refuse_standard_output("--depfile", *depfile);
        options.depfile = path_from_utf8(*depfile);
    }
    options.quality = number_option(line, "quality", 0, 11, 11);
    options.window = number_option(line, "window", 10, 24, 22);
    options.jobs = static_cast<unsigned>(number_option(line, "jobs", 1, 1024, 0));
    if (value(line, "--cache") && flag(line, "--no-cache")) {
        throw UsageError{"--cache and --no-cache exclude each other"};
    }
    if (value(line, "--cache-url") && flag(line, "--no-cache")) {
        throw UsageError{"--cache-url and --no-cache exclude each other"};
    }
    options.use_cache = !flag(line, "--no-cache");
    options.cache_dir = cache_folder_option(line);
    if (options.use_cache) options.remote = remote_cache_settings(line);
    std::optional<std::string> cache_max_size = value(line, "--cache-max-size");
    if (std::string problem = cache_max_size_setting(cache_max_size ? &*cache_max_size : nullptr,
                                                     options.cache_max_size);
        !problem.empty()) {
        throw UsageError{problem};
    }
    options.show_progress = !flag(line, "--quiet") && stderr_is_terminal();
    return options;
}

// What pack and build show of the file they wrote in JSON. The SHA-256 is
// that of the file read back once it is in place.
// Where a run's streams came from, as pack and build count them.
struct StreamCounts {
    size_t encoded = 0;
    size_t from_cache = 0;
    size_t from_remote = 0;
    size_t uploaded = 0;
};

StreamCounts counts_of(const PackSummary& summary) {
    return {summary.streams_encoded, summary.streams_from_cache, summary.streams_from_remote_cache,
            summary.streams_uploaded};
}

StreamCounts counts_of(const BuildSummary& summary) {
    return {summary.streams_encoded, summary.streams_from_cache, summary.streams_from_remote_cache,
            summary.streams_uploaded};
}

Json output_json(const std::filesystem::path& output, size_t entries, uint64_t decoded, uint64_t compressed,
                 const StreamCounts& streams, double seconds) {
    Json out;
    out["output"] = text_json(path_utf8(output));
    out["sha256"] = sha256_hex(read_whole_file(output));
    out["entry_count"] = entries;
    out["decoded_bytes"] = decoded;
    out["compressed_bytes"] = compressed;
    out["cached_streams"] = streams.from_cache;
    out["remote_cached_streams"] = streams.from_remote;
    out["uploaded_streams"] = streams.uploaded;
    out["seconds"] = seconds;
    return out;
}

// The streams a run packed, for its summary line: "; 3 streams encoded, 2
// from the cache, 1 from the remote cache, 3 uploaded" (the cache parts
// only when each was on).
std::string streams_text(const StreamCounts& streams, bool use_cache, const std::string& remote_url) {
    std::string text = "; " + std::to_string(streams.encoded) + " stream" + (streams.encoded == 1 ? "" : "s") +
                       " encoded";
    if (use_cache) text += ", " + std::to_string(streams.from_cache) + " from the cache";
    if (!remote_url.empty()) {
        text += ", " + std::to_string(streams.from_remote) + " from the remote cache, " +
                std::to_string(streams.uploaded) + " uploaded";
    }
    return text;
}

// "N entries left out" after `separator`, for a summary line, when
// --exclude was given.
std::string left_out_text(const PackOptions& options, size_t left_out, const char* separator) {
    if (options.excludes.empty()) return "";
    return separator + std::to_string(left_out) + (left_out == 1 ? " entry" : " entries") + " left out";
}

}  // namespace

void declare_pack(CommandLine& line) {
    declare_packing_options(line);
    add_flag(line, "--json");
}

int run_pack(const CommandLine& line) {
    PackOptions options = packing_options(line);
    check_run_files(pack_files(options));
    PackSummary summary = pack_to_output(options);
    warn_about_cache(summary.cache_problem);
    warn_about_remote_cache(summary.remote_url, summary.remote_problem);
    if (flag(line, "--json")) {
        Json out = output_json(options.output, summary.files, summary.decoded_bytes, summary.compressed_bytes,
                               counts_of(summary), summary.seconds);
        out["excluded_count"] = summary.left_out;
        write_json(out);
    } else if (!flag(line, "--quiet")) {
        const std::string streams = streams_text(counts_of(summary), options.use_cache, summary.remote_url) +
                                    left_out_text(options, summary.left_out, "; ");
        print_summary("packed", summary.files, options.output, summary.decoded_bytes, summary.compressed_bytes,
                      streams, summary.seconds);
    }
    return 0;
}

void declare_build(CommandLine& line) {
    declare_packing_options(line);
    add_value(line, "--block");
    add_value(line, "--icon");
    add_value(line, "--folder");
    add_value(line, "--stub");
    add_value(line, "--sign-command");
    add_flag(line, "--no-verify");
    add_flag(line, "--json");
}

int run_build(const CommandLine& line) {
    BuildOptions options;
    if (std::optional<std::filesystem::path> block = file_option(line, "--block")) {
        if (!line.arguments.empty()) {
            throw UsageError{"give either APP_DIR or --block FILE, not both ('" + printable(line.arguments[0]) + "')"};
        }
        for (const CLI::Option* option : line.app.get_options()) {
            if (option->get_group() == packing_group && option->count() > 0) {
                throw UsageError{option->get_name() + " goes with APP_DIR, not with --block"};
            }
        }
        options.block = *block;
        options.output = path_from_utf8(output_option(line));
    } else {
        if (flag(line, "--no-verify")) throw UsageError{"--no-verify goes with --block"};
        options.pack = packing_options(line);
        options.output = options.pack.output;
    }
    std::optional<std::filesystem::path> icon = file_option(line, "--icon");
    std::optional<std::filesystem::path> stub = file_option(line, "--stub");
    if (icon) options.icon = *icon;
    if (stub) options.stub = *stub;
    if (std::optional<std::string> folder = value(line, "--folder")) {
        if (folder->empty()) throw UsageError{"--folder needs a name"};
        options.folder = *folder;
    }
    options.verify = !flag(line, "--no-verify");
    if (std::optional<std::string> sign = value(line, "--sign-command")) {
        if (sign->empty()) throw UsageError{"--sign-command needs a command"};
        options.sign_command = *sign;
    } else {
        options.sign_command = environment_text(sign_command_variable);
    }
    // Without {file} the command cannot know which file to sign.
    if (!options.sign_command.empty() && options.sign_command.find("{file}") == std::string::npos) {
        throw UsageError{"the sign command holds no {file}, which is replaced by the path of the launcher to sign"};
    }
    if (!options.block.empty()) {
        if (std::string problem = max_decoded_setting(nullptr, options.max_decoded); !problem.empty()) {
            throw UsageError{problem};
        }
    }

    // Shown whatever -q says: the name changes what the launcher does.
    const std::string warning = mode_name_warning(path_utf8(options.output.filename()));
    if (!warning.empty()) print(stderr, "tarnwick-pack: warning: %s\n", warning.c_str());
    const std::string folder_warning = shared_folder_warning(options.folder);
    if (!folder_warning.empty()) print(stderr, "tarnwick-pack: warning: %s\n", folder_warning.c_str());

    BuildSummary summary = build_launcher(options);
    warn_about_cache(summary.cache_problem);
    warn_about_remote_cache(summary.remote_url, summary.remote_problem);
    if (summary.signature_dropped) {
        print(stderr, "tarnwick-pack: warning: %s replaced a signed launcher: the new one is unsigned (sign it with "
                      "--sign-command)\n", shown(options.output).c_str());
    }
    const std::string folder = options.folder.empty() ? std::string(default_folder) : options.folder;
    if (flag(line, "--json")) {
        Json out = output_json(options.output, summary.entries, summary.decoded_bytes, summary.compressed_bytes,
                               counts_of(summary), summary.seconds);
        if (!summary.counted) {
            for (const char* unknown : {"entry_count", "decoded_bytes", "compressed_bytes"}) out[unknown] = nullptr;
        }
        out["excluded_count"] = options.block.empty() ? Json(summary.left_out) : Json(nullptr);
        out["block_bytes"] = summary.block_bytes;
        out["folder"] = text_json(folder);
        out["stub"] = text_json(path_utf8(summary.stub));
        out["left_untouched"] = summary.launcher_left_untouched;
        write_json(out);
    } else if (!flag(line, "--quiet") && summary.launcher_left_untouched) {
        print(stderr, "tarnwick-pack: %s is up to date (%llu bytes of bin data), left untouched, %.2f s\n",
              shown(options.output).c_str(), static_cast<unsigned long long>(summary.block_bytes), summary.seconds);
    } else if (!flag(line, "--quiet")) {
        // Packed from APP_DIR: its streams, as pack counts them, and what --exclude left out.
        const std::string streams =
            options.block.empty()
                ? streams_text(counts_of(summary), options.pack.use_cache, summary.remote_url) +
                      left_out_text(options.pack, summary.left_out, ", ")
                : "";
        print(stderr, "tarnwick-pack: built %s from %s: %llu bytes of bin data, folder %s%s, %.2f s\n",
              shown(options.output).c_str(), shown(summary.stub).c_str(),
              static_cast<unsigned long long>(summary.block_bytes), printable(folder).c_str(), streams.c_str(),
              summary.seconds);
    }
    return 0;
}

}  // namespace tarnwick::pack
