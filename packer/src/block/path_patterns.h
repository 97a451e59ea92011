// Patterns that choose entries of a folder or a block: gitignore-style
// globs on paths relative to the folder, with / separators.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::pack {

// One pattern, parsed. `*` matches within a name, `?` one character of a
// name, `**` as a whole component any number of folders (`**/a`, `a/**/b`,
// `a/**`); anything else matches itself ([ and ] too), letter case ignored
// as fold_case ignores it. A trailing / matches folders only; a pattern with
// no other / matches a name at any depth, one with a / is anchored at the
// folder (a leading / only anchors).
struct PathPattern {
    enum class Token { text, one, star, any, folders };  // folders: "**/", none or more "name/"
    struct Part {
        Token token = Token::text;
        std::string text;  // for text: folded
    };
    std::string given;
    std::vector<Part> parts;
    bool anchored = false;
    bool folders_only = false;
};

// Parses `text` into `pattern`. Returns "" or what is wrong, for a message
// after the pattern: empty, invalid UTF-8, a \ (separators are /), a
// leading ! (negation is not supported) or "." / ".." components.
std::string parse_pattern(std::string_view text, PathPattern& pattern);

// Whether `pattern` matches the entry at the stored path `path` (".\a\b"),
// a folder when `is_folder`; `path` is matched as it stands, not its
// folders. Takes time in proportion to the pattern's length times the
// path's, whatever both hold.
bool pattern_matches(const PathPattern& pattern, std::string_view path, bool is_folder);

// Whether any of `patterns` matches the entry at `path` itself.
bool any_matches(const std::vector<PathPattern>& patterns, std::string_view path, bool is_folder);

// Whether any of `patterns` matches the file at the stored `path` or one of
// the folders on its way: a file that a scan leaving out the matches would
// not reach.
bool file_left_out(const std::vector<PathPattern>& patterns, std::string_view path);

// The patterns of a file's text, one a line: blank lines and lines whose
// first character is # are skipped, trailing spaces and \r are dropped. Problems
// name the line ("line 3: ..."); the patterns of the good lines go in `out`.
std::vector<std::string> parse_pattern_lines(std::string_view text, std::vector<PathPattern>& out);

}  // namespace tarnwick::pack
