#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "building/building.h"
#include "building/diff.h"
#include "building/extract.h"
#include "host/decoder_note.h"
#include "host/digest.h"
#include "host/text_display.h"
#include "host/host_files.h"
#include "building/inspection.h"
#include "building/run_files.h"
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
from the prebuilt launcher stub, and checks, lists, extracts and compares
blocks and launchers.

Commands:
  build    make a launcher from a folder or a block
  pack     pack a folder into a bin data block
  verify   decode every stream of a block or a launcher and check it
  list     list the entries of a block or a launcher
  extract  write the files of a block or a launcher into a folder
  diff     show what a new launcher changes where an old one has run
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
('diff' follows diff's own convention: see 'tarnwick-pack help diff')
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
                      (not the same file as -o or APP_DIR)
      --cache DIR     keep the compressed streams in DIR and take them from
                      there when a file, the quality and the window are the
                      same as before (default: $XDG_CACHE_HOME/tarnwick, else
                      ~/.cache/tarnwick); a cached stream is used only when
                      it decodes to the file's content and holds nothing
                      the encoder does not write (no metadata bytes), and
                      a folder that others can write is not used at all
      --cache-max-size SIZE
                      after packing, remove the cache's least recently used
                      streams until it holds SIZE at most (500M, 2G; K, M,
                      G, T are powers of 1024); default 1G, or
                      TARNWICK_CACHE_MAX_SIZE when that is set
      --no-cache      neither read nor write a stream cache
  -q, --quiet         show neither progress nor the summary
      --json          write the summary as JSON to standard output instead:
                      the output, its SHA-256, the entries, the bytes
                      decoded and compressed, the streams taken from the
                      cache and the time (see docs/json.md)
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

Exit status: 0 packed, 1 bad input, 2 usage error (also when FILE and the
depfile are one file, or either is APP_DIR, however it is spelt).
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
before anything is packed. A launcher that would not change is left
untouched. The depfile is replaced after OUT.exe is in place, and with an
untouched launcher only when its text changes; a failed run leaves it as
it was too.

Options:
  -o, --output FILE   the launcher to write
      --block FILE    the bin data block to carry (instead of APP_DIR)
      --icon ICO      the launcher's icon: an .ico file holding one 48 by 48
                      PNG image, or such a PNG file (default:
                      <bindir>/../share/tarnwick/tarnwick.ico beside this
                      program; a packer run from the tree it was built in
                      falls back to its libs/portable/res/tarnwick.ico)
      --folder NAME   the application folder under Local AppData (default
                      tarnwick); one name that Windows can create, and not
                      one of Windows' own folders there nor tarnwick-pack,
                      the Windows toolkit's. Give each application its own:
                      --silent-install removes the folder with everything in
                      it (the default, or tarnwick given, is warned about)
      --stub FILE     the launcher stub to complete (default:
                      <bindir>/../share/tarnwick/tarnwick-stub.exe beside this
                      program; a packer run from the tree it was built in
                      falls back to its
                      build/windows/libs/portable/tarnwick-stub.exe)
      --no-verify     with --block: carry the block without decoding its
                      streams (for deliberately damaged test blocks); a
                      checked block may decode to 8G at most, or
                      TARNWICK_MAX_DECODED (see 'verify --help')
  -q, --quiet         show neither progress nor the summary
      --json          write the summary as JSON to standard output instead,
                      as pack does, with the block's size, the folder and
                      the stub (see docs/json.md)
  -h, --help          show this help

Pack options (APP_DIR form): -m/--main, --quality, --window, -j/--jobs,
--depfile (the depfile then names OUT.exe as the target), --cache DIR,
--cache-max-size SIZE and --no-cache; see 'pack --help'.

A warning is shown when the name of OUT.exe, lower-cased, ends in
install.exe or qs.exe: started without arguments, such a launcher removes
its folder first (install.exe) or passes --quick_support (qs.exe).

Sign a launcher after building it; a signed stub is refused.

Exit status: 0 built; 1 bad input or a failed check (OUT.exe and the
depfile are left as they were); 2 usage error, also when an output
(OUT.exe, the depfile) is an input (APP_DIR or the block, the stub, the
icon) or the other output, however it is spelt.
)";

constexpr const char* verify_help = R"(Usage: tarnwick-pack verify [-q] [--stub FILE] [--require-stub] FILE...
       tarnwick-pack verify --json [--stub FILE] [--require-stub] FILE...

Checks each bin data block FILE, or the block that the launcher executable
FILE carries in its .tnwbin section, as the launcher will read it: for a
launcher, its application folder's name; the tags
and length fields; every path (beginning with .\, names that Windows can
create, at most 32000 UTF-16 units, none twice, no short-name form beside
a long name); every stream, decoded with Brotli, against its stored
digest, and none that decodes to 4 GiB or more, more than the launcher
holds (decoding stops there); and the main program among the entries. Every
bad entry is named on standard error. Each FILE is checked and reported,
whatever the others give.

The check can vouch for the block only if the code that reads it is the
toolkit's. So for a launcher it also says whether the launcher is the
installed launcher stub completed, as 'build' completes it, with the
launcher's own block, folder and icon: every byte compared but the
checksum, and a certificate table added by signing afterwards and its
directory entry. A line "code: this toolkit's stub", or "code: not this
toolkit's stub" with the first offset that differs, or "code: not
compared" when no stub is installed. A bare block carries no code and
gets no such line.

Options:
  -q, --quiet          print nothing on success (not with --json)
      --json           write the results as JSON instead: for each FILE,
                       whether it passed, whether its code is the stub's,
                       its problems and what list --json shows (one object,
                       or an array of them for several files; see
                       docs/json.md)
      --stub FILE      compare launchers with the stub FILE instead of the
                       installed one
      --require-stub   count a launcher whose code is not the stub's, or that
                       there is no stub to compare with, as a failed check
      --max-decoded SIZE
                       the decoding budget: decode at most SIZE bytes of
                       each block (500M, 2G, 16G; K, M, G, T are powers of
                       1024); default 8G, or TARNWICK_MAX_DECODED when that
                       is set. A block that decodes to more is refused,
                       naming the entry where decoding stopped, so a small
                       crafted block cannot cost hours of decoding
  -h, --help           show this help

