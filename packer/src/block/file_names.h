// Which names the launcher can create on Windows, and which two names are
// the same file there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::pack {

// Empty when `name`, one path component in UTF-8, can be created as a file or
// folder name on Windows as it is; otherwise what is wrong with it: invalid
// UTF-8, or what the launcher's windows_name_problem (windows_names.h)
// refuses: empty, "." and "..", control characters, the characters
// < > : " / \ | ? *, a trailing dot or space (Windows drops them), the reserved device
// names (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9 and COM/LPT with
// a superscript digit, also followed by an extension) and names longer than
// 255 UTF-16 units.
std::string name_problem(std::string_view name);

// The same for an application folder under Local AppData, by the rule the
// launcher applies to the folder it carries (app_folder_problem): also
// refused are the folders Windows keeps there and tarnwick-pack, the Windows
// toolkit's, ignoring letter case.
std::string folder_name_problem(std::string_view name);

// The longest stored path, in UTF-16 units after its ".\". The launcher
// writes a file at \\?\, Local AppData, the application folder and the path,
// and Windows holds 32,767 units in such a path; 767 are left for the rest
// (\\?\ and two separators, a folder name of up to 255 units and a Local
// AppData of up to 506).
inline constexpr size_t max_path_units = 32000;

// Empty when `path` is a stored entry path: ".\" and then one or more
// components separated by single backslashes, each passing name_problem, of
// max_path_units at most after the ".\".
std::string stored_path_problem(std::string_view path);

// Empty when `path`, which begins with ".\", has max_path_units at most after
// it; otherwise the message stored_path_problem gives for a path too long.
std::string stored_path_length_problem(std::string_view path);

// The text decoded as the launcher decodes a stored path (UTF-8, each invalid
// sequence U+FFFD), every UTF-16 unit replaced by its simple upper case, as
// Windows file systems compare names (one unit at a time, no mapping that
// changes the length, so characters beyond the Basic Multilingual Plane stay
// as they are), and encoded as UTF-8 again: two names with the same result
// are the same file there.
std::string fold_case(std::string_view text);

// True when `a` and `b` name the same file on a host whose file system
// compares names as `ignore_case` says: byte for byte (POSIX hosts), or
// ignoring letter case as fold_case does (Windows).
bool same_names(std::string_view a, std::string_view b, bool ignore_case);

// True when `path` is `folder` or lies below it, compared component by
// component as same_names does; `rest`, when given, is then set to the
// components of `path` after those of `folder` (empty for the folder
// itself). Both are taken as given: resolve them first.
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path, bool ignore_case,
                 std::filesystem::path* rest = nullptr);

// True when `name` has the form Windows gives a short (8.3) name: a base of
// at most 8 characters with a '~' after its first, an optional extension of
// at most 3, only characters a short name may hold (LONG~LMQ.TXT, PROGRA~1).
bool short_name_form(std::string_view name);

// Messages about a set of stored paths, each naming the paths involved: two
// paths that name the same file on Windows (equal, or equal but for letter
// case as fold_case sees it), a file whose path is also a folder on
// another entry's path, and a name of short-name form beside a name that is
// not a valid short name in the same folder: on volumes that keep short
// names the first can be the second's short name, and then both are one file.
std::vector<std::string> path_set_problems(const std::vector<std::string>& paths);


}  // namespace tarnwick::pack
