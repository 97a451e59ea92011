#include "block/remote_cache.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "block/stream_cache.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/output_file.h"
#include "host/pack_errors.h"
#include "text/text_display.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded; false for a '%' not followed by two hex digits.
bool percent_decoded(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

std::string base64(std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        out += digits[(group >> 18) & 63];
        out += digits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return out;
}

// A byte that no URL or header value of ours may hold: it could end the
// header line or split the request.
bool unsafe_byte(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }

bool holds_unsafe_byte(std::string_view text) {
    for (char c : text) {
        if (unsafe_byte(c)) return true;
    }
    return false;
}

// Keeps the first fault as the run's warning; `stop` turns the server off
// for the rest of the run.
void fault(RemoteCache& cache, const std::string& problem, bool stop) {
    std::lock_guard lock(cache.mutex);
    if (cache.problem.empty()) cache.problem = problem;
    if (stop) cache.off = true;
    cache.changed.notify_all();
}

// Drops the streams not yet taken by an uploader. The caller holds the
// mutex.
void drop_queue(RemoteCache& cache) {
    for (const auto& queued : cache.queue) cache.queued_bytes -= queued.second.size();
    cache.queue.clear();
}

bool is_off(RemoteCache& cache) {
    std::lock_guard lock(cache.mutex);
    return cache.off;
}

std::string status_problem(const char* method, const std::string& key, long status) {
    return std::string(method) + " " + key + ": the server answered " + std::to_string(status);
}

void put_one(RemoteCache& cache, const std::string& key, const std::string& stream) {
    const HttpResponse response = http_put(cache.http, cache.url.shown + "/" + key, stream);
    if (!response.problem.empty()) {
        fault(cache, "PUT " + key + ": " + response.problem, true);
    } else if (response.status < 200 || response.status > 299) {
        fault(cache, status_problem("PUT", key, response.status), true);
    } else {
        std::lock_guard lock(cache.mutex);
        ++cache.uploads;
    }
}

void run_uploader(RemoteCache& cache) {
    std::unique_lock lock(cache.mutex);
    for (;;) {
        cache.changed.wait(lock, [&] { return cache.closing || cache.off || !cache.queue.empty(); });
        if (cache.off) drop_queue(cache);
        if (cache.queue.empty()) {
            cache.changed.notify_all();
            if (cache.closing || cache.off) return;
            continue;
        }
        std::pair<std::string, std::string> next = std::move(cache.queue.front());
        cache.queue.pop_front();
        ++cache.uploading;
        lock.unlock();
        try {
            put_one(cache, next.first, next.second);
        } catch (const std::exception& error) {
            // Out of memory, say: the stream is only not shared.
            fault(cache, "PUT " + next.first + ": " + error.what(), false);
        }
        lock.lock();
        --cache.uploading;
        cache.queued_bytes -= next.second.size();
        cache.changed.notify_all();
    }
}

void end_uploaders(RemoteCache& cache) {
    {
        std::lock_guard lock(cache.mutex);
        cache.closing = true;
    }
    cache.changed.notify_all();
    for (std::thread& thread : cache.uploaders) thread.join();
    cache.uploaders.clear();
}

}  // namespace

std::string parse_cache_url(const RemoteCacheSettings& settings, CacheUrl& url) {
    const std::string& text = settings.url;
    size_t scheme_end = text.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : text.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") return "the cache URL must begin with http:// or https://";
    // Named without what may be credentials: the part before '@'.
    const size_t authority_start = scheme_end + 3;
    const size_t authority_end = std::min(text.find_first_of("/?#", authority_start), text.size());
    const std::string_view authority = std::string_view(text).substr(authority_start, authority_end - authority_start);
    const size_t at = authority.rfind('@');
    const std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
    const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string shown = scheme + "://" + std::string(host) + text.substr(authority_end);
    if (holds_unsafe_byte(text)) {
        return "the cache URL holds a space or a control character; percent-encode it";
    }
    if (host.empty() || host.front() == ':') return "the cache URL " + shown + " names no host";
    if (shown.find_first_of("?#") != std::string::npos) {
        return "the cache URL " + shown + " has a query or a fragment; entries are stored under its path";
    }
    while (shown.size() > scheme.size() + 3 + host.size() && shown.back() == '/') shown.pop_back();
    url.shown = shown;
    url.host = host;
    url.authorization.clear();
    if (!settings.token.empty()) {
        if (holds_unsafe_byte(settings.token)) {
            return std::string(cache_token_variable) + " holds a space or a control character";
        }
        url.authorization = "Bearer " + settings.token;
    } else if (at != std::string_view::npos) {
        std::string user;
        std::string password;
        const size_t colon = userinfo.find(':');
        if (!percent_decoded(userinfo.substr(0, colon), user) ||
            (colon != std::string_view::npos && !percent_decoded(userinfo.substr(colon + 1), password))) {
            return "the credentials in the cache URL " + shown + " have a '%' not followed by two hex digits";
        }
        url.authorization = "Basic " + base64(user + ":" + password);
    }
    return "";
}