Exit status: 0 every block is good, 1 a check failed or a FILE cannot be
read, 2 usage error.
)";

constexpr const char* list_help = R"(Usage: tarnwick-pack list [--json] FILE...

Lists each bin data block FILE, or the block that the launcher executable
FILE carries: one row per entry in block order with its path, compressed
size, decoded size and stored digest, then the main program's path and, for
a launcher, its application folder under Local AppData. Several files are
listed one after the other, each under its name. The streams are decoded
for their sizes; 'verify' checks the digests.

Options:
      --json  write JSON instead, one object per FILE (an array of them
              for several files):
              {"file": ..., "entries": [{"path": ..., "compressed_size": ...,
                "decoded_size": ..., "md5": ...}, ...],
               "main_program": ..., "folder": ..., "entry_count": ...,
               "compressed_bytes": ..., "decoded_bytes": ..., "problems": [...]}
              Text that is not valid UTF-8 is shown as U+FFFD; decoded_size
              is null for a stream that does not decode, main_program null
              when the block ends before it, folder null for a bare block.
              See docs/json.md.
      --max-decoded SIZE
              the decoding budget, as for 'verify' (default 8G, or
              TARNWICK_MAX_DECODED); entries past it are listed with
              decoded sizes unknown
  -h, --help  show this help

Exit status: 0 listed; 1 a FILE cannot be read, its layout is broken, a
stream does not decode or the block decodes to more than the budget (what
can be read is still listed); 2 usage error.
)";

constexpr const char* extract_help = R"(Usage: tarnwick-pack extract [<options>] FILE DIR [PATH...]

Writes the files that the bin data block FILE, or the launcher executable
FILE, carries under the folder DIR, laid out as the launcher lays them out
in its application folder: .\data\a.txt becomes DIR/data/a.txt, with this
host's separators. DIR is made when it does not exist; a file already there
under an entry's name is replaced. With PATHs, only those entries are
written: each as stored (.\data\a.txt) or relative with / separators
(data/a.txt), letter case ignored as Windows ignores it.

Every stream is decoded in pieces and checked against its digest before
its file is renamed into place, so each file appears whole or not at all.
Nothing is written outside DIR: no link below DIR is followed or replaced
(one found there is refused), and the folders and files below it are
opened relative to DIR. A folder spelt in two letter cases is one folder,
spelt as first met, as on Windows.

Options:
      --json   print the summary as JSON on standard output instead (the
               fields are described in docs/json.md):
               {"file": FILE, "output": DIR, "entries": [{"path": ...,
                 "compressed_size": ..., "decoded_size": ..., "md5": ...},
                 ...], "entry_count": ..., "decoded_bytes": ...,
                "compressed_bytes": ..., "seconds": ...}
  -q, --quiet  show neither progress nor the summary (the JSON stays)
      --max-decoded SIZE
               the decoding budget, as for 'verify' (default 8G, or
               TARNWICK_MAX_DECODED): the entries written decode to at
               most SIZE bytes in all; the entry where decoding passes it
               ends the run
  -h, --help   show this help

Progress (files and bytes done, rate, time left) is shown on standard error
when it is a terminal, and a summary line (files, decoded and compressed
bytes, ratio, time) at the end, as 'pack' shows them.

Refused with exit status 1 before anything is written: what 'verify'
refuses without decoding (a broken layout; paths that do not begin with .\,
with .. or empty components, rooted paths, names Windows cannot hold, two
paths that are one file on Windows; a digest that is not lowercase hex; a
main program that is not among the entries; a launcher's bad folder name)
and a PATH that names no entry. A stream that does not decode or does not
match its digest, decoding past the budget, and a file or folder that
cannot be written end the run with exit status 1 and a message naming the
entry; the files written before it stay, and the message says how many.

Exit status: 0 extracted, 1 bad input or a failed check or write, 2 usage
error.
)";

constexpr const char* diff_help = R"(Usage: tarnwick-pack diff [--json] [--silent-install] [--max-decoded SIZE] OLD NEW
       tarnwick-pack diff [--json] [--silent-install] [--max-decoded SIZE] DIR NEW

Shows what starting the launcher NEW does on a machine where the launcher
OLD has run (each may also be a bin data block). Paths are matched as
Windows matches them, letter case ignored. Each entry is one of:
  added        NEW carries it, OLD did not: NEW writes it;
  rewritten    both carry it with different digests: NEW writes it over;
  unchanged    both carry it with the same digest: NEW skips it;
  left behind  OLD carried it, NEW does not: the launcher never deletes a
               file, so it stays in users' folders.
Then the main program (and whether it changed), the application folder, and
the bytes a warm machine decodes and writes (the added and rewritten
entries, and their compressed size). A folder of NEW's that differs from
OLD's (letter case aside) is warned about: NEW then writes every file afresh
in its own folder and leaves OLD's folder in place with all its files, so
every entry of NEW counts as added and every entry of OLD as left behind. A
bare block names no folder, so the folder is compared only between two
launchers. Also warned about: a file of NEW where OLD left a folder (every
start of NEW ends with an error there) and a folder NEW needs where OLD
left a file (NEW never writes what goes in it).

NEW is checked as 'verify' checks it, and its streams decoded for their
sizes; OLD is checked as 'verify' checks it but for decoding, since only
its paths and digests matter here.

How NEW starts: a NEW whose file name ends in install.exe (letter case
ignored) removes the folder first when started without arguments, so every
entry is written and nothing is left behind, and gives its main program
--install; one ending in qs.exe gives it --quick_support.

With a folder DIR as OLD (a user's %LOCALAPPDATA%\<folder>, or a copy of
it), diff predicts what starting NEW there does, by the launcher's rules:
entries in their order; an existing file, links followed, is read and its
MD5 compared with NEW's; a file that cannot be read (a folder among them)
ends the start with the launcher's fatal report, so the entries after it
are not reached and the main program is not started; an entry whose folder
is a file cannot be written (the launcher passes it over without a
message); files no entry names stay. Each entry is one of added,
rewritten (with the size and MD5 found), unchanged, not writable, ends
start, not reached or left behind; an entry written through a link or a
junction says so and where the link points. DIR is listed without
following links, up to 1000000 entries.

