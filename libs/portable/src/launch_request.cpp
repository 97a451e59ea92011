/*
 * Turns the launcher's environment into the block for the child process and renders text for
 * messages. The block is parsed into name and value views, the application name is put in, the
 * variables are sorted and then written out again. The views own nothing, so the text they point
 * into has to outlive them. Quoting is separate and walks UTF-16 units, joining surrogate pairs
 * before it decides what to escape.
 */
#include "launch_request.h"

#include <algorithm>
#include <vector>

#include "fatal.h"
#include "text.h"

namespace tarnwick {
namespace {

// ---- environment --------------------------------------------------------------

struct Variable {
    // Both point into the block that was parsed or into a caller's text, so copying a Variable
    // copies no characters.
    std::u16string_view name;
    std::u16string_view value;
};

// Negative, zero or positive, like a three-way compare. A failed comparison ends the run, since
// the returned number has no value left to report it.
int compare_names(std::u16string_view a, std::u16string_view b) {
    int order = 0;
    if (SysError error = compare_ordinal_ignore_case(a.data(), a.size(), b.data(), b.size(), order)) {
        fatal_error(u"comparing environment keys failed", error);
    }
    return order;
}

std::vector<Variable> parse_environment(std::u16string_view block) {
    std::vector<Variable> variables;
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find(u'\0', start);
        // Without a closing NUL the last entry runs to the end of the block; start then lands one
        // past the size and the loop stops.
        if (end == std::u16string_view::npos) end = block.size();
        if (end == start) break;  // the empty entry that ends the block
        std::u16string_view entry = block.substr(start, end - start);
        // A leading "=" belongs to the name: the per-drive directories are
        // kept as "=C:=C:\dir".
        size_t equals = entry.find(u'=', 1);
        // An entry such as "=C:=C:\dir" gives the name "=C:" and the value "C:\dir"; "A=" is kept
        // with an empty value.
        if (equals != std::u16string_view::npos) {
            variables.push_back(Variable{entry.substr(0, equals), entry.substr(equals + 1)});
        }
        start = end + 1;
    }
    return variables;
}

// Names match as the system matches them, ignoring case. Should the block
// carry the name more than once, only the first stays, so the child cannot
// read a stale value.
void set_variable(std::vector<Variable>& variables, std::u16string_view name, std::u16string_view value) {
    bool found = false;
    for (size_t i = 0; i < variables.size();) {
        if (compare_names(variables[i].name, name) != 0) {
            ++i;
        } else if (!found) {
            variables[i].value = value;
            found = true;
            ++i;
        } else {
            // The index stays put, because the next variable has moved into this slot.
            variables.erase(variables.begin() + static_cast<ptrdiff_t>(i));
        }
    }
    if (!found) variables.push_back(Variable{name, value});
}

// ---- quoting ------------------------------------------------------------------

void append_code_escape(std::u16string& out, uint32_t code) {
    static const char digits[] = "0123456789abcdef";
    std::u16string hex;
    do {
        // Digits come out lowest first, so each goes in front: 0x301 yields 1, 0, 3 and reads
        // "301". The do loop gives zero one digit.
        hex.insert(hex.begin(), static_cast<char16_t>(digits[code & 0xF]));
        code >>= 4;
    } while (code != 0);
    out += u"\\u{" + hex + u"}";
}

}  // namespace

SysError build_environment_block(std::u16string_view app_name, std::u16string& block) {
    // Has to live until the block is written, since the parsed names and values are views into it.
    std::u16string current;
    if (SysError error = environment_block(current)) fatal_error(u"failure getting env string from OS", error);

    std::vector<Variable> variables = parse_environment(current);
    set_variable(variables, u"TARNWICK_APPNAME", app_name);
    // Insertion keeps names that compare equal in their order, without the
    // temporary buffer of a merge sort; a block holds a few dozen names.
    std::vector<Variable> sorted;
    sorted.reserve(variables.size());
    for (const Variable& variable : variables) {
        auto at = std::upper_bound(sorted.begin(), sorted.end(), variable, [](const Variable& a, const Variable& b) {
            return compare_names(a.name, b.name) < 0;
        });
        sorted.insert(at, variable);
    }

    block.clear();
    for (const Variable& variable : sorted) {
        // Parsed pieces were split at NULs, so only app_name can fail this test.
        if (variable.name.find(u'\0') != std::u16string_view::npos ||
            variable.value.find(u'\0') != std::u16string_view::npos) {
            return SysError{sys::invalid_parameter};
        }
        block += variable.name;
        block += u'=';
        block += variable.value;
        block += u'\0';
    }
    // At least one entry precedes this, so the block ends in two NULs, as in
    // "A=1\0TARNWICK_APPNAME=x.exe\0\0".
    block += u'\0';
    return SysError{};
}

std::u16string quoted_for_message(std::u16string_view text) {
    std::u16string out = u"\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // Each continue here moves on to the next unit of the text, past the surrogate handling
        // below.
        switch (unit) {
            case u'"': out += u"\\\""; continue;
            case u'\\': out += u"\\\\"; continue;
            case u'\t': out += u"\\t"; continue;
            case u'\r': out += u"\\r"; continue;
            case u'\n': out += u"\\n"; continue;
            case u'\0': out += u"\\0"; continue;
            default: break;
        }
        size_t units = 1;
        uint32_t code = unit;
        if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((unit - 0xD800u) << 10) + (text[i + 1] - 0xDC00u);
            units = 2;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            append_code_escape(out, unit);
            continue;
        }
        if (is_grapheme_extend(code) || !is_printable(code)) {
            append_code_escape(out, code);
        } else {
            out.append(text.substr(i, units));
        }
        // Steps over the low half of a pair, which would otherwise be seen again as unpaired.
        i += units - 1;
    }
    out += u'"';
    return out;
}

}  // namespace tarnwick
