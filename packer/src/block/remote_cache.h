// The stream cache shared through an HTTP server that a team already runs
// (WebDAV on nginx, or anything that takes GET and PUT of whole files): an
// entry is stored at URL/<key>, the key being its file name in the local
// cache (stream_cache.h), so every byte a stream depends on is in its name.
//
// The server is trusted no more than the local folder: a stream it gives is
// used only after it has decoded to exactly the file's content with nothing
// the encoder does not write, so it can only choose among valid encodings of
// the same content. Nothing the server does fails a pack: a fault (no
// answer, a timeout, an error status, a stream that does not check) is kept
// as the run's one warning and the stream is encoded here, giving the bytes
// of a pack without any cache. After a fault that would only repeat (no
// connection, a timeout, a refusal, a server error) the server is not asked
// again in that run.
//
// Credentials (a bearer token, or a user:password in the URL) go only into
// the Authorization header: no message, summary or file names them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/http_client.h"

namespace tarnwick::pack {

inline constexpr const char* cache_url_variable = "TARNWICK_CACHE_URL";
inline constexpr const char* cache_url_read_only_variable = "TARNWICK_CACHE_URL_READ_ONLY";
inline constexpr const char* cache_token_variable = "TARNWICK_CACHE_TOKEN";
inline constexpr const char* cache_timeout_variable = "TARNWICK_CACHE_TIMEOUT";
inline constexpr uint64_t default_cache_timeout = 10;  // seconds

// What the command line and the environment say of the remote cache.
struct RemoteCacheSettings {
    std::string url;              // as given, credentials and all; "" for none
    bool read_only = false;       // never PUT: for machines whose streams CI alone shares
    std::filesystem::path ca_file;
    uint64_t timeout_seconds = default_cache_timeout;
    std::string token;            // sent as a bearer token; "" for none
};

// The parts of a cache URL: `shown` is the URL without credentials (and
// without a trailing '/'), what messages and `cache` name.
struct CacheUrl {
    std::string shown;
    std::string host;           // as in the URL, with its port: cache.example:8080, [::1]
    std::string authorization;  // the Authorization header's value, or ""
};

// Parses `settings.url`: http:// or https://, a host, no query or fragment,
// no spaces or control characters; a user:password@ (percent-encoded as
// in any URL) becomes basic authentication, unless a token is set, which is
// sent instead. Returns "" or why the URL or token cannot be used, a text
// that never holds the credentials.
std::string parse_cache_url(const RemoteCacheSettings& settings, CacheUrl& url);

// A warning when `url` sends credentials over plain HTTP to a host other
// than this machine (localhost, 127.x.x.x, [::1]), where they cross the
// network as they are; "" otherwise.
std::string plain_credentials_warning(const CacheUrl& url);

// A remote cache for one run. Not copied; its uploads run on threads of its
// own until finish_uploads (or the end of its life, which drops what is
// still queued).
struct RemoteCache {
    CacheUrl url;
    HttpSettings http;
    bool read_only = false;

    std::mutex mutex;
    std::condition_variable changed;
    bool off = false;             // not asked again this run
    std::string problem;          // the run's first fault; "" while none
    size_t hits = 0;              // streams taken from the server
    size_t uploads = 0;           // streams stored on it
    std::deque<std::pair<std::string, std::string>> queue;  // key and stream, waiting for an uploader
    uint64_t queued_bytes = 0;    // of the streams queued and being uploaded
    size_t uploading = 0;
    bool closing = false;         // no more uploads are taken; uploaders end
    std::vector<std::thread> uploaders;

    RemoteCache() = default;
    RemoteCache(const RemoteCache&) = delete;
    RemoteCache& operator=(const RemoteCache&) = delete;
    ~RemoteCache();
};

// Opens `cache` for `settings` (already checked by parse_cache_url): loads
// the HTTP client. Returns "" or why the remote cache is off for this run
// (the client library is missing, say), a problem to warn of, not to fail
// on.
std::string open_remote_cache(const RemoteCacheSettings& settings, RemoteCache& cache);

// The server's stream `key` for `content`, when it has one that checks
// (decodes to exactly `content`, nothing the encoder does not write). A
// miss is a 404; anything else that gives no stream is the run's warning.
std::optional<std::string> remote_stream(RemoteCache& cache, const std::string& key, std::string_view content);

// Queues `stream` to be PUT at `key` (unless the cache is read-only or
// off). At most upload_threads uploads run at once; while the queue holds
// upload_queue_limit bytes, the caller waits, each upload being bounded by
// the timeouts.
inline constexpr size_t upload_threads = 4;
inline constexpr uint64_t upload_queue_limit = uint64_t{256} << 20;
void upload_stream(RemoteCache& cache, std::string key, std::string stream);

// Waits for the queued uploads, then ends the uploaders.
void finish_uploads(RemoteCache& cache);

// What `cache` shows of the last run that used a remote cache, kept in the
// local cache folder. Each returns "" or why it could not (which only
// costs what `cache` can show).
struct RemoteRunRecord {
    std::string url;  // shown: no credentials
    size_t hits = 0;
    size_t uploads = 0;
};
std::string save_remote_run(const std::filesystem::path& cache_folder, const RemoteRunRecord& record);
std::string load_remote_run(const std::filesystem::path& cache_folder, std::optional<RemoteRunRecord>& record);

}  // namespace tarnwick::pack