Options:
      --json  write JSON instead (the fields are described in
              docs/json.md):
              {"entries": [{"path": ..., "change": "added" | "rewritten" |
                "unchanged" | "left_behind", "compressed_size": ...,
                "decoded_size": ..., "md5": ..., "old_path": ...,
                "old_md5": ...}, ...],
               "main_program": ..., "old_main_program": ...,
               "main_program_changed": ..., "folder": ..., "old_folder": ...,
               "folder_changed": ..., "added": ..., "rewritten": ...,
               "unchanged": ..., "left_behind": ..., "writes":
               {"entry_count": ..., "decoded_bytes": ...,
                "compressed_bytes": ...}, "conflicts": [...],
               "changes_machine": ...}
              path is NEW's (OLD's for left_behind), old_path OLD's when
              it is spelt otherwise; sizes and md5 are NEW's (null for
              left_behind), folders null for a bare block.
              With DIR (see docs/json.md): entries with "change" also
              "not_writable", "ends_start" or "not_reached", and
              "found_path", "found_size", "found_md5", "through_link",
              "link", "link_target", "problem"; "start_ends_at",
              "main_program_starts", "not_writable", "not_reached",
              "left_behind_bytes"; both forms carry "removes_folder" and
              "main_program_arguments".
      --silent-install
              predict a start with the one argument --silent-install: the
              folder is removed first, and the main program gets it
      --max-decoded SIZE
              the decoding budget for NEW, as for 'verify' (default 8G,
              or TARNWICK_MAX_DECODED); a NEW that decodes to more is
              trouble
  -h, --help  show this help

Exit status, as diff's: 0 NEW changes nothing on a machine where OLD has run
(entries only left behind change nothing there), 1 it does (an entry added
or rewritten, another main program or folder, an old file in the way, the
folder removed first; with DIR also an entry not writable, a start that
ends early or a main program that is not started), 2 trouble: a file that
cannot be read or fails the checks, a DIR that cannot be listed, or a usage
error.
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
removed, or (prune, clear) the folder is a link or others can change it, as
pack does not use it then, 2 usage error.
)";

// Help goes before anything else, as long as it comes before "--".
bool wants_help(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "-h" || arg == "--help") return true;
    }
    return false;
}

// One command's command line. CLI11 parses it: GNU forms (--opt=val,
// --opt val, -o FILE, -j2, -qj2, "--" ending the options); the last of a
// repeated option counts. The messages are this tool's own, one line each.
struct CommandLine {
    CLI::App app;
    std::vector<std::string> arguments;  // the positional ones, in order
};

void add_value(CommandLine& line, const std::string& names, const std::string& group = "Options") {
    line.app.add_option(names)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->group(group);
}

void add_flag(CommandLine& line, const std::string& names, const std::string& group = "Options") {
    line.app.add_flag(names)->group(group);
}

// The value of the option `name` ("--main"), or nothing when it was not given.
std::optional<std::string> value(const CommandLine& line, const std::string& name) {
    const CLI::Option* option = line.app.get_option(name);
    if (option->count() == 0) return std::nullopt;
    return option->as<std::string>();
}

bool flag(const CommandLine& line, const std::string& name) { return line.app.get_option(name)->count() > 0; }

// CLI11 says an option's value is missing as "--main: 1 required TEXT
// missing", with no structured form; the name is its first word.
std::string missing_value_message(const std::string& message) {
    std::string name = message.substr(0, message.find(':'));
    if (name.compare(0, 2, "--") != 0) return message;
    return "option '" + name + "' needs a value";
}

bool takes_value(const CLI::Option* option) { return option != nullptr && option->get_items_expected_max() > 0; }

// Where the "--" that ends the options stands in `args`, or args.size()
// when none does: a "--" that is an option's value (-o --) ends nothing.
size_t end_of_options(const CommandLine& line, const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") return i;
        if (arg.size() < 2 || arg[0] != '-') continue;
        if (arg[1] == '-') {
            if (arg.find('=') == std::string::npos && takes_value(line.app.get_option_no_throw(arg))) ++i;
            continue;
        }
        // A cluster of short options (-qj2): a value is the rest, or the
        // next argument when the cluster ends with the option.
        for (size_t at = 1; at < arg.size(); ++at) {
            const CLI::Option* option = line.app.get_option_no_throw(std::string{'-', arg[at]});
            if (option == nullptr) break;
            if (takes_value(option)) {
                if (at + 1 == arg.size()) ++i;
                break;
            }
        }
    }
    return args.size();
}

// Parses `args` against the options declared in `line`; a usage error
// throws UsageError.
void parse(CommandLine& line, const std::vector<std::string>& args) {
    line.app.set_help_flag();  // help is this tool's own text, handled before parsing
    line.app.allow_extras();   // unknown options are reported below, one line
    line.app.add_option("arguments", line.arguments)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    const size_t options_end = end_of_options(line, args);
    // Two GNU rules CLI11 does not keep: a flag takes no value (CLI11 reads
    // "--quiet=true" as a flag given), and "--cache=" gives an empty value
    // (CLI11 takes the next argument as the value instead).
    std::vector<std::string> reversed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        size_t equals = arg.find('=');
        if (i >= options_end || arg.compare(0, 2, "--") != 0 || equals == std::string::npos) {
            reversed.push_back(arg);
            continue;
        }
        std::string name = arg.substr(0, equals);
        const CLI::Option* option = line.app.get_option_no_throw(name);
        if (option != nullptr && option->get_items_expected_max() == 0) {
            throw UsageError{"option '" + printable(name) + "' takes no value"};
        }
        reversed.push_back(equals + 1 == arg.size() && option != nullptr ? name : arg);
        if (equals + 1 == arg.size() && option != nullptr) reversed.push_back("");
    }
    std::reverse(reversed.begin(), reversed.end());
    try {
        line.app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& error) {
        throw UsageError{missing_value_message(error.what())};
    } catch (const CLI::ParseError& error) {
        throw UsageError{error.what()};
    }
    // CLI11 keeps the "--" that ended the options among what it did not know.
    for (const std::string& arg : line.app.remaining()) {
        if (arg == "--") continue;
        throw UsageError{"unknown option '" +
                         printable(arg.compare(0, 2, "--") == 0 ? arg.substr(0, arg.find('=')) : arg.substr(0, 2)) +
                         "'"};
    }
    // CLI11 takes what looks like no option (-5, ---json, the 2 of -q2) for
    // an argument; only after "--" is it one. Those after it come last.
    const size_t after_end = options_end < args.size() ? args.size() - options_end - 1 : 0;
    for (size_t i = 0; i + after_end < line.arguments.size(); ++i) {
        const std::string& arg = line.arguments[i];
        if (arg == "-") throw UsageError{"'-' is not an option, and standard input is not read (./- names a file '-')"};
        if (arg[0] == '-') throw UsageError{"unknown option '" + printable(arg) + "'"};
    }
}

