// A fault sweep over whole starts. Each world is one realistic start; it runs
// once to record its platform calls, then once more for every call with that
// call failing in each way its operation can fail. Every run must end as the
// failure rules say: passed over without a message (the run goes on to its
// regular end), or the fatal-error report at the check that owns the failure,
// with the entries before the failing one in place, the failing one and those
// after it untouched, and no file that must keep its content changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "bin_block.h"
#include "main.h"
#include "paths.h"
#include "test_support.h"

namespace tarnwick {
namespace {

using fixture::File;

// ---- how each operation can fail --------------------------------------------

// How a run with one failed call must end.
enum class End {
    absorbed,           // no trace at all: retried, or the fallback gives the same answer
    ignored,            // passed over without a message; the run reaches its regular end
    not_found_local,    // "not found data local dir", exit code 0, nothing touched
    fatal_libraries,    // main.cpp:94:13 with the platform's error, nothing touched
    fatal_read,         // bin_reader.cpp:54:41 with the platform's error
    fatal_digest,       // a required value was missing, in bin_reader.cpp
    fatal_allocation,   // "memory allocation of <n> bytes failed"
    fatal_print,        // "failed printing to stdout" (or stderr) with the error
    fatal_module_path,  // main.cpp:41:39 with the platform's error
    fatal_environment,  // "failure getting env string from OS: " and the error
    fatal_compare,      // "comparing environment keys failed: " and the error
    fatal_execute,      // main.cpp:51:10, "failed to execute <app_name>: " and the error
};

struct Kind {
    const char* name;
    uint32_t code;
};

const Kind access_denied{"access denied", sys::access_denied};
const Kind sharing_violation{"sharing violation", sys::sharing_violation};
const Kind not_found{"not found", sys::file_not_found};
const Kind path_not_found{"path not found", sys::path_not_found};
const Kind disk_full{"disk full", sys::disk_full};
const Kind short_write{"short write", fake::short_write};
const Kind zero_write{"zero-byte write", fake::zero_write};
const Kind interrupted{"interrupted", sys::interrupted};
const Kind out_of_memory{"allocation failure", sys::not_enough_memory};
const Kind invalid_parameter{"invalid parameter", sys::invalid_parameter};
const Kind module_not_found{"module not found", 126};

struct Outcome {
    Kind kind;
    End end;
};

struct Operation {
    const char* name;
    std::vector<Outcome> outcomes;  // empty: the operation has no failure to give
};

// Every operation of the platform that records itself, with the ways it can
// really fail and how a start must take each. Kinds an operation cannot
// produce are left out: a read is never short or interrupted at this level
// (read_whole_file retries interrupted reads itself, and memory for the read
// comes through buffer_reserve and buffer_commit, swept on their own), a
// write-all of a standard stream continues short writes itself, and only
// write_file is a single write whose short and empty results the logic sees.
const std::vector<Operation> operations = {
    // A null command line is an absent one, another start (flow tests); a
    // stream kind of "none" is no failure; closing and yielding report nothing.
    {"command_line", {}},
    // First of all; a library that cannot be had from System32 ends the run.
    {"load_system_libraries", {{module_not_found, End::fatal_libraries}, {access_denied, End::fatal_libraries}}},
    {"stream_kind", {}},
    {"close_handle", {}},
    {"yield_processor", {}},

    // In the launch; for an absent command line the invocation name is the
    // module path, or empty when it cannot be had (see at_call).
    {"module_path", {{access_denied, End::fatal_module_path}, {out_of_memory, End::fatal_module_path}}},
    {"local_app_data", {{path_not_found, End::not_found_local}, {access_denied, End::not_found_local}}},
    {"write_stream", {{disk_full, End::fatal_print}, {access_denied, End::fatal_print}}},
    {"write_console", {{access_denied, End::fatal_print}, {out_of_memory, End::fatal_print}}},
    {"buffer_reserve", {{out_of_memory, End::fatal_allocation}}},
    {"buffer_commit", {{out_of_memory, End::fatal_allocation}}},
    {"buffer_decommit", {}},

    // The existence and folder tests (file_status.cpp): a refused open falls
    // back to the listing of the name, which gives the same answer (for a
    // parent folder a wrong "absent" would also be made good by its creation
    // meeting it there; extract_test pins the fallback on a target). Any
    // other failure reads as absent (an absent target is written) or, asked
    // after a create failed, as no folder (the entry is passed over).
    {"path_metadata", {{access_denied, End::absorbed}, {sharing_violation, End::absorbed}, {not_found, End::ignored}}},
    {"create_directory",
     {{access_denied, End::ignored}, {path_not_found, End::ignored}, {disk_full, End::ignored}}},
    // A read that answers "not found" tells a missing target, which is then
    // written; other refusals end the run where the target is there (at_call).
    {"read_whole_file",
     {{access_denied, End::fatal_read}, {sharing_violation, End::fatal_read}, {not_found, End::ignored}}},
    {"create_for_write",
     {{access_denied, End::ignored},
      {sharing_violation, End::ignored},
      {path_not_found, End::ignored},
      {disk_full, End::ignored}}},
    {"write_file",
     {{disk_full, End::ignored},
      {access_denied, End::ignored},
      {zero_write, End::ignored},
      {short_write, End::absorbed},
      {interrupted, End::absorbed}}},
    // Without the digest provider an existing target cannot be judged.
    {"md5", {{out_of_memory, End::fatal_digest}}},

    {"environment_block", {{out_of_memory, End::fatal_environment}}},
    {"compare_ordinal_ignore_case", {{invalid_parameter, End::fatal_compare}}},
    {"full_path_name", {{out_of_memory, End::fatal_execute}, {invalid_parameter, End::fatal_execute}}},
    {"duplicate_std_handle", {{access_denied, End::fatal_execute}, {out_of_memory, End::fatal_execute}}},
    {"create_process",
     {{not_found, End::fatal_execute},
      {access_denied, End::fatal_execute},
      {sharing_violation, End::fatal_execute},
      {out_of_memory, End::fatal_execute}}},
    {"wait_for_process", {{access_denied, End::fatal_execute}}},
    {"process_exit_code", {{access_denied, End::fatal_execute}}},

    // The removal swallows everything; a sharing violation passes on a retry
    // where the removal retries (opens and deletion requests).
    {"open_tree_root", {{access_denied, End::ignored}, {sharing_violation, End::absorbed}, {not_found, End::ignored}}},
    {"listed_attributes", {{access_denied, End::ignored}, {not_found, End::ignored}}},
    {"basic_attributes", {{access_denied, End::ignored}, {invalid_parameter, End::ignored}}},
    {"element_path", {{access_denied, End::ignored}, {invalid_parameter, End::ignored}}},
    {"list_directory", {{access_denied, End::ignored}, {out_of_memory, End::ignored}}},
    {"open_relative", {{access_denied, End::ignored}, {sharing_violation, End::absorbed}, {not_found, End::ignored}}},
    // Also the answer of a file system without POSIX-style deletion: the
    // removal starts over with the plain kind and gets as far.
    {"mark_for_deletion_ex",
     {{access_denied, End::ignored}, {sharing_violation, End::absorbed}, {invalid_parameter, End::absorbed}}},
    {"mark_for_deletion", {{access_denied, End::ignored}, {sharing_violation, End::absorbed}}},
    {"clear_read_only", {{access_denied, End::ignored}}},
};

// The end of one failed call where it differs from its operation's: the
// module path read for an absent command line only names the start, and a
// refused read of a target that is not there leaves it missing, as it was.
End at_call(const std::string& operation, End end, size_t index, size_t launch_start, bool target_absent) {
    if (operation == "module_path" && index < launch_start) return End::ignored;
    if (operation == "read_whole_file" && target_absent) return End::absorbed;
    return end;
}

const Operation* operation_named(const std::string& name) {
    for (const Operation& operation : operations) {
        if (name == operation.name) return &operation;
    }
    return nullptr;
}

bool is_fatal(End end) { return end != End::absorbed && end != End::ignored && end != End::not_found_local; }

// ---- worlds -----------------------------------------------------------------

const NativeString local = u"C:\\Users\\user\\AppData\\Local";
const NativeString outside = u"C:\\Users\\user\\Documents\\shared";
const std::string main_program = "MZ the main program";
const std::string readme = "The application.\r\nRead me first.\r\n";
const std::string level1 = "level 1\n#S..E#\n";

NativeString wide(const std::string& ascii) { return NativeString(ascii.begin(), ascii.end()); }

// How a world's start ends when nothing is injected.
enum class RegularEnd { launch, decode, not_found_local };

struct World {
    const char* name;
    std::vector<File> files;
    std::function<void()> build;  // the system before the start (after a reset)
    RegularEnd regular_end = RegularEnd::launch;
    bool silent = false;
    NativeString local_app_data = local;
    NativeString app_name = u"tarnwick-setup.exe";
};

// An app_dir left by an earlier version: nested folders, read-only files and
// a read-only folder, a file no entry names, and a link to a folder outside.
void old_app_dir(const NativeString& app_dir, bool with_link) {
    fake::add_file(app_dir + u"\\tarnwick.exe", "MZ an old main program");
    fake::add_file(app_dir + u"\\readme.txt", readme);
    fake::add_file(app_dir + u"\\data\\levels\\level1.txt", "an old level");
    fake::add_file(app_dir + u"\\old\\deep\\gone.txt", "from an older version", true);
    fake::world().nodes[fake::normalise(app_dir + u"\\old")].read_only = true;
    fake::add_file(app_dir + u"\\keep.txt", "not in any block", true);
    if (with_link) {
        fake::add_file(outside + u"\\o.txt", "outside");
        fake::add_file(outside + u"\\inner\\i.txt", "inner", true);
        fake::add_link(app_dir + u"\\linked", outside);
    }
}

const std::vector<File> install_files = {
    {".\\tarnwick.exe", main_program},
    {".\\readme.txt", readme},
    {".\\data\\levels\\level1.txt", level1},
    {".\\data\\levels\\deep\\nested\\level 2.txt", "level 2\n#S.#.E#\n"},
    {".\\data\\empty.dat", ""},
    {".\\data\\settings.ini", "[main]\nspeed=3\n"},
};

// A Local AppData deep enough that the main program's path takes the
// extended-length form.
const NativeString deep_local = u"C:\\Users\\" + NativeString(200, u'u') + u"\\AppData\\Local";

std::vector<World> worlds() {
    const NativeString app_dir = local + u"\\tarnwick";
    const NativeString deep_app_dir = deep_local + u"\\tarnwick";
    std::vector<World> list;

    list.push_back(World{"a silent install over an old app_dir (Windows)", install_files, [app_dir] {
                             fake::world().command_line =
                                 u"\"C:\\Users\\user\\Downloads\\tarnwick-setup.exe\" --silent-install";
                             fake::world().module_path = u"C:\\Users\\user\\Downloads\\tarnwick-setup.exe";
                             old_app_dir(app_dir, true);
                         }});
    list.back().silent = true;

    // Wine refuses the POSIX-style deletion and opens a link's target; a file
    // still held by its last opener refuses twice before it lets go.
    list.push_back(World{"an install by name over an old app_dir (Wine)", install_files, [app_dir] {
                             fake::world().command_line = u"C:\\Users\\user\\Downloads\\Tarnwick-Install.exe";
                             fake::world().module_path = u"C:\\Users\\user\\Downloads\\Tarnwick-Install.exe";
                             fake::world().stream_kinds[1] = StreamKind::none;
                             fake::world().opens_follow_links = true;
                             fake::world().faults = {{"mark_for_deletion_ex", sys::invalid_parameter, {}, 0, -1},
                                                     {"open_relative", sys::sharing_violation, u"readme.txt", 0, 2}};
                             old_app_dir(app_dir, false);
                         }});
    list.back().silent = true;
    list.back().app_name = u"Tarnwick-Install.exe";

    // A newer build over the files of an older one: unchanged, changed, new
    // and read-only targets, a console, and a folder whose metadata query
    // fails, so that its creation meets it already there.
    list.push_back(World{"a normal start after an update (console)",
                         {{".\\tarnwick.exe", main_program},
                          {".\\readme.txt", readme},
                          {".\\data\\levels\\level1.txt", level1},
                          {".\\data\\locked.txt", "locked, new"},
                          {".\\data\\levels\\deep\\level3.txt", "level 3\n"},
                          {".\\data\\new.bin", "new in this build"}},
                         [deep_app_dir] {
                             fake::world().command_line = u"\"C:\\Program Files\\Tarnwick\\tarnwick.exe\" \"a b\" -v";
                             fake::world().module_path = u"C:\\Program Files\\Tarnwick\\tarnwick.exe";
                             fake::world().local_app_data = KnownFolder{0, deep_local};
                             fake::world().stream_kinds[0] = StreamKind::other;
                             fake::world().stream_kinds[1] = StreamKind::console;
                             fake::world().faults = {
                                 {"path_metadata", sys::invalid_function, u"\\.\\data\\levels", 0, 1}};
                             fake::add_file(deep_app_dir + u"\\tarnwick.exe", main_program);
                             fake::add_file(deep_app_dir + u"\\readme.txt", "an old readme");
                             fake::add_file(deep_app_dir + u"\\data\\levels\\level1.txt", level1);
                             fake::add_file(deep_app_dir + u"\\data\\locked.txt", "locked, old", true);
                             fake::add_file(deep_app_dir + u"\\user.cfg", "the user's own settings");
                         }});
    list.back().local_app_data = deep_local;
    list.back().app_name = u"tarnwick.exe";

    list.push_back(World{"a damaged stream in the middle",
                         {{".\\a.txt", "alpha"},
                          {".\\sub\\b.txt", "beta", "\x1b\xff\xff\xff\xff\xff\xff\xff"},
                          {".\\sub\\c.txt", "gamma"}},
                         [app_dir] {
                             fake::add_file(app_dir + u"\\a.txt", "alpha");
                             fake::add_file(app_dir + u"\\sub\\b.txt", "an old beta");
                         }});
    list.back().regular_end = RegularEnd::decode;

    // Started with no command line at all: the invocation name is the
    // module path, which names an installer.
    list.push_back(World{"an install by name without a command line", install_files, [app_dir] {
                             fake::world().has_command_line = false;
                             fake::world().module_path = u"C:\\Users\\user\\Downloads\\Tarnwick-Install.exe";
                             old_app_dir(app_dir, false);
                         }});
    list.back().silent = true;
    list.back().app_name = u"Tarnwick-Install.exe";

    list.push_back(World{"no Local AppData folder", install_files, [app_dir] {
                             fake::world().command_line = u"tarnwick-setup.exe --silent-install";
                             fake::world().local_app_data = KnownFolder{static_cast<int32_t>(0x80070003), {}};
                             old_app_dir(app_dir, false);
                         }});
    list.back().regular_end = RegularEnd::not_found_local;
    return list;
}

// ---- one run ------------------------------------------------------------------

using Files = std::map<NativeString, std::string>;  // every regular file: normalised path -> content

Files files_of_world() {
    Files files;
    for (const auto& [path, node] : fake::world().nodes) {
        if (!node.directory && node.link_target.empty()) files[path] = node.content;
    }
    return files;
}

struct Start {
    bool fatal = false;
    int exit_code = -1;
    std::string out, err;
    size_t started = 0;
    size_t open_handles = 0;
    Files files;
    std::vector<fake::Call> calls;  // kept for the run without a failure only
};

struct Prepared {
    World world;
    std::string block;
    Files before;            // before the start
    Files before_extraction; // after the removal, when there is one
    NativeString app_dir;
    std::vector<NativeString> targets;  // each entry's target path, as the extractor forms it
    Start baseline;
    std::vector<size_t> entry_start;    // first call of each entry (calls.size(): not reached)
    size_t launch_start = 0;            // first call of the launch (calls.size(): none)
    size_t report_start = 0;            // first call of the fatal-error report (calls.size(): none)
};

Start run_once(const Prepared& p, size_t fail_index, uint32_t code, std::string* failed_operation = nullptr) {
    fake::reset();
    p.world.build();
    fake::world().fail_call_index = fail_index;
    fake::world().fail_call_error = code;
    Start run;
    try {
        run.exit_code = run_launcher(ByteView{reinterpret_cast<const uint8_t*>(p.block.data()), p.block.size()});
    } catch (const fake::FailFast&) {
        run.fatal = true;
    }
    const fake::World& w = fake::world();
    run.out = w.stdout_text;
    run.err = w.stderr_text;
    run.started = w.started.size();
    run.open_handles = w.handles.size();
    run.files = files_of_world();
    if (failed_operation == nullptr) run.calls = w.calls;
    else if (fail_index < w.calls.size()) *failed_operation = w.calls[fail_index].operation;
    return run;
}

size_t find_call(const std::vector<fake::Call>& calls, size_t from, const std::string& operation,
                 const NativeString* path = nullptr) {
    for (size_t i = from; i < calls.size(); ++i) {
        if (calls[i].operation == operation && (path == nullptr || calls[i].path == *path)) return i;
    }
    return calls.size();
}

Prepared prepare(const World& world) {
    Prepared p;
    p.world = world;
    p.block = fixture::block(world.files);
    p.app_dir = join_path(world.local_app_data, u"tarnwick");
    for (const File& file : world.files) p.targets.push_back(join_path(p.app_dir, wide(file.path)));

    fake::reset();
    world.build();
    p.before = files_of_world();
    if (world.silent) remove_app_dir(p.app_dir);
    p.before_extraction = files_of_world();

    p.baseline = run_once(p, SIZE_MAX, 0);
    const std::vector<fake::Call>& calls = p.baseline.calls;
    // An entry's calls begin with the existence test of its parent, or with
    // the read of its target when the entry before had the same parent; none
    // of its tests comes after that read.
    size_t from = 0;
    for (const NativeString& target : p.targets) {
        const NativeString parent = parent_path(target);
        const size_t start = std::min(find_call(calls, from, "path_metadata", &parent),
                                      find_call(calls, from, "read_whole_file", &target));
        p.entry_start.push_back(start);
        from = start == calls.size() ? start : find_call(calls, start, "read_whole_file", &target) + 1;
    }
    p.launch_start = calls.size();
    if (world.regular_end == RegularEnd::launch) {
        const size_t module = find_call(calls, from, "module_path");
        // The "executing " line comes first: its stream test and its write.
        const bool prints = fake::world().stream_kinds[1] != StreamKind::none;
        p.launch_start = module - (prints ? 2 : 1);
    }
    p.report_start = calls.size();
    if (p.baseline.fatal) {
        while (p.report_start > 0 && calls[p.report_start - 1].operation != "stream_kind") --p.report_start;
        --p.report_start;
    }
    return p;
}

// ---- what each end looks like ------------------------------------------------------

struct Report {
    bool two_lines = false;  // the panic line and the note, nothing else
    std::string message;
    std::string location;    // file:line:column
};

Report parse_report(const std::string& err) {
    Report report;
    const std::string head = "thread 'main' panicked at '";
    const size_t end = err.find('\n');
    if (err.rfind(head, 0) != 0 || end == std::string::npos) return report;
    const std::string line = err.substr(head.size(), end - head.size());
    const size_t cut = line.rfind("', ");
    if (cut == std::string::npos) return report;
    report.message = line.substr(0, cut);
    report.location = line.substr(cut + 3);
    const std::string note = "note: run with `TARNWICK_BACKTRACE=1` environment variable to display a backtrace\n";
    report.two_lines = err.substr(end + 1) == note;
    return report;
}

bool starts_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "'" + out + "'";
}

struct Checker {
    std::vector<std::string>& problems;
    std::string where;
    void expect(bool ok, const std::string& what) {
        if (!ok) problems.push_back(where + ": " + what);
    }
};

// The report of a failed check; `error_code` 0: no platform error in it.
void expect_report(Checker& c, const Start& run, const std::string& message_head, const std::string& location,
                   uint32_t error_code) {
    const Report report = parse_report(run.err);
    c.expect(report.two_lines, "not the two-line fatal-error report: " + shown(run.err));
    c.expect(starts_with(report.message, message_head), "message " + shown(report.message) + ", wanted " +
                                                            shown(message_head) + "...");
    if (error_code != 0) {
        const std::string tail = "(os error " + std::to_string(error_code) + ")";
        c.expect(ends_with(report.message, tail), "message " + shown(report.message) + " lacks " + tail);
    }
    const bool exact = location.back() != ':';
    c.expect(exact ? report.location == location : starts_with(report.location, location),
             "reported at " + report.location + ", wanted " + location);
}

void expect_fatal_end(Checker& c, const Prepared& p, const Start& run, End end, uint32_t code,
                      const NativeString& call_path) {
    c.expect(run.fatal, "the run did not end with the fatal-error report (exit " + std::to_string(run.exit_code) +
                            ", stderr " + shown(run.err) + ")");
    if (!run.fatal) return;
    const std::string app_name = test::utf8(p.world.app_name);
    switch (end) {
        case End::fatal_read:
            expect_report(c, run, "a required operation ended in an error: ", "libs/portable/src/bin_reader.cpp:54:41",
                          code);
            break;
        case End::fatal_digest:
            expect_report(c, run, "a required value was missing", "libs/portable/src/bin_reader.cpp:", 0);
            break;
        case End::fatal_allocation: {
            const std::string head = "memory allocation of ", tail = " bytes failed\n";
            const bool digits = run.err.size() > head.size() + tail.size() &&
                                run.err.find_first_not_of("0123456789", head.size()) ==
                                    run.err.size() - tail.size();
            c.expect(starts_with(run.err, head) && ends_with(run.err, tail) && digits,
                     "not the allocation report: " + shown(run.err));
            break;
        }
        case End::fatal_print:
            expect_report(c, run,
                          std::string("failed printing to ") + (call_path == u"error" ? "stderr" : "stdout") + ": ",
                          "libs/portable/src/std_streams.cpp:", code);
            break;
        case End::fatal_libraries:
            expect_report(c, run, "a required operation ended in an error: ", "libs/portable/src/main.cpp:94:13", code);
            break;
        case End::fatal_module_path:
            expect_report(c, run, "a required operation ended in an error: ", "libs/portable/src/main.cpp:41:39", code);
            break;
        case End::fatal_environment:
            expect_report(c, run, "failure getting env string from OS: ", "libs/portable/src/launch_request.cpp:",
                          code);
            break;
        case End::fatal_compare:
            expect_report(c, run, "comparing environment keys failed: ", "libs/portable/src/launch_request.cpp:",
                          code);
            break;
        case End::fatal_execute:
            expect_report(c, run, "failed to execute \"" + app_name + "\": ", "libs/portable/src/main.cpp:51:10", code);
            break;
        default:
            break;
    }
}

std::optional<std::string> file_at(const Files& files, const NativeString& path) {
    auto it = files.find(fake::normalise(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
}

void expect_regular_end(Checker& c, const Prepared& p, const Start& run) {
    switch (p.world.regular_end) {
        case RegularEnd::launch: {
            const bool prints = p.baseline.out.find("executing ") != std::string::npos;
            const NativeString main_program_path = join_path(p.app_dir, u".\\tarnwick.exe");
            const std::string executing = prints ? "executing " + test::utf8(main_program_path) + "\n" : "";
            c.expect(ends_with(run.out, executing), "stdout does not end with " + shown(executing));
            // A main program that the failure left missing or short cannot
            // start, which ends the run in the launch.
            const std::optional<std::string> image = file_at(run.files, main_program_path);
            if (!image || !starts_with(*image, "MZ")) {
                expect_report(c, run, "failed to execute \"" + test::utf8(p.world.app_name) + "\": ",
                              "libs/portable/src/main.cpp:51:10", image ? 193 : sys::file_not_found);
                c.expect(run.started == 0, "a main program was started");
                break;
            }
            c.expect(!run.fatal && run.exit_code == 0, "the run did not end with exit code 0: " + shown(run.err));
            c.expect(run.err.empty(), "a message on stderr: " + shown(run.err));
            c.expect(run.started == 1, "the main program was not started");
            c.expect(run.open_handles == 0, std::to_string(run.open_handles) + " handles left open");
            break;
        }
        case RegularEnd::decode:
            c.expect(run.fatal, "the run did not end at the damaged stream");
            expect_report(c, run, "a required operation ended in an error: Invalid Data",
                          "libs/portable/src/bin_reader.cpp:41:39", 0);
            c.expect(run.started == 0, "the main program was started");
            break;
        case RegularEnd::not_found_local:
            c.expect(!run.fatal && run.exit_code == 0, "the run did not end with exit code 0");
            c.expect(run.err == "not found data local dir\n", "stderr " + shown(run.err));
            c.expect(run.out.empty(), "stdout " + shown(run.out));
            c.expect(run.started == 0, "the main program was started");
            break;
    }
}

std::string shown(const std::optional<std::string>& content) { return content ? shown(*content) : "absent"; }

// What each entry's target, and every other file, holds after the run.
void expect_files(Checker& c, const Prepared& p, const Start& run, const std::string& operation, const Kind& kind,
                  End end, size_t index) {
    const size_t entries = p.targets.size();
    // The entry whose work the failed call was part of; entries.size() when
    // the call came before the extraction or after it.
    size_t hit = entries;
    for (size_t k = 0; k < entries; ++k) {
        if (p.entry_start[k] <= index && index < p.launch_start) hit = k;
    }
    const bool before_extraction = index < p.entry_start[0] || end == End::not_found_local;

    for (size_t k = 0; k < entries; ++k) {
        const std::optional<std::string> now = file_at(run.files, p.targets[k]);
        const std::optional<std::string> regular = file_at(p.baseline.files, p.targets[k]);
        const std::optional<std::string> untouched = file_at(p.before_extraction, p.targets[k]);
        const std::string entry = "entry " + p.world.files[k].path + " holds " + shown(now) + ", wanted ";
        if (end == End::not_found_local || (is_fatal(end) && before_extraction)) {
            c.expect(now == file_at(p.before, p.targets[k]), entry + "its content before the start");
        } else if (is_fatal(end) || end == End::absorbed || k != hit) {
            // A fatal end: those before it in place, the rest untouched.
            const bool in_place = !is_fatal(end) || hit == entries || k < hit;
            c.expect(now == (in_place ? regular : untouched),
                     entry + (in_place ? shown(regular) : shown(untouched) + " (untouched)"));
        } else if (operation == "read_whole_file") {
            c.expect(now == regular, entry + shown(regular));
        } else if (operation == "create_directory" || operation == "path_metadata") {
            c.expect(now == regular || now == untouched, entry + shown(regular) + " or " + shown(untouched));
        } else if (operation == "create_for_write") {
            c.expect(now == untouched, entry + shown(untouched) + " (the old content)");
        } else if (operation == "write_file") {
            const std::string& content = p.world.files[k].content;
            c.expect(now && now->size() < content.size() && starts_with(content, *now),
                     entry + "the first part of " + shown(content) + " after a failed " + kind.name);
        } else {
            c.expect(false, "no rule for an ignored " + operation + " in an entry");
        }
    }

    std::set<NativeString> target_keys;
    for (const NativeString& target : p.targets) target_keys.insert(fake::normalise(target));
    const NativeString app_dir_key = fake::normalise(p.app_dir) + u"\\";
    for (const auto& [path, content] : p.before) {
        if (target_keys.count(path) != 0) continue;
        // Only the removal takes anything away, and only inside app_dir.
        const std::optional<std::string> now = file_at(run.files, path);
        const bool may_go = p.world.silent && path.rfind(app_dir_key, 0) == 0;
        c.expect(now == content || (may_go && !now),
                 "the file " + test::utf8(path) + " holds " + shown(now) + ", wanted " + shown(content) +
                     (may_go ? " or gone" : ""));
    }
    for (const auto& [path, content] : run.files) {
        c.expect(p.before.count(path) != 0 || target_keys.count(path) != 0,
                 "a file no entry names appeared: " + test::utf8(path));
    }
}

void expect_run(Checker& c, const Prepared& p, const Start& run, const std::string& failed_operation, size_t index,
                const Kind& kind, End end) {
    const fake::Call& call = p.baseline.calls[index];
    c.expect(failed_operation == call.operation, "the run took another way before the failed call");

    if (index >= p.report_start) {
        // The report's own write: the report is lost, the end stays.
        c.expect(run.fatal && run.err.empty(), "stderr " + shown(run.err) + " after a failed report");
        c.expect(run.out == p.baseline.out && run.files == p.baseline.files, "another end than without it");
        return;
    }
    if (end == End::absorbed) {
        c.expect(run.fatal == p.baseline.fatal && run.exit_code == p.baseline.exit_code, "another end than without it");
        c.expect(run.out == p.baseline.out, "stdout " + shown(run.out) + ", wanted " + shown(p.baseline.out));
        c.expect(run.err == p.baseline.err, "stderr " + shown(run.err) + ", wanted " + shown(p.baseline.err));
        c.expect(run.files == p.baseline.files, "the files differ from a run without the failure");
    } else if (end == End::ignored) {
        expect_regular_end(c, p, run);
    } else if (end == End::not_found_local) {
        Prepared lookup_failed = p;
        lookup_failed.world.regular_end = RegularEnd::not_found_local;
        expect_regular_end(c, lookup_failed, run);
    } else {
        expect_fatal_end(c, p, run, end, kind.code, call.path);
        // Nothing is printed after the failure; in the launch the
        // "executing " line is out before anything can fail.
        c.expect(starts_with(p.baseline.out, run.out), "stdout " + shown(run.out) + " is not where the run was");
        if (index >= p.launch_start && call.operation != "write_stream" && call.operation != "write_console") {
            c.expect(run.out == p.baseline.out, "stdout " + shown(run.out) + " lacks the executing line");
        }
        const bool after_start = call.operation == "wait_for_process" || call.operation == "process_exit_code";
        c.expect(run.started == (after_start ? 1u : 0u), std::to_string(run.started) + " main programs started");
    }
    expect_files(c, p, run, call.operation, kind, end, index);
}

// ---- the sweep ------------------------------------------------------------------

TEST(FaultSweep, EveryCallOfAStartFailingInEveryWayEndsAsTheRulesSay) {
    std::vector<std::string> problems;
    std::set<std::string> used;                  // operations the starts call
    std::set<std::pair<std::string, std::string>> swept;  // operation, kind
    size_t runs = 0;

    for (const World& world : worlds()) {
        const Prepared p = prepare(world);
        Checker baseline{problems, std::string(world.name) + ", without a failure"};
        expect_regular_end(baseline, p, p.baseline);
        if (world.regular_end == RegularEnd::launch) {
            baseline.expect(p.launch_start < p.baseline.calls.size() &&
                                p.baseline.calls[p.launch_start].operation == "stream_kind",
                            "the launch was not found in the calls");
        }

        for (size_t index = 0; index < p.baseline.calls.size(); ++index) {
            const fake::Call& call = p.baseline.calls[index];
            used.insert(call.operation);
            const Operation* operation = operation_named(call.operation);
            if (operation == nullptr) continue;
            for (const Outcome& outcome : operation->outcomes) {
                std::string failed_operation;
                const Start run = run_once(p, index, outcome.kind.code, &failed_operation);
                ++runs;
                swept.insert({call.operation, outcome.kind.name});
                Checker c{problems, std::string(world.name) + ", call " + std::to_string(index) + " " +
                                        call.operation + "(" + test::utf8(call.path) + ") failing with " +
                                        outcome.kind.name};
                const bool target_absent = !file_at(p.before_extraction, call.path);
                expect_run(c, p, run, failed_operation, index, outcome.kind,
                           at_call(call.operation, outcome.end, index, p.launch_start, target_absent));
            }
        }
    }

    for (const std::string& name : used) {
        if (operation_named(name) == nullptr) problems.push_back("a start calls " + name + ", which the table lacks");
    }
    for (const Operation& operation : operations) {
        if (used.count(operation.name) == 0) {
            problems.push_back(std::string("no start calls ") + operation.name + ": the worlds miss it");
        }
        for (const Outcome& outcome : operation.outcomes) {
            if (swept.count({operation.name, outcome.kind.name}) == 0) {
                problems.push_back(std::string(operation.name) + " never failed with " + outcome.kind.name);
            }
        }
    }

    std::string listing;
    for (size_t i = 0; i < problems.size() && i < 40; ++i) listing += problems[i] + "\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems in " << runs << " runs:\n" << listing;
    EXPECT_GT(runs, 500u);
}

}  // namespace
}  // namespace tarnwick
