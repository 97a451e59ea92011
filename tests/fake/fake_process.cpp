// The fake's main program launch operations: the environment, name
// comparison, full paths, standard handle duplicates and process creation.
// Each records itself through fake::enter, so any of them can be made to fail.
#include "fake_platform.h"

namespace tarnwick {
namespace {

using fake::enter;
using fake::resolved_components;
using fake::world;

constexpr uint32_t invalid_handle = 6;     // ERROR_INVALID_HANDLE
constexpr uint32_t bad_exe_format = 193;   // ERROR_BAD_EXE_FORMAT

// The returned name becomes the path of the handle opened in duplicate_std_handle, and
// create_process later copies it into the record to show which stream each handle came from.
const char16_t* stream_name(StdStream stream) {
    switch (stream) {
        case StdStream::input: return u"input";
        case StdStream::output: return u"output";
        case StdStream::error: break;
    }
    return u"error";
}

// The system's ignore-case ordinal comparison maps to upper case, so "_"
// sorts after the letters.
char16_t upper(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    // Covers the Latin-1 letters, which also sit 0x20 above their capitals. 0xF7 is the division
    // sign, not a letter, so it stays as it is.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    return c;
}

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// `root` followed by the components of `rest`, "." and ".." resolved.
NativeString resolve(const NativeString& root, const NativeString& rest) {
    // Only `rest` is resolved, so no number of ".." components can eat into `root`. The root
    // brings its own trailing separator, hence none before the first part: "C:\" with "a\.\b"
    // gives "C:\a\b", and an empty `rest` gives just "C:\".
    NativeString out = root;
    bool first = true;
    for (const NativeString& part : resolved_components(rest)) {
        out += (first ? u"" : u"\\") + part;
        first = false;
    }
    return out;
}

NativeString full_path(const NativeString& path) {
    // These prefixes switch off normalisation, so "." and ".." stay in the result. This test and
    // the device one below must come before the check for two leading separators, which would
    // otherwise take "\\?\" and "\\.\" paths for network shares.
    if (path.rfind(u"\\\\?\\", 0) == 0 || path.rfind(u"\\??\\", 0) == 0) return path;
    if (path.rfind(u"\\\\.\\", 0) == 0) return resolve(u"\\\\.\\", path.substr(4));
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        return resolve(u"\\\\", path.substr(2));
    }
    // The cases below slice this by position: two characters of drive, one separator, then the
    // rest. It therefore has to be an absolute drive path such as "C:\work".
    const NativeString& cwd = world().current_directory;
    if (path.size() >= 2 && path[1] == u':') {
        if (path.size() >= 3 && is_separator(path[2])) return resolve(path.substr(0, 2) + u"\\", path.substr(3));
        return resolve(cwd.substr(0, 2) + u"\\", cwd.substr(3) + u"\\" + path.substr(2));
    }
    // A path with a single leading separator keeps only the drive of the current directory: with
    // "C:\work" current, "\x" becomes "C:\x", while plain "x" becomes "C:\work\x".
    if (!path.empty() && is_separator(path[0])) return resolve(cwd.substr(0, 2) + u"\\", path);
    return resolve(cwd.substr(0, 2) + u"\\", cwd.substr(3) + u"\\" + path);
}

// The file a process is created from, with the extended-length prefix taken
// off so the fake file system can find it.
NativeString file_for(const NativeString& application) {
    // Index 5 is the colon in "\\?\C:\app.exe", which becomes "C:\app.exe". Other extended forms
    // have no drive there and pass through whole.
    if (application.rfind(u"\\\\?\\", 0) == 0 && application.size() >= 6 && application[5] == u':') {
        return application.substr(4);
    }
    return application;
}

}  // namespace

// Each entry ends in a NUL and one more closes the block, so a lone "A=1" becomes "A=1" and two
// NULs, the ending create_process scans for.
SysError environment_block(std::u16string& block) {
    if (uint32_t e = enter("environment_block")) return SysError{e};
    block.clear();
    for (const std::u16string& entry : world().environment) {
        block += entry;
        block += u'\0';
    }
    block += u'\0';
    return SysError{};
}

