// The parts of the main program's launch request that are plain text work:
// its environment block, its application name and the quoted form of a name
// in messages.
#pragma once

#include <string>
#include <string_view>

#include "platform.h"

namespace tarnwick {

// The launcher's environment with TARNWICK_APPNAME set to `app_name` (any
// existing spelling of that name replaced), sorted by name ignoring case,
// as a UTF-16 block ending in a double NUL. Entries without a name are left
// out; "=C:"-style entries are kept. Ends the run with the fatal-error report
// when the environment cannot be read or two names cannot be compared.
std::u16string build_environment_block(std::u16string_view app_name);

// The name handed to process creation for `path`: the path itself when the
// system takes it as it is, else its full path in extended-length form.
SysError application_name_for(const NativeString& path, NativeString& name);

// The last component of a path; empty when it has none (a root, "..").
std::u16string file_name_of(std::u16string_view path);

// `text` in double quotes with quote, backslash, control characters,
// combining marks, unpaired surrogates and unprintable characters escaped.
std::u16string quoted_for_message(std::u16string_view text);

}  // namespace tarnwick