std::string plain_credentials_warning(const CacheUrl& url) {
    if (url.authorization.empty() || url.shown.rfind("http://", 0) != 0) return "";
    std::string host = ascii_lower(url.host);
    if (host.rfind("[::1]", 0) == 0) return "";
    host = host.substr(0, host.find(':'));
    const bool loopback_address =
        host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
    if (host == "localhost" || loopback_address) return "";
    return "the credentials for " + url.shown + " go over plain HTTP, readable on the network; use https://";
}

RemoteCache::~RemoteCache() {
    {
        std::lock_guard lock(mutex);
        drop_queue(*this);
    }
    end_uploaders(*this);
}

std::string open_remote_cache(const RemoteCacheSettings& settings, RemoteCache& cache) {
    if (std::string problem = parse_cache_url(settings, cache.url); !problem.empty()) return problem;
    cache.http.authorization = cache.url.authorization;
    cache.http.ca_file = settings.ca_file;
    cache.http.timeout_seconds = settings.timeout_seconds;
    cache.read_only = settings.read_only;
    if (std::string problem = load_http_library(); !problem.empty()) {
        cache.off = true;
        return problem + "; the remote cache is off";
    }
    return "";
}

std::optional<std::string> remote_stream(RemoteCache& cache, const std::string& key, std::string_view content) {
    if (is_off(cache)) return std::nullopt;
    HttpResponse response = http_get(cache.http, cache.url.shown + "/" + key, longest_entry(content.size()));
    if (!response.problem.empty()) {
        fault(cache, "GET " + key + ": " + response.problem, true);
        return std::nullopt;
    }
    if (response.status == 404) return std::nullopt;
    if (response.status != 200) {
        // A refusal or a server error would only repeat; another answer
        // (a redirect, not followed) as well.
        fault(cache, status_problem("GET", key, response.status), true);
        return std::nullopt;
    }
    if (!stream_checks(response.body, content)) {
        fault(cache,
              "GET " + key + ": the stream does not decode to the file's content alone (" +
                  std::to_string(response.body.size()) + " bytes)",
              false);
        return std::nullopt;
    }
    std::lock_guard lock(cache.mutex);
    ++cache.hits;
    return std::move(response.body);
}

void upload_stream(RemoteCache& cache, std::string key, std::string stream) {
    std::unique_lock lock(cache.mutex);
    if (cache.read_only || cache.off || cache.closing) return;
    cache.changed.wait(lock, [&] {
        return cache.off || cache.queue.empty() || cache.queued_bytes + stream.size() <= upload_queue_limit;
    });
    if (cache.off) return;
    cache.queued_bytes += stream.size();
    cache.queue.emplace_back(std::move(key), std::move(stream));
    // Uploaders start with the first upload, one more while all are busy.
    if (cache.uploaders.size() < upload_threads && cache.uploading + cache.queue.size() > cache.uploaders.size()) {
        try {
            cache.uploaders.emplace_back(run_uploader, std::ref(cache));
        } catch (const std::system_error&) {
            // The threads already running take the queue; with none, the
            // stream is only not shared.
            if (cache.uploaders.empty()) drop_queue(cache);
        }
    }
    cache.changed.notify_all();
}

void finish_uploads(RemoteCache& cache) {
    {
        std::unique_lock lock(cache.mutex);
        cache.changed.wait(lock, [&] { return cache.uploaders.empty() || (cache.queue.empty() && cache.uploading == 0); });
    }
    end_uploaders(cache);
}

namespace {

constexpr const char* remote_run_file = "remote-last-run";

}  // namespace

std::string save_remote_run(const fs::path& cache_folder, const RemoteRunRecord& record) {
    const std::string text = "url " + record.url + "\nhits " + std::to_string(record.hits) + "\nuploads " +
                             std::to_string(record.uploads) + "\n";
    OutputFile output;
    try {
        begin_output(output, cache_folder / remote_run_file);
        if (std::fwrite(text.data(), 1, text.size(), output.stream) != text.size()) {
            return "cannot write " + shown(cache_folder / remote_run_file);
        }
        commit_output(output);
    } catch (Failure& failure) {
        return failure.messages.empty() ? "cannot write " + shown(cache_folder / remote_run_file) : failure.messages[0];
    }
    return "";
}

std::string load_remote_run(const fs::path& cache_folder, std::optional<RemoteRunRecord>& record) {
    record.reset();
    std::string text;
    const fs::path path = cache_folder / remote_run_file;
    std::error_code error;
    if (!fs::exists(path, error)) return "";
    if (std::string problem = read_file(path, false, 4096, text); !problem.empty()) return problem;
    RemoteRunRecord found;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, space);
        const std::string value(line.substr(space + 1));
        if (name == "url") found.url = value;
        if (name == "hits") found.hits = std::strtoull(value.c_str(), nullptr, 10);
        if (name == "uploads") found.uploads = std::strtoull(value.c_str(), nullptr, 10);
    }
    record = found;
    return "";
}

}  // namespace tarnwick::pack
