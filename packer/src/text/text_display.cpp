#include "text_display.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace tarnwick::pack {
namespace {

#include "name_tables.inc"

template <class Unit, size_t N>
bool in_ranges(const Unit (&ranges)[N][2], char32_t code) {
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), code,
                               [](char32_t value, const Unit(&range)[2]) { return value < range[0]; });
    return it != std::begin(ranges) && code <= (*(it - 1))[1];
}

std::string hex_byte(unsigned char value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02X", value);
    return buffer;
}

// Marks and embeddings that reorder the text around them, so that a name
// can be shown as another (setup<U+202E>gnp.exe reads as setupexe.png).
bool bidi_control(char32_t code) {
    return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

struct Utf8Char {
    char32_t code = 0;
    size_t length = 0;  // bytes taken: the sequence, or the maximal invalid subpart
    bool valid = false;
};

// One code point at `at` (< text.size()), or the maximal invalid subpart
// there: the unit of replacement the launcher's decoder uses.
Utf8Char decode_utf8(std::string_view text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    size_t continuation;
    char32_t code;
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

}  // namespace


bool valid_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        Utf8Char d = decode_utf8(text, at);
        if (!d.valid) return false;
        at += d.length;
    }
    return true;
}

size_t display_width(std::string_view text) {
    size_t width = 0;
    for (size_t at = 0; at < text.size();) {
        Utf8Char d = decode_utf8(text, at);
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

std::string printable(std::string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        Utf8Char d = decode_utf8(text, at);
        bool control = d.code < 0x20 || d.code == 0x7F || (d.code >= 0x80 && d.code <= 0x9F);
        if (!d.valid || control || bidi_control(d.code)) {
            for (size_t i = 0; i < d.length; ++i) out += hex_byte(static_cast<unsigned char>(text[at + i]));
        } else {
            out.append(text.substr(at, d.length));
        }
        at += d.length;
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string valid_text(std::string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        Utf8Char d = decode_utf8(text, at);
        out.append(d.valid ? text.substr(at, d.length) : std::string_view("\xEF\xBF\xBD"));
        at += d.length;
    }
    return out;
}

std::string hex_of(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace tarnwick::pack
