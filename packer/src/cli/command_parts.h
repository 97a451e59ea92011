// What several commands share: their writes to standard output, checked
// once at the end; JSON; the summary line of pack and extract; the messages
// of a file's problems; and the options that several commands read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "block/remote_cache.h"
#include "cli/command_line.h"
#include "host/pack_errors.h"

namespace tarnwick::pack {

// Notes whether a write to standard output succeeded; the first failure
// and its errno are kept for finish_output.
void note_stdout(bool written);

// `status`, or `trouble` with a message when any write to standard output
// failed, including the final flush: results lost on a full disk or a
// closed pipe must not pass for success.
int finish_output(int status, int trouble);

// JSON output: keys in the order written, text always valid UTF-8. The
// fields are described in docs/json.md; one name means one thing in every
// command.
using Json = nlohmann::ordered_json;

Json text_json(std::string_view text);

// Writes `value`, indented, to standard output.
void write_json(const Json& value);

// The JSON of one file's results, or of several: an object for one file, an
// array of objects for more.
void write_json_results(const std::vector<Json>& results, size_t files);

// One entry as list, verify and extract show it in JSON; `decoded` is null
// for a stream that does not decode.
Json entry_json(std::string_view path, uint64_t compressed, Json decoded, std::string_view md5);

// Each of `problems` on standard error, one line each, naming `file`.
void report(const std::string& file, const std::vector<std::string>& problems);

// Each message of a Failure on standard error, one line each.
void report_failure(const Failure& failure);

// A cache that cannot be used only costs time, so `problem` (when not
// empty) is a warning.
void warn_about_cache(const std::string& problem);

// The summary line of a command that works through files: pack and extract.
// `detail` ("" or "; " and more) goes before the time.
void print_summary(const char* done, size_t files, const std::filesystem::path& where, uint64_t decoded,
                   uint64_t compressed, const std::string& detail, double seconds);

// The remote cache of `line`: --cache-url (else TARNWICK_CACHE_URL; none
// when both are empty), --cache-url-read-only (or
// TARNWICK_CACHE_URL_READ_ONLY=1), --cache-ca, --cache-timeout (or
// TARNWICK_CACHE_TIMEOUT) and TARNWICK_CACHE_TOKEN. Throws UsageError for a
// URL, token or setting that cannot be used; its text never holds the
// credentials. Warns when the credentials would cross the network over
// plain HTTP (plain_credentials_warning).
RemoteCacheSettings remote_cache_settings(const CommandLine& line);

// The one warning of a run whose remote cache at `url` had a fault.
void warn_about_remote_cache(const std::string& url, const std::string& problem);

// The stream cache folder of `line`: --cache DIR, else the user's cache
// folder (empty when the host has none). An empty DIR is a UsageError.
std::filesystem::path cache_folder_option(const CommandLine& line);

// The decoding budget of verify, list, extract and diff: --max-decoded,
// else the environment's or the default. A bad size is a UsageError.
uint64_t decoding_budget(const CommandLine& line);

}  // namespace tarnwick::pack
