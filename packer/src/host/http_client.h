// Plain HTTP GET and PUT of whole bodies, for the shared stream cache. The
// client is the system's own library, loaded at run time: libcurl on Linux
// (so that the packer still needs only the C library, and TLS and its
// certificates stay the system's), WinHTTP from System32 on Windows.
//
// Every call may run on any thread, many at a time. No call follows a
// redirect (the credentials would go with it), and none ever shows the
// Authorization header's value: problems name the URL given, which holds no
// credentials.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::pack {

struct HttpSettings {
    std::string authorization;         // the Authorization header's value, or "" for none
    std::filesystem::path ca_file;     // certificates trusted besides the system's (Linux); empty: none
    // A connection not made, or a transfer that moves nothing, for this long
    // fails. A transfer must also end within timeout_seconds plus a second
    // for every min_rate bytes, so that a server that trickles cannot hold a
    // run for long.
    uint64_t timeout_seconds = 10;
    uint64_t min_rate = uint64_t{256} << 10;
};

struct HttpResponse {
    long status = 0;       // the HTTP status; 0 when no answer came (see problem)
    std::string body;      // GET: the body of any status
    std::string problem;   // why no whole answer came: no connection, a timeout, a body too long; "" otherwise
};

// Loads the client library once; later calls give the first answer. Returns
// "" or why HTTP cannot be used here (the library is missing, say), a
// sentence that says how to get it.
std::string load_http_library();

// GET `url` (http:// or https://, no credentials in it). A body longer than
// `max_body` is not read on: its problem says so.
HttpResponse http_get(const HttpSettings& settings, const std::string& url, uint64_t max_body);

// PUT `body` at `url`. The answer's body is not kept.
HttpResponse http_put(const HttpSettings& settings, const std::string& url, std::string_view body);

}  // namespace tarnwick::pack