int number_option(const CommandLine& line, const std::string& name, int low, int high, int fallback) {
    std::optional<std::string> text = value(line, "--" + name);
    if (!text) return fallback;
    int number = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (text->empty() || error != std::errc() || end != text->data() + text->size() || number < low ||
        number > high) {
        throw UsageError{"--" + name + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + printable(*text) + "'"};
    }
    return number;
}

std::string one_positional(const CommandLine& line, const char* what) {
    if (line.arguments.empty()) throw UsageError{std::string("missing ") + what};
    if (line.arguments.size() > 1) throw UsageError{"unexpected argument '" + printable(line.arguments[1]) + "'"};
    return line.arguments[0];
}

// The options of packing a folder, which pack and build share; build
// refuses them with --block, so they form a group of their own.
constexpr const char* packing_group = "Pack options";

void declare_packing_options(CommandLine& line) {
    add_value(line, "-m,--main", packing_group);
    add_value(line, "--quality", packing_group);
    add_value(line, "--window", packing_group);
    add_value(line, "-j,--jobs", packing_group);
    add_value(line, "--depfile", packing_group);
    add_value(line, "--cache", packing_group);
    add_flag(line, "--no-cache", packing_group);
    add_value(line, "--cache-max-size", packing_group);
    add_value(line, "-o,--output");
    add_flag(line, "-q,--quiet");
}

// A reader of the command line takes "-" for standard output; here it would
// quietly make a file named "-".
void refuse_standard_output(const char* option, const std::string& name) {
    if (name == "-") {
        throw UsageError{std::string(option) + " -: the output is a file, not standard output (./- names a file '-')"};
    }
}

std::string output_option(const CommandLine& line) {
    std::optional<std::string> output = value(line, "--output");
    if (!output || output->empty()) throw UsageError{"missing -o FILE"};
    refuse_standard_output("-o", *output);
    return *output;
}

// The first failed write to standard output, for finish_output: its reason
// is taken where it happens, as a later flush may no longer know it.
bool stdout_failed = false;
int stdout_error = 0;

void note_stdout(bool written) {
    if (written || stdout_failed) return;
    stdout_failed = true;
    stdout_error = errno;
}

// JSON output: keys in the order written, text always valid UTF-8. The
// fields are described in docs/json.md; one name means one thing in every
// command.
using Json = nlohmann::ordered_json;

Json text_json(std::string_view text) { return Json(valid_text(text)); }

void write_json(const Json& value) { note_stdout(write_text(stdout, value.dump(2) + "\n")); }

// A cache that cannot be used only costs time, so it is a warning.
void warn_about_cache(const std::string& problem) {
    if (!problem.empty()) print(stderr, "tarnwick-pack: warning: stream cache: %s\n", problem.c_str());
}

// The stream cache folder of `line`: --cache DIR, else the user's cache
// folder (empty when the host has none).
std::filesystem::path cache_folder_option(const CommandLine& line) {
    const std::optional<std::string> cache = value(line, "--cache");
    if (cache && cache->empty()) throw UsageError{"--cache needs a folder name"};
    return cache ? path_from_utf8(*cache) : default_cache_folder();
}

// The packing options of `line` (APP_DIR is the one positional argument).
// The stream cache is on unless --no-cache: in --cache DIR, else in the
// user's cache folder.
PackOptions packing_options(const CommandLine& line) {
    PackOptions options;
    options.app_dir = path_from_utf8(one_positional(line, "APP_DIR"));
    std::optional<std::string> main_program = value(line, "--main");
    if (!main_program) throw UsageError{"missing --main RELPATH"};
    options.main_program = *main_program;
    options.output = path_from_utf8(output_option(line));
    if (std::optional<std::string> depfile = value(line, "--depfile")) {
        if (depfile->empty()) throw UsageError{"--depfile needs a file name"};
        refuse_standard_output("--depfile", *depfile);
        options.depfile = path_from_utf8(*depfile);
    }
    options.quality = number_option(line, "quality", 0, 11, 11);
    options.window = number_option(line, "window", 10, 24, 22);
    options.jobs = static_cast<unsigned>(number_option(line, "jobs", 1, 1024, 0));
    if (value(line, "--cache") && flag(line, "--no-cache")) {
        throw UsageError{"--cache and --no-cache exclude each other"};
    }
    options.use_cache = !flag(line, "--no-cache");
    options.cache_dir = cache_folder_option(line);
    std::optional<std::string> cache_max_size = value(line, "--cache-max-size");
    if (std::string problem = cache_max_size_setting(cache_max_size ? &*cache_max_size : nullptr,
                                                     options.cache_max_size);
        !problem.empty()) {
        throw UsageError{problem};
    }
    options.show_progress = !flag(line, "--quiet") && stderr_is_terminal();
    return options;
}

// The summary line of a command that works through files: pack and extract.
// `detail` ("" or "; " and more) goes before the time.
void print_summary(const char* done, size_t files, const std::filesystem::path& where, uint64_t decoded,
                   uint64_t compressed, const std::string& detail, double seconds) {
    const double ratio =
        decoded == 0 ? 100.0 : 100.0 * static_cast<double>(compressed) / static_cast<double>(decoded);
    print(stderr, "tarnwick-pack: %s %zu file%s into %s: %llu bytes decoded, %llu compressed (%.1f%%)%s; %.1f s\n",
          done, files, files == 1 ? "" : "s", shown(where).c_str(), static_cast<unsigned long long>(decoded),
          static_cast<unsigned long long>(compressed), ratio, detail.c_str(), seconds);
}


