#include "cli.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "building/building.h"
#include "host/decoder_note.h"
#include "block/file_names.h"
#include "host/text_display.h"
#include "host/host_files.h"
#include "building/inspection.h"
#include "host/messages.h"
#include "host/output_file.h"
#include "host/pack_errors.h"
#include "block/decoding.h"
#include "block/packing.h"
#include "pe/pe_section.h"
#include "block/stream_cache.h"

namespace tarnwick::pack {
namespace {

constexpr const char* tool_help = R"(Usage: tarnwick-pack <command> [<options>] <arguments>
       tarnwick-pack help [<command>]

Writes the bin data block that a tarnwick launcher carries, makes launchers
from the prebuilt launcher stub, and checks and lists blocks and launchers.

Commands:
  build    make a launcher from a folder or a block
  pack     pack a folder into a bin data block
  verify   decode every stream of a block or a launcher and check it
  list     list the entries of a block or a launcher
  align    move an older launcher's block to a page boundary in the file
  cache    show, prune or clear the stream cache of pack and build

Options:
  -h, --help     show this help; 'tarnwick-pack <command> --help' shows the
                 options of a command
      --version  show the version

Exit status:
  0  success
  1  bad input (a missing or unreadable file, a file that cannot be packed)
     or a failed check
  2  usage error: unknown command or option, missing or malformed argument
)";

constexpr const char* pack_help = R"(Usage: tarnwick-pack pack APP_DIR --main RELPATH -o FILE [<options>]

Packs every regular file under APP_DIR, recursively, into the bin data block
FILE. Each file is stored as .\ and its path relative to APP_DIR with
backslashes, compressed with Brotli and paired with the lowercase hex MD5 of
its content; the main program's stored path comes last. Entries are sorted
by the bytes of their stored path, so the same folder and options always
give the same bytes, whatever -j is.

Options:
  -m, --main RELPATH  the main program, relative to APP_DIR ('/' or '\'
                      separators) or an absolute path inside it; it must
                      be one of the packed files
  -o, --output FILE   the block to write; it is written beside FILE under a
                      temporary name and renamed at the end, so a failed
                      run leaves FILE as it was (FILE must be a regular
                      file or not exist)
      --quality N     Brotli quality, 0 to 11 (default 11)
      --window N      Brotli window, 10 to 24 bits (default 22)
  -j, --jobs N        compress N files at a time (default: one per CPU core);
                      the memory used is about N times the largest file
      --depfile FILE  also write a Makefile-style dependency file that lists
                      every packed file and every folder, for build systems
                      (not the same file as -o)
      --cache DIR     keep the compressed streams in DIR and take them from
                      there when a file, the quality and the window are the
                      same as before (default: $XDG_CACHE_HOME/tarnwick, else
                      ~/.cache/tarnwick); a cached stream is used only when
                      it decodes to the file's content
      --cache-max-size SIZE
                      after packing, remove the cache's least recently used
                      streams until it holds SIZE at most (500M, 2G; K, M,
                      G, T are powers of 1024); default 1G, or
                      TARNWICK_CACHE_MAX_SIZE when that is set
      --no-cache      neither read nor write a stream cache
  -q, --quiet         show neither progress nor the summary
  -h, --help          show this help

Progress (files and bytes done, rate, time left) is shown on standard error
when it is a terminal; a summary line (files, decoded and compressed bytes,
ratio, time) goes to standard error at the end. The output's folder must
exist and be writable; that is checked before anything is compressed. A
stream cache that cannot be used is a warning, and packing goes on without
it.

Refused with exit status 1, naming each file, and nothing is written:
  - symbolic links (put a copy of the target in place of a link) and
    anything that is neither a regular file nor a folder (FIFOs, sockets,
    devices);
  - files of 4 GiB or more;
  - names the launcher cannot create on Windows: not valid UTF-8; with a
    control character or one of < > : " / \ | ? *; ending in a dot or a
    space; the device names CON, PRN, AUX, NUL, CONIN$, CONOUT$, and COM
    and LPT with a digit or a superscript 1 to 3, also with an extension
    (nul.txt); longer than 255 UTF-16 units;
  - paths longer than 32000 UTF-16 units, which do not fit under Local
    AppData with the application folder;
  - paths that differ only in letter case, which are one file on Windows
    (compared as its file systems do: Ä.txt and ä.txt are one file);
  - a name of short (8.3) form such as LONG~LMQ.TXT beside a long name in
    its folder, which it can stand for on volumes with short names;
  - an output FILE, depfile or cache folder inside APP_DIR.
Every file that cannot be read or compressed is named.
Empty folders are not carried: the block holds files only.

Exit status: 0 packed, 1 bad input, 2 usage error.
)";

