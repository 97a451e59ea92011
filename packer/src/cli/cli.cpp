// The command line of tarnwick-pack: one row per command in `commands`,
// and the help, messages and exit status common to all of them.
#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/command_parts.h"
#include "cli/commands.h"
#include "cli/help_texts.h"
#include "brotli/decoder_note.h"
#include "host/messages.h"
#include "host/output_file.h"
#include "host/pack_errors.h"
#include "text/text_display.h"

namespace tarnwick::pack {
namespace {

// A command of the tool. A command is added as one row of `commands`, with
// its help text (help_texts.h) and its two functions (commands.h).
struct Command {
    const char* name;
    const char* summary;  // its line in the tool's help
    const char* help;
    void (*declare)(CommandLine& line);
    int (*run)(const CommandLine& line);
    // The status of bad input and failed checks: 1, but 2 for diff, whose 1
    // means "NEW changes something", as diff's own means "they differ".
    int trouble;
    // Whether it reads a file from anyone: its help then says what this
    // build's decoder needs their user to know.
    bool decodes;
};

// In the order of the tool's help.
constexpr Command commands[] = {
    {"build", "make a launcher from a folder or a block", build_help, declare_build, run_build, 1, false},
    {"pack", "pack a folder into a bin data block", pack_help, declare_pack, run_pack, 1, false},
    {"verify", "decode every stream of a block or a launcher and check it", verify_help, declare_verify,
     run_verify, 1, true},
    {"list", "list the entries of a block or a launcher", list_help, declare_list, run_list, 1, true},
    {"extract", "write the files of a block or a launcher into a folder", extract_help, declare_extract,
     run_extract, 1, true},
    {"diff", "show what a new launcher changes where an old one has run", diff_help, declare_diff, run_diff, 2,
     true},
    {"align", "move an older launcher's block to a page boundary in the file", align_help, declare_align,
     run_align, 1, false},
    {"cache", "show, prune or clear the stream cache of pack and build", cache_help, declare_cache, run_cache, 1,
     false},
};

const Command* find_command(const std::string& name) {
    for (const Command& command : commands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// "unknown command 'NAME'", with the nearest command's name when one is close.
std::string unknown_command(const std::string& name) {
    std::vector<std::string> names;
    for (const Command& command : commands) names.push_back(command.name);
    const std::string near = nearest_name(name, names);
    return "unknown command '" + printable(name) + "'" + (near.empty() ? "" : " (did you mean " + near + "?)");
}

// The tool's help, its list of commands from the table.
std::string tool_help() {
    size_t width = 0;
    for (const Command& command : commands) width = std::max(width, std::strlen(command.name));
    std::string text = tool_help_head;
    for (const Command& command : commands) {
        text += "  " + std::string(command.name) + std::string(width + 2 - std::strlen(command.name), ' ') +
                command.summary + "\n";
    }
    return text + tool_help_tail;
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

int print_command_help(const Command& command) {
    print_help(command.help);
    return command.decodes ? print_help(decoder_note) : 0;
}

// Declares the options of `command`, parses `args` and runs it; what it
// throws becomes a message and the command's status.
int run_command(const Command& command, const std::vector<std::string>& args) {
    try {
        CommandLine line;
        command.declare(line);
        parse(line, args);
        return command.run(line);
    } catch (const UsageError& error) {
        return usage_error(command.name, error.message);
    } catch (const Failure& failure) {
        report_failure(failure);
        return command.trouble;
    } catch (const std::bad_alloc&) {
        print(stderr, "tarnwick-pack: out of memory\n");
        return command.trouble;
    } catch (const std::exception& error) {
        // A library call that throws (the file system, a thread): still a
        // message and the command's status, never an abort.
        print(stderr, "tarnwick-pack: %s\n", error.what());
        return command.trouble;
    }
}

int run_arguments(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("", "missing command");
    const std::string& name = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (name == "-h" || name == "--help") return print_help(tool_help().c_str());
    if (name == "--version") {
        return print_help("tarnwick-pack " TARNWICK_VERSION " (MIT licence; every launcher goes out with the notices "
                          "of share/doc/tarnwick/NOTICES-launcher.txt)\n");
    }
    if (name == "help") {
        if (rest.empty()) return print_help(tool_help().c_str());
        if (rest.size() > 1) {
            return usage_error("", "unexpected argument '" + printable(rest[1]) + "' after 'help " +
                                       printable(rest[0]) + "'");
        }
        if (const Command* command = find_command(rest[0])) return print_command_help(*command);
        return usage_error("", unknown_command(rest[0]));
    }
    const Command* command = find_command(name);
    if (command == nullptr) return usage_error("", unknown_command(name));
    if (wants_help(rest)) return print_command_help(*command);
    return run_command(*command, rest);
}

}  // namespace

int run_cli(int argc, char** argv) {
    report_interrupts();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const Command* command = args.empty() ? nullptr : find_command(args[0]);
    return finish_output(run_arguments(args), command != nullptr ? command->trouble : 1);
}

}  // namespace tarnwick::pack
