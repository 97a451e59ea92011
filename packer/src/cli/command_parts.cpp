#include "command_parts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "block/decoding.h"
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