SysError compare_ordinal_ignore_case(const char16_t* a, size_t a_length, const char16_t* b, size_t b_length,
                                     int& order) {
    if (uint32_t e = enter("compare_ordinal_ignore_case", NativeString(a, a_length))) return SysError{e};
    // Only the sign of `order` has meaning, as it may hold a raw difference of code units: "a"
    // against "_" gives 0x41 - 0x5F = -30. When one text is a prefix of the other, the shorter
    // sorts first.
    order = 0;
    for (size_t i = 0; i < a_length && i < b_length && order == 0; ++i) {
        order = static_cast<int>(upper(a[i])) - static_cast<int>(upper(b[i]));
    }
    if (order == 0) order = a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
    return SysError{};
}

SysError full_path_name(const NativeString& path, NativeString& out) {
    if (uint32_t e = enter("full_path_name", path)) return SysError{e};
    out = full_path(path);
    return SysError{};
}

// A stream of kind none is not a failure: the call succeeds and leaves `duplicate` null, which
// create_process accepts as a missing handle.
SysError duplicate_std_handle(StdStream stream, Handle& duplicate) {
    duplicate = nullptr;
    const char16_t* name = stream_name(stream);
    if (uint32_t e = enter("duplicate_std_handle", name)) return SysError{e};
    if (world().stream_kinds[static_cast<int>(stream)] == StreamKind::none) return SysError{};
    duplicate = fake::open_handle("std", name);
    return SysError{};
}

// Checks run from the handles to the file, and the launch is added to world().started only after
// the last of them. A failed call thus leaves no record and both output handles null.
SysError create_process(const ProcessRequest& request, Handle& process, Handle& thread) {
    process = nullptr;
    thread = nullptr;
    const NativeString application = request.application_name != nullptr ? request.application_name : u"";
    if (uint32_t e = enter("create_process", application)) return SysError{e};

    fake::ProcessRecord record;
    record.application_name = application;
    record.command_line = request.command_line;
    // The block runs to its double NUL.
    const char16_t* end = request.environment;
    while (end[0] != u'\0' || end[1] != u'\0') ++end;
    // The 2 takes in both closing NULs, so the record holds the block exactly as passed.
    // `request.environment` must not be null, since the scan reads it unconditionally.
    record.environment.assign(request.environment, static_cast<size_t>(end - request.environment) + 2);
    record.use_std_handles = request.use_std_handles;
    const Handle handles[3] = {request.std_input, request.std_output, request.std_error};
    for (int i = 0; i < 3; ++i) {
        record.std_handles[i] = handles[i];
        if (handles[i] == nullptr) continue;
        const fake::OpenHandle* info = fake::handle_info(handles[i]);
        // Only handles opened by duplicate_std_handle have kind "std". A closed handle, or one of
        // another kind, fails the launch even when use_std_handles is false.
        if (info == nullptr || info->kind != "std") return SysError{invalid_handle};
        record.std_streams[i] = info->path;
    }

    const NativeString file = fake::normalise(file_for(application));
    const fake::Node* node = fake::find_node(file);
    if (node == nullptr) {
        const fake::Node* parent = fake::find_node(fake::parent_of(file));
        // The error depends on how much of the path exists: a missing file in an existing
        // directory is file_not_found, and a missing directory is path_not_found.
        return SysError{parent != nullptr && parent->directory ? sys::file_not_found : sys::path_not_found};
    }
    if (node->directory) return SysError{sys::access_denied};
    // "MZ" opens every Windows executable, so a test has to give a launchable file content that
    // starts with it.
    if (node->content.rfind("MZ", 0) != 0) return SysError{bad_exe_format};

    world().started.push_back(std::move(record));
    process = fake::open_handle("process", file);
    thread = fake::open_handle("thread", file);
    return SysError{};
}

// Nothing really runs, so a valid process handle counts as finished at once. The thread handle
// from create_process is refused because its kind differs.
SysError wait_for_process(Handle process) {
    if (uint32_t e = enter("wait_for_process")) return SysError{e};
    const fake::OpenHandle* info = fake::handle_info(process);
    if (info == nullptr || info->kind != "process") return SysError{invalid_handle};
    return SysError{};
}

SysError process_exit_code(Handle process, uint32_t& code) {
    if (uint32_t e = enter("process_exit_code")) return SysError{e};
    const fake::OpenHandle* info = fake::handle_info(process);
    if (info == nullptr || info->kind != "process") return SysError{invalid_handle};
    // One exit code serves all processes, and `code` is left untouched when the call fails.
    code = world().exit_code;
    return SysError{};
}

}  // namespace tarnwick