constexpr const char* build_help = R"(Usage: tarnwick-pack build APP_DIR --main RELPATH -o OUT.exe [<options>] [<pack options>]
       tarnwick-pack build --block FILE -o OUT.exe [<options>] [--no-verify]

Makes the launcher OUT.exe from the launcher stub: the first form packs
APP_DIR as 'pack' does (with pack's options), the second takes the bin data
block FILE that 'pack' wrote. No compiler or linker is needed.

The launcher carries the block on a 4 KiB boundary in the file, the folder
name, and the icon as its only resource. It is read back as 'verify' reads
it before it is renamed into place, so a failed run leaves OUT.exe as it
was. The output's folder, the stub, the icon and the folder name are checked
before anything is packed.

Options:
  -o, --output FILE   the launcher to write
      --block FILE    the bin data block to carry (instead of APP_DIR)
      --icon ICO      the launcher's icon: an .ico file holding one 48 by 48
                      PNG image, or such a PNG file (default:
                      <bindir>/../share/tarnwick/tarnwick.ico, else this
                      source tree's libs/portable/res/tarnwick.ico)
      --folder NAME   the application folder under Local AppData (default
                      tarnwick); one name that Windows can create. Give each
                      application its own: --silent-install removes the
                      folder with everything in it
      --stub FILE     the launcher stub to complete (default:
                      <bindir>/../share/tarnwick/tarnwick-stub.exe beside this
                      program, else this source tree's
                      build/windows/libs/portable/tarnwick-stub.exe)
      --no-verify     with --block: carry the block without decoding its
                      streams (for deliberately damaged test blocks); a
                      checked block may decode to 8G at most, or
                      TARNWICK_MAX_DECODED (see 'verify --help')
  -q, --quiet         show neither progress nor the summary
  -h, --help          show this help

Pack options (APP_DIR form): -m/--main, --quality, --window, -j/--jobs,
--depfile (the depfile then names OUT.exe as the target), --cache DIR,
--cache-max-size SIZE and --no-cache; see 'pack --help'.

A warning is shown when the name of OUT.exe, lower-cased, ends in
install.exe or qs.exe: started without arguments, such a launcher removes
its folder first (install.exe) or passes --quick_support (qs.exe).

Sign a launcher after building it; a signed stub is refused.

Exit status: 0 built, 1 bad input or a failed check (nothing is left
behind), 2 usage error.
)";

constexpr const char* verify_help = R"(Usage: tarnwick-pack verify [-q] FILE

Checks the bin data block FILE, or the block that the launcher executable
FILE carries in its .tnwbin section, as the launcher will read it: for a
launcher, its application folder's name; the tags
and length fields; every path (beginning with .\, names that Windows can
create, at most 32000 UTF-16 units, none twice, no short-name form beside
a long name); every stream, decoded with Brotli, against its stored
digest, and none that decodes to 4 GiB or more, more than the launcher
holds (decoding stops there); and the main program among the entries. Every
bad entry is named on standard error.

Options:
  -q, --quiet          print nothing on success
      --max-decoded SIZE
                       the decoding budget: decode at most SIZE bytes of the
                       whole block (500M, 2G, 16G; K, M, G, T are powers of
                       1024); default 8G, or TARNWICK_MAX_DECODED when that
                       is set. A block that decodes to more is refused,
                       naming the entry where decoding stopped, so a small
                       crafted block cannot cost hours of decoding
  -h, --help           show this help

Exit status: 0 the block is good, 1 a check failed or FILE cannot be read,
2 usage error.
)";

