// Path texts as the launcher composes them: joined, never normalised, so the
// "." segment of a relative path stays in what is printed and handed on.
#pragma once

#include <string_view>

#include "platform.h"

namespace tarnwick {

// `left`, a backslash unless it already ends in a separator, then `right`.
NativeString join_path(std::u16string_view left, std::u16string_view right);

// The path without its last component, by the Windows path rules: "." and
// empty components are no components, so "C:\a\.\b" and "C:\a\.\b\.\" give
// "C:\a", and "C:\a\.\b\f" gives "C:\a\.\b". A root ("C:\", "C:",
// "\\server\share\", "\") has no parent: the result is then empty, as it is
// for a single relative component.
NativeString parent_path(std::u16string_view path);

}  // namespace tarnwick
