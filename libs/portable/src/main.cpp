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

    std::u16string command_line = encode_command_line(main_program_path, main_program_arguments);
    const std::u16string environment = build_environment_block(app_name);
    NativeString application;
    SysError error = application_name_for(main_program_path, application);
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

NativeString join_path(std::u16string_view left, std::u16string_view right) {
    NativeString joined(left);
    if (joined.empty() || (joined.back() != u'\\' && joined.back() != u'/')) joined += u'\\';
    joined += right;
    return joined;
}

int run_launcher(ByteView bin_data) {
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
    const NativeString app_dir = join_path(local.path, u"tarnwick");

    if (modes.silent_install) remove_app_dir(app_dir);
    extract_entries(entries, app_dir);

    const NativeString main_program_path = join_path(app_dir, exe_path);
    launch_main_program(main_program_path, main_program_arguments_for(modes, arguments));
    return 0;
}

namespace {

SysError start_and_wait(const NativeString& application, std::u16string& command_line,
                        const std::u16string& environment) {
    (void)application;
    (void)command_line;
    (void)environment;
    return SysError{sys::not_supported};
}

}  // namespace

void remove_app_dir(const NativeString& app_dir) { (void)app_dir; }

}  // namespace tarnwick

#ifdef _WIN32
// The bin data, linked in by the build as one read-only range.
extern "C" const uint8_t tarnwick_bin_data[];
extern "C" const uint8_t tarnwick_bin_data_end[];

extern "C" int __stdcall wWinMain(void*, void*, wchar_t*, int) {
    using namespace tarnwick;
    return run_launcher(ByteView{tarnwick_bin_data, static_cast<size_t>(tarnwick_bin_data_end - tarnwick_bin_data)});
}
#endif