// What pack and build show of the file they wrote in JSON. The SHA-256 is
// that of the file read back once it is in place.
Json output_json(const std::filesystem::path& output, size_t entries, uint64_t decoded, uint64_t compressed,
                 size_t from_cache, double seconds) {
    Json out;
    out["output"] = text_json(path_utf8(output));
    out["sha256"] = sha256_hex(read_whole_file(output));
    out["entry_count"] = entries;
    out["decoded_bytes"] = decoded;
    out["compressed_bytes"] = compressed;
    out["cached_streams"] = from_cache;
    out["seconds"] = seconds;
    return out;
}

void declare_pack(CommandLine& line) {
    declare_packing_options(line);
    add_flag(line, "--json");
}

int run_pack(const CommandLine& line) {
    PackOptions options = packing_options(line);
    check_run_files(pack_files(options));
    PackSummary summary = pack_folder(options);
    warn_about_cache(summary.cache_problem);
    if (flag(line, "--json")) {
        write_json(output_json(options.output, summary.files, summary.decoded_bytes, summary.compressed_bytes,
                               summary.streams_from_cache, summary.seconds));
    } else if (!flag(line, "--quiet")) {
        const std::string from_cache =
            options.use_cache ? ", " + std::to_string(summary.streams_from_cache) + " from the cache" : "";
        const std::string streams = "; " + std::to_string(summary.streams_encoded) + " stream" +
                                    (summary.streams_encoded == 1 ? "" : "s") + " encoded" + from_cache;
        print_summary("packed", summary.files, options.output, summary.decoded_bytes, summary.compressed_bytes,
                      streams, summary.seconds);
    }
    return 0;
}

void declare_build(CommandLine& line) {
    declare_packing_options(line);
    add_value(line, "--block");
    add_value(line, "--icon");
    add_value(line, "--folder");
    add_value(line, "--stub");
    add_flag(line, "--no-verify");
    add_flag(line, "--json");
}

// A file name option that, when given, must not be empty.
std::optional<std::filesystem::path> file_option(const CommandLine& line, const std::string& name) {
    std::optional<std::string> text = value(line, name);
    if (!text) return std::nullopt;
    if (text->empty()) throw UsageError{name + " needs a file name"};
    return path_from_utf8(*text);
}

int run_build(const CommandLine& line) {
    BuildOptions options;
    if (std::optional<std::filesystem::path> block = file_option(line, "--block")) {
        if (!line.arguments.empty()) {
            throw UsageError{"give either APP_DIR or --block FILE, not both ('" + printable(line.arguments[0]) + "')"};
        }
        for (const CLI::Option* option : line.app.get_options()) {
            if (option->get_group() == packing_group && option->count() > 0) {
                throw UsageError{option->get_name() + " goes with APP_DIR, not with --block"};
            }
        }
        options.block = *block;
        options.output = path_from_utf8(output_option(line));
    } else {
        if (flag(line, "--no-verify")) throw UsageError{"--no-verify goes with --block"};
        options.pack = packing_options(line);
        options.output = options.pack.output;
    }
    std::optional<std::filesystem::path> icon = file_option(line, "--icon");
    std::optional<std::filesystem::path> stub = file_option(line, "--stub");
    if (icon) options.icon = *icon;
    if (stub) options.stub = *stub;
    if (std::optional<std::string> folder = value(line, "--folder")) {
        if (folder->empty()) throw UsageError{"--folder needs a name"};
        options.folder = *folder;
    }
    options.verify = !flag(line, "--no-verify");
    if (!options.block.empty()) {
        if (std::string problem = max_decoded_setting(nullptr, options.max_decoded); !problem.empty()) {
            throw UsageError{problem};
        }
    }

    // Shown whatever -q says: the name changes what the launcher does.
    const std::string warning = mode_name_warning(path_utf8(options.output.filename()));
    if (!warning.empty()) print(stderr, "tarnwick-pack: warning: %s\n", warning.c_str());
    const std::string folder_warning = shared_folder_warning(options.folder);
    if (!folder_warning.empty()) print(stderr, "tarnwick-pack: warning: %s\n", folder_warning.c_str());

    BuildSummary summary = build_launcher(options);
    warn_about_cache(summary.cache_problem);
    const std::string folder = options.folder.empty() ? std::string(default_folder) : options.folder;
    if (flag(line, "--json")) {
        Json out = output_json(options.output, summary.entries, summary.decoded_bytes, summary.compressed_bytes,
                               summary.streams_from_cache, summary.seconds);
        if (!summary.counted) {
            for (const char* unknown : {"entry_count", "decoded_bytes", "compressed_bytes"}) out[unknown] = nullptr;
        }
        out["block_bytes"] = summary.block_bytes;
        out["folder"] = text_json(folder);
        out["stub"] = text_json(path_utf8(summary.stub));
        out["left_untouched"] = summary.unchanged;
        write_json(out);
    } else if (!flag(line, "--quiet") && summary.unchanged) {
        print(stderr, "tarnwick-pack: %s is up to date (%llu bytes of bin data), left untouched, %.2f s\n",
              shown(options.output).c_str(), static_cast<unsigned long long>(summary.block_bytes), summary.seconds);
    } else if (!flag(line, "--quiet")) {
        print(stderr, "tarnwick-pack: built %s from %s: %llu bytes of bin data, folder %s, %.2f s\n",
              shown(options.output).c_str(), shown(summary.stub).c_str(),
              static_cast<unsigned long long>(summary.block_bytes),
              printable(folder).c_str(), summary.seconds);
    }
    return 0;
}

void report(const std::string& file, const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) {
        print(stderr, "tarnwick-pack: %s: %s\n", printable(file).c_str(), problem.c_str());
    }
}

// The decoding budget of verify, list, extract and diff.
uint64_t decoding_budget(const CommandLine& line) {
    uint64_t budget = 0;
    std::optional<std::string> text = value(line, "--max-decoded");
    if (std::string problem = max_decoded_setting(text ? &*text : nullptr, budget); !problem.empty()) {
        throw UsageError{problem};
    }
    return budget;
}

