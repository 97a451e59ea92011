/*
 * Judges names and stored paths by the rules of Windows, and turns text into forms fit for
 * comparing, for messages and for JSON. The checks, the width count and the escaping writers step
 * through UTF-8 with decode_utf8 and move on by the length it returns, which is at least 1, so
 * their loops end. stored_path_problem applies name_problem to each component of one path, while
 * path_set_problems compares whole paths with each other through fold_case. Problems come back as
 * text, empty when there are none, and no state is kept between calls.
 */
#include "file_names.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>

#include "text.h"

namespace tarnwick::pack {
namespace {

#include "name_tables.inc"

// Ask `valid`, not `code`, whether the bytes were good: an invalid piece carries U+FFFD, which is
// also a character that valid text can contain.
struct Decoded {
    char32_t code = 0;
    size_t length = 0;  // bytes taken: the sequence, or the maximal invalid subpart
    bool valid = false;
};

// One code point at `at`, or the maximal invalid subpart there (the unit of
// replacement the launcher's decoder uses).
Decoded decode_utf8(std::string_view text, size_t at) {
    // `at` must lie inside the text, since the lead byte is read without a check. The cast keeps
    // bytes from 0x80 up from turning negative where char is signed.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    size_t continuation;
    char32_t code;
    // Some leads narrow the range of the first continuation byte only; the loop below restores the
    // full range after it. Lead E0 followed by 80 is refused with length 1, because those bytes
    // would begin a code point that fits in fewer bytes.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }
    size_t length = 1;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and then 0x20AC.
    // When a byte does not fit, `length` covers only the bytes accepted before it, so the caller
    // decodes the refused byte afresh as a possible lead.
    for (size_t k = 0; k < continuation; ++k) {
        if (at + length >= text.size()) return {0xFFFD, length, false};
        unsigned char next = byte(at + length);
        if (next < low || next > high) return {0xFFFD, length, false};
        code = (code << 6) | (next & 0x3F);
        ++length;
        low = 0x80;
        high = 0xBF;
    }
    return {code, length, true};
}

template <class Unit, size_t N>
bool in_ranges(const Unit (&ranges)[N][2], char32_t code) {
    // The search finds the first range that starts above `code`, so only the range before it can
    // hold the code. This needs ranges that are sorted and do not overlap; both ends belong to a
    // range.
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), code,
                               [](char32_t value, const Unit(&range)[2]) { return value < range[0]; });
    return it != std::begin(ranges) && code <= (*(it - 1))[1];
}

// The upper case Windows compares a name's UTF-16 unit with.
char16_t upper_unit(char16_t unit) {
    // The pairs must be sorted by their first unit for this search. A unit without a pair is
    // returned unchanged, and the two halves of a surrogate pair are looked up separately.
    auto it = std::lower_bound(std::begin(upper_simple), std::end(upper_simple), unit,
                               [](const uint16_t(&pair)[2], char16_t value) { return pair[0] < value; });
    return it != std::end(upper_simple) && (*it)[0] == unit ? (*it)[1] : unit;
}

std::string hex_byte(unsigned char value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02X", value);
    return buffer;
}

// Bytes from 0x80 up stay as they are, which lets reserved_device_name compare UTF-8 superscripts
// after this call.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// CON, NUL, COM1 and the rest open a device instead of a file, with or
// without an extension and with trailing spaces before it.
bool reserved_device_name(std::string_view name) {
    // The first dot counts, not the last: "nul.tar.gz" gives "nul", and "con .txt" gives "con "
    // and then "con" once the space is gone.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    std::string upper = upper_ascii(stem);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$") {
        return true;
    }
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
    // Not empty, since the size was checked above. "COM10" is no device here: its "10" is two
    // bytes long but is none of the superscripts, which also take two bytes each.
    std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";  // superscript 1, 2, 3
}

}  // namespace

bool valid_utf8(std::string_view text) {
    // Empty text is valid. The first bad piece settles the answer, so the rest is not decoded.
    for (size_t at = 0; at < text.size();) {
        Decoded d = decode_utf8(text, at);
        if (!d.valid) return false;
        at += d.length;
    }
    return true;
}

// Returns the first problem found, so the order of the checks decides the message. UTF-8 is
// checked before the loop because the loop does not look at `valid`.
std::string name_problem(std::string_view name) {
    if (name.empty()) return "empty name";
    if (name == "." || name == "..") return "'" + std::string(name) + "' is not a file name";
    if (!valid_utf8(name)) return "the name is not valid UTF-8";
    size_t utf16_units = 0;
    for (size_t at = 0; at < name.size();) {
        Decoded d = decode_utf8(name, at);
        if (d.code < 0x20) return "the name contains a control character, which Windows does not allow";
        if (d.code == '<' || d.code == '>' || d.code == ':' || d.code == '"' || d.code == '/' || d.code == '\\' ||
            d.code == '|' || d.code == '?' || d.code == '*') {
            // The cast loses nothing, as the characters tested for are all ASCII.
            return std::string("the name contains '") + static_cast<char>(d.code) +
                   "', which Windows does not allow in names";
        }
        // A code point above U+FFFF takes a surrogate pair, so 128 of them make 256 units and
        // exceed the limit, while 255 characters below that pass.
        utf16_units += d.code >= 0x10000 ? 2 : 1;
        at += d.length;
    }
    if (name.back() == '.' || name.back() == ' ') {
        return "the name ends in a dot or a space, which Windows removes from names";
    }
    if (reserved_device_name(name)) return "'" + std::string(name) + "' is a reserved device name on Windows";
    if (utf16_units > 255) return "the name is longer than 255 UTF-16 units, the limit of Windows";
    return {};
}

