#include "command_parts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "block/decoding.h"
#include "block/remote_cache.h"
#include "block/stream_cache.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/pack_errors.h"
#include "text/text_display.h"

namespace tarnwick::pack {
namespace {

// The first failed write to standard output, for finish_output: its reason
// is taken where it happens, as a later flush may no longer know it.
bool stdout_failed = false;
int stdout_error = 0;

}  // namespace

void note_stdout(bool written) {
    if (written || stdout_failed) return;
    stdout_failed = true;
    stdout_error = errno;
}

int finish_output(int status, int trouble) {
    errno = 0;
    note_stdout(std::fflush(stdout) == 0 && !std::ferror(stdout));
    if (!stdout_failed) return status;
    const int error = stdout_error;
    print(stderr, "tarnwick-pack: standard output: cannot write%s%s\n", error != 0 ? ": " : "",
          error != 0 ? std::strerror(error) : "");
    return trouble;
}

Json text_json(std::string_view text) { return Json(valid_text(text)); }

void write_json(const Json& value) { note_stdout(write_text(stdout, value.dump(2) + "\n")); }

void write_json_results(const std::vector<Json>& results, size_t files) {
    if (files == 1) {
        if (!results.empty()) write_json(results[0]);
        return;
    }
    Json array = Json::array();
    for (const Json& result : results) array.push_back(result);
    write_json(array);
}

Json entry_json(std::string_view path, uint64_t compressed, Json decoded, std::string_view md5) {
    return {{"path", text_json(path)}, {"compressed_size", compressed}, {"decoded_size", std::move(decoded)},
            {"md5", text_json(md5)}};
}

void report(const std::string& file, const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) {
        print(stderr, "tarnwick-pack: %s: %s\n", printable(file).c_str(), problem.c_str());
    }
}

void report_failure(const Failure& failure) {
    for (const std::string& message : failure.messages) print(stderr, "tarnwick-pack: %s\n", message.c_str());
}

void warn_about_cache(const std::string& problem) {
    if (!problem.empty()) print(stderr, "tarnwick-pack: warning: stream cache: %s\n", problem.c_str());
}

void print_summary(const char* done, size_t files, const std::filesystem::path& where, uint64_t decoded,
                   uint64_t compressed, const std::string& detail, double seconds) {
    const double ratio =
        decoded == 0 ? 100.0 : 100.0 * static_cast<double>(compressed) / static_cast<double>(decoded);
    print(stderr, "tarnwick-pack: %s %zu file%s into %s: %llu bytes decoded, %llu compressed (%.1f%%)%s; %.1f s\n",
          done, files, files == 1 ? "" : "s", shown(where).c_str(), static_cast<unsigned long long>(decoded),
          static_cast<unsigned long long>(compressed), ratio, detail.c_str(), seconds);
}

RemoteCacheSettings remote_cache_settings(const CommandLine& line) {
    RemoteCacheSettings settings;
    if (std::optional<std::string> url = value(line, "--cache-url")) {
        if (url->empty()) throw UsageError{"--cache-url needs a URL"};
        settings.url = *url;
    } else {
        settings.url = environment_text(cache_url_variable);
    }
    const std::string read_only = environment_text(cache_url_read_only_variable);
    if (read_only != "" && read_only != "0" && read_only != "1") {
        throw UsageError{std::string(cache_url_read_only_variable) + " must be 1 or 0, not '" + printable(read_only) +
                         "'"};
    }
    settings.read_only = flag(line, "--cache-url-read-only") || read_only == "1";
    if (std::optional<std::string> ca = value(line, "--cache-ca")) {
#ifdef _WIN32
        throw UsageError{"--cache-ca is for Linux: on Windows the system's certificate store decides whom to trust"};
#else
        if (ca->empty()) throw UsageError{"--cache-ca needs a file name"};
        std::string text;
        // A certificate bundle of a few megabytes is already a large one.
        if (std::string problem = read_file(path_from_utf8(*ca), true, 16 << 20, text); !problem.empty()) {
            throw UsageError{"--cache-ca " + printable(*ca) + ": " + problem};
        }
        settings.ca_file = path_from_utf8(*ca);
#endif
    }
    std::optional<std::string> timeout = value(line, "--cache-timeout");
    const std::string timeout_text = timeout ? *timeout : environment_text(cache_timeout_variable);
    if (!timeout_text.empty()) {
        const char* source = timeout ? "--cache-timeout" : cache_timeout_variable;
        if (!parse_age(timeout_text, settings.timeout_seconds) || settings.timeout_seconds == 0 ||
            settings.timeout_seconds > 3600) {
            throw UsageError{std::string(source) + " must be from 1s to 1h, such as 10s or 2m, not '" +
                             printable(timeout_text) + "'"};
        }
    }
    settings.token = environment_text(cache_token_variable);
    if (!settings.url.empty()) {
        CacheUrl parsed;
        if (std::string problem = parse_cache_url(settings, parsed); !problem.empty()) throw UsageError{problem};
        if (std::string warning = plain_credentials_warning(parsed); !warning.empty()) {
            print(stderr, "tarnwick-pack: warning: remote cache: %s\n", printable(warning).c_str());
        }
    }
    return settings;
}

void warn_about_remote_cache(const std::string& url, const std::string& problem) {
    if (problem.empty()) return;
    print(stderr, "tarnwick-pack: warning: remote cache %s: %s; the streams it did not give were encoded here\n",
          printable(url).c_str(), printable(problem).c_str());
}

std::filesystem::path cache_folder_option(const CommandLine& line) {
    const std::optional<std::string> cache = value(line, "--cache");
    if (cache && cache->empty()) throw UsageError{"--cache needs a folder name"};
    return cache ? path_from_utf8(*cache) : default_cache_folder();
}

uint64_t decoding_budget(const CommandLine& line) {
    uint64_t budget = 0;
    std::optional<std::string> text = value(line, "--max-decoded");
    if (std::string problem = max_decoded_setting(text ? &*text : nullptr, budget); !problem.empty()) {
        throw UsageError{problem};
    }
    return budget;
}

}  // namespace tarnwick::pack
