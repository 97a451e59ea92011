// Bytes as UTF-16 code units (little-endian pairs).
//
// Splitting: any text splits into at least one argument, and splitting only
// drops or makes quotes, backslashes and blanks; every other unit survives in
// order.
//
// Encoding: an argument list encoded for the main program splits back into
// exactly that list, and a NUL anywhere is refused. The lists come from the
// input twice: its NUL-separated segments (the first, without its quotes, is
// the program), and the arguments that splitting the input itself gave, less
// their NULs.
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"

namespace tarnwick {
namespace {

using Args = std::vector<std::u16string>;

bool is_syntax(char16_t c) { return c == u'"' || c == u'\\' || c == u' ' || c == u'\t'; }

std::u16string without_syntax(std::u16string_view text) {
    std::u16string out;
    for (char16_t c : text) {
        if (!is_syntax(c)) out += c;
    }
    return out;
}

std::string describe(const Args& args) {
    std::string out = "[";
    for (size_t i = 0; i < args.size(); ++i) out += (i ? ", <" : "<") + fuzz::printable(args[i]) + ">";
    return out + "]";
}

std::u16string encoded(std::u16string_view program, const Args& arguments) {
    std::u16string line;
    SysError error = encode_command_line(program, arguments, line);
    FUZZ_CHECK(!error, "error " + std::to_string(error.code) + " for " + describe(arguments));
    return line;
}

void check_round_trip(const std::u16string& program, const Args& arguments) {
    std::u16string line = encoded(program, arguments);
    FUZZ_CHECK(line.compare(0, program.size() + 2, u"\"" + program + u"\"") == 0, fuzz::printable(line));
    Args expected = {program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    Args split = split_command_line(line);
    FUZZ_CHECK(split == expected, "encoded " + describe(expected) + " as <" + fuzz::printable(line) +
                                      ">, which splits into " + describe(split));
}

}  // namespace
}  // namespace tarnwick

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string line;
    for (size_t i = 0; i + 1 < size; i += 2) line += static_cast<char16_t>(data[i] | data[i + 1] << 8);

    Args split = split_command_line(line);
    FUZZ_CHECK(!split.empty(), fuzz::printable(line));
    std::u16string kept;
    for (const std::u16string& argument : split) kept += without_syntax(argument);
    FUZZ_CHECK(kept == without_syntax(line), fuzz::printable(line) + " -> " + describe(split));

    // A plain argument is written as it is; a NUL cannot be carried.
    std::u16string plain = without_syntax(line);
    bool has_nul = plain.find(u'\0') != std::u16string::npos;
    if (!plain.empty() && !has_nul) FUZZ_CHECK(encoded(u"p", {plain}) == u"\"p\" " + plain, fuzz::printable(plain));
    if (has_nul) {
        std::u16string ignored;
        FUZZ_CHECK(encode_command_line(u"p", {u"x", line}, ignored).code == sys::invalid_parameter,
                   fuzz::printable(line));
        FUZZ_CHECK(encode_command_line(line, {}, ignored).code == sys::invalid_parameter, fuzz::printable(line));
    }

    Args segments(1);
    for (char16_t c : line) {
        if (c == 0) segments.emplace_back();
        else segments.back() += c;
    }
    std::u16string program;
    for (char16_t c : segments[0]) {
        if (c != u'"') program += c;
    }
    check_round_trip(program, Args(segments.begin() + 1, segments.end()));
    // The split arguments, less their NULs, which no command line can carry.
    Args resplit(split.begin() + 1, split.end());
    for (std::u16string& argument : resplit) std::erase(argument, u'\0');
    check_round_trip(u"C:\\Program Files\\app\\.\\tarnwick.exe", resplit);
    return 0;
}
