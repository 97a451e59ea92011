/*
 * Checks the text conversions, lowercase mapping and code point properties from text.h against
 * fixed expectations and, for simple lowercase mappings, a database read at run time. The fixed
 * cases concentrate on malformed input, where the lossy converters must put U+FFFD in place of
 * what they cannot decode. The tests share no state, so they can run in any order.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

std::u16string from_utf8(const std::string& bytes) {
    // Passing the size keeps embedded zero bytes: the "a\0b" case must come back as three units.
    return utf8_to_utf16_lossy(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(Utf8ToUtf16, OneReplacementPerMaximalInvalidSubpart) {
    struct Case {
        std::string bytes;
        std::u16string expected;
    };
    // In the mixed case, E1 80, E2, F0 91 92 and F1 BF are each a valid start cut short, giving
    // four replacements before the A. That A is written \x41 because a literal A would be read as
    // part of the \xBF escape.
    const std::vector<Case> cases = {
        {"plain", u"plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00e9\u20ac\U0001F600"},
        {"a\x80z", u"a\uFFFDz"},
        {"\xE2\x82z", u"\uFFFDz"},             // cut-off three-byte sequence: one
        {"\xF0\x9F\x98", u"\uFFFD"},           // cut off at the end
        {"\xC0\xAF", u"\uFFFD\uFFFD"},         // overlong: each byte on its own
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", u"\uFFFD\uFFFD\uFFFD\uFFFDA"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(from_utf8(c.bytes), c.expected) << c.bytes;
}

TEST(Utf16ToUtf8, LoneSurrogatesBecomeReplacementCharacters) {
    std::u16string text = u"a";
    text += static_cast<char16_t>(0xD83D);
    text += u"b\U0001F600";
    text += static_cast<char16_t>(0xDE00);
    EXPECT_EQ(utf16_to_utf8_lossy(text), "a\xEF\xBF\xBD" "b\xF0\x9F\x98\x80\xEF\xBF\xBD");
    EXPECT_FALSE(is_well_formed_utf16(text));
    EXPECT_TRUE(is_well_formed_utf16(u"b\U0001F600\u00e9"));
}

TEST(ToLowerFull, UsesTheFullTextMapping) {
    EXPECT_EQ(to_lower_full(u"SETUP-INSTALL.EXE"), u"setup-install.exe");
    EXPECT_EQ(to_lower_full(u"\u00c9T\u00c9 \u0394\u0399\u0391"), u"\u00e9t\u00e9 \u03b4\u03b9\u03b1");
    // One unit becomes two here, so the result can be longer than the input.
    EXPECT_EQ(to_lower_full(u"\u0130"), u"i\u0307");
    EXPECT_EQ(to_lower_full(u"\u212a"), u"k");
    EXPECT_EQ(to_lower_full(u"\U00010400"), u"\U00010428");  // outside the BMP
    EXPECT_EQ(to_lower_full(u"\u00df\u4e2d"), u"\u00df\u4e2d");
}

// Every simple lowercase mapping of the database, and every code point it
// lists without one, as the launcher's compacted tables give it (U+0130 has a
// longer mapping, tested above).
TEST(ToLowerFull, AgreesWithTheDatabaseOnEverySimpleMapping) {
    std::ifstream database(TARNWICK_UNICODE_DATA);
    ASSERT_TRUE(database) << TARNWICK_UNICODE_DATA;
    // Above U+FFFF this builds a surrogate pair: 0x10400 leaves 0x400, giving D801 DC00.
    auto text_of = [](uint32_t cp) {
        if (cp < 0x10000) return std::u16string(1, static_cast<char16_t>(cp));
        cp -= 0x10000;
        return std::u16string{static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
    };
    size_t mappings = 0;
    for (std::string line; std::getline(database, line);) {
        std::vector<std::string> fields;
        // The <= keeps an empty last field, so "a;" splits into "a" and "".
        for (size_t start = 0, end; start <= line.size(); start = end + 1) {
            end = line.find(';', start);
            if (end == std::string::npos) end = line.size();
            fields.push_back(line.substr(start, end - start));
        }
        ASSERT_GE(fields.size(), 14u) << line;
        const uint32_t cp = static_cast<uint32_t>(std::stoul(fields[0], nullptr, 16));
        if (cp == 0x130 || (cp >= 0xD800 && cp < 0xE000)) continue;
        // An empty field 13 means no lowercase mapping, so the code point must come back
        // unchanged.
        const uint32_t lower = fields[13].empty() ? cp : static_cast<uint32_t>(std::stoul(fields[13], nullptr, 16));
        mappings += lower != cp;
        EXPECT_EQ(to_lower_full(text_of(cp)), text_of(lower)) << fields[0];
    }
    // Without this floor, an empty database would pass with nothing compared.
    EXPECT_GT(mappings, 1000u);
}

// The rejected code points come from different groups, so losing one group from the tables fails
// on its own line.
TEST(UnicodeProperties, MarksAndPrintables) {
    EXPECT_TRUE(is_grapheme_extend(0x0301));
    EXPECT_FALSE(is_grapheme_extend('a'));
    EXPECT_TRUE(is_printable('a'));
    EXPECT_TRUE(is_printable(' '));
    EXPECT_TRUE(is_printable(0x00e9));
    EXPECT_FALSE(is_printable(0x0007));
    EXPECT_FALSE(is_printable(0x200B));   // format character
    EXPECT_FALSE(is_printable(0x00A0));   // a space other than U+0020
    EXPECT_FALSE(is_printable(0xE000));   // private use
    EXPECT_FALSE(is_printable(0x0378));   // unassigned
}

}  // namespace
}  // namespace tarnwick
