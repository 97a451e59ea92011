// The packer's Windows HTTP client (host/http_client_winhttp.cpp) against a
// real server, under Wine: one row per request, run in order (a GET finds
// what a PUT before it stored). Prints a line per row and exits 1 when any
// row failed.
//
// Usage: http_client_check --load
//   prints what load_http_library answers, and nothing else
// Usage: http_client_check SERVER CLOSED SILENT TRICKLE TLS
//   SERVER   http://127.0.0.1:PORT of an nginx that takes PUT below /store/
//            and /private/ (only with "Authorization: Bearer t0ken"), serves
//            /store/ again below /unsized/ without a Content-Length, and
//            answers /moved with a redirect to a stored entry
//   CLOSED   a port nothing listens on
//   SILENT   a port that takes connections and never answers
//   TRICKLE  a port that answers 200 with a long body, a byte at a time
//   TLS      a port of the same nginx with TLS, whose certificate no one trusts
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/http_client.h"

namespace {

using tarnwick::pack::HttpResponse;
using tarnwick::pack::HttpSettings;

struct Row {
    const char* name;
    bool put;
    std::string url;
    std::string authorization;
    std::string put_body;
    uint64_t max_body;
    uint64_t timeout_seconds;
    uint64_t min_rate;
    long status;                    // expected
    std::string problem;            // a part the problem must hold; "" for none
    const std::string* body;        // the GET body expected, or null for any
};

std::string noise(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

HttpResponse run(const Row& row) {
    HttpSettings settings;
    settings.authorization = row.authorization;
    settings.timeout_seconds = row.timeout_seconds;
    settings.min_rate = row.min_rate;
    return row.put ? tarnwick::pack::http_put(settings, row.url, row.put_body)
                   : tarnwick::pack::http_get(settings, row.url, row.max_body);
}

// "" or what is wrong with the answer.
std::string check(const Row& row, const HttpResponse& response) {
    std::string wrong;
    if (response.status != row.status) {
        wrong += " status " + std::to_string(response.status) + ", not " + std::to_string(row.status) + ";";
    }
    if (row.problem.empty() ? !response.problem.empty() : response.problem.find(row.problem) == std::string::npos) {
        wrong += " problem '" + response.problem + "', expected '" + row.problem + "';";
    }
    if (!row.authorization.empty() && response.problem.find("t0ken") != std::string::npos) {
        wrong += " the problem shows the token;";
    }
    if (row.body != nullptr && response.body != *row.body) {
        wrong += " a body of " + std::to_string(response.body.size()) + " bytes, not the " +
                 std::to_string(row.body->size()) + " expected;";
    }
    return wrong;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--load") {
        std::printf("load: %s\n", tarnwick::pack::load_http_library().c_str());
        return 0;
    }
    if (argc != 6) {
        std::fprintf(stderr, "usage: http_client_check --load | SERVER CLOSED SILENT TRICKLE TLS\n");
        return 2;
    }
    const std::string server = argv[1];
    const std::string closed = argv[2];
    const std::string silent = argv[3];
    const std::string trickle = argv[4];
    const std::string tls = argv[5];
    const std::string loaded = tarnwick::pack::load_http_library();
    if (!loaded.empty()) {
        std::printf("FAILED load_http_library: %s\n", loaded.c_str());
        return 1;
    }

    const std::string large = noise(3 << 20, 1);
    const std::string secret = "secret entry";
    const std::string token = "Bearer t0ken";
    const uint64_t mib = 1 << 20;
    const uint64_t fast = uint64_t{1} << 30;
    const std::string entry = server + "/store/a/b/c.br";
    const std::vector<Row> rows = {
        {"put 3 MiB", true, entry, "", large, 0, 10, 256 << 10, 201, "", nullptr},
        {"get it back", false, entry, "", "", 4 * mib, 10, 256 << 10, 200, "", &large},
        {"get it back exactly at the limit", false, entry, "", "", large.size(), 10, 256 << 10, 200, "", &large},
        {"get it without a length", false, server + "/unsized/a/b/c.br", "", "", 4 * mib, 10, 256 << 10, 200, "",
         &large},
        {"get a missing key", false, server + "/store/missing.br", "", "", 4 * mib, 10, 256 << 10, 404, "", nullptr},
        {"a length beyond max_body", false, entry, "", "", mib, 10, 256 << 10, 200,
         "the answer is longer than 1048576 bytes", nullptr},
        {"a body beyond max_body without a length", false, server + "/unsized/a/b/c.br", "", "", large.size() - 1,
         10, 256 << 10, 200, "the answer is longer than 3145727 bytes", nullptr},
        {"a redirect is not followed", false, server + "/moved", "", "", 4 * mib, 10, 256 << 10, 302, "", nullptr},
        {"put with the token", true, server + "/private/k.br", token, secret, 0, 10, 256 << 10, 201, "", nullptr},
        {"get with the token", false, server + "/private/k.br", token, "", mib, 10, 256 << 10, 200, "", &secret},
        {"get without a token", false, server + "/private/k.br", "", "", mib, 10, 256 << 10, 401, "", nullptr},
        {"get with another token", false, server + "/private/k.br", "Bearer other", "", mib, 10, 256 << 10, 401, "",
         nullptr},
        {"put without a token", true, server + "/private/k2.br", "", secret, 0, 10, 256 << 10, 401, "", nullptr},
        {"get from a closed port", false, "http://127.0.0.1:" + closed + "/k.br", token, "", mib, 10, 256 << 10, 0,
         "cannot connect to 127.0.0.1:" + closed + ": ", nullptr},
        {"put to a closed port", true, "http://127.0.0.1:" + closed + "/k.br", token, secret, 0, 10, 256 << 10, 0,
         "cannot connect to 127.0.0.1:" + closed + ": ", nullptr},
        {"a server that never answers", false, "http://127.0.0.1:" + silent + "/k.br", token, "", mib, 1, 256 << 10,
         0, "timed out after 1 s", nullptr},
        {"a server that trickles", false, "http://127.0.0.1:" + trickle + "/k.br", "", "", 64 * mib, 1, fast, 200,
         "timed out after 1 s", nullptr},
        {"https with a certificate no one trusts", false, "https://127.0.0.1:" + tls + "/store/a/b/c.br", token, "",
         4 * mib, 10, 256 << 10, 0, "the TLS connection with 127.0.0.1:" + tls + " failed: ", nullptr},
        {"a token with a line break", false, entry, "Bearer t0ken\r\nX-Other: 1", "", 4 * mib, 10, 256 << 10, 0,
         "the Authorization value holds a line break", nullptr},
        {"not http", false, "ftp://127.0.0.1/k.br", "", "", mib, 10, 256 << 10, 0, "the URL ftp://127.0.0.1/k.br is neither http:// nor https://", nullptr},
    };

    int failed = 0;
    for (const Row& row : rows) {
        const HttpResponse response = run(row);
        const std::string wrong = check(row, response);
        std::printf("%s %s%s%s\n", wrong.empty() ? "ok" : "FAILED", row.name, wrong.c_str(),
                    response.problem.empty() ? "" : (" (problem: " + response.problem + ")").c_str());
        failed += wrong.empty() ? 0 : 1;
    }

    // Many at once, each its own entry.
    std::vector<std::string> wrongs(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < wrongs.size(); ++i) {
        threads.emplace_back([&, i] {
            const std::string body = noise(300000 + i, static_cast<uint32_t>(i + 2));
            const std::string url = server + "/store/parallel/" + std::to_string(i) + ".br";
            const Row put{"", true, url, token, body, 0, 10, 256 << 10, 201, "", nullptr};
            const Row get{"", false, url, token, "", mib, 10, 256 << 10, 200, "", &body};
            wrongs[i] = check(put, run(put));
            wrongs[i] += check(get, run(get));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < wrongs.size(); ++i) {
        std::printf("%s concurrent put and get %zu%s\n", wrongs[i].empty() ? "ok" : "FAILED", i, wrongs[i].c_str());
        failed += wrongs[i].empty() ? 0 : 1;
    }
    return failed == 0 ? 0 : 1;
}
