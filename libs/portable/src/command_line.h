// The launcher's command line: splitting its own, and encoding the main
// program's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace tarnwick {

// Splits a non-empty command line into arguments. The first (the invocation
// name) ends at the first space or tab outside quotes, with quotes dropped
// and backslashes literal; the rest follow the usual Windows rules for
// quotes, doubled quotes and backslashes before a quote. The result is never
// empty. The text may hold unpaired surrogates; they are kept.
std::vector<std::u16string> split_command_line(std::u16string_view command_line);

// The main program's command line: the program path in quotes, unescaped,
// then each argument after one space, quoted when empty or holding a space or
// tab, with backslashes doubled only before a quote (and before a closing
// quote). No terminating NUL is included in `line`. Returns invalid_parameter,
// with `line` unspecified, when the path or an argument holds a NUL.
SysError encode_command_line(std::u16string_view program, const std::vector<std::u16string>& arguments,
                             std::u16string& line);

}  // namespace tarnwick
