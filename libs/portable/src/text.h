// Text conversions between the system's UTF-16, the UTF-8 of the bin data and
// of redirected output, and the Unicode rules the launcher's decisions use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

inline bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Appends the UTF-8 form of a code point up to U+10FFFF. A surrogate's value
// gives the three bytes that the form would be, which valid UTF-8 never holds.
void append_utf8(std::string& out, uint32_t code_point);

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// UTF-8 to UTF-16; every maximal invalid subpart becomes one U+FFFD.
std::u16string utf8_to_utf16_lossy(const uint8_t* bytes, size_t length);

// ASCII-only literal text as UTF-16.
std::u16string ascii_to_utf16(std::string_view ascii);

// The text with every unpaired surrogate replaced by U+FFFD: well-formed
// UTF-16, for a console.
std::u16string utf16_well_formed_lossy(std::u16string_view text);

// True when the text holds no unpaired surrogate.
bool is_well_formed_utf16(std::u16string_view text);

// Full Unicode lower-casing (the text mapping, with multi-character results
// such as U+0130). The text must be well-formed.
std::u16string to_lower_full(std::u16string_view text);

// Unicode properties, for showing text to people.
bool is_grapheme_extend(uint32_t code_point);
bool is_printable(uint32_t code_point);

bool ends_with(std::u16string_view text, std::u16string_view suffix);

// Decimal rendering, for messages.
std::string decimal(uint64_t value);

}  // namespace tarnwick
