/*
 * Converts text between UTF-8 and UTF-16, lowercases it, and classifies code points by table. The
 * decoders walk the input once, assemble a code point, and pass it to append_utf8 or append_utf16
 * for encoding. The lossy conversions report no error: each malformed piece becomes U+FFFD and the
 * walk goes on. Lowercasing and the range tests binary-search tables from unicode_tables.inc,
 * which must therefore stay sorted. No function here keeps state between calls.
 */
#include "text.h"

#include <algorithm>

namespace tarnwick {
namespace {

#include "unicode_tables.inc"

constexpr char16_t replacement = 0xFFFD;

// Expects cp to be at most 0x10FFFF. U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and low
// ten bits 0x200 give D83D DE00.
void append_utf16(std::u16string& out, uint32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

template <size_t N>
bool in_ranges(const uint32_t (&ranges)[N][2], uint32_t cp) {
    // Finds the first range starting above cp, so only the one before it can contain cp. This
    // needs ranges that ascend without overlap. The begin test covers a cp below the first range,
    // where there is none before.
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                               [](uint32_t value, const uint32_t(&range)[2]) { return value < range[0]; });
    return it != std::begin(ranges) && cp <= (*(it - 1))[1];
}

}  // namespace

// Surrogate values are encoded like any other, so callers must replace unpaired ones first.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
    std::string out;
    // Only a minimum: non-ASCII text takes more bytes than units.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            append_utf8(out, replacement);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u16string utf8_to_utf16_lossy(const uint8_t* bytes, size_t length) {
    std::u16string out;
    // Enough for any input, since no sequence yields more units than it has bytes.
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out += lead;
            ++i;
            continue;
        }
        // Sequence length and the allowed range of the second byte (the
        // table of well-formed UTF-8 byte sequences); the first byte that
        // breaks it ends a maximal invalid subpart.
        size_t need = 0;
        uint8_t second_lo = 0x80, second_hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and
            // values above U+10FFFF (F4).
            if (lead == 0xE0) second_lo = 0xA0;
            if (lead == 0xED) second_hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) second_lo = 0x90;
            if (lead == 0xF4) second_hi = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        // Keeps the lead's payload bits: the mask is 0x1F, 0x0F or 0x07 for need 1, 2 or 3.
        uint32_t cp = lead & (0x3F >> need);
        size_t j = 1;
        for (; j <= need; ++j) {
            if (i + j >= length) break;
            uint8_t b = bytes[i + j];
            uint8_t lo = j == 1 ? second_lo : 0x80;
            uint8_t hi = j == 1 ? second_hi : 0xBF;
            if (b < lo || b > hi) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        // The byte that broke the sequence is not consumed, as it may start a character itself. E2
        // 82 41 stops at j = 2, giving one U+FFFD and then "A".
        if (j <= need) {
            out += replacement;
            i += j;
            continue;
        }
        append_utf16(out, cp);
        i += need + 1;
    }
    return out;
}

// Widens byte by byte, so the input must be pure ASCII.
std::u16string ascii_to_utf16(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// Replaces unit for unit, so the length never changes.
std::u16string utf16_well_formed_lossy(std::u16string_view text) {
    std::u16string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        if (is_high_surrogate(out[i]) && i + 1 < out.size() && is_low_surrogate(out[i + 1])) {
            ++i;
        } else if (is_high_surrogate(out[i]) || is_low_surrogate(out[i])) {
            out[i] = replacement;
        }
    }
    return out;
}

bool is_well_formed_utf16(std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            ++i;
        } else if (is_high_surrogate(text[i]) || is_low_surrogate(text[i])) {
            return false;
        }
    }
    return true;
}

// Σ always lowers to σ here: the final-sigma rule only chooses between two
// non-ASCII letters, which none of the launcher's suffix tests can tell apart.
std::u16string to_lower_full(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        auto special = std::find_if(std::begin(lower_special), std::end(lower_special),
                                    [cp](const LowerSpecial& s) { return s.code == cp; });
        // Special mappings go first because one can yield several code points; zero entries are
        // unused slots.
        if (special != std::end(lower_special)) {
            for (uint32_t lower : special->lower) {
                if (lower != 0) append_utf16(out, lower);
            }
            continue;
        }
        // The last run that starts at or before cp.
        auto run = std::upper_bound(std::begin(lower_simple), std::end(lower_simple), cp,
                                    [](uint32_t value, const LowerRun& r) { return value < r.first; });
        uint32_t lower = cp;
        if (run != std::begin(lower_simple)) {
            --run;
            const uint32_t offset = cp - run->first;
            // A run covers every stride-th code point. With first 0x100, stride 2 and count 3,
            // 0x102 is mapped, but 0x101 falls between steps and 0x106 lies past the end.
            if (offset % run->stride == 0 && offset / run->stride < run->count) lower = cp + run->delta;
        }
        append_utf16(out, lower);
    }
    return out;
}

bool is_grapheme_extend(uint32_t code_point) { return in_ranges(grapheme_extend, code_point); }

bool is_printable(uint32_t code_point) { return in_ranges(printable, code_point); }

// The size test must come first, or the subtraction would wrap. An empty suffix always matches.
bool ends_with(std::u16string_view text, std::u16string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string decimal(uint64_t value) {
    // The largest 64-bit value has 20 digits. They are stored lowest first and then read
    // backwards; the do loop makes zero give "0".
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::string out;
    while (n > 0) out += digits[--n];
    return out;
}

}  // namespace tarnwick
