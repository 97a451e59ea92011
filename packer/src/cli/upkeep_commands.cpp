// align and cache: the commands that keep an older launcher and the stream
// cache in order.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "block/decoding.h"
#include "block/remote_cache.h"
#include "block/stream_cache.h"
#include "cli/command_parts.h"
#include "cli/commands.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/output_file.h"
#include "host/pack_errors.h"
#include "text/text_display.h"
#include "pe/pe_section.h"

namespace tarnwick::pack {
namespace {

std::string size_text(uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%llu bytes (%.1f MiB)", static_cast<unsigned long long>(bytes),
                  static_cast<double>(bytes) / (1 << 20));
    return text;
}

// The remote cache set for the next run (never its credentials) and what
// the last run that used one took from it and gave it.
std::string remote_cache_text(const CommandLine& line, const std::filesystem::path& folder) {
    RemoteCacheSettings settings;
    const std::optional<std::string> given = value(line, "--cache-url");
    settings.url = given ? *given : environment_text(cache_url_variable);
    settings.read_only = flag(line, "--cache-url-read-only") || environment_text(cache_url_read_only_variable) == "1";
    std::string text = "remote cache: ";
    CacheUrl url;
    if (settings.url.empty()) {
        text += "none\n";
    } else if (std::string problem = parse_cache_url(settings, url); !problem.empty()) {
        text += "not usable: " + problem + "\n";
    } else {
        text += printable(url.shown) + (settings.read_only ? ", read only" : "") + "\n";
    }
    std::optional<RemoteRunRecord> last;
    if (std::string problem = load_remote_run(folder, last); !problem.empty()) {
        return text + "last run with a remote cache: unknown (" + problem + ")\n";
    }
    if (!last) return text;
    return text + "last run with a remote cache: " + printable(last->url) + ": " + std::to_string(last->hits) +
           " stream" + (last->hits == 1 ? "" : "s") + " from it, " + std::to_string(last->uploads) + " uploaded\n";
}

}  // namespace

void declare_align(CommandLine& line) { add_flag(line, "-q,--quiet"); }

int run_align(const CommandLine& line) {
    std::string file = one_positional(line, "LAUNCHER");
    bool quiet = flag(line, "--quiet");
    const std::string content = read_whole_file(path_from_utf8(file));
    const std::string aligned = with_block_on_page_boundary(content, file);
    if (aligned.size() != content.size()) {
        OutputFile output;
        output.keep_mode_of_existing = true;
        begin_output(output, path_from_utf8(file));
        std::fwrite(aligned.data(), 1, aligned.size(), output.stream);
        commit_output(output);
    }
    if (!quiet) {
        const std::string done = aligned.size() == content.size()
                                     ? "the block already starts on a page boundary"
                                     : "block moved by " + std::to_string(aligned.size() - content.size()) +
                                           " bytes to a page boundary";
        note_stdout(print(stdout, "%s: %s\n", printable(file).c_str(), done.c_str()));
    }
    return 0;
}

void declare_cache(CommandLine& line) {
    add_value(line, "--cache");
    add_value(line, "--cache-url");
    add_flag(line, "--cache-url-read-only");
    add_value(line, "--max-size");
    add_value(line, "--older-than");
}

int run_cache(const CommandLine& line) {
    const std::string action = line.arguments.empty() ? "" : line.arguments[0];
    if (line.arguments.size() > 1) throw UsageError{"unexpected argument '" + printable(line.arguments[1]) + "'"};
    if (action != "" && action != "prune" && action != "clear") {
        throw UsageError{"unknown action '" + printable(action) + "' (prune or clear)"};
    }
    const std::optional<std::string> size = value(line, "--max-size");
    const std::optional<std::string> age = value(line, "--older-than");
    if (action != "prune" && (size || age)) throw UsageError{"--max-size and --older-than go with 'cache prune'"};
    if (action != "" && (value(line, "--cache-url") || flag(line, "--cache-url-read-only"))) {
        throw UsageError{"--cache-url and --cache-url-read-only go with 'cache' alone"};
    }
    const std::filesystem::path folder = cache_folder_option(line);
    if (folder.empty()) throw Failure{{"no stream cache folder: neither XDG_CACHE_HOME nor HOME is set; give --cache DIR"}};

    if (action.empty()) {
        std::vector<CacheEntryFile> entries;
        if (std::string problem = cache_entries(folder, entries); !problem.empty()) {
            throw Failure{{shown(folder) + ": cannot list the folder: " + problem}};
        }
        uint64_t bytes = 0;
        for (const CacheEntryFile& entry : entries) bytes += entry.size;
        uint64_t limit = 0;
        if (std::string problem = cache_max_size_setting(nullptr, limit); !problem.empty()) throw UsageError{problem};
        return print(stdout, "stream cache: %s\nentries: %zu\nsize: %s\nlimit after a pack: %s\n%s",
                     shown(folder).c_str(), entries.size(), size_text(bytes).c_str(), size_text(limit).c_str(),
                     remote_cache_text(line, folder).c_str())
                   ? 0
                   : 1;
    }
    uint64_t max_size = 0;
    uint64_t older_than = 0;
    if (action == "prune") {
        if (std::string problem = size_setting(size ? &*size : nullptr, "--max-size", cache_max_size_variable,
                                               default_cache_max_size, max_size);
            !problem.empty()) {
            throw UsageError{problem};
        }
        if (age && !parse_age(*age, older_than)) {
            throw UsageError{"--older-than must be a number and s, m, h, d or w, such as 30d or 12h, not '" +
                             printable(*age) + "'"};
        }
    }
    PruneResult result = prune_cache(folder, max_size, age ? &older_than : nullptr);
    for (const std::string& problem : result.problems) print(stderr, "tarnwick-pack: %s\n", problem.c_str());
    const bool printed = print(stdout, "%s: removed %zu stream%s, %s; kept %zu, %s\n", shown(folder).c_str(),
                               result.removed, result.removed == 1 ? "" : "s", size_text(result.removed_bytes).c_str(),
                               result.kept, size_text(result.kept_bytes).c_str());
    return result.problems.empty() && printed ? 0 : 1;
}

}  // namespace tarnwick::pack
