/*
 * Splits and joins Windows path text by scanning characters, keeping no state between calls;
 * extended_length_form alone turns to the system, through full_path_name. There are two notions of
 * where a path begins: parent_path works backwards to root_length, which counts the separator
 * after a drive or share, while file_name_of works forwards from prefix_of, which leaves that
 * separator out and knows the verbatim forms. A change to one does not carry over to the other.
 */
#include "paths.h"

namespace tarnwick {
namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

bool starts_with(std::u16string_view text, std::u16string_view prefix) {
    // substr clamps the count, so a text shorter than the prefix compares unequal instead of being
    // read past its end.
    return text.substr(0, prefix.size()) == prefix;
}

bool starts_with_drive(std::u16string_view path) {
    return path.size() >= 2 && !is_separator(path[0]) && path[1] == u':';
}

bool starts_with_two_separators(std::u16string_view path) {
    return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

// Verbatim (\\?\) paths take only the backslash as a separator.
size_t component_end(std::u16string_view path, size_t start, bool verbatim) {
    size_t i = start;
    while (i < path.size() && !(verbatim ? path[i] == u'\\' : is_separator(path[i]))) ++i;
    // Equals path.size() when no separator follows, so callers must check before stepping over
    // one.
    return i;
}

struct Prefix {
    size_t length = 0;
    bool verbatim = false;
};

// \\?\UNC\server\share, \\?\C:, \\?\name, \\.\device, \\server\share, C:.
Prefix prefix_of(std::u16string_view path) {
    if (starts_with(path, u"\\\\?\\")) {
        if (starts_with(path.substr(4), u"UNC\\")) {
            // The server name starts at 8, after \\?\UNC\. For \\?\UNC\srv\share\f, server_end is
            // 11 and share_end 17.
            size_t server_end = component_end(path, 8, true);
            size_t share_end = server_end < path.size() ? component_end(path, server_end + 1, true) : server_end;
            return Prefix{share_end, true};
        }
        return Prefix{component_end(path, 4, true), true};
    }
    if (starts_with(path, u"\\\\.\\")) return Prefix{component_end(path, 4, false), false};
    if (starts_with_two_separators(path)) {
        size_t server_end = component_end(path, 2, false);
        // Without both a server and a share this is no network prefix: \\srv gets length 0, and
        // file_name_of then returns "srv".
        if (server_end == 2 || server_end == path.size()) return Prefix{};
        size_t share_end = component_end(path, server_end + 1, false);
        if (share_end == server_end + 1) return Prefix{};
        return Prefix{share_end, false};
    }
    bool letter = path.size() >= 2 && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    if (letter && path[1] == u':') return Prefix{2, false};
    return Prefix{};
}


// Length of the part that no parent can be taken from: "X:" with its
// separator, "\\server\share" with its separator (which also covers "\\?\X:\"
// and "\\.\device"), or a lone leading separator.
size_t root_length(std::u16string_view path) {
    if (path.size() >= 2 && path[1] == u':' && !is_separator(path[0])) {
        return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
    }
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        size_t end = 2;
        // Two parts are skipped, each with its separator: \\srv\share\f gives 12, and \\?\C:\a
        // gives 7, just after the drive's backslash.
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
            // A dot goes only when it is a whole component, so "a." and ".." stop the loop.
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

SysError extended_length_form(const NativeString& path, NativeString& out) {
    // Below the limit of the oldest path APIs (248 units with the NUL) an
    // absolute path works as it is.
    constexpr size_t short_path_limit = 247;
    const bool absolute = (starts_with_drive(path) && path.size() > 2 && is_separator(path[2])) ||
                          starts_with_two_separators(path);
    if (starts_with(path, u"\\\\?\\") || starts_with(path, u"\\??\\") ||
        (path.size() < short_path_limit && absolute)) {
        out = path;
        return SysError{};
    }

    NativeString full;
    if (SysError error = full_path_name(path, full)) return error;
    if (starts_with_drive(full) && full.size() > 2 && full[2] == u'\\') {
        out = u"\\\\?\\" + full;
    } else if (starts_with(full, u"\\\\.\\")) {
        out = u"\\\\?\\" + full.substr(4);
    } else if (starts_with(full, u"\\\\?\\") || starts_with(full, u"\\??\\")) {
        out = std::move(full);  // already extended-length (a current directory can be)
    } else if (starts_with(full, u"\\\\")) {
        // Dropping the two leading backslashes turns \\srv\share\f into \\?\UNC\srv\share\f.
        out = u"\\\\?\\UNC\\" + full.substr(2);
    } else {
        out = std::move(full);
    }
    return SysError{};
}

std::u16string file_name_of(std::u16string_view path) {
    const Prefix prefix = prefix_of(path);
    std::u16string_view last;
    size_t i = prefix.length;
    while (i < path.size()) {
        size_t end = component_end(path, i, prefix.verbatim);
        std::u16string_view component = path.substr(i, end - i);
        // A verbatim path is taken literally: its "." is a component of its own.
        if (!component.empty() && (prefix.verbatim || component != u".")) last = component;
        // Steps over the separator; after the last component i passes path.size(), which ends the
        // loop.
        i = end + 1;
    }
    // A final ".." names no entry, so C:\a\.. gives an empty result; "." gets this far only in a
    // verbatim path.
    if (last == u".." || last == u".") return {};
    return std::u16string(last);
}

}  // namespace tarnwick