constexpr const char* list_help = R"(Usage: tarnwick-pack list [--json] FILE

Lists the bin data block FILE, or the block that the launcher executable
FILE carries: one row per entry in block order with its path, compressed
size, decoded size and stored digest, then the main program's path and, for
a launcher, its application folder under Local AppData. The streams are
decoded for their sizes; 'verify' checks the digests.

Options:
      --json  write JSON instead:
              {"entries": [{"path": ..., "compressed_size": ...,
                "decoded_size": ..., "md5": ...}, ...],
               "main_program": ..., "folder": ...}
              Text that is not valid UTF-8 is shown as U+FFFD; decoded_size
              is null for a stream that does not decode, main_program null
              when the block ends before it, folder null for a bare block.
      --max-decoded SIZE
              the decoding budget, as for 'verify' (default 8G, or
              TARNWICK_MAX_DECODED); entries past it are listed with
              decoded sizes unknown
  -h, --help  show this help

Exit status: 0 listed; 1 FILE cannot be read, its layout is broken, a
stream does not decode or the block decodes to more than the budget (what
can be read is still listed); 2 usage error.
)";

constexpr const char* align_help = R"(Usage: tarnwick-pack align [-q] LAUNCHER

Moves the .tnwbin section of the launcher executable LAUNCHER to a 4 KiB
boundary in the file, in place (a launcher made by 'build' has it there
already): zero bytes go before the section and
the headers are updated (section offsets, symbol and debug offsets, the
checksum when one is set). Nothing moves in memory and the launcher behaves
the same. Wine maps a section that starts on a page boundary straight from
the file and copies any other into private memory when it loads the
executable, so an aligned block costs a launcher under Wine neither the copy
nor the memory. A launcher that is aligned already is left as it is. Sign a
launcher after aligning it, as the move would break a signature (a signed
launcher is refused).

Options:
  -q, --quiet  print nothing on success
  -h, --help   show this help

Exit status: 0 aligned or already aligned, 1 LAUNCHER cannot be read or
replaced or is not a launcher that can be aligned, 2 usage error.
)";

constexpr const char* cache_help = R"(Usage: tarnwick-pack cache [--cache DIR]
       tarnwick-pack cache prune [--max-size SIZE] [--older-than AGE] [--cache DIR]
       tarnwick-pack cache clear [--cache DIR]

The stream cache of pack and build: 'cache' shows where it is, how many
streams it holds and their size; 'cache prune' removes the streams used
least recently until the rest hold SIZE at most, and first those not used
for AGE; 'cache clear' removes every stream. Only files named as the cache's
streams are removed. Pruning or clearing while a pack runs is safe: the
pack compresses again what it misses and writes the same bytes.

Options:
      --cache DIR        the cache folder (default: $XDG_CACHE_HOME/tarnwick,
                         else ~/.cache/tarnwick; on Windows
                         %LOCALAPPDATA%\tarnwick-pack\cache)
      --max-size SIZE    prune: keep at most SIZE (500M, 2G; K, M, G, T are
                         powers of 1024); default 1G, or
                         TARNWICK_CACHE_MAX_SIZE when that is set
      --older-than AGE   prune: also remove the streams not used for AGE, a
                         number and s, m, h, d or w (30d, 12h)
  -h, --help             show this help

Exit status: 0 done, 1 the folder cannot be listed or a stream cannot be
removed, 2 usage error.
)";

struct OptionSpec {
    char short_name;  // 0: none
    const char* long_name;
    bool takes_value;
};

struct Arguments {
    std::map<std::string, std::string> options;  // long name -> value ("" for a flag); the last one counts
    std::vector<std::string> positionals;
};

bool wants_help(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "-h" || arg == "--help") return true;
    }
    return false;
}

