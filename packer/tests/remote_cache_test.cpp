// The remote cache's URL and credentials, and what it does with a server
// that cannot be reached. The exchanges with a real server are tested with
// nginx (tests/http).
#include "block/remote_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::pack {
namespace {

// parse_cache_url of `text` with `token`: its problem, and the parts in `url`.
std::string parsed(const char* text, const char* token, CacheUrl& url) {
    // Only the URL and the token are set, so whatever a row expects comes from these two; the
    // other settings keep their defaults.
    RemoteCacheSettings settings;
    settings.url = text;
    settings.token = token;
    return parse_cache_url(settings, url);
}

// One row serves both outcomes: `shown` decides how `authorization` is read, so a refused row must
// leave `shown` empty even where its message repeats the URL.
struct UrlCase {
    const char* url;
    const char* token;
    const char* shown;          // "" when refused
    const char* authorization;  // or the start of the refusal
};

TEST(RemoteCache, UrlsAreShownWithoutCredentialsAndCheckedBeforeUse) {
    // Worked row: in u:p%3A%40 the password decodes to p:@, so the bytes u:p:@ are encoded, giving
    // dTpwOkA=. A user with no password still gets the colon: "user:" becomes dXNlcjo=.
    const UrlCase cases[] = {
        {"http://cache.example:8080/tarnwick/", "", "http://cache.example:8080/tarnwick", ""},
        {"https://h//", "", "https://h", ""},
        {"https://h", "", "https://h", ""},
        // RFC 7617's example, and a percent-encoded ':' and '@' in the password.
        {"https://Aladdin:open%20sesame@h/c", "", "https://h/c", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"http://u:p%3A%40@h/c", "", "http://h/c", "Basic dTpwOkA="},
        {"http://user@h", "", "http://h", "Basic dXNlcjo="},
        // The token wins over credentials in the URL.
        {"http://u:p@h/c", "t0k", "http://h/c", "Bearer t0k"},
        {"http://h/c", "t0k", "http://h/c", "Bearer t0k"},
        {"ftp://h/c", "", "", "the cache URL must begin with http:// or https://"},
        {"h/c", "", "", "the cache URL must begin with"},
        {"http:///c", "", "", "the cache URL http:///c names no host"},
        {"http://u:secret@/c", "", "", "the cache URL http:///c names no host"},
        {"http://h/c?x=1", "", "", "the cache URL http://h/c?x=1 has a query"},
        {"http://h/c#x", "", "", "the cache URL http://h/c#x has a query"},
        {"http://h/a b", "", "", "the cache URL holds a space"},
        {"http://h/a\r\nX: y", "", "", "the cache URL holds a space"},
        {"http://u:bad%zz@h", "", "", "the credentials in the cache URL http://h have a '%'"},
        {"http://h", "t0k\r\nX-Injected: 1", "", "TARNWICK_CACHE_TOKEN holds a space"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        CacheUrl url;
        const std::string problem = parsed(c.url, c.token, url);
        if (*c.shown != '\0') {
            EXPECT_EQ(problem, "");
            EXPECT_EQ(url.shown, c.shown);
            EXPECT_EQ(url.authorization, c.authorization);
        } else {
            // rfind with position 0 matches at the start only, so this asks whether the message
            // begins with the expected text; a row may therefore give just its first words.
            EXPECT_EQ(problem.rfind(c.authorization, 0), 0u) << problem;
            EXPECT_EQ(problem.find("secret"), std::string::npos);
            EXPECT_EQ(problem.find("t0k"), std::string::npos);
        }
    }
}

TEST(RemoteCache, CredentialsOverPlainHttpToAnotherHostAreWarnedOf) {
    // The last two hosts merely begin with a loopback name, so comparing prefixes would wrongly
    // spare them. LocalHost shows that case is ignored, and [::1]:80 that brackets and port are
    // set aside before the comparison.
    const struct {
        const char* url;
        const char* token;
        bool warned;
    } cases[] = {
        {"http://cache.example/c", "t", true},
        {"http://u:p@cache.example:8080/c", "", true},
        {"http://cache.example/c", "", false},
        {"https://cache.example/c", "t", false},
        {"http://127.0.0.1:8080/c", "t", false},
        {"http://LocalHost/c", "t", false},
        {"http://[::1]:80/c", "t", false},
        {"http://localhost.example/c", "t", true},
        {"http://127.0.0.1.example/c", "t", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CacheUrl url;
        // The warning is worked out from the parsed URL, so a row that did not parse would say
        // nothing about it.
        ASSERT_EQ(parsed(c.url, c.token, url), "");
        const std::string warning = plain_credentials_warning(url);
        EXPECT_EQ(!warning.empty(), c.warned) << warning;
        EXPECT_EQ(warning.find("u:p"), std::string::npos);
    }
}

// Port 9 of loopback (discard) has nothing listening here: the first
// request fails, the rest are not made, and the one fault is kept.
TEST(RemoteCache, AServerThatCannotBeReachedIsOneProblemAndThenOff) {
    RemoteCacheSettings settings;
    settings.url = "http://127.0.0.1:9/c";
    // Bounds the test if the port does not refuse the connection at once.
    settings.timeout_seconds = 2;
    RemoteCache cache;
    // Opening succeeds with no server there; the fault appears only at the first request.
    ASSERT_EQ(open_remote_cache(settings, cache), "");
    EXPECT_FALSE(remote_stream(cache, "a", "content"));
    // A copy, taken before the later calls, so that the comparison at the end shows they neither
    // replaced the text nor added to it.
    const std::string first = cache.problem;
    EXPECT_NE(first.find("GET a: "), std::string::npos) << first;
    EXPECT_TRUE(cache.off);
    EXPECT_FALSE(remote_stream(cache, "b", "content"));
    upload_stream(cache, "c", "stream");
    finish_uploads(cache);
    EXPECT_EQ(cache.problem, first);
    EXPECT_EQ(cache.uploads, 0u);
    EXPECT_TRUE(cache.uploaders.empty());
}

TEST(RemoteCache, TheLastRunIsKeptBesideTheStreams) {
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "remote-run";
    // The folder's name is fixed, so a record left by an earlier run that stopped at an ASSERT
    // would otherwise be found by the first load.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::optional<RemoteRunRecord> record;
    // A folder without a record is no error: the message is empty and the optional stays empty.
    EXPECT_EQ(load_remote_run(folder, record), "");
    EXPECT_FALSE(record);
    // The two counts differ so that a mix-up of hits and uploads would show.
    ASSERT_EQ(save_remote_run(folder, {"http://h/c", 12, 3}), "");
    ASSERT_EQ(load_remote_run(folder, record), "");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->url, "http://h/c");
    EXPECT_EQ(record->hits, 12u);
    EXPECT_EQ(record->uploads, 3u);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarnwick::pack
