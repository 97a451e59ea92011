/*
 * Checks the text that encode_command_line makes from a program path and an argument list. Fixed
 * cases pin the exact quoting, and a random round trip feeds the encoded line to
 * split_command_line and expects the same list back. The two functions have to agree: a change to
 * the quoting of one needs a matching change in the other.
 */
#include <gtest/gtest.h>

#include <random>

#include "command_line.h"
#include "test_support.h"

namespace tarnwick {
namespace {

using Args = std::vector<std::u16string>;

std::u16string encoded(std::u16string_view program, const Args& arguments) {
    std::u16string line;
    SysError error = encode_command_line(program, arguments, line);
    EXPECT_FALSE(error) << error.code;
    return line;
}

// Backslashes count only in front of a quote: n of them become 2n + 1 before a literal quote and
// 2n before the closing one, and elsewhere they stay as they are. Blanks force quotes, and so does
// an empty argument, which would otherwise vanish from the line; a quote character alone is
// escaped without them.
TEST(EncodeCommandLine, QuotesAndEscapesOnlyWhereTheSplitterNeedsIt) {
    const std::u16string program = u"C:\\Users\\u\\AppData\\Local\\tarnwick\\.\\tarnwick.exe";
    const std::u16string token = u"\"" + program + u"\"";
    struct Case {
        Args arguments;
        std::u16string rest;  // what follows the program token
    };
    const std::vector<Case> cases = {
        {{}, u""},
        {{u""}, u" \"\""},
        {{u"plain"}, u" plain"},
        {{u"a b"}, u" \"a b\""},
        {{u"a\tb"}, u" \"a\tb\""},
        {{u"C:\\dir\\"}, u" C:\\dir\\"},                   // no quotes: trailing backslash as it is
        {{u"C:\\my dir\\"}, u" \"C:\\my dir\\\\\""},       // quoted: doubled before the closing quote
        {{u"a\\\\\"b"}, u" a\\\\\\\\\\\"b"},               // a\\"b -> a, five backslashes, quote, b
        {{u"\""}, u" \\\""},
        {{u"say \"hi\""}, u" \"say \\\"hi\\\"\""},
        {{u"a\\b"}, u" a\\b"},
        {{u"x \\\\"}, u" \"x \\\\\\\\\""},
        {{u"\\\" "}, u" \"\\\\\\\" \""},
        {{u"\u00e9t\u00e9", u"\u4e2d\U0001F600"}, u" \u00e9t\u00e9 \u4e2d\U0001F600"},
        {{u"--silent-install", u"", u"a"}, u" --silent-install \"\" a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoded(program, c.arguments), token + c.rest) << test::utf8(c.rest);
    }
}

// The splitter takes backslashes in the first argument literally, so doubling the one before the
// closing quote would add a character to the path.
TEST(EncodeCommandLine, TheProgramTokenIsNeverEscaped) {
    EXPECT_EQ(encoded(u"C:\\Program Files\\app\\", {}), u"\"C:\\Program Files\\app\\\"");
    EXPECT_EQ(encoded(u"C:\\a\tb\\x.exe", {u"y"}), u"\"C:\\a\tb\\x.exe\" y");
}

// The strings holding a NUL are built with explicit lengths, since a plain literal would end at
// the NUL and the test would pass nothing unusual.
TEST(EncodeCommandLine, ANulCannotBeCarried) {
    std::u16string line;
    EXPECT_EQ(encode_command_line(u"C:\\x.exe", {u"a", std::u16string(u"b\0c", 3)}, line).code,
              sys::invalid_parameter);
    EXPECT_EQ(encode_command_line(std::u16string(u"C:\\x\0.exe", 9), {}, line).code, sys::invalid_parameter);
}

// The main program splits its command line by the same rules as the
// launcher's own splitter, so whatever list goes in must come back out.
TEST(EncodeCommandLine, TheLaunchersSplitterGivesTheListBack) {
    // The pieces favour quotes, backslashes and blanks, whose combinations are what the escaping
    // has to get right. No program holds a quote, because the program token has no way to escape
    // one.
    const std::vector<std::u16string> pieces = {
        u"a", u"b", u"\"", u"\\", u"\\\\", u" ", u"\t", u"\u00e9", u"\u4e2d", u"\U0001F600", u"=", u"-"};
    const std::vector<std::u16string> programs = {
        u"C:\\t.exe", u"C:\\Program Files\\t.exe", u"C:\\dir\\", u"\\\\srv\\share\\t.exe", u""};
    std::mt19937 random(20240611);
    // Gives 0 to n - 1. n must not be 0, or n - 1 would wrap to the largest size.
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    for (int round = 0; round < 2000; ++round) {
        // Up to 5 arguments of up to 7 pieces each; with 0 pieces an argument stays empty, so
        // empty ones are covered too.
        Args arguments(below(6));
        for (std::u16string& argument : arguments) {
            for (size_t n = below(8); n > 0; --n) argument += pieces[below(pieces.size())];
        }
        const std::u16string& program = programs[below(programs.size())];
        std::u16string line = encoded(program, arguments);

        Args expected = {program};
        expected.insert(expected.end(), arguments.begin(), arguments.end());
        ASSERT_EQ(split_command_line(line), expected) << "round " << round << ": " << test::utf8(line);
    }
}

}  // namespace
}  // namespace tarnwick
