// How untrusted text is decoded, measured and shown in messages and JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::pack {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// Columns that `text` (UTF-8) takes on a terminal: two for wide and fullwidth
// East Asian characters, none for combining marks and format characters, one
// for everything else, an invalid byte included.
size_t display_width(std::string_view text);

// `text` for a message: control characters, DEL, the bidirectional marks,
// embeddings, overrides and isolates (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069) and bytes that are not part of valid UTF-8 are
// shown as \xNN, one per byte, so a damaged block can neither drive the
// terminal nor show one name as another. Everything else is kept.
std::string printable(std::string_view text);

// `text` with A to Z lower-cased and every other byte as it is: for names
// that compare in ASCII case only (file name suffixes, host names, tags).
std::string ascii_lower(std::string_view text);

// `text` as valid UTF-8, for JSON: each maximal invalid subpart becomes
// U+FFFD, as the launcher itself decodes it.
std::string valid_text(std::string_view text);

// Lowercase hexadecimal of bytes.
std::string hex_of(const unsigned char* bytes, size_t size);

}  // namespace tarnwick::pack
