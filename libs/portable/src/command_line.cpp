/*
 * Splits a command line into arguments in one pass from left to right, and builds a line from a
 * program path and arguments. The splitter reads the program token by simpler rules than the rest,
 * so the encoder writes that token without escapes and escapes only what follows. Both sides must
 * agree on backslashes and quotes: as long as the program path holds no quote, splitting an
 * encoded line gives the same arguments back.
 */
#include "command_line.h"

namespace tarnwick {
namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
    std::vector<std::u16string> arguments;
    std::u16string current;
    size_t i = 0;

    // The first argument is a program path: quotes only group, nothing escapes.
    bool quoted = false;
    for (; i < line.size(); ++i) {
        char16_t c = line[i];
        if (c == u'"') {
            quoted = !quoted;
        } else if (!quoted && is_blank(c)) {
            break;
        } else {
            current += c;
        }
    }
    arguments.push_back(std::move(current));
    current.clear();
    while (i < line.size() && is_blank(line[i])) ++i;

    quoted = false;
    while (i < line.size()) {
        char16_t c = line[i];
        if (!quoted && is_blank(c)) {
            arguments.push_back(std::move(current));
            current.clear();
            while (i < line.size() && is_blank(line[i])) ++i;
        } else if (c == u'\\') {
            size_t run = 0;
            while (i + run < line.size() && line[i + run] == u'\\') ++run;
            bool before_quote = i + run < line.size() && line[i + run] == u'"';
            // Backslashes are special only in a run that ends at a quote. Three before a quote
            // give one backslash and a literal quote; four give two, and the quote is left for the
            // next pass to open or close quoting. The run in C:\dir stays as it is.
            current.append(before_quote ? run / 2 : run, u'\\');
            i += run;
            if (before_quote && run % 2 == 1) {
                current += u'"';
                ++i;
            }
        } else if (c == u'"' && !quoted) {
            quoted = true;
            ++i;
        } else if (c == u'"') {
            if (i + 1 == line.size()) {
                // A closing quote at the very end leaves quoting on, so the
                // argument is kept even when empty.
                ++i;
            } else if (line[i + 1] == u'"') {
                // A doubled quote inside quotes stands for one literal quote, and quoting stays
                // on.
                current += u'"';
                i += 2;
            } else {
                quoted = false;
                ++i;
            }
        } else {
            current += c;
            ++i;
        }
    }
    // After trailing blanks the last argument is already stored, so an empty, unquoted remainder
    // adds nothing.
    if (!current.empty() || quoted) arguments.push_back(std::move(current));
    return arguments;
}

}  // namespace tarnwick

namespace tarnwick {

SysError encode_command_line(std::u16string_view program, const std::vector<std::u16string>& arguments,
                             std::u16string& line) {
    // The program token is read back with quotes only grouping, so nothing in
    // it may be escaped.
    if (program.find(u'\0') != std::u16string_view::npos) return SysError{sys::invalid_parameter};
    line.assign(1, u'"');
    line += program;
    line += u'"';
    for (const std::u16string& argument : arguments) {
        if (argument.find(u'\0') != std::u16string::npos) return SysError{sys::invalid_parameter};
        const bool quote = argument.empty() || argument.find_first_of(u" \t") != std::u16string::npos;
        line += u' ';
        if (quote) line += u'"';
        size_t backslashes = 0;
        for (char16_t c : argument) {
            if (c == u'\\') {
                ++backslashes;
            } else {
                // The run before the quote is already in the line once; adding its length plus one
                // doubles it and escapes the quote. One backslash and a quote become three
                // backslashes and a quote.
                if (c == u'"') line.append(backslashes + 1, u'\\');
                backslashes = 0;
            }
            line += c;
        }
        if (quote) {
            // Doubled so that the closing quote is not read as escaped.
            line.append(backslashes, u'\\');
            line += u'"';
        }
    }
    return SysError{};
}

}  // namespace tarnwick
