#include "inspecting/inspection.h"

#include <set>
#include <vector>

#include "block/file_names.h"
#include "text/text_display.h"

namespace tarnwick::pack {
namespace {

bool lowercase_hex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// inspect, or with `decode_streams` false inspect_layout.
Inspection inspected(std::string_view file, const std::string& name, bool decode_streams, uint64_t max_decoded) {
    Inspection inspection;
    inspection.location = locate_block(file, name);
    if (!inspection.location.folder_problem.empty()) {
        inspection.problems.push_back("application folder " + printable(inspection.location.folder) + ": " +
                                      inspection.location.folder_problem);
    }
    std::string_view block = file.substr(inspection.location.offset, inspection.location.size);
    inspection.block = parse_block(block);
    const ParsedBlock& parsed = inspection.block;

    std::vector<std::string> paths;
    uint64_t decoded = 0;
    size_t undecoded = 0;  // entries after the one that spent the budget
    std::string spent_in;
    for (size_t i = 0; i < parsed.entries.size(); ++i) {
        const ParsedEntry& entry = parsed.entries[i];
        EntryReport report{entry, printable(entry.path), {}};
        if (entry.path.empty()) {
            report.name = "entry " + std::to_string(i + 1) + " at offset " + std::to_string(entry.offset);
        }
        if (decode_streams) {
            if (decoded > max_decoded) {
                report.decoded.problem = "not decoded: the decoding budget was spent before it";
                ++undecoded;
            } else if (const uint64_t room = max_decoded - decoded; room < max_file_size) {
                report.decoded = decode_stream(entry.stream, room);
                if (report.decoded.size > room) {
                    report.decoded.problem = budget_spent(max_decoded);
                    spent_in = report.name;
                }
            } else {
                report.decoded = decode_stream(entry.stream);
            }
        }
        decoded += report.decoded.size;
        inspection.compressed_bytes += entry.stream.size();
        std::string problem = stored_path_problem(entry.path);
        if (!problem.empty()) inspection.problems.push_back(report.name + ": " + problem);
        bool digest_readable = lowercase_hex(entry.md5);
        if (!digest_readable) {
            inspection.problems.push_back(report.name + ": the stored digest is not 32 lowercase hexadecimal digits");
        }
        if (decode_streams && !report.decoded.complete) {
            if (undecoded == 0) {  // those after the budget are counted once, below
                inspection.problems.push_back(report.name + ": " + report.decoded.problem);
                inspection.listing_problems.push_back(inspection.problems.back());
            }
        } else if (decode_streams && digest_readable && report.decoded.md5 != entry.md5) {
            inspection.problems.push_back(report.name + ": digest mismatch: stored " + std::string(entry.md5) +
                                          ", the decoded content has " + report.decoded.md5);
        }
        paths.emplace_back(entry.path);
        inspection.entries.push_back(std::move(report));
    }
    inspection.decoded_bytes = decoded;
    if (undecoded > 0) {
        inspection.problems.push_back(std::to_string(undecoded) + (undecoded == 1 ? " entry" : " entries") +
                                      " after " + spent_in + " not decoded: the decoding budget is spent");
        inspection.listing_problems.push_back(inspection.problems.back());
    }
    for (std::string& problem : path_set_problems(paths)) inspection.problems.push_back(std::move(problem));

    if (!parsed.layout_problem.empty()) {
        inspection.problems.push_back(parsed.layout_problem);
        inspection.listing_problems.push_back(parsed.layout_problem);
        return inspection;
    }
    std::string exe = printable(parsed.exe_path);
    if (parsed.exe_path.empty()) {
        inspection.problems.push_back("the main program's path after the trailing tag is empty");
    } else if (std::string problem = stored_path_problem(parsed.exe_path); !problem.empty()) {
        inspection.problems.push_back("main program " + exe + ": " + problem);
    } else if (std::set<std::string>(paths.begin(), paths.end()).count(std::string(parsed.exe_path)) == 0) {
        inspection.problems.push_back("main program " + exe + ": not among the entries");
    }
    return inspection;
}

}  // namespace

Inspection inspect(std::string_view file, const std::string& name, uint64_t max_decoded) {
    return inspected(file, name, true, max_decoded);
}

Inspection inspect_layout(std::string_view file, const std::string& name) { return inspected(file, name, false, 0); }

}  // namespace tarnwick::pack
