/*
 * Locates a block, parses it, decodes each entry's Brotli stream and collects what is wrong as
 * messages instead of stopping at the first fault. Streams pass through one fixed buffer, with the
 * digest and size updated piece by piece, so memory use does not grow with the decoded size.
 * Checks on single entries come first, then those on the paths as a set, then the layout and the
 * main program, which needs the paths gathered before.
 */
#include "inspection.h"

#include <brotli/decode.h>

#include <memory>
#include <vector>
#include <set>

#include "digest.h"
#include "file_names.h"

namespace tarnwick::pack {
namespace {

struct DecoderFree {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
// Releases the digest when decoding throws.
struct Md5InProgress {
    // The destructor runs on every path, also after decode_stream has called md5_finish on the
    // same progress, so md5_drop has to accept a finished one.
    Md5Progress progress = md5_start();
    ~Md5InProgress() { md5_drop(progress); }
};

// Judges the characters only: the length is not looked at, and an empty text passes.
bool lowercase_hex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string error_name(BrotliDecoderState* state) {
    std::string name = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    if (!name.empty() && name[0] == '_') name.erase(0, 1);
    return name;
}

}  // namespace

std::string hex_of(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}


std::string decode_in_pieces(std::string_view stream, const std::function<void(std::string_view)>& take,
                             uint64_t max_size) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return "out of memory while decoding";
    // Refilled on each round, so take must use or copy its piece before it returns.
    std::vector<uint8_t> buffer(1 << 16);
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stream.data());
    size_t available_in = stream.size();
    uint64_t decoded = 0;
    for (;;) {
        // Never more than one byte past the limit, so that a small stream of
        // a huge file is not decoded to its end.
        const uint64_t room = max_size + 1 - decoded;
        uint8_t* next_out = buffer.data();
        // The loop returns once the limit is passed, so room is at least 1 here. With max_size 10
        // and 8 bytes decoded, room is 3, and the total can reach 11 but not more.
        size_t available_out = room < buffer.size() ? static_cast<size_t>(room) : buffer.size();
        const size_t offered = available_out;
        // The decoder moves next_in and available_in past what it has consumed, so the next round
        // continues from there; only the output side is set up afresh.
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        const size_t produced = offered - available_out;
        decoded += produced;
        // Handed on before the result is looked at, so take also gets the bytes that precede a
        // fault. The piece can be empty when a call produced nothing.
        take(std::string_view(reinterpret_cast<const char*>(buffer.data()), produced));
        // Tested before the result, because a stream that ends exactly one byte past the limit is
        // reported as a success by the decoder and must still be refused.
        if (decoded > max_size) {
            return "decodes to more than " + std::to_string(max_size) + " bytes, which the launcher cannot hold";
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // The decoder stops at the end of its stream, so input left over here is extra data in
            // the field.
            if (available_in == 0) return "";
            return "the Brotli stream ends " + std::to_string(available_in) + " bytes before the end of its field";
        }
        // The whole field was offered from the first call, so there is no more input to give and
        // this cannot be waited out.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            return "truncated Brotli stream: the field ends before the stream does";
        }
        return "damaged Brotli stream (" + error_name(state.get()) + ")";
    }
}

DecodedStream decode_stream(std::string_view stream, uint64_t max_size) {
    DecodedStream out;
    Md5InProgress digest;
    out.problem = decode_in_pieces(
        stream,
        [&](std::string_view piece) {
            md5_add(digest.progress, piece);
            out.size += piece.size();
        },
        max_size);
    // On a fault md5 stays empty and complete stays false, while size keeps the count of bytes
    // decoded so far.
    if (!out.problem.empty()) return out;
    out.md5 = md5_finish(digest.progress);
    out.complete = true;
    return out;
}

Inspection inspect(std::string_view file, const std::string& name) {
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
    for (size_t i = 0; i < parsed.entries.size(); ++i) {
        const ParsedEntry& entry = parsed.entries[i];
        EntryReport report{entry, printable(entry.path), decode_stream(entry.stream)};
        if (entry.path.empty()) {
            // An empty path would leave messages without a subject, so the entry is named by its
            // number, counted from 1, and its offset.
            report.name = "entry " + std::to_string(i + 1) + " at offset " + std::to_string(entry.offset);
        }
        std::string problem = stored_path_problem(entry.path);
        if (!problem.empty()) inspection.problems.push_back(report.name + ": " + problem);
        bool digest_readable = lowercase_hex(entry.md5);
        if (!digest_readable) {
            inspection.problems.push_back(report.name + ": the stored digest is not 32 lowercase hexadecimal digits");
        }
        // A stream that did not decode has no digest to compare, so it gets the decoding message
        // alone. An unreadable stored digest was reported above and is not reported again as a
        // mismatch.
        if (!report.decoded.complete) {
            inspection.problems.push_back(report.name + ": " + report.decoded.problem);
            inspection.listing_problems.push_back(inspection.problems.back());
        } else if (digest_readable && report.decoded.md5 != entry.md5) {
            inspection.problems.push_back(report.name + ": digest mismatch: stored " + std::string(entry.md5) +
                                          ", the decoded content has " + report.decoded.md5);
        }
        // Kept even when the entry has faults, so that the checks on the whole set and on the main
        // program see every parsed path.
        paths.emplace_back(entry.path);
        inspection.entries.push_back(std::move(report));
    }
    for (std::string& problem : path_set_problems(paths)) inspection.problems.push_back(std::move(problem));

    // Entries parsed in spite of the layout fault have been reported by now. The main program's
    // checks are skipped, since the parsed path cannot be relied on after such a fault.
    if (!parsed.layout_problem.empty()) {
        inspection.problems.push_back(parsed.layout_problem);
        inspection.listing_problems.push_back(parsed.layout_problem);
        return inspection;
    }
    std::string exe = printable(parsed.exe_path);
    if (parsed.exe_path.empty()) {
        inspection.problems.push_back("the main program's path after the trailing tag is empty");
    } else if (std::string problem = stored_path_problem(parsed.exe_path); !problem.empty()) {
        // At most one message is given for the main program: a path that is empty or refused is
        // not also reported as absent from the entries.
        inspection.problems.push_back("main program " + exe + ": " + problem);
    } else if (std::set<std::string>(paths.begin(), paths.end()).count(std::string(parsed.exe_path)) == 0) {
        inspection.problems.push_back("main program " + exe + ": not among the entries");
    }
    return inspection;
}

}  // namespace tarnwick::pack