// The JSON of one file's results, or of several: an object for one file, an
// array of objects for more.
void write_json_results(const std::vector<Json>& results, size_t files) {
    if (files == 1) {
        if (!results.empty()) write_json(results[0]);
        return;
    }
    Json array = Json::array();
    for (const Json& result : results) array.push_back(result);
    write_json(array);
}

// One entry as list, verify and extract show it in JSON; `decoded` is null
// for a stream that does not decode.
Json entry_json(std::string_view path, uint64_t compressed, Json decoded, std::string_view md5) {
    return {{"path", text_json(path)}, {"compressed_size", compressed}, {"decoded_size", std::move(decoded)},
            {"md5", text_json(md5)}};
}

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
// bytes at most. A file that cannot be read or holds no block is reported
// here and gives nothing.
std::optional<Inspection> inspect_file(const std::string& file, std::string& content, uint64_t max_decoded) {
    try {
        content = read_whole_file(path_from_utf8(file));
        return inspect(content, file, max_decoded);
    } catch (const Failure& failure) {
        for (const std::string& message : failure.messages) print(stderr, "tarnwick-pack: %s\n", message.c_str());
        return std::nullopt;
    }
}

void declare_verify(CommandLine& line) {
    add_flag(line, "-q,--quiet");
    add_flag(line, "--json");
    add_value(line, "--max-decoded");
    add_value(line, "--stub");
    add_flag(line, "--require-stub");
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

int run_verify(const CommandLine& line) {
    if (line.arguments.empty()) throw UsageError{"missing FILE"};
    const bool quiet = flag(line, "--quiet"), json = flag(line, "--json");
    // -q prints nothing on success, --json prints every result: not both.
    if (quiet && json) throw UsageError{"-q and --json exclude each other"};
    const uint64_t budget = decoding_budget(line);
    const std::optional<std::string> given_stub = value(line, "--stub");
    const ComparedStub stub = stub_to_compare(given_stub ? path_from_utf8(*given_stub) : std::filesystem::path());
    int status = 0;
    std::vector<Json> results;
    for (const std::string& file : line.arguments) {
        std::string content;  // the inspection holds views into it
        std::optional<Inspection> inspection = inspect_file(file, content, budget);
        if (!inspection) {
            status = 1;
            continue;
        }
        std::vector<std::string>& problems = inspection->problems;
        CodeReport code;
        bool code_failed = false;
        if (inspection->location.in_executable) {
            code = code_report(file, content, inspection->location, stub);
            code_failed = flag(line, "--require-stub") && code.matches != true;
            if (code_failed) problems.push_back(code.line);
        }
        if (json) {
            Json result = {{"file", nullptr}, {"ok", problems.empty()}, {"stub_matches", code.matches}};
            result.update(inspection_json(file, *inspection, problems));
            results.push_back(result);
        }
        if (!problems.empty()) {
            status = 1;
            report(file, problems);
            print(stderr, "tarnwick-pack: %s: verification failed: %zu problem%s\n", printable(file).c_str(),
                  problems.size(), problems.size() == 1 ? "" : "s");
        } else if (!quiet && !json) {
            const uint64_t decoded = inspection->decoded_bytes;
            const std::string where =
                inspection->location.in_executable
                    ? " (in the .tnwbin section), folder " + printable(inspection->location.folder)
                    : "";
            note_stdout(print(stdout, "%s: ok: %zu entries, %llu bytes decoded, main program %s%s\n",
                              printable(file).c_str(), inspection->entries.size(),
                              static_cast<unsigned long long>(decoded), printable(inspection->block.exe_path).c_str(),
                              where.c_str()));
        }
        if (!code.line.empty() && !code_failed && !quiet && !json) {
            note_stdout(print(stdout, "%s: %s\n", printable(file).c_str(), code.line.c_str()));
        }
    }
    if (json) write_json_results(results, line.arguments.size());
    return status;
}

void declare_align(CommandLine& line) { add_flag(line, "-q,--quiet"); }

int run_align(const CommandLine& line) {
    std::string file = one_positional(line, "LAUNCHER");
    bool quiet = flag(line, "--quiet");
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
        const std::string done = aligned.size() == content.size()
                                     ? "the block already starts on a page boundary"
                                     : "block moved by " + std::to_string(aligned.size() - content.size()) +
                                           " bytes to a page boundary";
        note_stdout(print(stdout, "%s: %s\n", printable(file).c_str(), done.c_str()));
    }
    return 0;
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
        std::optional<Inspection> inspection = inspect_file(file, content, budget);
        if (!inspection) {
            status = 1;
            continue;
        }
        if (json) {
            results.push_back(inspection_json(file, *inspection, inspection->listing_problems));
        } else {
            // As ls shows several folders: each listing under its file's name.
            if (several) note_stdout(print(stdout, "%s%s:\n", i == 0 ? "" : "\n", printable(file).c_str()));
            note_stdout(write_text(stdout, list_text(*inspection)));
            // The problems follow the listing they belong to.
            note_stdout(std::fflush(stdout) == 0);
        }
        report(file, inspection->listing_problems);
        if (!inspection->listing_problems.empty()) status = 1;
    }
    if (json) write_json_results(results, line.arguments.size());
    return status;
}

