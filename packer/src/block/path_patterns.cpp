#include "block/path_patterns.h"

#include "block/file_names.h"
#include "text/text_display.h"

namespace tarnwick::pack {
namespace {

using Token = PathPattern::Token;

void add_text(std::vector<PathPattern::Part>& parts, std::string_view text) {
    if (!parts.empty() && parts.back().token == Token::text) {
        parts.back().text += text;
    } else {
        parts.push_back({Token::text, std::string(text)});
    }
}

// The parts of one component that is not "**".
void add_component(std::vector<PathPattern::Part>& parts, std::string_view component) {
    std::string text;
    auto flush = [&] {
        if (!text.empty()) add_text(parts, fold_case(text));
        text.clear();
    };
    for (char c : component) {
        if (c == '*' || c == '?') {
            flush();
            // "**" inside a name is a "*", as in gitignore.
            if (c == '?') parts.push_back({Token::one, {}});
            else if (parts.empty() || parts.back().token != Token::star) parts.push_back({Token::star, {}});
        } else {
            text += c;
        }
    }
    flush();
}

// The bytes of the UTF-8 sequence that begins with `lead`; 1 for a byte
// that begins none (the path is folded, so valid but for what fold_case
// replaced).
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether `parts` match all of `subject`: one pass over the parts from the
// last, each filling a row of the match table from the row after it, so
// the time is bounded by parts times bytes, never backtracking.
bool parts_match(const std::vector<PathPattern::Part>& parts, std::string_view subject) {
    const size_t n = subject.size();
    std::vector<char> next(n + 1, 0), row(n + 1, 0);
    next[n] = 1;  // no parts left match the end only
    for (size_t i = parts.size(); i-- > 0;) {
        const PathPattern::Part& part = parts[i];
        bool later_folder = false;  // for folders: some "\" at or after j with next[] after it
        for (size_t j = n + 1; j-- > 0;) {
            const bool more = j < n;
            const char c = more ? subject[j] : '\0';
            bool match = false;
            switch (part.token) {
                case Token::text:
                    match = subject.compare(j, part.text.size(), part.text) == 0 && next[j + part.text.size()];
                    break;
                case Token::one:
                    if (more && c != '\\' && !continuation(static_cast<unsigned char>(c))) {
                        const size_t end = j + sequence_length(static_cast<unsigned char>(c));
                        match = end <= n && next[end];
                    }
                    break;
                case Token::star:
                    match = next[j] || (more && c != '\\' && row[j + 1]);
                    break;
                case Token::any:
                    match = next[j] || (more && row[j + 1]);
                    break;
                case Token::folders:
                    later_folder = more && ((c == '\\' && next[j + 1]) || later_folder);
                    match = next[j] || later_folder;
                    break;
            }
            row[j] = match ? 1 : 0;
        }
        next.swap(row);
    }
    return next[0] != 0;
}

}  // namespace

std::string parse_pattern(std::string_view text, PathPattern& pattern) {
    pattern = PathPattern{};
    pattern.given = std::string(text);
    if (text.empty()) return "an empty pattern";
    if (!valid_utf8(text)) return "not valid UTF-8";
    if (text[0] == '!') return "negation (a leading !) is not supported; leave the pattern out instead";
    if (text.find('\\') != std::string_view::npos) return "a \\ in a pattern; separate folders with /";
    if (text.back() == '/') {
        pattern.folders_only = true;
        text.remove_suffix(1);
    }
    if (!text.empty() && text[0] == '/') {
        pattern.anchored = true;
        text.remove_prefix(1);
    }
    if (text.empty()) return "no name in the pattern";
    if (text.find('/') != std::string_view::npos) pattern.anchored = true;
    std::vector<PathPattern::Part>& parts = pattern.parts;
    bool first = true;
    while (true) {
        const size_t end = text.find('/');
        const std::string_view component = text.substr(0, end);
        const bool last = end == std::string_view::npos;
        if (component.empty()) return "an empty name between two /";
        if (component == "." || component == "..") return "a \"" + std::string(component) + "\" component";
        const bool after_folders = !parts.empty() && parts.back().token == Token::folders;
        if (!first && !after_folders) add_text(parts, "\\");
        if (component == "**") {
            parts.push_back({last ? Token::any : Token::folders, {}});
        } else {
            add_component(parts, component);
        }
        if (last) break;
        text.remove_prefix(end + 1);
        first = false;
    }
    return "";
}

namespace {

// `path` as patterns are matched against it: without its leading ".\",
// letter case folded.
std::string matched_form(std::string_view path) {
    if (path.substr(0, 2) == ".\\") path.remove_prefix(2);
    return fold_case(path);
}

bool folded_matches(const PathPattern& pattern, std::string_view folded, bool is_folder) {
    if (pattern.folders_only && !is_folder) return false;
    if (!pattern.anchored) {
        const size_t slash = folded.rfind('\\');
        if (slash != std::string_view::npos) folded.remove_prefix(slash + 1);
    }
    return parts_match(pattern.parts, folded);
}

}  // namespace

bool pattern_matches(const PathPattern& pattern, std::string_view path, bool is_folder) {
    return folded_matches(pattern, matched_form(path), is_folder);
}

bool any_matches(const std::vector<PathPattern>& patterns, std::string_view path, bool is_folder) {
    if (patterns.empty()) return false;
    const std::string folded = matched_form(path);
    for (const PathPattern& pattern : patterns) {
        if (folded_matches(pattern, folded, is_folder)) return true;
    }
    return false;
}

bool file_left_out(const std::vector<PathPattern>& patterns, std::string_view path) {
    for (size_t at = path.find('\\', 2); at != std::string_view::npos; at = path.find('\\', at + 1)) {
        if (any_matches(patterns, path.substr(0, at), true)) return true;
    }
    return any_matches(patterns, path, false);
}

std::vector<std::string> parse_pattern_lines(std::string_view text, std::vector<PathPattern>& out) {
    std::vector<std::string> problems;
    size_t number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        // Windows names never end in a space, so trailing ones are the editor's.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        PathPattern pattern;
        if (std::string problem = parse_pattern(line, pattern); !problem.empty()) {
            problems.push_back("line " + std::to_string(number) + ": " + printable(line) + ": " + problem);
        } else {
            out.push_back(std::move(pattern));
        }
    }
    return problems;
}

}  // namespace tarnwick::pack
