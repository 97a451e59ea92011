// Windows only: the words the system or a DLL has for an error code.
#pragma once

#include <string>

namespace tarnwick::pack {

// The words for `error` in the message table of `module` (an HMODULE; the
// system's table when null), as UTF-8, without the line break and full stop
// at their end; "" when the table has none.
std::string message_text(void* module, unsigned long error);

}  // namespace tarnwick::pack