void declare_extract(CommandLine& line) {
    add_flag(line, "--json");
    add_flag(line, "-q,--quiet");
    add_value(line, "--max-decoded");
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

void declare_diff(CommandLine& line) {
    add_flag(line, "--json");
    add_flag(line, "--silent-install");
    add_value(line, "--max-decoded");
}

// A change as JSON names it: "left_behind" for "left behind".
std::string change_json(Change change) {
    std::string name = change_name(change);
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// What a start of NEW decodes and writes: its added and rewritten entries.
Json writes_json(size_t entries, uint64_t decoded_bytes, uint64_t compressed_bytes) {
    return {{"entry_count", entries}, {"decoded_bytes", decoded_bytes}, {"compressed_bytes", compressed_bytes}};
}

Json arguments_json(const StartModes& start) {
    Json arguments = Json::array();
    for (const std::string& argument : start.main_program_arguments) arguments.push_back(argument);
    return arguments;
}

// A diff in JSON: each entry as list shows it, with its change and OLD's
// path and digest; what NEW writes on a warm machine counted in `writes`.
Json diff_json(const BlockDiff& diff) {
    auto text_or_null = [](const std::string& text) { return text.empty() ? Json() : text_json(text); };
    auto name_or_null = [](const std::optional<std::string>& name) { return name ? text_json(*name) : Json(); };
    Json entries = Json::array();
    for (const EntryChange& entry : diff.entries) {
        entries.push_back({{"path", text_json(entry.path)},
                           {"change", change_json(entry.change)},
                           {"compressed_size", entry.compressed_size ? Json(*entry.compressed_size) : Json()},
                           {"decoded_size", entry.decoded_size ? Json(*entry.decoded_size) : Json()},
                           {"md5", text_or_null(entry.md5)},
                           {"old_path", text_or_null(entry.old_path)},
                           {"old_md5", text_or_null(entry.old_md5)}});
    }
    Json out;
    out["entries"] = entries;
    out["main_program"] = text_json(diff.main_program);
    out["old_main_program"] = text_json(diff.old_main_program);
    out["main_program_changed"] = diff.main_program_changed;
    out["folder"] = name_or_null(diff.folder);
    out["old_folder"] = name_or_null(diff.old_folder);
    out["folder_changed"] = diff.folder_changed;
    out["added"] = diff.added;
    out["rewritten"] = diff.rewritten;
    out["unchanged"] = diff.same_digest;
    out["left_behind"] = diff.left_behind;
    out["writes"] = writes_json(diff.added + diff.rewritten, diff.decoded_bytes, diff.compressed_bytes);
    Json conflicts = Json::array();
    for (const std::string& conflict : diff.conflicts) conflicts.push_back(text_json(conflict));
    out["conflicts"] = conflicts;
    out["removes_folder"] = diff.start.removes_folder;
    out["main_program_arguments"] = arguments_json(diff.start);
    out["changes_machine"] = changes_machine(diff);
    return out;
}

// A prediction for an installed folder in JSON: each entry with its change,
// what was found there and the link a write goes through.
Json folder_diff_json(const FolderDiff& diff) {
    auto text_or_null = [](const std::string& text) { return text.empty() ? Json() : text_json(text); };
    auto size_or_null = [](const std::optional<uint64_t>& size) { return size ? Json(*size) : Json(); };
    Json entries = Json::array();
    for (const EntryChange& entry : diff.entries) {
        entries.push_back({{"path", text_json(entry.path)},
                           {"change", change_json(entry.change)},
                           {"compressed_size", size_or_null(entry.compressed_size)},
                           {"decoded_size", size_or_null(entry.decoded_size)},
                           {"md5", text_or_null(entry.md5)},
                           {"found_path", text_or_null(entry.found_path)},
                           {"found_size", size_or_null(entry.found_size)},
                           {"found_md5", text_or_null(entry.found_md5)},
                           {"through_link", entry.through_link},
                           {"link", text_or_null(entry.link)},
                           {"link_target", text_or_null(entry.link_target)},
                           {"problem", text_or_null(entry.problem)}});
    }
    Json out;
    out["folder"] = text_json(diff.folder);
    out["folder_is_link"] = diff.folder_is_link;
    out["folder_link_target"] = text_or_null(diff.folder_link_target);
    out["entries"] = entries;
    out["start_ends_at"] = diff.start_ends_at ? Json{{"path", text_json(diff.entries[*diff.start_ends_at].path)},
                                                     {"error", text_json(diff.entries[*diff.start_ends_at].problem)}}
                                              : Json();
    out["main_program"] = text_json(diff.main_program);
    out["main_program_arguments"] = arguments_json(diff.start);
    out["main_program_starts"] = diff.main_program_starts;
    out["removes_folder"] = diff.start.removes_folder;
    out["added"] = diff.added;
    out["rewritten"] = diff.rewritten;
    out["unchanged"] = diff.same_digest;
    out["not_writable"] = diff.not_writable;
    out["not_reached"] = diff.not_reached;
    out["left_behind"] = diff.left_behind;
    out["left_behind_bytes"] = diff.left_behind_bytes;
    out["writes"] = writes_json(diff.added + diff.rewritten, diff.decoded_bytes, diff.compressed_bytes);
    out["changes_machine"] = changes_machine(diff);
    return out;
}

// The status of bad input: 1, but 2 for diff, whose 1 means "NEW changes
// something", as diff's own means "they differ".
int trouble_status(const std::string& command) { return command == "diff" ? 2 : 1; }

int run_diff(const CommandLine& line) {
    if (line.arguments.size() < 2) throw UsageError{line.arguments.empty() ? "missing OLD" : "missing NEW"};
    if (line.arguments.size() > 2) throw UsageError{"unexpected argument '" + printable(line.arguments[2]) + "'"};
    const std::string old_name = line.arguments[0], new_name = line.arguments[1];
    const uint64_t budget = decoding_budget(line);
    const StartModes start = start_modes(path_from_utf8(new_name), flag(line, "--silent-install"));
    // An installed folder as OLD: what a start of NEW does there.
    const bool installed = path_state(path_from_utf8(old_name)).folder;
    const std::string old_content = installed ? "" : read_whole_file(path_from_utf8(old_name));  // views
    const std::string new_content = read_whole_file(path_from_utf8(new_name));
    const Inspection old_block = installed ? Inspection{} : inspect_layout(old_content, old_name);
    const Inspection new_block = inspect(new_content, new_name, budget);
    bool bad = false;
    for (const auto& [name, inspection] : {std::pair(old_name, &old_block), std::pair(new_name, &new_block)}) {
        if (inspection->problems.empty()) continue;
        report(name, inspection->problems);
        print(stderr, "tarnwick-pack: %s: cannot compare: %zu problem%s\n", printable(name).c_str(),
              inspection->problems.size(), inspection->problems.size() == 1 ? "" : "s");
        bad = true;
    }
    if (bad) return trouble_status("diff");
    if (installed) {
        const FolderDiff diff = diff_folder(path_from_utf8(old_name), old_name, new_block, start);
        if (flag(line, "--json")) {
            write_json(folder_diff_json(diff));
        } else {
            note_stdout(write_text(stdout, diff_text(diff)));
        }
        return changes_machine(diff) ? 1 : 0;
    }
    const BlockDiff diff = diff_blocks(old_block, new_block, start);
    if (flag(line, "--json")) {
        write_json(diff_json(diff));
    } else {
        note_stdout(write_text(stdout, diff_text(diff)));
    }
    return changes_machine(diff) ? 1 : 0;
}

std::string size_text(uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%llu bytes (%.1f MiB)", static_cast<unsigned long long>(bytes),
                  static_cast<double>(bytes) / (1 << 20));
    return text;
}

void declare_cache(CommandLine& line) {
    add_value(line, "--cache");
    add_value(line, "--max-size");
    add_value(line, "--older-than");
}

int run_cache(const CommandLine& line) {
    const std::string action = line.arguments.empty() ? "" : line.arguments[0];
    if (line.arguments.size() > 1) throw UsageError{"unexpected argument '" + printable(line.arguments[1]) + "'"};
    if (action != "" && action != "prune" && action != "clear") {
        throw UsageError{"unknown action '" + printable(action) + "' (prune or clear)"};
    }
    const std::optional<std::string> size = value(line, "--max-size");
    const std::optional<std::string> age = value(line, "--older-than");
    if (action != "prune" && (size || age)) throw UsageError{"--max-size and --older-than go with 'cache prune'"};
    const std::filesystem::path folder = cache_folder_option(line);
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
        if (std::string problem = size_setting(size ? &*size : nullptr, "--max-size", cache_max_size_variable,
                                               default_cache_max_size, max_size);
            !problem.empty()) {
            throw UsageError{problem};
        }
        if (age && !parse_age(*age, older_than)) {
            throw UsageError{"--older-than must be a number and s, m, h, d or w, such as 30d or 12h, not '" +
                             printable(*age) + "'"};
        }
    }
    PruneResult result = prune_cache(folder, max_size, age ? &older_than : nullptr);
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
    if (command == "extract") return extract_help;
    if (command == "diff") return diff_help;
    return nullptr;
}