Arguments parse_arguments(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
    Arguments parsed;
    auto value_for = [&](const OptionSpec& spec, size_t& i, std::string attached, bool has_attached) {
        if (has_attached) return attached;
        if (i + 1 >= args.size()) throw UsageError{"option '--" + std::string(spec.long_name) + "' needs a value"};
        return args[++i];
    };
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            parsed.positionals.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg[1] == '-') {
            size_t equals = arg.find('=');
            std::string name = arg.substr(2, equals - 2);
            const OptionSpec* spec = nullptr;
            for (const OptionSpec& s : specs) {
                if (name == s.long_name) spec = &s;
            }
            if (spec == nullptr) throw UsageError{"unknown option '--" + name + "'"};
            if (!spec->takes_value && equals != std::string::npos) {
                throw UsageError{"option '--" + name + "' takes no value"};
            }
            parsed.options[name] = spec->takes_value
                                       ? value_for(*spec, i, arg.substr(equals + 1), equals != std::string::npos)
                                       : "";
        } else {
            for (size_t k = 1; k < arg.size(); ++k) {
                const OptionSpec* spec = nullptr;
                for (const OptionSpec& s : specs) {
                    if (s.short_name != 0 && s.short_name == arg[k]) spec = &s;
                }
                if (spec == nullptr) throw UsageError{std::string("unknown option '-") + arg[k] + "'"};
                if (!spec->takes_value) {
                    parsed.options[spec->long_name] = "";
                    continue;
                }
                parsed.options[spec->long_name] = value_for(*spec, i, arg.substr(k + 1), k + 1 < arg.size());
                break;
            }
        }
    }
    return parsed;
}

const std::string* option(const Arguments& args, const std::string& name) {
    auto it = args.options.find(name);
    return it == args.options.end() ? nullptr : &it->second;
}

int number_option(const Arguments& args, const std::string& name, int low, int high, int fallback) {
    const std::string* text = option(args, name);
    if (text == nullptr) return fallback;
    int value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || error != std::errc() || end != text->data() + text->size() || value < low || value > high) {
        throw UsageError{"--" + name + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + printable(*text) + "'"};
    }
    return value;
}

std::string one_positional(const Arguments& args, const char* what) {
    if (args.positionals.empty()) throw UsageError{std::string("missing ") + what};
    if (args.positionals.size() > 1) throw UsageError{"unexpected argument '" + printable(args.positionals[1]) + "'"};
    return args.positionals[0];
}

// The options of packing a folder, which pack and build share.
const std::vector<OptionSpec> packing_option_specs = {
    {'m', "main", true},  {'o', "output", true}, {0, "quality", true}, {0, "window", true},
    {'j', "jobs", true},  {0, "depfile", true},  {0, "cache", true},   {0, "no-cache", false},
    {'q', "quiet", false}, {0, "cache-max-size", true}};

std::vector<OptionSpec> with_packing_options(std::vector<OptionSpec> specs) {
    specs.insert(specs.end(), packing_option_specs.begin(), packing_option_specs.end());
    return specs;
}

std::string output_option(const Arguments& args) {
    const std::string* output = option(args, "output");
    if (output == nullptr || output->empty()) throw UsageError{"missing -o FILE"};
    return *output;
}

// A cache that cannot be used only costs time, so it is a warning.
void warn_about_cache(const std::string& problem) {
    if (!problem.empty()) print(stderr, "tarnwick-pack: warning: stream cache: %s\n", problem.c_str());
}

