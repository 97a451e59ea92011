// The launcher flow: one straight run per start.
#pragma once

#include <string>
#include <vector>

#include "bin_reader.h"
#include "paths.h"
#include "platform.h"

namespace tarnwick {

struct RunModes {
    bool install_mode = false;        // no arguments, name ends in install.exe
    bool quick_support_mode = false;  // no arguments, name ends in qs.exe
    bool silent_install = false;      // install_mode or "--silent-install"
};

// The process's arguments; the first is the invocation name. An absent or
// empty command line gives the launcher's own path (or empty text). Ends the
// run with the fatal-error report when an argument is not well-formed UTF-16.
std::vector<std::u16string> read_arguments();

// Modes from the arguments (the first is the invocation name, never examined
// for "--silent-install").
RunModes decide_modes(const std::vector<std::u16string>& arguments);

// What the main program receives: "--install", "--quick_support" or the
// launcher's own arguments after the first, unchanged.
std::vector<std::u16string> main_program_arguments_for(const RunModes& modes,
                                                        const std::vector<std::u16string>& arguments);

// Prints "executing <path>", starts the main program with the arguments and
// TARNWICK_APPNAME, and returns when it has ended. A failure to start or wait
// for it ends the run with the fatal-error report.
void launch_main_program(const NativeString& main_program_path,
                         const std::vector<std::u16string>& main_program_arguments);

// Deletes app_dir and everything in it, never following a link out of it.
// Every failure is swallowed.
void remove_app_dir(const NativeString& app_dir);

// The whole run over the given bin data, with app_dir the folder `folder`
// under Local AppData; returns the process exit code.
int run_launcher(ByteView bin_data, std::u16string_view folder = u"tarnwick");

}  // namespace tarnwick
