// The launcher: brings the per-user copy of the application up to date,
// starts its main program and waits for it. One straight run per start.
#include "main.h"

#include "command_line.h"
#include "fatal.h"
#include "launch_request.h"
#include "std_streams.h"
#include "text.h"

namespace tarnwick {
namespace {

NativeString own_module_path(Where where = Where::current()) {
    NativeString path;
    check_ok(module_path(path), where);
    return path;
}

NativeString name_of(std::u16string_view path, Where where = Where::current()) {
    std::u16string name = file_name_of(path);
    check_present(!name.empty(), where);
    return name;
}

SysError start_and_wait(const NativeString& application, std::u16string& command_line,
                        const std::u16string& environment);

}  // namespace

// The checks of the launch stand on fixed lines and columns of this file:
// support staff and scripts tell the failures apart by the location in the
// report (the column is that of the check's opening parenthesis), so keep
// them where they are when editing above them.

void launch_main_program(const NativeString& main_program_path,
                         const std::vector<std::u16string>& main_program_arguments) {
    print_line(StdStream::output, u"executing " + main_program_path);

    // The launcher's own file name, however it was invoked.
    NativeString exe = own_module_path();
    NativeString app_name = name_of(exe);

    std::u16string command_line, environment;
    NativeString application;
    SysError error = encode_command_line(main_program_path, main_program_arguments, command_line);
    if (!error) error = build_environment_block(app_name, environment);
    if (!error) error = application_name_for(main_program_path, application);
    if (!error) error = start_and_wait(application, command_line, environment);
    if (!error) return;
    fatal(u"failed to execute " + quoted_for_message(app_name) + u": " + describe_error(error));
}

std::vector<std::u16string> read_arguments() {
    const char16_t* line = command_line();
    std::vector<std::u16string> arguments;
    if (line == nullptr || *line == u'\0') {
        NativeString own_path;
        if (module_path(own_path)) own_path.clear();
        arguments.push_back(own_path);
    } else {
        arguments = split_command_line(line);
    }
    for (const std::u16string& argument : arguments) {
        if (!is_well_formed_utf16(argument)) {
            fatal(u"command-line argument is not valid Unicode: " + quoted_for_message(argument));
        }
    }
    return arguments;
}

RunModes decide_modes(const std::vector<std::u16string>& arguments) {
    RunModes modes;
    if (arguments.size() == 1) {
        std::u16string name = to_lower_full(arguments[0]);
        modes.install_mode = ends_with(name, u"install.exe");
        modes.quick_support_mode = ends_with(name, u"qs.exe");
    }
    modes.silent_install = modes.install_mode;
    for (size_t i = 1; i < arguments.size() && !modes.silent_install; ++i) {
        modes.silent_install = arguments[i] == u"--silent-install";
    }
    return modes;
}

std::vector<std::u16string> main_program_arguments_for(const RunModes& modes,
                                                        const std::vector<std::u16string>& arguments) {
    if (modes.install_mode) return {u"--install"};
    if (modes.quick_support_mode) return {u"--quick_support"};
    return std::vector<std::u16string>(arguments.begin() + 1, arguments.end());
}

int run_launcher(ByteView bin_data, std::u16string_view folder) {
    check_ok(load_system_libraries());
    const std::vector<std::u16string> arguments = read_arguments();
    const RunModes modes = decide_modes(arguments);

    // A damaged block must end the run before anything on disk is touched.
    BinReader reader = open_bin_reader(bin_data);
    const std::vector<BinEntry> entries = read_entries(reader);
    const std::u16string exe_path = read_exe_path(reader);

    const KnownFolder local = local_app_data();
    if (local.hresult != 0) {
        print_line(StdStream::error, u"not found data local dir");
        return 0;
    }
    const NativeString app_dir = join_path(local.path, folder);

    if (modes.silent_install) remove_app_dir(app_dir);
    extract_entries(entries, app_dir);

    const NativeString main_program_path = join_path(app_dir, exe_path);
    launch_main_program(main_program_path, main_program_arguments_for(modes, arguments));
    return 0;
}

namespace {

SysError start_and_wait(const NativeString& application, std::u16string& command_line,
                        const std::u16string& environment) {
    ProcessRequest request;
    request.application_name = application.c_str();
    request.command_line = command_line.data();
    request.environment = environment.c_str();

    // The child gets inheritable copies; the launcher's own handles stay as
    // they are.
    const StdStream streams[3] = {StdStream::input, StdStream::output, StdStream::error};
    Handle* duplicates[3] = {&request.std_input, &request.std_output, &request.std_error};
    SysError error;
    for (int i = 0; i < 3 && !error; ++i) {
        error = duplicate_std_handle(streams[i], *duplicates[i]);
        if (error) *duplicates[i] = nullptr;
    }
    // With no handle at all the system's defaults apply.
    request.use_std_handles = request.std_input != nullptr || request.std_output != nullptr ||
                              request.std_error != nullptr;

    Handle process = nullptr;
    Handle thread = nullptr;
    if (!error) error = create_process(request, process, thread);
    close_handle(request.std_input);
    close_handle(request.std_output);
    close_handle(request.std_error);
    if (error) return error;

    error = wait_for_process(process);
    uint32_t exit_status = 0;
    if (!error) error = process_exit_code(process, exit_status);
    (void)exit_status;  // the main program's status is not the launcher's
    close_handle(process);
    close_handle(thread);
    return error;
}

}  // namespace

namespace {

// Attempts of one removal step that meets a passing failure.
constexpr int removal_attempts = 10;

// Failures that go away by themselves: another opener about to let go, a
// deletion already on its way, a directory whose last entries are still
// leaving.
bool is_passing(SysError error) {
    return error.code == sys::sharing_violation || error.code == sys::delete_pending ||
           error.code == sys::dir_not_empty;
}

template <class Step>
SysError with_retries(Step step) {
    SysError error = step();
    for (int attempt = 1; attempt < removal_attempts && is_passing(error); ++attempt) {
        yield_processor();
        error = step();
    }
    return error;
}

// Judges an opened element by what its directory's listing says (`listed`)
// and what its own handle says (`opened`). It is a link when either says so,
// and a link is only ever removed through a handle to the link itself: where
// the open reached the target instead (Wine does, whatever it is asked), the
// link stays and the removal stops, since the handle is the target's.
SysError judge_element(uint32_t listed, uint32_t opened, bool& descend) {
    const bool link = ((listed | opened) & attribute_reparse_point) != 0;
    if (link && (opened & attribute_reparse_point) == 0) return SysError{sys::not_a_reparse_point};
    descend = !link && (listed & opened & attribute_directory) != 0;
    return SysError{};
}

// The plain delete refuses read-only elements. The attribute goes as soon as
// the element is open, before a directory's entries: where it stands for the
// write permission (Wine), a read-only directory would keep them.
SysError prepare_deletion(Handle handle, uint32_t opened, DeleteStyle style) {
    if (style != DeleteStyle::plain || (opened & attribute_read_only) == 0) return SysError{};
    return clear_read_only(handle);
}

SysError delete_element(Handle handle, DeleteStyle style) {
    return with_retries([&] { return mark_for_deletion(handle, style); });
}

struct OpenElement {
    Handle handle = nullptr;  // null: the entry went away meanwhile
    bool descend = false;
    NativeString path;        // as the file system names it
};

// The element must stand where its directory's listing put it: an open that
// landed elsewhere followed a link, and the handle is that of its target.
SysError check_in_place(Handle handle, const NativeString& directory_path, const NativeString& name,
                        NativeString& path) {
    SysError error = element_path(handle, path);
    if (!error && path != join_path(directory_path, name)) error = SysError{sys::not_a_reparse_point};
    return error;
}

SysError open_element(Handle directory, const NativeString& directory_path, const DirEntry& entry,
                      DeleteStyle style, OpenElement& element) {
    element = OpenElement{};
    const bool listed_directory =
        (entry.attributes & (attribute_directory | attribute_reparse_point)) == attribute_directory;
    Handle handle = nullptr;
    SysError error = with_retries([&] { return open_relative(directory, entry.name, listed_directory, handle); });
    if (error.code == sys::file_not_found || error.code == sys::path_not_found) return SysError{};
    if (error) return error;
    uint32_t opened = 0;
    error = basic_attributes(handle, opened);
    if (!error) error = judge_element(entry.attributes, opened, element.descend);
    if (!error) error = check_in_place(handle, directory_path, entry.name, element.path);
    if (!error) error = prepare_deletion(handle, opened, style);
    if (error) {
        close_handle(handle);
        return error;
    }
    element.handle = handle;
    return SysError{};
}

struct OpenLevel {
    Handle directory = nullptr;
    NativeString path;
    std::vector<DirEntry> entries;
    size_t next = 0;
};

// Everything below `root`, depth first, each directory as soon as its entries
// are gone. A stack of open directories rather than recursion: relative opens
// let a tree nest deeper than any path could.
SysError remove_contents(Handle root, DeleteStyle style) {
    std::vector<OpenLevel> levels(1);
    levels[0].directory = root;
    SysError error = element_path(root, levels[0].path);
    if (!error) error = list_directory(root, levels[0].entries);
    while (!error) {
        OpenLevel& level = levels.back();
        if (level.next == level.entries.size()) {
            if (levels.size() == 1) break;
            const Handle emptied = level.directory;
            levels.pop_back();
            error = delete_element(emptied, style);
            close_handle(emptied);
            continue;
        }
        OpenElement element;
        error = open_element(level.directory, level.path, level.entries[level.next++], style, element);
        if (error || element.handle == nullptr) continue;
        if (!element.descend) {
            error = delete_element(element.handle, style);
            close_handle(element.handle);
            continue;
        }
        OpenLevel child;
        child.directory = element.handle;
        child.path = std::move(element.path);
        error = list_directory(child.directory, child.entries);
        levels.push_back(std::move(child));
    }
    for (size_t i = 1; i < levels.size(); ++i) close_handle(levels[i].directory);
    return error;
}

// One whole run with one kind of deletion request; the first lasting failure
// ends it.
SysError remove_tree(const NativeString& app_dir, DeleteStyle style) {
    Handle root = nullptr;
    SysError error = with_retries([&] { return open_tree_root(app_dir, root); });
    if (error) return error;
    uint32_t opened = 0;
    uint32_t listed = 0;
    bool descend = false;
    error = basic_attributes(root, opened);
    if (!error && (opened & attribute_directory) == 0) error = SysError{sys::directory};
    if (!error) error = listed_attributes(app_dir, listed);
    if (!error) error = judge_element(listed, opened, descend);
    if (!error) error = prepare_deletion(root, opened, style);
    if (!error && descend) error = remove_contents(root, style);
    if (!error) error = delete_element(root, style);
    close_handle(root);
    return error;
}

}  // namespace

void remove_app_dir(const NativeString& app_dir) {
    const SysError error = remove_tree(app_dir, DeleteStyle::posix_ex);
    // What a file system without POSIX-style deletion answers to the request.
    if (error.code == sys::invalid_function || error.code == sys::not_supported ||
        error.code == sys::invalid_parameter) {
        (void)remove_tree(app_dir, DeleteStyle::plain);
    }
}

}  // namespace tarnwick

#ifdef _WIN32
#include "launcher_section.h"

// The start of the .tnwbin section (stub_section.S); the packer fills it in
// after linking, so its size comes from the image's headers.
extern "C" const uint8_t tarnwick_section[];

extern "C" int __stdcall wWinMain(void*, void*, wchar_t*, int) {
    using namespace tarnwick;
    const LauncherSection section = read_launcher_section(tarnwick_section, image_section_bytes(tarnwick_section));
    return run_launcher(section.block, section.folder);
}
#endif
