/*
 * Checks how a command line becomes a list of arguments, and what the launcher takes when it has
 * none. split_command_line reads the first argument by simpler rules than the rest, so each set of
 * rules has its own table. read_arguments is run against the fake platform, whose command line and
 * module path the tests set before the call.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include "main.h"
#include "test_support.h"

namespace tarnwick {
namespace {

using Args = std::vector<std::u16string>;

// Before a quote, 2n backslashes give n and the quote groups, while 2n + 1 give n and a literal
// quote: three and a quote become one backslash and a quote. Inside quotes a doubled quote is a
// literal one. Quotes left open run to the end, and a lone quote still makes an empty argument.
TEST(SplitCommandLine, FollowsTheWindowsRulesAfterTheFirstArgument) {
    struct Case {
        std::u16string rest;
        Args expected;
    };
    const std::vector<Case> cases = {
        {u"a \"b c\" d", {u"a", u"b c", u"d"}},
        {u"a\\\\b", {u"a\\\\b"}},
        {u"a\\\\\"b c\"", {u"a\\b c"}},
        {u"a\\\"b", {u"a\"b"}},
        {u"\"a\"\"b\"", {u"a\"b"}},
        {u"x \"\" y", {u"x", u"", u"y"}},
        {u"\"abc", {u"abc"}},
        {u"", {}},
        {u"a\t\t b  ", {u"a", u"b"}},
        {u"\"\"", {u""}},
        {u"\"", {u""}},
        {u"\"a b\"c d", {u"a bc", u"d"}},
        {u"\\\\\\\"", {u"\\\""}},
        {u"\\\\\\\\\"a b\"", {u"\\\\a b"}},
        {u"a\\", {u"a\\"}},
        {u"\"a\"\"\"", {u"a\""}},
        {u"\u00e9t\u00e9 \U0001F600", {u"\u00e9t\u00e9", u"\U0001F600"}},
    };
    for (const Case& c : cases) {
        Args args = split_command_line(u"prog.exe " + c.rest);
        // Must stop the test here, as begin() + 1 below is not valid on an empty list.
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(args[0], u"prog.exe");
        EXPECT_EQ(Args(args.begin() + 1, args.end()), c.expected) << test::utf8(c.rest);
    }
}

// A blank at the very start ends an empty first argument, so " leading" gives two arguments.
TEST(SplitCommandLine, TheFirstArgumentOnlyGroupsWithQuotes) {
    struct Case {
        std::u16string line;
        Args expected;
    };
    const std::vector<Case> cases = {
        {u"\"C:\\Program Files\\app\\setup.exe\" x", {u"C:\\Program Files\\app\\setup.exe", u"x"}},
        {u"C:\\dir\\\"a b\"\\t.exe", {u"C:\\dir\\a b\\t.exe"}},  // backslashes never escape here
        {u"a\\\"b c", {u"a\\b c"}},
        {u" leading", {u"", u"leading"}},
        {u"\t", {u""}},
        {u"\"\"", {u""}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.expected) << test::utf8(c.line);
}

using ReadArguments = test::FakeWorldTest;

TEST_F(ReadArguments, AbsentOrEmptyCommandLineGivesTheOwnPath) {
    fake::world().module_path = u"C:\\Some Dir\\My-Install.exe";
    fake::world().has_command_line = false;
    EXPECT_EQ(read_arguments(), Args{u"C:\\Some Dir\\My-Install.exe"});

    fake::world().has_command_line = true;
    fake::world().command_line = u"";
    EXPECT_EQ(read_arguments(), Args{u"C:\\Some Dir\\My-Install.exe"});
    // The path standing in for the argument also feeds the choice of mode: this one turns install
    // mode on.
    EXPECT_TRUE(decide_modes(read_arguments()).install_mode);

    // Even when the module path cannot be had, the list keeps one element, an empty string, and
    // the run goes on.
    fake::world().faults.push_back({"module_path", sys::access_denied});
    EXPECT_EQ(read_arguments(), Args{u""});
}

TEST_F(ReadArguments, AnUnpairedSurrogateEndsTheRun) {
    fake::world().command_line = u"launcher.exe ok ";
    // The surrogate is appended as a number because a universal character name may not denote one.
    // The x behind it is no low surrogate, so it stays unpaired.
    fake::world().command_line += static_cast<char16_t>(0xD800);
    fake::world().command_line += u"x";
    std::string report = test::fatal_report([] { read_arguments(); });
    EXPECT_NE(report.find("thread 'main' panicked at 'command-line argument is not valid Unicode: "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("libs/portable/src/main.cpp:"), std::string::npos) << report;
    // The report must not go to standard output, which stays empty.
    EXPECT_TRUE(fake::world().stdout_text.empty());
}

}  // namespace
}  // namespace tarnwick
