#include "inspecting/extract.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "block/decoding.h"
#include "block/folded_paths.h"
#include "block/packing.h"
#include "block/path_patterns.h"
#include "inspecting/inspection.h"
#include "host/digest.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/output_file.h"
#include "host/pack_errors.h"
#include "text/text_display.h"

namespace tarnwick::pack {
namespace {

using Clock = std::chrono::steady_clock;

// The components of a stored path after its ".\".
std::vector<std::string> components(std::string_view stored) {
    std::vector<std::string> out;
    std::string_view rest = stored.substr(2);
    for (;;) {
        const size_t end = rest.find('\\');
        out.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) return out;
        rest.remove_prefix(end + 1);
    }
}

// Whether extract's `path` is a pattern rather than a path: it holds a
// character that no stored name can.
bool is_pattern(std::string_view path) { return path.find_first_of("*?") != std::string_view::npos; }

// The entries `path` selects, added to `chosen`; false when it selects none.
// A pattern selects the entries it or a folder on their way matches, as
// --exclude leaves them out; a path, the entry or the entries below the
// folder it names.
bool select_entries(const FoldedPaths<size_t>& entries, const std::string& path, std::set<size_t>& chosen) {
    const size_t before = chosen.size();
    if (is_pattern(path)) {
        std::string text = path;
        std::replace(text.begin(), text.end(), '\\', '/');
        if (text.rfind("./", 0) == 0) text.erase(0, 2);
        std::vector<PathPattern> pattern(1);
        if (std::string problem = parse_pattern(text, pattern[0]); !problem.empty()) {
            throw Failure{{printable(path) + ": " + problem}};
        }
        // FoldedPaths keeps the stored spelling nowhere, and the pattern is
        // folded the same way, so the folded path matches as the stored one.
        for (const auto& [folded, entry] : entries.entries) {
            if (file_left_out(pattern, folded)) chosen.insert(entry);
        }
        return chosen.size() > before;
    }
    const std::string stored = stored_main_path(path);
    if (stored.empty()) return false;
    if (const size_t* entry = find_path(entries, stored)) {
        chosen.insert(*entry);
        return true;
    }
    const std::string below = fold_case(stored) + "\\";
    for (auto it = entries.entries.lower_bound(below);
         it != entries.entries.end() && it->first.compare(0, below.size(), below) == 0; ++it) {
        chosen.insert(it->second);
    }
    return chosen.size() > before;
}

// The entries to write, in block order; throws Failure naming every path
// of `wanted` that selects no entry.
std::vector<size_t> selected_entries(const ParsedBlock& block, const std::vector<std::string>& wanted,
                                     const std::string& name) {
    std::vector<size_t> out;
    if (wanted.empty()) {
        for (size_t i = 0; i < block.entries.size(); ++i) out.push_back(i);
        return out;
    }
    FoldedPaths<size_t> entries;  // the number of the entry
    for (size_t i = 0; i < block.entries.size(); ++i) add_path(entries, block.entries[i].path, i);
    std::set<size_t> chosen;
    std::vector<std::string> unknown;
    for (const std::string& path : wanted) {
        if (!select_entries(entries, path, chosen)) {
            unknown.push_back(printable(path) + (is_pattern(path) ? ": matches no entry in " : ": no such entry in ") +
                              printable(name));
        }
    }
    if (!unknown.empty()) throw Failure{unknown};
    return {chosen.begin(), chosen.end()};
}

std::string files_kept(size_t written, const std::filesystem::path& folder) {
    if (written == 0) return "no file was written";
    if (written == 1) return "the one file written before it stays in " + shown(folder);
    return "the " + std::to_string(written) + " files written before it stay in " + shown(folder);
}

// The folders of the entry being written, each held open: the chain from
// the root down, reused for as long as consecutive entries share it.
struct FolderChain {
    std::vector<OpenFolder> open;              // open[0] is the root
    std::vector<std::string> folded;  // the folded path of open[i], i >= 1
    FoldedPaths<std::string> spelt;   // the name each folder was made with
};

// Opens the folders of the stored `path`, whose components after its ".\"
// are `parts`, below the root. Returns "" or the problem, naming the folder.
std::string enter_folders(FolderChain& chain, std::string_view path, const std::vector<std::string>& parts) {
    const std::vector<std::string> wanted = folded_folders(path);
    size_t kept = 0;
    while (kept < wanted.size() && kept < chain.folded.size() && chain.folded[kept] == wanted[kept]) ++kept;
    chain.open.resize(kept + 1);
    chain.folded.resize(kept);
    for (size_t i = kept; i < wanted.size(); ++i) {
        auto [spelling, added] = add_folded(chain.spelt, wanted[i], parts[i]);
        OpenFolder next;
        const std::string problem = open_subfolder(chain.open.back(), spelling->second, next);
        if (!problem.empty()) {
            const std::string message =
                shown(chain.open.back().path / path_from_utf8(spelling->second)) + ": " + problem;
            if (added) chain.spelt.entries.erase(spelling);
            return message;
        }
        chain.open.push_back(std::move(next));
        chain.folded.push_back(wanted[i]);
    }
    return "";
}

// Decodes `entry` into `file`, checks its digest and renames it into
// place. Returns the decoded size; throws Failure without the entry's name,
// also when it decodes to more than `room`, what is left of `budget`.
uint64_t write_entry(const ParsedEntry& entry, OutputFile& file, uint64_t room, uint64_t budget) {
    Md5InProgress digest;
    uint64_t size = 0;
    auto take = [&](std::string_view piece) {
        if (std::fwrite(piece.data(), 1, piece.size(), file.stream) != piece.size()) {
            throw Failure{{shown(file.final_path) + ": cannot write: " + std::strerror(errno)}};
        }
        md5_add(digest.progress, piece);
        size += piece.size();
    };
    const std::string problem = decode_in_pieces(entry.stream, take, std::min(room, max_file_size));
    if (!problem.empty()) throw Failure{{size > room ? budget_spent(budget) : problem}};
    const std::string md5 = md5_finish(digest.progress);
    if (md5 != entry.md5) {
        throw Failure{{"digest mismatch: stored " + printable(entry.md5) + ", the decoded content has " + md5}};
    }
    commit_output(file);
    return size;
}

}  // namespace