// The packing options of `args` (APP_DIR is the one positional argument).
// The stream cache is on unless --no-cache: in --cache DIR, else in the
// user's cache folder.
PackOptions packing_options(const Arguments& args) {
    PackOptions options;
    options.app_dir = path_from_utf8(one_positional(args, "APP_DIR"));
    const std::string* main_program = option(args, "main");
    if (main_program == nullptr) throw UsageError{"missing --main RELPATH"};
    options.main_program = *main_program;
    options.output = path_from_utf8(output_option(args));
    if (const std::string* depfile = option(args, "depfile")) {
        if (depfile->empty()) throw UsageError{"--depfile needs a file name"};
        options.depfile = path_from_utf8(*depfile);
    }
    options.quality = number_option(args, "quality", 0, 11, 11);
    options.window = number_option(args, "window", 10, 24, 22);
    options.jobs = static_cast<unsigned>(number_option(args, "jobs", 1, 1024, 0));
    const std::string* cache = option(args, "cache");
    if (cache != nullptr && option(args, "no-cache") != nullptr) {
        throw UsageError{"--cache and --no-cache exclude each other"};
    }
    if (cache != nullptr && cache->empty()) throw UsageError{"--cache needs a folder name"};
    options.use_cache = option(args, "no-cache") == nullptr;
    options.cache_dir = cache != nullptr ? path_from_utf8(*cache) : default_cache_folder();
    if (std::string problem = cache_max_size_setting(option(args, "cache-max-size"), options.cache_max_size);
        !problem.empty()) {
        throw UsageError{problem};
    }
    options.show_progress = option(args, "quiet") == nullptr && stderr_is_terminal();
    return options;
}

int run_pack(const std::vector<std::string>& raw) {
    Arguments args = parse_arguments(raw, packing_option_specs);
    PackOptions options = packing_options(args);
    bool quiet = option(args, "quiet") != nullptr;

    PackSummary summary = pack_folder(options);
    warn_about_cache(summary.cache_problem);
    if (!quiet) {
        double ratio = summary.decoded_bytes == 0
                           ? 100.0
                           : 100.0 * static_cast<double>(summary.compressed_bytes) /
                                 static_cast<double>(summary.decoded_bytes);
        print(stderr,
              "tarnwick-pack: packed %zu file%s into %s: %llu bytes decoded, %llu compressed (%.1f%%), "
              "%.1f s\n",
              summary.files, summary.files == 1 ? "" : "s", shown(options.output).c_str(),
              static_cast<unsigned long long>(summary.decoded_bytes),
              static_cast<unsigned long long>(summary.compressed_bytes), ratio, summary.seconds);
    }
    return 0;
}

int run_build(const std::vector<std::string>& raw) {
    Arguments args = parse_arguments(raw, with_packing_options({{0, "block", true},
                                                                {0, "icon", true},
                                                                {0, "folder", true},
                                                                {0, "stub", true},
                                                                {0, "no-verify", false}}));
    BuildOptions options;
    const std::string* block = option(args, "block");
    if (block != nullptr) {
        if (block->empty()) throw UsageError{"--block needs a file name"};
        if (!args.positionals.empty()) {
            throw UsageError{"give either APP_DIR or --block FILE, not both ('" + printable(args.positionals[0]) + "')"};
        }
        for (const OptionSpec& spec : packing_option_specs) {
            if (spec.long_name != std::string("output") && spec.long_name != std::string("quiet") &&
                option(args, spec.long_name) != nullptr) {
                throw UsageError{"--" + std::string(spec.long_name) + " goes with APP_DIR, not with --block"};
            }
        }
        options.block = path_from_utf8(*block);
        options.output = path_from_utf8(output_option(args));
    } else {
        if (option(args, "no-verify") != nullptr) throw UsageError{"--no-verify goes with --block"};
        options.pack = packing_options(args);
        options.output = options.pack.output;
    }
    for (const char* name : {"icon", "stub"}) {
        if (const std::string* value = option(args, name)) {
            if (value->empty()) throw UsageError{"--" + std::string(name) + " needs a file name"};
        }
    }
    if (const std::string* icon = option(args, "icon")) options.icon = path_from_utf8(*icon);
    if (const std::string* stub = option(args, "stub")) options.stub = path_from_utf8(*stub);
    if (const std::string* folder = option(args, "folder")) {
        if (folder->empty()) throw UsageError{"--folder needs a name"};
        options.folder = *folder;
    }
    options.verify = option(args, "no-verify") == nullptr;
    if (block != nullptr) {
        if (std::string problem = max_decoded_setting(nullptr, options.max_decoded); !problem.empty()) {
            throw UsageError{problem};
        }
    }
    const bool quiet = option(args, "quiet") != nullptr;

    // Shown whatever -q says: the name changes what the launcher does.
    const std::string warning = mode_name_warning(path_utf8(options.output.filename()));
    if (!warning.empty()) print(stderr, "tarnwick-pack: warning: %s\n", warning.c_str());

    BuildSummary summary = build_launcher(options);
    warn_about_cache(summary.cache_problem);
    if (!quiet) {
        print(stderr, "tarnwick-pack: built %s from %s: %llu bytes of bin data, folder %s, %.2f s\n",
              shown(options.output).c_str(), shown(summary.stub).c_str(),
              static_cast<unsigned long long>(summary.block_bytes),
              options.folder.empty() ? std::string(default_folder).c_str() : printable(options.folder).c_str(),
              summary.seconds);
    }
    return 0;
}

