#include "paths.h"

namespace tarnwick {
namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// Length of the part that no parent can be taken from: "X:" with its
// separator, "\\server\share" with its separator (which also covers "\\?\X:\"
// and "\\.\device"), or a lone leading separator.
size_t root_length(std::u16string_view path) {
    if (path.size() >= 2 && path[1] == u':' && !is_separator(path[0])) {
        return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
    }
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        size_t end = 2;
        for (int part = 0; part < 2; ++part) {
            while (end < path.size() && !is_separator(path[end])) ++end;
            if (end < path.size()) ++end;
        }
        return end;
    }
    return !path.empty() && is_separator(path[0]) ? 1 : 0;
}

// Moves `end` back over trailing separators and "." components.
size_t trim_back(std::u16string_view path, size_t root, size_t end) {
    while (end > root) {
        if (is_separator(path[end - 1])) {
            --end;
        } else if (path[end - 1] == u'.' && (end - 1 == root || is_separator(path[end - 2]))) {
            --end;
        } else {
            break;
        }
    }
    return end;
}

}  // namespace

NativeString join_path(std::u16string_view left, std::u16string_view right) {
    NativeString joined(left);
    if (joined.empty() || !is_separator(joined.back())) joined += u'\\';
    joined += right;
    return joined;
}

NativeString parent_path(std::u16string_view path) {
    const size_t root = root_length(path);
    size_t end = trim_back(path, root, path.size());
    if (end == root) return {};
    while (end > root && !is_separator(path[end - 1])) --end;
    end = trim_back(path, root, end);
    return NativeString(path.substr(0, end));
}

}  // namespace tarnwick
