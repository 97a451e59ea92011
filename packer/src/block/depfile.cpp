#include "block/depfile.h"

#include <cstdio>
#include <system_error>

#include "host/host_files.h"
#include "host/messages.h"
#include "host/pack_errors.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;
namespace {

// As Ninja reads a depfile: 2N+1 backslashes and a space are N backslashes
// and a space, a backslash before '#' goes, "$$" is '$', and any other
// backslash is itself. The path is written with forward slashes, which every
// host takes, so that a separator before a name that begins with a space
// needs no doubling.
std::string depfile_escaped(const fs::path& path) {
    std::string out;
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) throw Failure{{shown(path) + ": " + error.message()}};
    size_t backslashes = 0;  // directly before `c`
    for (char c : path_utf8(absolute.generic_string<fs::path::value_type>())) {
        if (c == '\n' || c == '\r') {
            throw Failure{{shown(path) + ": a line break in the path cannot be written to a depfile"}};
        }
        if (c == ' ') out.append(backslashes + 1, '\\');
        if (c == '#') out += '\\';
        if (c == '$') out += '$';
        out += c;
        backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    return out;
}

}  // namespace

std::string depfile_text(const fs::path& target, const FolderScan& scan, const std::vector<fs::path>& more) {
    std::string text = depfile_escaped(target) + ":";
    for (const fs::path& folder : scan.folders) text += " \\\n  " + depfile_escaped(folder);
    for (const SourceFile& file : scan.files) text += " \\\n  " + depfile_escaped(file.source);
    for (const fs::path& file : more) text += " \\\n  " + depfile_escaped(file);
    return text + "\n";
}

void commit_with_depfile(OutputFile& output, OutputFile& depfile, const std::string& text, bool output_first) {
    if (depfile.stream == nullptr) {
        commit_output(output);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), depfile.stream);
    if (output_first) {
        commit_outputs(depfile, output);
    } else {
        commit_outputs(output, depfile);
    }
}

void commit_depfile_if_changed(OutputFile& depfile, const std::string& text) {
    if (depfile.stream == nullptr) return;
    std::string old;
    if (read_file(depfile.final_path, false, text.size(), old).empty() && old == text) return;
    std::fwrite(text.data(), 1, text.size(), depfile.stream);
    commit_output(depfile);
}

}  // namespace tarnwick::pack