ExtractSummary extract_block(std::string_view file, const std::string& name, const ExtractOptions& options) {
    const Clock::time_point start = Clock::now();
    const Inspection inspection = inspect_layout(file, name);
    if (!inspection.problems.empty()) {
        std::vector<std::string> messages;
        for (const std::string& problem : inspection.problems) messages.push_back(printable(name) + ": " + problem);
        messages.push_back(printable(name) + ": nothing was extracted: the block fails verification");
        throw Failure{messages};
    }
    const ParsedBlock& block = inspection.block;
    const std::vector<size_t> chosen = selected_entries(block, options.paths, name);

    FolderChain chain;
    chain.open.emplace_back();
    if (std::string problem = open_folder(options.folder, chain.open[0]); !problem.empty()) {
        throw Failure{{shown(options.folder) + ": " + problem}};
    }
    uint64_t bytes_total = 0;
    for (size_t i : chosen) bytes_total += block.entries[i].stream.size();

    ExtractSummary summary;
    uint64_t bytes_done = 0;
    Clock::time_point shown_at = start;
    for (size_t n = 0; n < chosen.size(); ++n) {
        const ParsedEntry& entry = block.entries[chosen[n]];
        if (options.show_progress && (n == 0 || Clock::now() - shown_at >= std::chrono::milliseconds(250))) {
            show_progress_line(n, chosen.size(), bytes_done, bytes_total, start);
            shown_at = Clock::now();
        }
        const std::vector<std::string> parts = components(entry.path);
        ExtractedFile written{std::string(entry.path), {}, entry.stream.size(), 0, std::string(entry.md5)};
        try {
            const std::string problem = enter_folders(chain, entry.path, parts);
            if (!problem.empty()) throw Failure{{problem}};
            OutputFile output;
            begin_output_in(output, chain.open.back(), parts.back());
            written.target = output.final_path;
            written.decoded_size =
                write_entry(entry, output, options.max_decoded - summary.decoded_bytes, options.max_decoded);
        } catch (const Failure& failure) {
            if (options.show_progress) clear_progress_line();
            std::vector<std::string> messages;
            for (const std::string& message : failure.messages) {
                messages.push_back(printable(entry.path) + ": " + message);
            }
            messages.back() += "; " + files_kept(summary.files.size(), options.folder);
            throw Failure{messages};
        }
        bytes_done += entry.stream.size();
        summary.decoded_bytes += written.decoded_size;
        summary.compressed_bytes += written.compressed_size;
        summary.files.push_back(std::move(written));
    }
    if (options.show_progress) clear_progress_line();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

}  // namespace tarnwick::pack
