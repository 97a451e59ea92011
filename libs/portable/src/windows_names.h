// Which names Windows can create as one file or folder name, and which of
// them may be an application folder under Local AppData. The launcher checks
// the folder it carries with this rule; the packer checks every name it packs
// and the folder it writes with the same one. No system call.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Empty when `name`, one path component, can be created on Windows as it is;
// otherwise what is wrong with it, in English. Refused: the empty name, "."
// and "..", an unpaired surrogate, control characters, the characters
// < > : " / \ | ? *, a trailing dot or space (Windows drops them), the
// reserved device names (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9
// and COM/LPT with a superscript 1, 2 or 3, also followed by an extension)
// and names longer than 255 UTF-16 units. A message that quotes the name
// quotes only a name that passed the checks for surrogates and controls.
std::u16string windows_name_problem(std::u16string_view name);

// Empty when `name` may be the application folder under Local AppData, the
// folder that --silent-install removes with everything in it:
// windows_name_problem's rule, and not a folder that Windows itself keeps in
// Local AppData (Microsoft, Packages, Temp, Programs, ...) nor one beginning
// with "Microsoft.", nor tarnwick-pack, where the Windows toolkit keeps its
// stream cache, compared as Windows file systems compare names: ignoring
// letter case. Otherwise what is wrong with it, saying why.
std::u16string app_folder_problem(std::u16string_view name);

}  // namespace tarnwick
