#include "file_names.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>

#include "block/folded_paths.h"
#include "host/host_files.h"
#include "text/text_display.h"
#include "text.h"
#include "windows_names.h"

namespace tarnwick::pack {
namespace {

#include "name_tables.inc"

std::u16string utf16_of(std::string_view text) {
    return utf8_to_utf16_lossy(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The upper case Windows compares a name's UTF-16 unit with.
char16_t upper_unit(char16_t unit) {
    auto it = std::lower_bound(std::begin(upper_simple), std::end(upper_simple), unit,
                               [](const uint16_t(&pair)[2], char16_t value) { return pair[0] < value; });
    return it != std::end(upper_simple) && (*it)[0] == unit ? (*it)[1] : unit;
}

// A name that Windows keeps as its own short name: no other short name is
// made for it. Case does not matter, as names are compared without it.
bool valid_short_name(std::string_view name) {
    const size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || extension.size() > 3 || extension.find('.') != std::string_view::npos) {
        return false;
    }
    for (char c : name) {
        const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && std::string_view("!#$%&'()-@^_`{}~.").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string name_problem(std::string_view name) {
    if (!valid_utf8(name)) return "the name is not valid UTF-8";
    return utf16_to_utf8_lossy(windows_name_problem(utf16_of(name)));
}

std::string folder_name_problem(std::string_view name) {
    if (!valid_utf8(name)) return "the name is not valid UTF-8";
    return utf16_to_utf8_lossy(app_folder_problem(utf16_of(name)));
}

std::string stored_path_problem(std::string_view path) {
    if (path.substr(0, 2) != ".\\") return "the path does not begin with .\\";
    std::string_view rest = path.substr(2);
    for (;;) {
        size_t end = rest.find('\\');
        std::string problem = name_problem(rest.substr(0, end));
        if (!problem.empty()) return problem;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return stored_path_length_problem(path);
}

std::string stored_path_length_problem(std::string_view path) {
    const size_t units = utf16_of(path.substr(2)).size();
    if (units > max_path_units) {
        return "the path has " + std::to_string(units) + " UTF-16 units, more than the " +
               std::to_string(max_path_units) + " that fit under Local AppData on Windows";
    }
    return {};
}

bool short_name_form(std::string_view name) {
    const std::string_view base = name.substr(0, name.find('.'));
    const size_t tilde = base.find('~', 1);
    return valid_short_name(name) && tilde != std::string_view::npos && tilde + 1 < base.size();
}

std::string fold_case(std::string_view text) {
    // Decoded as the launcher decodes a stored path, so that names it would
    // make the same (two invalid sequences both become U+FFFD) fold the same.
    std::u16string units = utf16_of(text);
    for (char16_t& unit : units) unit = upper_unit(unit);
    return utf16_to_utf8_lossy(units);
}

bool same_names(std::string_view a, std::string_view b, bool ignore_case) {
    return a == b || (ignore_case && fold_case(a) == fold_case(b));
}

bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path, bool ignore_case,
                 std::filesystem::path* rest) {
    auto inside = path.begin();
    for (const std::filesystem::path& component : folder) {
        if (inside == path.end() || !same_names(path_utf8(component), path_utf8(*inside), ignore_case)) return false;
        ++inside;
    }
    if (rest != nullptr) {
        rest->clear();
        for (; inside != path.end(); ++inside) *rest /= *inside;
    }
    return true;
}

std::vector<std::string> path_set_problems(const std::vector<std::string>& paths) {
    std::vector<std::string> problems;
    FoldedPaths<const std::string*> files;    // the first path of each file
    FoldedPaths<const std::string*> folders;  // a path inside each folder
    for (const std::string& path : paths) {
        auto [it, added] = add_path(files, path, &path);
        if (!added) {
            if (*it->second == path) {
                problems.push_back(printable(path) + ": the path appears twice");
            } else {
                problems.push_back(printable(path) + ": same file as " + printable(*it->second) +
                                   " on Windows, where names ignore letter case");
            }
        }
        for (std::string& folder : folded_folders(path)) add_folded(folders, std::move(folder), &path);
    }
    for (const auto& [folded, path] : files.entries) {
        if (const std::string* const* inside = find_folded(folders, folded)) {
            problems.push_back(printable(*path) + ": is a file, but " + printable(**inside) +
                               " needs a folder of that name");
        }
    }
    // Names by folder, files and folders alike: a short name can stand for either.
    FoldedPaths<FoldedPaths<std::string>> names;  // folder -> name -> its path
    for (const std::string& path : paths) {
        for (size_t start = 2; start <= path.size();) {
            const size_t end = std::min(path.find('\\', start), path.size());
            add_path(entry_for(names, path.substr(0, start)), path.substr(start, end - start), path.substr(0, end));
            start = end + 1;
        }
    }
    for (const auto& [folder, names_there] : names.entries) {
        const std::map<std::string, std::string>& entries = names_there.entries;
        const auto long_name = std::find_if(entries.begin(), entries.end(),
                                            [](const auto& entry) { return !valid_short_name(entry.first); });
        if (long_name == entries.end()) continue;
        for (const auto& [name, path] : entries) {
            if (short_name_form(name)) {
                problems.push_back(printable(path) + ": has the form of a short (8.3) name, which on volumes "
                                   "with short names can be the short name of " + printable(long_name->second) +
                                   " or of another long name in its folder");
            }
        }
    }
    return problems;
}



}  // namespace tarnwick::pack
