/*
 * Carries out one GET or PUT of a whole body over WinHTTP, blocking the calling thread until the
 * answer or a problem is there. The first call loads the library and opens one session that later
 * requests share; after that the shared state is read and not written, so requests can run side by
 * side. A request then goes through fixed steps: crack the URL, connect, set timeouts and headers,
 * send, receive the status and, for GET, read the body in pieces. Each step returns "" or a
 * problem in words, and a problem stops the steps after it. Besides WinHTTP's own timeouts for
 * single waits, an overall deadline is checked between pieces of a body.
 */
#include <windows.h>
#include <bcrypt.h>  // for win32_bcrypt.h
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "host/host_files.h"
#include "host/http_client.h"
#include "host/win32_message_text.h"
#include "win32_bcrypt.h"  // win32::look_up

namespace tarnwick::pack {
namespace {

using Clock = std::chrono::steady_clock;

// WinHTTP's entry points from the System32 copy of winhttp.dll: it is no
// KnownDLL, so imported it would be looked for beside the program first.
struct WinHttpFunctions {
    decltype(&WinHttpOpen) open = nullptr;
    decltype(&WinHttpConnect) connect = nullptr;
    decltype(&WinHttpOpenRequest) open_request = nullptr;
    decltype(&WinHttpSetOption) set_option = nullptr;
    decltype(&WinHttpSetTimeouts) set_timeouts = nullptr;
    decltype(&WinHttpAddRequestHeaders) add_request_headers = nullptr;
    decltype(&WinHttpSendRequest) send_request = nullptr;
    decltype(&WinHttpWriteData) write_data = nullptr;
    decltype(&WinHttpReceiveResponse) receive_response = nullptr;
    decltype(&WinHttpQueryHeaders) query_headers = nullptr;
    decltype(&WinHttpQueryDataAvailable) query_data_available = nullptr;
    decltype(&WinHttpReadData) read_data = nullptr;
    decltype(&WinHttpCloseHandle) close_handle = nullptr;
    decltype(&WinHttpCrackUrl) crack_url = nullptr;
};

// Written once under call_once, then only read.
WinHttpFunctions winhttp;
// Kept after loading because error_text looks up the words of WinHTTP's codes in this module.
HMODULE winhttp_module = nullptr;
HINTERNET session = nullptr;  // one for the process: WinHTTP pools its connections
std::once_flag loaded;
// Holds what load_once returned: "" after success, otherwise the reason, which later requests
// report again without a new attempt.
std::string load_problem;

// The most one read or write moves, 65536 bytes. The deadline is checked between pieces, so this
// also bounds how much is asked for between two checks.
constexpr DWORD piece_size = 64 << 10;

// Fills local variables first and copies them to the globals only at the end, so a load that fails
// halfway leaves the function table, module and session null.
std::string load_once() {
    HMODULE module = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return "cannot load winhttp.dll from System32: " + system_error_text(GetLastError()) +
               "; the remote cache needs this part of Windows";
    }
    WinHttpFunctions found;
    // The chain stops at the first name not found, so the last error read below belongs to that
    // lookup.
    if (!win32::look_up(module, "WinHttpOpen", found.open) || !win32::look_up(module, "WinHttpConnect", found.connect) ||
        !win32::look_up(module, "WinHttpOpenRequest", found.open_request) ||
        !win32::look_up(module, "WinHttpSetOption", found.set_option) ||
        !win32::look_up(module, "WinHttpSetTimeouts", found.set_timeouts) ||
        !win32::look_up(module, "WinHttpAddRequestHeaders", found.add_request_headers) ||
        !win32::look_up(module, "WinHttpSendRequest", found.send_request) ||
        !win32::look_up(module, "WinHttpWriteData", found.write_data) ||
        !win32::look_up(module, "WinHttpReceiveResponse", found.receive_response) ||
        !win32::look_up(module, "WinHttpQueryHeaders", found.query_headers) ||
        !win32::look_up(module, "WinHttpQueryDataAvailable", found.query_data_available) ||
        !win32::look_up(module, "WinHttpReadData", found.read_data) ||
        !win32::look_up(module, "WinHttpCloseHandle", found.close_handle) ||
        !win32::look_up(module, "WinHttpCrackUrl", found.crack_url)) {
        // Taken before FreeLibrary, which may set a last error of its own.
        const DWORD error = GetLastError();
        FreeLibrary(module);
        return "winhttp.dll in System32 lacks an entry point the remote cache needs: " + system_error_text(error);
    }
    // The system's proxy settings, automatic ones included where Windows
    // knows them (8.1 and later); older versions refuse the access type.
    HINTERNET opened = found.open(L"tarnwick-pack", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
    if (opened == nullptr) {
        opened = found.open(L"tarnwick-pack", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    }
    // Both access types failed; the error reported is that of the second attempt.
    if (opened == nullptr) {
        const DWORD error = GetLastError();
        FreeLibrary(module);
        return "cannot open a WinHTTP session: " + system_error_text(error);
    }
    // From here on handles can be closed and errors put into words, since both go through these
    // globals. They are set inside call_once, so a thread that returns from load_http_library sees
    // all three.
    winhttp = found;
    winhttp_module = module;
    session = opened;
    return "";
}

// Windows' words for the usual WinHTTP codes, for a winhttp.dll without
// its message table (Wine's).
const char* usual_words(DWORD error) {
    // The default text says little, but error_text appends the number, so an unlisted code can
    // still be told apart.
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was terminated abnormally";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
        case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "An error occurred in the secure channel support";
        default: return "WinHTTP error";
    }
}

// WinHTTP's own codes have their words in winhttp.dll, not in the system's
// message table.
std::string error_text(DWORD error) {
    // WinHTTP's codes are taken as 12000 to 12999. Anything outside, such as 5 for access denied,
    // gets the system's words.
    if (error < WINHTTP_ERROR_BASE || error > WINHTTP_ERROR_BASE + 999) return system_error_text(error);
    const std::string words = message_text(winhttp_module, error);
    // With no message table, code 12029 becomes "A connection with the server could not be
    // established (error 12029)".
    return (words.empty() ? usual_words(error) : words) + " (error " + std::to_string(error) + ")";
}

// Owns one WinHTTP handle and closes it on every way out of a request. Copying is deleted because
// two owners would close the same handle twice; null means the handle was never opened.
struct InternetHandle {
    HINTERNET handle = nullptr;
    InternetHandle() = default;
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() {
        if (handle != nullptr) winhttp.close_handle(handle);
    }
};

// One request in progress: its handles, where it goes (for problems), and
// when it must have ended.
struct Exchange {
    // Declared before the request on purpose or not, the order matters: members are destroyed in
    // reverse, so the request is closed before the connection it was made from.
    InternetHandle connection;
    InternetHandle request;
    std::string server;  // host:port, as problems name it
    uint64_t timeout_seconds = 0;
    // Taken when the exchange is made, so time spent resolving, connecting and waiting counts
    // toward a deadline that is computed later.
    Clock::time_point start = Clock::now();
    // set_deadline must run before past_deadline is asked: a default time point is the clock's
    // epoch, which would count as long past.
    Clock::time_point deadline;
    uint64_t deadline_seconds = 0;
};

// Serves both limits; the number shows which one ended the request, timeout_seconds for a single
// wait or deadline_seconds for the whole transfer.
std::string timed_out(uint64_t seconds) { return "timed out after " + std::to_string(seconds) + " s"; }

// The codes of a TLS connection refused by either side (an untrusted
// certificate, say).
bool tls_error(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return true;
        default: return false;
    }
}

// What a failed call means, in words: `doing` names the step.
std::string call_problem(const Exchange& exchange, const std::string& doing, DWORD error) {
    // Wine gives the socket's WSAETIMEDOUT where Windows gives its own code.
    if (error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT) return timed_out(exchange.timeout_seconds);
    // The specific causes come first because they say more than the step does; `doing` is used
    // only when none of them fits.
    if (error == ERROR_WINHTTP_NAME_NOT_RESOLVED) {
        return "cannot resolve the host of " + exchange.server + ": " + error_text(error);
    }
    if (error == ERROR_WINHTTP_CANNOT_CONNECT) return "cannot connect to " + exchange.server + ": " + error_text(error);
    if (tls_error(error)) return "the TLS connection with " + exchange.server + " failed: " + error_text(error);
    // `doing` must end so that the server can follow it: "waiting for the answer from" gives
    // "waiting for the answer from host:443 failed: ...".
    return doing + " " + exchange.server + " failed: " + error_text(error);
}

// The overall limit from the start: timeout_seconds, plus a second for
// every min_rate bytes of the body.
void set_deadline(Exchange& exchange, const HttpSettings& settings, uint64_t body_size) {
    // At least 1, so that a min_rate of 0 does not divide by zero.
    const uint64_t rate = std::max<uint64_t>(settings.min_rate, 1);
    // With the default settings a body of 1 MiB gets 10 + 1048576 / 262144 = 14 seconds. The
    // division rounds down, so a body below min_rate adds nothing.
    exchange.deadline_seconds = settings.timeout_seconds + body_size / rate;
    // Converted to nanoseconds, 2^32 seconds is about 4.3e18 and still fits a signed 64-bit count;
    // a much larger number would overflow the clock's type. The uncapped value stays in
    // deadline_seconds for the message.
    const uint64_t capped = std::min<uint64_t>(exchange.deadline_seconds, uint64_t{1} << 32);
    exchange.deadline = exchange.start + std::chrono::seconds(capped);
}

bool past_deadline(const Exchange& exchange) { return Clock::now() > exchange.deadline; }

// Cracks the URL, connects and makes the request with its timeouts, no
// redirects and the Authorization header. Returns "" or the problem.
std::string open_exchange(Exchange& exchange, const HttpSettings& settings, const std::string& url,
                          const wchar_t* verb) {
    // Set before any WinHTTP call, because call_problem names it when one times out.
    exchange.timeout_seconds = settings.timeout_seconds;
    // The path conversion serves here only to turn UTF-8 into UTF-16. The string must outlive
    // `parts`, whose pointers point into it.
    const std::wstring wide_url = path_from_utf8(url).native();
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks WinHTTP to point at that part inside the URL instead
    // of copying it to a buffer.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    const bool cracked = winhttp.crack_url(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts);
    // Saved at once, before building a string can change the last error.
    const DWORD error = cracked ? 0 : GetLastError();
    // An unknown scheme is let through to the next check, which has the clearer message for it.
    if (!cracked && error != ERROR_WINHTTP_UNRECOGNIZED_SCHEME) {
        return "the URL " + url + " is not one WinHTTP can read: " + error_text(error);
    }
    if (!cracked || (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        return "the URL " + url + " is neither http:// nor https://";
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target = parts.dwUrlPathLength > 0 ? std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) : L"/";
    if (parts.dwExtraInfoLength > 0) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // nPort holds the scheme's default, 80 or 443, when the URL names no port. The name is made
    // before the first step whose problem mentions it.
    exchange.server = path_utf8(std::filesystem::path(host)) + ":" + std::to_string(parts.nPort);

    // This only makes a handle; the network connection is made when the request is sent, so an
    // unreachable server shows up there.
    exchange.connection.handle = winhttp.connect(session, host.c_str(), parts.nPort, 0);
    if (exchange.connection.handle == nullptr) {
        return "cannot connect to " + exchange.server + ": " + error_text(GetLastError());
    }
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    exchange.request.handle = winhttp.open_request(exchange.connection.handle, verb, target.c_str(), nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (exchange.request.handle == nullptr) return call_problem(exchange, "a request to", GetLastError());

    // The same limit goes to resolving, connecting, sending and receiving. WinHTTP takes these as
    // int, hence the cap at INT_MAX.
    const int milliseconds = static_cast<int>(std::min<uint64_t>(settings.timeout_seconds * 1000, INT_MAX));
    // The wait for the response headers has a limit of its own in WinHTTP, set by a separate
    // option.
    DWORD response_timeout = static_cast<DWORD>(milliseconds);
    // Credentials must never follow a redirect to another server.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    // A failure here ends the exchange before anything is sent, so no request goes out with
    // redirects still enabled.
    if (!winhttp.set_timeouts(exchange.request.handle, milliseconds, milliseconds, milliseconds, milliseconds) ||
        !winhttp.set_option(exchange.request.handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout,
                            sizeof response_timeout) ||
        !winhttp.set_option(exchange.request.handle, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) {
        return call_problem(exchange, "setting up the request to", GetLastError());
    }
    if (!settings.authorization.empty()) {
        // A line break would start a header of its own.
        if (settings.authorization.find_first_of("\r\n") != std::string::npos) {
            return "the Authorization value holds a line break";
        }
        const std::wstring header = L"Authorization: " + path_from_utf8(settings.authorization).native();
        if (!winhttp.add_request_headers(exchange.request.handle, header.c_str(), static_cast<DWORD>(header.size()),
                                         WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
            // The problem names the server and leaves the header's value out, since it is a
            // credential.
            return "cannot add the Authorization header to the request to " + exchange.server + " (" +
                   error_text(GetLastError()) + ")";
        }
    }
    return "";
}

// After the request is sent: waits for the answer and reads its status.
std::string receive_status(Exchange& exchange, HttpResponse& response) {
    // Must succeed before any header can be queried or any of the body read.
    if (!winhttp.receive_response(exchange.request.handle, nullptr)) {
        return call_problem(exchange, "waiting for the answer from", GetLastError());
    }
    // The number flag makes WinHTTP write a DWORD here instead of text.
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!winhttp.query_headers(exchange.request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return call_problem(exchange, "reading the status from", GetLastError());
    }
    // Any status counts as an answer: a 404 is returned with an empty problem, for the caller to
    // judge.
    response.status = static_cast<long>(status);
    return "";
}

// The Content-Length of the answer, or -1 without one.
int64_t content_length(const Exchange& exchange) {
    // Room for any 64-bit number in decimal. The size passed is in bytes, not characters.
    wchar_t text[32];
    DWORD size = sizeof text;
    if (!winhttp.query_headers(exchange.request.handle, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                               text, &size, WINHTTP_NO_HEADER_INDEX)) {
        return -1;
    }
    wchar_t* end = nullptr;
    const unsigned long long value = std::wcstoull(text, &end, 10);
    // Text without digits, text with something after them ("12a") and values above INT64_MAX all
    // count as no length. wcstoull gives its largest value on overflow, which the last test
    // catches.
    return end == text || *end != L'\0' || value > INT64_MAX ? -1 : static_cast<int64_t>(value);
}

std::string too_long(uint64_t max_body) { return "the answer is longer than " + std::to_string(max_body) + " bytes"; }

// Appends the answer to `body` until WinHTTP reports its end. On a problem `body` may hold a part
// of it, which http_get clears.
std::string read_body(Exchange& exchange, const HttpSettings& settings, uint64_t max_body, std::string& body) {
    const int64_t length = content_length(exchange);
    // A stated length over the limit is refused before any of the body is read.
    if (length >= 0 && static_cast<uint64_t>(length) > max_body) return too_long(max_body);
    // A stated length gives a tighter deadline than the limit does: with the defaults and a
    // max_body of 1 GiB the limit allows 4106 seconds, but a Content-Length of 1 MiB only 14, both
    // counted from the start of the exchange.
    set_deadline(exchange, settings, length >= 0 ? static_cast<uint64_t>(length) : max_body);
    std::string piece(piece_size, '\0');
    while (true) {
        if (past_deadline(exchange)) return timed_out(exchange.deadline_seconds);
        // Only what has arrived: a read of more waits until it all has (Wine
        // does), which a server that trickles would stretch past the deadline.
        DWORD available = 0;
        if (!winhttp.query_data_available(exchange.request.handle, &available)) {
            return call_problem(exchange, "reading the answer from", GetLastError());
        }
        // Nothing available after a successful call means the body has ended, not that more is on
        // its way.
        if (available == 0) return "";
        // One byte past the limit tells a body that is too long.
        const uint64_t room = max_body - body.size();
        // With max_body 100000 and 65536 bytes held, room is 34464 and at most 34465 are read.
        // With exactly 100000 held, room is 0 and one byte is asked for, which proves the body too
        // long if it comes. The body never grows past max_body, so room cannot wrap.
        const DWORD wanted = std::min<DWORD>(available, room >= piece_size ? piece_size : static_cast<DWORD>(room + 1));
        DWORD got = 0;
        if (!winhttp.read_data(exchange.request.handle, piece.data(), wanted, &got)) {
            return call_problem(exchange, "reading the answer from", GetLastError());
        }
        if (got == 0) return "";
        // Checked before appending, so the extra byte is never stored.
        if (body.size() + got > max_body) return too_long(max_body);
        body.append(piece.data(), got);
    }
}

}  // namespace

std::string load_http_library() {
    // Threads that arrive during the first load wait here until it is done, so the reads of
    // load_problem after it need no lock.
    std::call_once(loaded, [] { load_problem = load_once(); });
    return load_problem;
}

HttpResponse http_get(const HttpSettings& settings, const std::string& url, uint64_t max_body) {
    HttpResponse response;
    if (!load_http_library().empty()) {
        response.problem = load_problem;
        return response;
    }
    Exchange exchange;
    set_deadline(exchange, settings, max_body);
    response.problem = open_exchange(exchange, settings, url, L"GET");
    // A GET has no body, so both data lengths are 0 and receive_status can follow directly.
    if (response.problem.empty() && !winhttp.send_request(exchange.request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        response.problem = call_problem(exchange, "sending the request to", GetLastError());
    }
    if (response.problem.empty()) response.problem = receive_status(exchange, response);
    if (response.problem.empty()) response.problem = read_body(exchange, settings, max_body, response.body);
    // The caller gets a whole body or an empty one, never a part.
    if (!response.problem.empty()) response.body.clear();
    return response;
}

HttpResponse http_put(const HttpSettings& settings, const std::string& url, std::string_view body) {
    HttpResponse response;
    if (!load_http_library().empty()) {
        response.problem = load_problem;
        return response;
    }
    // WinHttpSendRequest takes the length in a DWORD.
    if (body.size() > MAXDWORD) {
        response.problem = "the body of " + std::to_string(body.size()) + " bytes is too large to send with WinHTTP";
        return response;
    }
    Exchange exchange;
    set_deadline(exchange, settings, body.size());
    response.problem = open_exchange(exchange, settings, url, L"PUT");
    // Sends the headers and announces the full length but none of the body; the loop below must
    // then write exactly that many bytes before the answer is asked for.
    if (response.problem.empty() &&
        !winhttp.send_request(exchange.request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                              static_cast<DWORD>(body.size()), 0)) {
        response.problem = call_problem(exchange, "sending the request to", GetLastError());
    }
    while (response.problem.empty() && !body.empty()) {
        if (past_deadline(exchange)) {
            response.problem = timed_out(exchange.deadline_seconds);
            break;
        }
        // A body of 100000 bytes goes out as 65536 and then 34464, if each write takes all it is
        // given.
        const DWORD step = static_cast<DWORD>(std::min<size_t>(body.size(), piece_size));
        DWORD written = 0;
        if (!winhttp.write_data(exchange.request.handle, body.data(), step, &written)) {
            response.problem = call_problem(exchange, "sending the body to", GetLastError());
        } else if (written == 0 || written > step) {
            // Zero bytes written would repeat this loop without progress, and more than `step`
            // would move the view past what was offered.
            response.problem = "sending the body to " + exchange.server + " failed: WinHTTP wrote " +
                               std::to_string(written) + " of " + std::to_string(step) + " bytes";
        } else {
            // A short write is fine: the view advances by what was taken, and the next round
            // starts at the rest.
            body.remove_prefix(written);
        }
    }
    // Reached without a problem only once the whole body is written; an empty body skips the loop
    // and comes here at once.
    if (response.problem.empty()) response.problem = receive_status(exchange, response);
    return response;
}

}  // namespace tarnwick::pack
