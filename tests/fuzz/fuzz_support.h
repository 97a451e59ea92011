// Helpers shared by the fuzz targets: a failed property aborts, so libFuzzer
// keeps the input; a run of the logic either returns or ends with the
// fatal-error report, which the fake platform turns into fake::FailFast.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fake_platform.h"

namespace tarnwick::fuzz {

[[noreturn]] inline void property_failed(const char* what, const std::string& detail, const char* file,
                                         int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, what, detail.c_str());
    std::abort();
}

// Aborts with the condition's text and `detail` (any std::string) when it is false.
#define FUZZ_CHECK(condition, detail)                                                   \
    do {                                                                                \
        if (!(condition)) {                                                             \
            ::tarnwick::fuzz::property_failed(#condition, (detail), __FILE__, __LINE__); \
        }                                                                               \
    } while (0)

// Runs `body`; the report text when it ended with the fatal-error report,
// nothing when it returned.
template <class Body>
std::optional<std::string> fatal_end(Body&& body) {
    try {
        body();
    } catch (const fake::FailFast&) {
        return fake::world().stderr_text;
    }
    return std::nullopt;
}

// The message of a failed-check report, or nothing when `report` is not of
// that form: "thread 'main' panicked at '<message>', <file>:<line>:<column>"
// on the first line, then at least the backtrace note.
inline std::optional<std::string> panic_message(const std::string& report, std::string_view file) {
    constexpr std::string_view head = "thread 'main' panicked at '";
    size_t line_end = report.find('\n');
    if (report.compare(0, head.size(), head) != 0 || line_end == std::string::npos) return std::nullopt;
    if (line_end + 1 >= report.size()) return std::nullopt;  // the backtrace note is missing
    std::string first = report.substr(0, line_end);
    std::string location = "', " + std::string(file) + ":";
    size_t at = first.rfind(location);
    if (at == std::string::npos || at < head.size()) return std::nullopt;
    // The location ends in <line>:<column>, both decimal.
    std::string_view rest = std::string_view(first).substr(at + location.size());
    size_t colon = rest.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == rest.size()) return std::nullopt;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (i != colon && (rest[i] < '0' || rest[i] > '9')) return std::nullopt;
    }
    return first.substr(head.size(), at - head.size());
}

inline std::string printable(std::string_view bytes, size_t limit = 200) {
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > limit) out += "...";
    return out;
}

inline std::string printable(std::u16string_view text, size_t limit = 200) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        char16_t c = text[i];
        if (c >= 0x20 && c < 0x7F && c != u'\\') {
            out += static_cast<char>(c);
        } else {
            char hex[12];
            std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
            out += hex;
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace tarnwick::fuzz