void report(const std::string& file, const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) {
        print(stderr, "tarnwick-pack: %s: %s\n", printable(file).c_str(), problem.c_str());
    }
}

uint64_t decoding_budget(const Arguments& args) {
    uint64_t budget = 0;
    if (std::string problem = max_decoded_setting(option(args, "max-decoded"), budget); !problem.empty()) {
        throw UsageError{problem};
    }
    return budget;
}

int run_verify(const std::vector<std::string>& raw) {
    Arguments args = parse_arguments(raw, {{'q', "quiet", false}, {0, "max-decoded", true}});
    std::string file = one_positional(args, "FILE");
    bool quiet = option(args, "quiet") != nullptr;
    const uint64_t budget = decoding_budget(args);
    const std::string content = read_whole_file(path_from_utf8(file));  // the inspection holds views into it
    Inspection inspection = inspect(content, file, budget);
    if (!inspection.problems.empty()) {
        report(file, inspection.problems);
        print(stderr, "tarnwick-pack: %s: verification failed: %zu problem%s\n", printable(file).c_str(),
              inspection.problems.size(), inspection.problems.size() == 1 ? "" : "s");
        return 1;
    }
    if (!quiet) {
        uint64_t decoded = 0;
        for (const EntryReport& entry : inspection.entries) decoded += entry.decoded.size;
        print(stdout, "%s: ok: %zu entries, %llu bytes decoded, main program %s%s\n", printable(file).c_str(),
              inspection.entries.size(), static_cast<unsigned long long>(decoded),
              printable(inspection.block.exe_path).c_str(),
              inspection.location.in_executable
                  ? (" (in the .tnwbin section), folder " + printable(inspection.location.folder)).c_str()
                  : "");
    }
    return 0;
}

int run_align(const std::vector<std::string>& raw) {
    Arguments args = parse_arguments(raw, {{'q', "quiet", false}});
    std::string file = one_positional(args, "LAUNCHER");
    bool quiet = option(args, "quiet") != nullptr;
    const std::string content = read_whole_file(path_from_utf8(file));
    const std::string aligned = with_block_on_page_boundary(content, file);
    if (aligned.size() != content.size()) {
        OutputFile output;
        output.keep_mode_of_existing = true;
        begin_output(output, path_from_utf8(file));
        std::fwrite(aligned.data(), 1, aligned.size(), output.stream);
        commit_output(output);
    }
    if (!quiet) {
        print(stdout, "%s: %s\n", printable(file).c_str(),
              aligned.size() == content.size()
                  ? "the block already starts on a page boundary"
                  : ("block moved by " + std::to_string(aligned.size() - content.size()) +
                     " bytes to a page boundary").c_str());
    }
    return 0;
}

void list_text(const Inspection& inspection) {
    std::vector<std::string> paths;
    size_t width = 4;
    for (const EntryReport& entry : inspection.entries) {
        paths.push_back(entry.name);
        width = std::max(width, display_width(paths.back()));
    }
    print(stdout, "%s%*s  %12s  %12s  %s\n", "PATH", static_cast<int>(width - 4), "", "COMPRESSED", "DECODED", "MD5");
    for (size_t i = 0; i < inspection.entries.size(); ++i) {
        const EntryReport& entry = inspection.entries[i];
        std::string decoded = entry.decoded.complete ? std::to_string(entry.decoded.size) : "?";
        print(stdout, "%s%*s  %12zu  %12s  %s\n", paths[i].c_str(),
              static_cast<int>(width - display_width(paths[i])), "", entry.entry.stream.size(), decoded.c_str(),
              printable(entry.entry.md5).c_str());
    }
    bool complete = inspection.block.layout_problem.empty();
    print(stdout, "main program: %s\n", complete ? printable(inspection.block.exe_path).c_str() : "?");
    if (inspection.location.in_executable) print(stdout, "folder: %s\n", printable(inspection.location.folder).c_str());
}