std::string stored_path_problem(std::string_view path) {
    if (path.substr(0, 2) != ".\\") return "the path does not begin with .\\";
    std::string_view rest = path.substr(2);
    for (;;) {
        size_t end = rest.find('\\');
        std::string problem = name_problem(rest.substr(0, end));
        if (!problem.empty()) return problem;
        if (end == std::string_view::npos) return {};
        rest.remove_prefix(end + 1);
    }
}

// The result is a key for comparing, not a name to store or show; path_set_problems keeps the
// original path beside it for its messages.
std::string fold_case(std::string_view text) {
    // Decoded as the launcher decodes a stored path, so that names it would
    // make the same (two invalid sequences both become U+FFFD) fold the same.
    std::u16string units = utf8_to_utf16_lossy(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (char16_t& unit : units) unit = upper_unit(unit);
    return utf16_to_utf8_lossy(units);
}

// Counts columns, not bytes or characters. The double-width table is asked first, so a code in
// both tables would count 2; an invalid piece counts 1 however many bytes it has.
size_t display_width(std::string_view text) {
    size_t width = 0;
    for (size_t at = 0; at < text.size();) {
        Decoded d = decode_utf8(text, at);
        if (!d.valid) {
            width += 1;
        } else if (in_ranges(double_width, d.code)) {
            width += 2;
        } else if (!in_ranges(zero_width, d.code)) {
            width += 1;
        }
        at += d.length;
    }
    return width;
}

// The maps point into `paths`, which must stay unchanged while they are in use. A repeated key
// keeps its first path, so each later duplicate is reported against that one.
std::vector<std::string> path_set_problems(const std::vector<std::string>& paths) {
    std::vector<std::string> problems;
    std::map<std::string, const std::string*> files;    // folded path -> first path
    std::map<std::string, const std::string*> folders;  // folded folder -> a path inside it
    for (const std::string& path : paths) {
        std::string folded = fold_case(path);
        auto [it, added] = files.emplace(folded, &path);
        if (!added) {
            if (*it->second == path) {
                problems.push_back(printable(path) + ": the path appears twice");
            } else {
                problems.push_back(printable(path) + ": same file as " + printable(*it->second) +
                                   " on Windows, where names ignore letter case");
            }
        }
        for (size_t end = path.find('\\', 2); end != std::string::npos; end = path.find('\\', end + 1)) {
            folders.emplace(folded.substr(0, end), &path);
        }
    }
    // Runs after the maps are complete, so the order of the paths does not matter: .\a and .\A\b
    // clash over the key .\A whichever comes first.
    for (const auto& [folded, path] : files) {
        auto folder = folders.find(folded);
        if (folder != folders.end()) {
            problems.push_back(printable(*path) + ": is a file, but " + printable(*folder->second) +
                               " needs a folder of that name");
        }
    }
    return problems;
}

// Escapes byte by byte: U+0085 is stored as C2 85 and comes out as \xC2\x85. A backslash in the
// text is not escaped, so the result is for reading and cannot be turned back reliably.
std::string printable(std::string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        Decoded d = decode_utf8(text, at);
        bool control = d.code < 0x20 || d.code == 0x7F || (d.code >= 0x80 && d.code <= 0x9F);
        if (!d.valid || control) {
            for (size_t i = 0; i < d.length; ++i) out += hex_byte(static_cast<unsigned char>(text[at + i]));
        } else {
            out.append(text.substr(at, d.length));
        }
        at += d.length;
    }
    return out;
}

// The result includes its quotes. Invalid pieces are replaced before anything else is tested,
// since the last branch copies raw bytes and would carry them into the output.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        Decoded d = decode_utf8(text, at);
        if (!d.valid) {
            out += "\\ufffd";
        } else if (d.code == '"') {
            out += "\\\"";
        } else if (d.code == '\\') {
            out += "\\\\";
        } else if (d.code == '\n') {
            out += "\\n";
        } else if (d.code == '\r') {
            out += "\\r";
        } else if (d.code == '\t') {
            out += "\\t";
        } else if (d.code < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(d.code));
            out += buffer;
        } else {
            out.append(text.substr(at, d.length));
        }
        at += d.length;
    }
    return out + "\"";
}

}  // namespace tarnwick::pack
