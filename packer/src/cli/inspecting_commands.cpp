// verify, list and extract: the commands that read a block or a launcher
// and check it, list it or write out its files.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "making/building.h"
#include "block/block_format.h"
#include "inspecting/extract.h"
#include "inspecting/inspection.h"
#include "cli/command_parts.h"
#include "cli/commands.h"
#include "host/host_files.h"
#include "host/messages.h"
#include "host/output_file.h"
#include "host/pack_errors.h"
#include "text/text_display.h"
#include "pe/pe_section.h"

namespace tarnwick::pack {
namespace {

// What list and verify show of a block in JSON: its entries, main program,
// folder, totals and `problems`.
Json inspection_json(const std::string& file, const Inspection& inspection, const std::vector<std::string>& problems) {
    Json out;
    out["file"] = text_json(file);
    Json entries = Json::array();
    bool complete = inspection.block.layout_problem.empty();
    for (const EntryReport& entry : inspection.entries) {
        entries.push_back(entry_json(entry.entry.path, entry.entry.stream.size(),
                                     entry.decoded.complete ? Json(entry.decoded.size) : Json(), entry.entry.md5));
        complete = complete && entry.decoded.complete;
    }
    out["entries"] = entries;
    out["main_program"] =
        inspection.block.layout_problem.empty() ? text_json(inspection.block.exe_path) : Json();
    out["folder"] = inspection.location.in_executable ? text_json(inspection.location.folder) : Json();
    out["entry_count"] = inspection.entries.size();
    out["compressed_bytes"] = inspection.compressed_bytes;
    out["decoded_bytes"] = complete ? Json(inspection.decoded_bytes) : Json();
    Json problem_list = Json::array();
    for (const std::string& problem : problems) problem_list.push_back(text_json(problem));
    out["problems"] = problem_list;
    return out;
}

// Reads and inspects `file` for list and verify, decoding `max_decoded`
// bytes at most. A file that cannot be read is reported here and gives
// nothing; so does one whose executable headers are refused (a truncated
// launcher), unless `keep_refused`: then it gives an inspection of no
// entries whose layout problem and only problems are those messages, without
// the file's name. A file that is neither an executable nor begins with the
// block's tag (in any letter case) is said to be neither.
std::optional<Inspection> inspect_file(const std::string& file, std::string& content, uint64_t max_decoded,
                                       bool keep_refused = false) {
    Inspection inspection;
    try {
        content = read_whole_file(path_from_utf8(file));
    } catch (const Failure& failure) {
        report_failure(failure);
        return std::nullopt;
    }
    try {
        inspection = inspect(content, file, max_decoded);
    } catch (const Failure& failure) {
        if (!keep_refused) {
            report_failure(failure);
            return std::nullopt;
        }
        inspection = Inspection{};
        const std::string named = printable(file) + ": ";
        for (const std::string& message : failure.messages) {
            inspection.problems.push_back(message.rfind(named, 0) == 0 ? message.substr(named.size()) : message);
        }
        inspection.block.layout_problem = inspection.problems.empty() ? "cannot be read" : inspection.problems[0];
        inspection.listing_problems = inspection.problems;
        return inspection;
    }
    if (!inspection.location.in_executable && ascii_lower(content.substr(0, block_tag.size())) != block_tag) {
        const std::string neither =
            "not a launcher or a bin data block: neither a Windows executable nor a file that begins with the tag \"" +
            std::string(block_tag) + "\"";
        inspection.problems = {neither};
        inspection.listing_problems = {neither};
    }
    return inspection;
}

// What verify says of the code of the launcher `file` (in `content`, its
// block at `location`) compared with `stub`: the line ("code: ..."), and
// whether it matches (null: no stub to compare with).
struct CodeReport {
    std::string line;
    Json matches;
};

CodeReport code_report(const std::string& file, std::string_view content, const BlockLocation& location,
                       const ComparedStub& stub) {
    if (stub.name.empty()) return {"code: not compared: " + stub.missing, Json()};
    std::optional<uint64_t> difference;
    try {
        difference = stub_difference(content, file, location, stub.bytes, stub.name);
    } catch (const Failure& failure) {  // a launcher too large to be a completed stub
        return {"code: not this toolkit's stub: " + failure.messages.front(), false};
    }
    if (!difference) return {"code: this toolkit's stub", true};
    return {"code: not this toolkit's stub: it differs from " + printable(stub.name) + " at offset " +
                std::to_string(*difference),
            false};
}

// The listing as one text, written at once: a row at a time would be a
// write (a console call on Windows) per entry.
std::string list_text(const Inspection& inspection) {
    std::vector<std::string> paths;
    size_t width = 4;
    for (const EntryReport& entry : inspection.entries) {
        paths.push_back(entry.name);
        width = std::max(width, display_width(paths.back()));
    }
    std::string text = formatted("%s%*s  %12s  %12s  %s\n", "PATH", static_cast<int>(width - 4), "", "COMPRESSED",
                                 "DECODED", "MD5");
    for (size_t i = 0; i < inspection.entries.size(); ++i) {
        const EntryReport& entry = inspection.entries[i];
        std::string decoded = entry.decoded.complete ? std::to_string(entry.decoded.size) : "?";
        text += formatted("%s%*s  %12zu  %12s  %s\n", paths[i].c_str(),
                          static_cast<int>(width - display_width(paths[i])), "", entry.entry.stream.size(),
                          decoded.c_str(), printable(entry.entry.md5).c_str());
    }
    bool complete = inspection.block.layout_problem.empty();
    text += formatted("main program: %s\n", complete ? printable(inspection.block.exe_path).c_str() : "?");
    if (inspection.location.in_executable) {
        text += formatted("folder: %s\n", printable(inspection.location.folder).c_str());
    }
    return text;
}

// The summary of extract in JSON: the file read, the folder written and
// the entries written, as list shows entries.
Json extract_json(const std::string& file, const std::filesystem::path& folder, const ExtractSummary& summary) {
    Json out;
    out["file"] = text_json(file);
    out["output"] = text_json(path_utf8(folder));
    Json entries = Json::array();
    for (const ExtractedFile& entry : summary.files) {
        entries.push_back(entry_json(entry.path, entry.compressed_size, entry.decoded_size, entry.md5));
    }
    out["entries"] = entries;
    out["entry_count"] = summary.files.size();
    out["decoded_bytes"] = summary.decoded_bytes;
    out["compressed_bytes"] = summary.compressed_bytes;
    out["seconds"] = summary.seconds;
    return out;
}

}  // namespace

void declare_verify(CommandLine& line) {
    add_flag(line, "-q,--quiet");
    add_flag(line, "--json");
    add_value(line, "--max-decoded");
    add_value(line, "--stub");
    add_flag(line, "--require-stub");
}

int run_verify(const CommandLine& line) {
    if (line.arguments.empty()) throw UsageError{"missing FILE"};
    const bool quiet = flag(line, "--quiet"), json = flag(line, "--json");
    // -q prints nothing on success, --json prints every result: not both.
    if (quiet && json) throw UsageError{"-q and --json exclude each other"};
    const uint64_t budget = decoding_budget(line);
    // An empty --stub= is refused, as build refuses it: it would silently
    // mean the installed stub.
    const std::optional<std::filesystem::path> given_stub = file_option(line, "--stub");
    const ComparedStub stub = stub_to_compare(given_stub ? *given_stub : std::filesystem::path());
    int status = 0;
    std::vector<Json> results;
    for (const std::string& file : line.arguments) {
        std::string content;  // the inspection holds views into it
        std::optional<Inspection> read = inspect_file(file, content, budget, true);
        if (!read) {
            status = 1;
            continue;
        }
        Inspection& inspection = *read;
        std::vector<std::string>& problems = inspection.problems;
        CodeReport code;
        bool code_failed = false;
        Json is_signed, table_bytes;  // null for a bare block
        if (inspection.location.in_executable) {
            // locate_block has read these headers: they cannot fail here.
            const uint64_t table = certificate_table_size(content, file);
            is_signed = table != 0;
            table_bytes = table;
            code = code_report(file, content, inspection.location, stub);
            code_failed = flag(line, "--require-stub") && code.matches != true;
            if (code_failed) problems.push_back(code.line);
        }
        if (json) {
            Json result = {{"file", nullptr},
                           {"ok", problems.empty()},
                           {"stub_matches", code.matches},
                           {"signed", is_signed},
                           {"certificate_table_bytes", table_bytes}};
            result.update(inspection_json(file, inspection, problems));
            results.push_back(result);
        }
        if (!problems.empty()) {
            status = 1;
            report(file, problems);
            print(stderr, "tarnwick-pack: %s: verification failed: %zu problem%s\n", printable(file).c_str(),
                  problems.size(), problems.size() == 1 ? "" : "s");
        } else if (!quiet && !json) {
            const uint64_t decoded = inspection.decoded_bytes;
            const std::string where =
                inspection.location.in_executable
                    ? " (in the .tnwbin section), folder " + printable(inspection.location.folder)
                    : "";
            note_stdout(print(stdout, "%s: ok: %zu entries, %llu bytes decoded, main program %s%s\n",
                              printable(file).c_str(), inspection.entries.size(),
                              static_cast<unsigned long long>(decoded), printable(inspection.block.exe_path).c_str(),
                              where.c_str()));
        }
        if (!code.line.empty() && !code_failed && !quiet && !json) {
            note_stdout(print(stdout, "%s: %s\n", printable(file).c_str(), code.line.c_str()));
            // With the code line: a launcher failed for its code shows neither.
            const std::string signature =
                is_signed == true ? "signed: a certificate table of " + table_bytes.dump() + " bytes" : "unsigned";
            note_stdout(print(stdout, "%s: %s\n", printable(file).c_str(), signature.c_str()));
        }
    }
    if (json) write_json_results(results, line.arguments.size());
    return status;
}

void declare_list(CommandLine& line) {
    add_flag(line, "--json");
    add_value(line, "--max-decoded");
}

int run_list(const CommandLine& line) {
    if (line.arguments.empty()) throw UsageError{"missing FILE"};
    const bool json = flag(line, "--json"), several = line.arguments.size() > 1;
    const uint64_t budget = decoding_budget(line);
    int status = 0;
    std::vector<Json> results;
    for (size_t i = 0; i < line.arguments.size(); ++i) {
        const std::string& file = line.arguments[i];
        std::string content;  // the inspection holds views into it
        std::optional<Inspection> read = inspect_file(file, content, budget);
        if (!read) {
            status = 1;
            continue;
        }
        const Inspection& inspection = *read;
        if (json) {
            results.push_back(inspection_json(file, inspection, inspection.listing_problems));
        } else {
            // As ls shows several folders: each listing under its file's name.
            if (several) note_stdout(print(stdout, "%s%s:\n", i == 0 ? "" : "\n", printable(file).c_str()));
            note_stdout(write_text(stdout, list_text(inspection)));
            // The problems follow the listing they belong to.
            note_stdout(std::fflush(stdout) == 0);
        }
        report(file, inspection.listing_problems);
        if (!inspection.listing_problems.empty()) status = 1;
    }
    if (json) write_json_results(results, line.arguments.size());
    return status;
}

void declare_extract(CommandLine& line) {
    add_flag(line, "--json");
    add_flag(line, "-q,--quiet");
    add_value(line, "--max-decoded");
}

int run_extract(const CommandLine& line) {
    if (line.arguments.empty()) throw UsageError{"missing FILE"};
    if (line.arguments.size() < 2) throw UsageError{"missing DIR"};
    const std::string file = line.arguments[0];
    if (line.arguments[1].empty()) throw UsageError{"DIR must not be empty"};
    ExtractOptions options;
    options.folder = path_from_utf8(line.arguments[1]);
    options.paths.assign(line.arguments.begin() + 2, line.arguments.end());
    const bool quiet = flag(line, "--quiet");
    const bool json = flag(line, "--json");
    options.show_progress = !quiet && !json && stderr_is_terminal();
    options.max_decoded = decoding_budget(line);
    const std::string content = read_whole_file(path_from_utf8(file));
    const ExtractSummary summary = extract_block(content, file, options);
    if (json) {
        write_json(extract_json(file, options.folder, summary));
    } else if (!quiet) {
        print_summary("extracted", summary.files.size(), options.folder, summary.decoded_bytes,
                      summary.compressed_bytes, "", summary.seconds);
    }
    return 0;
}

}  // namespace tarnwick::pack