void list_json(const Inspection& inspection) {
    std::string out = "{\n  \"entries\": [";
    for (size_t i = 0; i < inspection.entries.size(); ++i) {
        const EntryReport& entry = inspection.entries[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"path\": " + json_string(entry.entry.path) +
               ", \"compressed_size\": " + std::to_string(entry.entry.stream.size()) +
               ", \"decoded_size\": " + (entry.decoded.complete ? std::to_string(entry.decoded.size) : "null") +
               ", \"md5\": " + json_string(entry.entry.md5) + "}";
    }
    out += inspection.entries.empty() ? "],\n" : "\n  ],\n";
    bool complete = inspection.block.layout_problem.empty();
    out += "  \"main_program\": " + (complete ? json_string(inspection.block.exe_path) : "null") + ",\n";
    out += "  \"folder\": " + (inspection.location.in_executable ? json_string(inspection.location.folder) : "null") +
           "\n}\n";
    write_text(stdout, out);
}

int run_list(const std::vector<std::string>& raw) {
    Arguments args = parse_arguments(raw, {{0, "json", false}, {0, "max-decoded", true}});
    std::string file = one_positional(args, "FILE");
    const uint64_t budget = decoding_budget(args);
    const std::string content = read_whole_file(path_from_utf8(file));  // the inspection holds views into it
    Inspection inspection = inspect(content, file, budget);
    if (option(args, "json") != nullptr) {
        list_json(inspection);
    } else {
        list_text(inspection);
    }
    std::fflush(stdout);
    report(file, inspection.listing_problems);
    return inspection.listing_problems.empty() ? 0 : 1;
}

std::string size_text(uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%llu bytes (%.1f MiB)", static_cast<unsigned long long>(bytes),
                  static_cast<double>(bytes) / (1 << 20));
    return text;
}

int run_cache(const std::vector<std::string>& raw) {
    Arguments args = parse_arguments(raw, {{0, "cache", true}, {0, "max-size", true}, {0, "older-than", true}});
    const std::string action = args.positionals.empty() ? "" : args.positionals[0];
    if (args.positionals.size() > 1) throw UsageError{"unexpected argument '" + printable(args.positionals[1]) + "'"};
    if (action != "" && action != "prune" && action != "clear") {
        throw UsageError{"unknown action '" + printable(action) + "' (prune or clear)"};
    }
    if (action != "prune" && (option(args, "max-size") != nullptr || option(args, "older-than") != nullptr)) {
        throw UsageError{"--max-size and --older-than go with 'cache prune'"};
    }
    const std::string* cache = option(args, "cache");
    if (cache != nullptr && cache->empty()) throw UsageError{"--cache needs a folder name"};
    const std::filesystem::path folder = cache != nullptr ? path_from_utf8(*cache) : default_cache_folder();
    if (folder.empty()) throw Failure{{"no stream cache folder: neither XDG_CACHE_HOME nor HOME is set; give --cache DIR"}};

    if (action.empty()) {
        std::vector<CacheEntryFile> entries;
        if (std::string problem = cache_entries(folder, entries); !problem.empty()) {
            throw Failure{{shown(folder) + ": cannot list the folder: " + problem}};
        }
        uint64_t bytes = 0;
        for (const CacheEntryFile& entry : entries) bytes += entry.size;
        uint64_t limit = 0;
        if (std::string problem = cache_max_size_setting(nullptr, limit); !problem.empty()) throw UsageError{problem};
        return print(stdout, "stream cache: %s\nentries: %zu\nsize: %s\nlimit after a pack: %s\n", shown(folder).c_str(),
                     entries.size(), size_text(bytes).c_str(), size_text(limit).c_str())
                   ? 0
                   : 1;
    }
    uint64_t max_size = 0;
    uint64_t older_than = 0;
    if (action == "prune") {
        const std::string* size = option(args, "max-size");
        if (size != nullptr && !parse_size(*size, max_size)) {
            throw UsageError{"--max-size must be a size such as 500M, 2G or 4096, not '" + printable(*size) + "'"};
        }
        if (size == nullptr) {
            if (std::string problem = cache_max_size_setting(nullptr, max_size); !problem.empty()) {
                throw UsageError{problem};
            }
        }
        const std::string* age = option(args, "older-than");
        if (age != nullptr && !parse_age(*age, older_than)) {
            throw UsageError{"--older-than must be a number and s, m, h, d or w, such as 30d or 12h, not '" +
                             printable(*age) + "'"};
        }
    }
    const std::string* age = option(args, "older-than");
    PruneResult result = prune_cache(folder, max_size, age != nullptr ? &older_than : nullptr);
    for (const std::string& problem : result.problems) print(stderr, "tarnwick-pack: %s\n", problem.c_str());
    const bool printed = print(stdout, "%s: removed %zu stream%s, %s; kept %zu, %s\n", shown(folder).c_str(),
                               result.removed, result.removed == 1 ? "" : "s", size_text(result.removed_bytes).c_str(),
                               result.kept, size_text(result.kept_bytes).c_str());
    return result.problems.empty() && printed ? 0 : 1;
}

