// The help texts of tarnwick-pack: the tool's and each command's, as
// 'tarnwick-pack help [<command>]' prints them.
#include "help_texts.h"

namespace tarnwick::pack {

// Up to the list of commands, which the command table gives.
const char tool_help_head[] = R"(Usage: tarnwick-pack <command> [<options>] <arguments>
       tarnwick-pack help [<command>]

Writes the bin data block that a tarnwick launcher carries, makes launchers
from the prebuilt launcher stub, and checks, lists, extracts and compares
blocks and launchers.

Commands:
)";

// After the list of commands.
const char tool_help_tail[] = R"(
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

const char pack_help[] = R"(Usage: tarnwick-pack pack APP_DIR --main RELPATH -o FILE [<options>]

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
                      (not the same file as -o or APP_DIR); an excluded
                      entry is not listed, the folder holding it and each
                      --exclude-from FILE are
      --exclude PATTERN
                      leave out the entries PATTERN matches, unread
                      (repeatable): a gitignore-style glob on the path
                      relative to APP_DIR with / separators, letter case
                      ignored; * within a name, ? one character, ** any
                      number of folders, a trailing / folders only; a
                      pattern with no / but a trailing one matches a name
                      at any depth, one with a / is anchored at APP_DIR;
                      nothing below an excluded folder is read; the main
                      program cannot be left out (usage error)
      --exclude-from FILE
                      the patterns of FILE, one a line; blank lines and
                      lines starting with # are skipped; negation (a
                      leading !) is refused, as is a \ in a pattern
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
      --no-cache      neither read nor write a stream cache, local or
                      remote
      --cache-url URL share the streams through an HTTP server that takes
                      GET and PUT (such as nginx with WebDAV): a stream the
                      local cache lacks is fetched from URL/NAME, checked as
                      a cached one is, and kept locally; a stream encoded
                      here is uploaded there (default: TARNWICK_CACHE_URL).
                      TARNWICK_CACHE_TOKEN is sent as a bearer token, a
                      user:password@ in the URL as basic authentication;
                      neither is ever shown. A server that fails, is slow
                      or gives a stream that does not check is one warning:
                      the stream is encoded here and the bytes are the same
      --cache-url-read-only
                      fetch from the server but upload nothing (or
                      TARNWICK_CACHE_URL_READ_ONLY=1)
      --cache-ca FILE certificates (PEM) trusted for an https server besides
                      the system's (Linux)
      --cache-timeout DURATION
                      give up on a server that does not connect or moves no
                      byte for DURATION (1s to 1h: 10s, 2m); default 10s, or
                      TARNWICK_CACHE_TIMEOUT
  -q, --quiet         show neither progress nor the summary
      --json          write the summary as JSON to standard output instead:
                      the output, its SHA-256, the entries, the bytes
                      decoded and compressed, the streams taken from the
                      local and the remote cache and uploaded, and the time
                      (see share/doc/tarnwick/json.md)
  -h, --help          show this help

Progress (files and bytes done, rate, time left) is shown on standard error
when it is a terminal; a summary line (files, decoded and compressed bytes,
ratio, time, and with --exclude the entries left out) goes to standard
error at the end. The output's folder must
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

const char build_help[] = R"(Usage: tarnwick-pack build APP_DIR --main RELPATH -o OUT.exe [<options>] [<pack options>]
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
      --icon ICO      the launcher's icon: an .ico file holding a 48 by 48
                      PNG or BMP image (a BMP is converted to PNG), or such
                      a PNG file (default:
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
      --sign-command CMD
                      sign the launcher before it is renamed into place
                      (default: TARNWICK_SIGN_COMMAND when that is set): CMD
                      runs through /bin/sh -c (Windows: cmd.exe /c) with
                      {file} replaced by the quoted path of the finished
                      launcher's temporary file, to be signed in place. Its
                      output goes to standard error. The result must be the
                      launcher with a certificate table added and nothing
                      else changed; a launcher in place that is signed and
                      otherwise up to date is not signed again
      --no-verify     with --block: carry the block without decoding its
                      streams (for deliberately damaged test blocks); a
                      checked block may decode to 8G at most, or
                      TARNWICK_MAX_DECODED (see 'verify --help')
  -q, --quiet         show neither progress nor the summary
      --json          write the summary as JSON to standard output instead,
                      as pack does, with the block's size, the folder and
                      the stub (see share/doc/tarnwick/json.md)
  -h, --help          show this help

Pack options (APP_DIR form): -m/--main, --quality, --window, -j/--jobs,
--depfile (the depfile then names OUT.exe as the target), --exclude
PATTERN, --exclude-from FILE, --cache DIR, --cache-max-size SIZE,
--no-cache, --cache-url URL, --cache-url-read-only, --cache-ca FILE and
--cache-timeout DURATION; see 'pack --help'.

A warning is shown when the name of OUT.exe, lower-cased, ends in
install.exe or qs.exe: started without arguments, such a launcher removes
its folder first (install.exe) or passes --quick_support (qs.exe).

A signed stub is refused. A build without --sign-command that replaces a
signed launcher warns that the new one is unsigned (see
share/doc/tarnwick/signing.md).

Exit status: 0 built; 1 bad input or a failed check (OUT.exe and the
depfile are left as they were); 2 usage error, also when an output
(OUT.exe, the depfile) is an input (APP_DIR or the block, the stub, the
icon) or the other output, however it is spelt.
)";

