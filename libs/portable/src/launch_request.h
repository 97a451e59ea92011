// The parts of the main program's launch request that are plain text work:
// its environment block, its application name and the quoted form of a name
// in messages.
#pragma once

#include <string>
#include <string_view>

#include "paths.h"
#include "platform.h"

namespace tarnwick {

// The launcher's environment with TARNWICK_APPNAME set to `app_name`, as a
// UTF-16 block: every entry "name=value" and a NUL, then one more NUL.
// Entries split at the first "=" after their first character, so "=C:"-style
// entries keep their names; an entry without such an "=" is left out. An
// existing variable of that name in any letter case gets the new value and
// keeps its spelling, and no second one remains. The variables are ordered by
// name with the system's ordinal comparison ignoring case.
// Returns invalid_parameter, with `block` unspecified, when a name or value
// holds a NUL (no block can carry it). Ends the run with the fatal-error
// report when the environment cannot be read or two names cannot be compared.
SysError build_environment_block(std::u16string_view app_name, std::u16string& block);

// The application name handed to process creation for the main program.
inline SysError application_name_for(const NativeString& path, NativeString& name) {
    return extended_length_form(path, name);
}

// `text` in double quotes; inside, a backslash before each quote and
// backslash, \t \r \n \0 for those characters, and \u{hex} (lowercase, no
// leading zeros) for an unpaired surrogate, a grapheme-extending mark or a
// character that cannot be printed. Everything else is kept as it is.
std::u16string quoted_for_message(std::u16string_view text);

}  // namespace tarnwick
