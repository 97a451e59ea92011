// An in-memory stand-in for the operating system, linked into the unit tests
// in place of the Win32 platform. One world per test: reset() starts afresh.
//
// Every platform operation records itself in world().calls and then asks
// the fault rules whether it fails, so a test can make any single call fail
// in any way (see Fault).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace tarnwick::fake {

// Thrown by fail_fast: the run ended with the fatal-error report, which is in
// world().stderr_text by then.
struct FailFast {};

// Special outcomes a fault can give instead of an error code.
constexpr uint32_t short_write = 0xFFFF0001;  // write_file writes half, succeeds
constexpr uint32_t zero_write = 0xFFFF0002;   // write_file writes 0 bytes, succeeds

// Makes matching calls fail. A call matches when its operation name equals
// `operation` and its path contains `path_part` (empty matches every path).
// `skip` matching calls pass first; then `times` calls fail (-1: all).
struct Fault {
    std::string operation;
    uint32_t error = 0;
    std::u16string path_part;
    int skip = 0;
    int times = -1;
};

struct Node {
    bool directory = false;
    std::string content;
    bool read_only = false;
    size_t reported_size = SIZE_MAX;  // what the system says before a read, when not the content's size
    bool reparse_point = false;   // a link: listed with the reparse attribute
    NativeString link_target;     // where a link points (normalised), if it is one
};

struct OpenHandle {
    std::string kind;   // "write", "tree", "std", "process", "thread"
    NativeString path;  // normalised
    bool read_only_open = false;
};

struct Call {
    std::string operation;
    NativeString path;
};

struct ProcessRecord {
    NativeString application_name;
    std::u16string command_line;
    std::u16string environment;
    bool use_std_handles = false;
    Handle std_handles[3] = {nullptr, nullptr, nullptr};
    NativeString std_streams[3];  // which stream each handle duplicates ("" for none)
};

struct World {
    // Start-up.
    bool has_command_line = true;
    std::u16string command_line = u"C:\\apps\\tarnwick-setup.exe";
    NativeString module_path = u"C:\\apps\\tarnwick-setup.exe";
    KnownFolder local_app_data{0, u"C:\\Users\\user\\AppData\\Local"};
    std::map<std::u16string, std::u16string> variables;  // the launcher's own settings

    // Standard streams: input, output, error.
    StreamKind stream_kinds[3] = {StreamKind::none, StreamKind::other, StreamKind::other};
    // Bytes written to output: UTF-8, or a console's units converted, with a
    // lone surrogate shown as "<lone surrogate>".
    std::string stdout_text;
    std::string stderr_text;
    std::vector<std::u16string> console_writes;  // the units of each write_console call, either stream
    size_t stream_writes[3] = {0, 0, 0};

    // File system, keyed by normalised path (see normalise).
    std::map<NativeString, Node> nodes;

    // Open handles.
    std::map<uintptr_t, OpenHandle> handles;
    uintptr_t next_handle = 0x100;

    // Launch.
    std::vector<std::u16string> environment = {u"PATH=C:\\Windows", u"=C:=C:\\apps"};
    std::vector<ProcessRecord> started;
    uint32_t exit_code = 0;
    NativeString current_directory = u"C:\\work";  // for full_path_name of relative paths

    // Tree removal.
    std::vector<NativeString> deleted;  // in the order the deletions happened
    // As under Wine: an open reaches a link's target, and only a directory
    // link is listed with the reparse attribute.
    bool opens_follow_links = false;
    size_t yields = 0;

    // Memory of the buffers not yet released. A run that ends with the
    // fatal-error report leaves some held, as a process does when it ends
    // at once; reset() gives them back.
    std::set<void*> buffers;
    // When set, memory is kept as the launcher's pool keeps it: what a
    // decommitted or released buffer held, stale bytes and all, goes to the
    // next buffer that commits, which reports it as committed (up to its
    // reservation).
    bool keep_memory = false;
    void* kept = nullptr;
    size_t kept_size = 0;

    // Faults and the call log.
    std::vector<Fault> faults;
    std::vector<Call> calls;
    // This call (0-based) fails with fail_call_error, whatever the rules say.
    size_t fail_call_index = SIZE_MAX;
    uint32_t fail_call_error = 0;
};

World& world();
void reset();

// Records the call and returns the injected outcome (0: go on normally).
uint32_t enter(const char* operation, const NativeString& path = {});

// The components of a path with "." and empty ones dropped and ".." taken
// back.
std::vector<NativeString> resolved_components(std::u16string_view path);

// "C:\a\.\b\..\c" -> "C:\a\c"; separators become backslashes.
NativeString normalise(const NativeString& path);
NativeString parent_of(const NativeString& normalised);

// Test helpers for the file system.
void add_directory(const NativeString& path);             // with ancestors
void add_file(const NativeString& path, const std::string& content, bool read_only = false);
bool has_node(const NativeString& path);
// A link at `path` to `target` (a directory link unless `directory` is false).
void add_link(const NativeString& path, const NativeString& target, bool directory = true);
const Node* find_node(const NativeString& path);
std::string file_content(const NativeString& path);       // "" when absent

// Handle bookkeeping for the fake operations.
Handle open_handle(const std::string& kind, const NativeString& path);
OpenHandle* handle_info(Handle handle);

// The operations the test made, in order, limited to these names.
std::vector<std::string> calls_named(const std::vector<std::string>& names);

}  // namespace tarnwick::fake