const char verify_help[] = R"(Usage: tarnwick-pack verify [-q] [--stub FILE] [--require-stub] FILE...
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
                       share/doc/tarnwick/json.md)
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

const char list_help[] = R"(Usage: tarnwick-pack list [--json] FILE...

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
              See share/doc/tarnwick/json.md.
      --max-decoded SIZE
              the decoding budget, as for 'verify' (default 8G, or
              TARNWICK_MAX_DECODED); entries past it are listed with
              decoded sizes unknown
  -h, --help  show this help

Exit status: 0 listed; 1 a FILE cannot be read, its layout is broken, a
stream does not decode or the block decodes to more than the budget (what
can be read is still listed); 2 usage error.
)";

const char extract_help[] = R"(Usage: tarnwick-pack extract [<options>] FILE DIR [PATH...]

Writes the files that the bin data block FILE, or the launcher executable
FILE, carries under the folder DIR, laid out as the launcher lays them out
in its application folder: .\data\a.txt becomes DIR/data/a.txt, with this
host's separators. DIR is made when it does not exist; a file already there
under an entry's name is replaced. With PATHs, only those entries are
written: each as stored (.\data\a.txt) or relative with / separators
(data/a.txt), letter case ignored as Windows ignores it. A PATH that names
a folder (data) writes every entry below it; a PATH holding * or ? is a
pattern as 'pack --exclude' takes it (*.dll, data/**/*.txt) and writes
the entries it, or a folder on their way, matches.

Every stream is decoded in pieces and checked against its digest before
its file is renamed into place, so each file appears whole or not at all.
Nothing is written outside DIR: no link below DIR is followed or replaced
(one found there is refused), and the folders and files below it are
opened relative to DIR. A folder spelt in two letter cases is one folder,
spelt as first met, as on Windows.

Options:
      --json   print the summary as JSON on standard output instead (the
               fields are described in share/doc/tarnwick/json.md):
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
and a PATH that selects no entry. A stream that does not decode or does not
match its digest, decoding past the budget, and a file or folder that
cannot be written end the run with exit status 1 and a message naming the
entry; the files written before it stay, and the message says how many.

Exit status: 0 extracted, 1 bad input or a failed check or write, 2 usage
error.
)";

const char diff_help[] = R"(Usage: tarnwick-pack diff [--changes] [--json] [--silent-install] [--max-decoded SIZE] OLD NEW
       tarnwick-pack diff [--changes] [--json] [--silent-install] [--max-decoded SIZE] DIR NEW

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
      --changes
              show only the entries that change something on users'
              machines (every entry but the unchanged ones), then the
              rest as without it; the counts stay those of all entries;
              with --json, "entries" holds only those
      --json  write JSON instead (the fields are described in
              share/doc/tarnwick/json.md):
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
              With DIR (see share/doc/tarnwick/json.md): entries with
              "change" also "not_writable", "ends_start" or "not_reached",
              and "found_path", "found_size", "found_md5", "through_link",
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

const char align_help[] = R"(Usage: tarnwick-pack align [-q] LAUNCHER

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

const char cache_help[] = R"(Usage: tarnwick-pack cache [--cache DIR] [--cache-url URL] [--cache-url-read-only]
       tarnwick-pack cache prune [--max-size SIZE] [--older-than AGE] [--cache DIR]
       tarnwick-pack cache clear [--cache DIR]

The stream cache of pack and build: 'cache' shows where it is, how many
streams it holds and their size; 'cache prune' removes the streams used
least recently until the rest hold SIZE at most, and first those not used
for AGE; 'cache clear' removes every stream. 'cache' also shows the remote
cache that pack would use (--cache-url, else TARNWICK_CACHE_URL), without
its credentials, and how many streams the last run with a remote cache took
from it and uploaded. Only files named as the cache's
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
      --cache-url URL    the remote cache to show (default: TARNWICK_CACHE_URL)
      --cache-url-read-only
                         show it as read only (or
                         TARNWICK_CACHE_URL_READ_ONLY=1)
  -h, --help             show this help

Exit status: 0 done, 1 the folder cannot be listed or a stream cannot be
removed, or (prune, clear) the folder is a link or others can change it, as
pack does not use it then, 2 usage error.
)";

}  // namespace tarnwick::pack
