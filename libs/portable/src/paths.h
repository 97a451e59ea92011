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

// The form in which a path is handed to the system so that its length is no
// limit: the path unchanged when it already is extended-length (\\?\, \??\)
// or is shorter than 247 units and absolute (drive and separator, or two
// separators); otherwise its full path (full_path_name), with \\?\ before a
// drive path, \\?\ in place of \\.\ and \\?\UNC\ in place of the two
// backslashes of a network path. Any path handed to the file system can take
// this form; process creation takes it as the application name.
// On failure `out` is unspecified and the error is full_path_name's.
SysError extended_length_form(const NativeString& path, NativeString& out);

// The last component of a path, as a path library sees it: trailing
// separators and "." components ignored, the prefix (drive, \\server\share,
// \\?\..., \\.\device) never counted. Empty when there is none: a root, a bare
// prefix, or a path ending in "..".
std::u16string file_name_of(std::u16string_view path);

}  // namespace tarnwick
