#include "file_names.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>

#include "host/text_display.h"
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
        if (end == std::string_view::npos) return {};
        rest.remove_prefix(end + 1);
    }
}

std::string fold_case(std::string_view text) {
    // Decoded as the launcher decodes a stored path, so that names it would
    // make the same (two invalid sequences both become U+FFFD) fold the same.
    std::u16string units = utf8_to_utf16_lossy(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (char16_t& unit : units) unit = upper_unit(unit);
    return utf16_to_utf8_lossy(units);
}


std::vector<std::string> path_set_problems(const std::vector<std::string>& paths) {
    std::vector<std::string> problems;
    std::map<std::string, const std::string*> files;    // folded path -> first path
    std::map<std::string, const std::string*> folders;  // folded folder -> a path inside it
    for (const std::string& path : paths) {
        std::string folded = fold_case(path);
        auto [it, added] = files.emplace(folded, &path);
        if (!added) {
            if (*it->second == path) {
                problems.push_back(printable(path) + ": the path appears twice");
            } else {
                problems.push_back(printable(path) + ": same file as " + printable(*it->second) +
                                   " on Windows, where names ignore letter case");
            }
        }
        for (size_t end = path.find('\\', 2); end != std::string::npos; end = path.find('\\', end + 1)) {
            folders.emplace(folded.substr(0, end), &path);
        }
    }
    for (const auto& [folded, path] : files) {
        auto folder = folders.find(folded);
        if (folder != folders.end()) {
            problems.push_back(printable(*path) + ": is a file, but " + printable(*folder->second) +
                               " needs a folder of that name");
        }
    }
    return problems;
}



}  // namespace tarnwick::pack