int usage_error(const std::string& command, const std::string& message) {
    std::string prefix = command.empty() ? "tarnwick-pack" : "tarnwick-pack " + command;
    print(stderr, "%s: %s\nTry '%s --help' for more information.\n", prefix.c_str(), message.c_str(),
          prefix.c_str());
    return 2;
}

// A failed write to standard output is seen when it ends (finish_output).
int print_help(const char* text) {
    note_stdout(print(stdout, "%s", text));
    return 0;
}

// A command's help, and for the commands that read a file from anyone,
// what this build's decoder needs their user to know.
int print_command_help(const std::string& command, const char* text) {
    print_help(text);
    const bool decodes = command == "verify" || command == "list" || command == "extract" || command == "diff";
    return decodes ? print_help(decoder_note) : 0;
}

// Declares the options of `command`, parses `args` and runs it. A command
// is added here, to help_for, and to the tool's help.
int run_command(const std::string& command, const std::vector<std::string>& args) {
    CommandLine line;
    if (command == "build") {
        declare_build(line);
        parse(line, args);
        return run_build(line);
    }
    if (command == "pack") {
        declare_pack(line);
        parse(line, args);
        return run_pack(line);
    }
    if (command == "verify") {
        declare_verify(line);
        parse(line, args);
        return run_verify(line);
    }
    if (command == "align") {
        declare_align(line);
        parse(line, args);
        return run_align(line);
    }
    if (command == "extract") {
        declare_extract(line);
        parse(line, args);
        return run_extract(line);
    }
    if (command == "diff") {
        declare_diff(line);
        parse(line, args);
        return run_diff(line);
    }
    if (command == "cache") {
        declare_cache(line);
        parse(line, args);
        return run_cache(line);
    }
    declare_list(line);
    parse(line, args);
    return run_list(line);
}

int run_arguments(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("", "missing command");
    std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "-h" || command == "--help") return print_help(tool_help);
    if (command == "--version") {
        return print_help("tarnwick-pack " TARNWICK_VERSION " (MIT licence; every launcher goes out with the notices "
                          "of share/doc/tarnwick/NOTICES-launcher.txt)\n");
    }
    if (command == "help") {
        if (rest.empty()) return print_help(tool_help);
        if (rest.size() > 1) {
            return usage_error("", "unexpected argument '" + printable(rest[1]) + "' after 'help " +
                                       printable(rest[0]) + "'");
        }
        if (const char* text = help_for(rest[0])) return print_command_help(rest[0], text);
        return usage_error("", "unknown command '" + printable(rest[0]) + "'");
    }
    const char* help = help_for(command);
    if (help == nullptr) return usage_error("", "unknown command '" + printable(command) + "'");
    if (wants_help(rest)) return print_command_help(command, help);
    try {
        return run_command(command, rest);
    } catch (const UsageError& error) {
        return usage_error(command, error.message);
    } catch (const Failure& failure) {
        for (const std::string& message : failure.messages) print(stderr, "tarnwick-pack: %s\n", message.c_str());
        return trouble_status(command);
    } catch (const std::bad_alloc&) {
        print(stderr, "tarnwick-pack: out of memory\n");
        return trouble_status(command);
    } catch (const std::exception& error) {
        // A library call that throws (the file system, a thread): still a
        // message and status 1, never an abort.
        print(stderr, "tarnwick-pack: %s\n", error.what());
        return trouble_status(command);
    }
}

// Results lost on a full disk or a closed pipe must not pass for success:
// `status` stands only when all of standard output was written.
int finish_output(int status, int trouble) {
    errno = 0;
    note_stdout(std::fflush(stdout) == 0 && !std::ferror(stdout));
    if (!stdout_failed) return status;
    const int error = stdout_error;
    print(stderr, "tarnwick-pack: standard output: cannot write%s%s\n", error != 0 ? ": " : "",
          error != 0 ? std::strerror(error) : "");
    return trouble;
}

}  // namespace

int run_cli(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return finish_output(run_arguments(args), args.empty() ? 1 : trouble_status(args[0]));
}

}  // namespace tarnwick::pack