const char* help_for(const std::string& command) {
    if (command == "cache") return cache_help;
    if (command == "build") return build_help;
    if (command == "pack") return pack_help;
    if (command == "verify") return verify_help;
    if (command == "list") return list_help;
    if (command == "align") return align_help;
    return nullptr;
}

int usage_error(const std::string& command, const std::string& message) {
    std::string prefix = command.empty() ? "tarnwick-pack" : "tarnwick-pack " + command;
    print(stderr, "%s: %s\nTry '%s --help' for more information.\n", prefix.c_str(), message.c_str(),
          prefix.c_str());
    return 2;
}

int print_help(const char* text) {
    return print(stdout, "%s", text) ? 0 : 1;
}

// A command's help, and for the commands that read a file from anyone,
// what this build's decoder needs their user to know.
int print_command_help(const std::string& command, const char* text) {
    bool decodes = command == "verify" || command == "list";
    if (print_help(text) != 0) return 1;
    return decodes ? print_help(decoder_note) : 0;
}

}  // namespace

int run_cli(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) return usage_error("", "missing command");
    std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "-h" || command == "--help") return print_help(tool_help);
    if (command == "--version") return print_help("tarnwick-pack " TARNWICK_VERSION "\n");
    if (command == "help") {
        if (rest.empty()) return print_help(tool_help);
        if (const char* text = help_for(rest[0])) return print_command_help(rest[0], text);
        return usage_error("", "unknown command '" + printable(rest[0]) + "'");
    }
    const char* help = help_for(command);
    if (help == nullptr) return usage_error("", "unknown command '" + printable(command) + "'");
    if (wants_help(rest)) return print_command_help(command, help);
    try {
        if (command == "build") return run_build(rest);
        if (command == "pack") return run_pack(rest);
        if (command == "verify") return run_verify(rest);
        if (command == "align") return run_align(rest);
        if (command == "cache") return run_cache(rest);
        return run_list(rest);
    } catch (const UsageError& error) {
        return usage_error(command, error.message);
    } catch (const Failure& failure) {
        for (const std::string& message : failure.messages) print(stderr, "tarnwick-pack: %s\n", message.c_str());
        return 1;
    } catch (const std::bad_alloc&) {
        print(stderr, "tarnwick-pack: out of memory\n");
        return 1;
    } catch (const std::exception& error) {
        // A library call that throws (the file system, a thread): still a
        // message and status 1, never an abort.
        print(stderr, "tarnwick-pack: %s\n", error.what());
        return 1;
    }
}

}  // namespace tarnwick::pack
