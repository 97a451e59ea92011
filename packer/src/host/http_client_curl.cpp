// The HTTP client on Linux: the system's libcurl, loaded at run time. Linked
// in, it would bring a TLS library and a certificate location of its own
// into an archive that otherwise needs only the C library; loaded, TLS, its
// fixes and the certificates stay the distribution's.
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "host/http_client.h"

namespace tarnwick::pack {
namespace {

constexpr const char* curl_library = "libcurl.so.4";

struct CurlFunctions {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

CurlFunctions curl;  // all null until load_http_library succeeded
std::once_flag loaded;
std::string load_problem;

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

void load() {
    void* library = dlopen(curl_library, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        load_problem = std::string("cannot load ") + curl_library + " (" + (why ? why : "not found") +
                       "); install the system's libcurl (Debian and Ubuntu: libcurl4, Fedora: libcurl)";
        return;
    }
    CurlFunctions found;
    const bool all = resolve(library, "curl_global_init", found.global_init) &&
                     resolve(library, "curl_easy_init", found.easy_init) &&
                     resolve(library, "curl_easy_setopt", found.easy_setopt) &&
                     resolve(library, "curl_easy_perform", found.easy_perform) &&
                     resolve(library, "curl_easy_getinfo", found.easy_getinfo) &&
                     resolve(library, "curl_easy_reset", found.easy_reset) &&
                     resolve(library, "curl_easy_cleanup", found.easy_cleanup) &&
                     resolve(library, "curl_easy_strerror", found.easy_strerror) &&
                     resolve(library, "curl_slist_append", found.slist_append) &&
                     resolve(library, "curl_slist_free_all", found.slist_free_all);
    if (!all) {
        load_problem = std::string(curl_library) + " lacks a function the packer needs; it is too old";
        return;
    }
    // Once, before any thread makes a request: curl_global_init is not
    // thread-safe in every build.
    if (found.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        load_problem = std::string(curl_library) + ": curl_global_init failed";
        return;
    }
    curl = found;
    // The library stays loaded: its handles live until the process ends.
}

// Handles kept between requests, so that a run's requests share
// connections (and TLS sessions) instead of opening one each.
// Released when the process ends, after every request has.
struct HandlePool {
    std::vector<CURL*> handles;
    ~HandlePool() {
        for (CURL* handle : handles) curl.easy_cleanup(handle);
    }
};
std::mutex pool_mutex;
HandlePool pool;

CURL* take_handle() {
    {
        std::lock_guard lock(pool_mutex);
        if (!pool.handles.empty()) {
            CURL* handle = pool.handles.back();
            pool.handles.pop_back();
            curl.easy_reset(handle);
            return handle;
        }
    }
    return curl.easy_init();
}

void give_back(CURL* handle) {
    std::lock_guard lock(pool_mutex);
    pool.handles.push_back(handle);
}

struct Receiving {
    uint64_t max_body;
    std::string body;
    bool too_long = false;
};

size_t receive(char* data, size_t size, size_t count, void* context) {
    Receiving& receiving = *static_cast<Receiving*>(context);
    const size_t bytes = size * count;
    if (receiving.body.size() + bytes > receiving.max_body) {
        receiving.too_long = true;
        return 0;  // ends the transfer
    }
    receiving.body.append(data, bytes);
    return bytes;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct Sending {
    std::string_view body;
};

size_t send(char* buffer, size_t size, size_t count, void* context) {
    Sending& sending = *static_cast<Sending*>(context);
    const size_t bytes = std::min(size * count, sending.body.size());
    std::copy_n(sending.body.data(), bytes, buffer);
    sending.body.remove_prefix(bytes);
    return bytes;
}

// One request on a pooled handle; `prepare` sets what differs between GET
// and PUT. `body_size` (the most a GET takes, or what a PUT sends) sets the
// time the whole transfer may take.
template <typename Prepare>
HttpResponse perform(const HttpSettings& settings, const std::string& url, uint64_t body_size, Prepare prepare) {
    HttpResponse response;
    if (std::string problem = load_http_library(); !problem.empty()) {
        response.problem = problem;
        return response;
    }
    CURL* handle = take_handle();
    if (handle == nullptr) {
        response.problem = "curl_easy_init failed";
        return response;
    }
    curl_slist* headers = nullptr;
    if (!settings.authorization.empty()) {
        headers = curl.slist_append(headers, ("Authorization: " + settings.authorization).c_str());
    }
    // No "Expect: 100-continue" round trip before every upload.
    headers = curl.slist_append(headers, "Expect:");
    char error[CURL_ERROR_SIZE] = {};
    const long timeout = static_cast<long>(std::min<uint64_t>(settings.timeout_seconds, 86400));
    const uint64_t rate = std::max<uint64_t>(settings.min_rate, 1);
    const long whole = static_cast<long>(std::min<uint64_t>(settings.timeout_seconds + body_size / rate + 1, 86400));
    curl.easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeout);
    curl.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeout);
    curl.easy_setopt(handle, CURLOPT_TIMEOUT, whole);
    curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // Besides the system's certificates (CAPATH stays the default).
    const std::string ca_file = settings.ca_file.string();
    if (!ca_file.empty()) curl.easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
    prepare(handle);
    const CURLcode result = curl.easy_perform(handle);
    if (result == CURLE_OK) {
        curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
        response.problem = "no answer within the timeout (" + std::string(error[0] ? error : "timed out") + ")";
    } else {
        response.problem = error[0] ? error : curl.easy_strerror(result);
    }
    curl.easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl.slist_free_all(headers);
    give_back(handle);
    return response;
}

}  // namespace

std::string load_http_library() {
    std::call_once(loaded, load);
    return load_problem;
}

HttpResponse http_get(const HttpSettings& settings, const std::string& url, uint64_t max_body) {
    Receiving receiving{max_body, {}};
    HttpResponse response = perform(settings, url, max_body, [&](CURL* handle) {
        curl.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive);
        curl.easy_setopt(handle, CURLOPT_WRITEDATA, &receiving);
    });
    if (receiving.too_long) {
        response.status = 0;
        response.problem = "the answer is longer than " + std::to_string(max_body) + " bytes";
    }
    response.body = std::move(receiving.body);
    return response;
}

HttpResponse http_put(const HttpSettings& settings, const std::string& url, std::string_view body) {
    Sending sending{body};
    return perform(settings, url, body.size(), [&](CURL* handle) {
        curl.easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl.easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl.easy_setopt(handle, CURLOPT_READFUNCTION, send);
        curl.easy_setopt(handle, CURLOPT_READDATA, &sending);
        curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    });
}

}  // namespace tarnwick::pack
