#include "command_line.h"

#include <algorithm>
#include <charconv>

#include "host/host_files.h"
#include "host/pack_errors.h"
#include "text/text_display.h"

namespace tarnwick::pack {

bool wants_help(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "-h" || arg == "--help") return true;
    }
    return false;
}

void add_value(CommandLine& line, const std::string& names, const std::string& group) {
    line.app.add_option(names)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->group(group);
}

void add_flag(CommandLine& line, const std::string& names, const std::string& group) {
    line.app.add_flag(names)->group(group);
}

void add_values(CommandLine& line, const std::string& names, const std::string& group) {
    line.app.add_option(names)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->group(group);
}

std::vector<std::string> values(const CommandLine& line, const std::string& name) {
    const CLI::Option* option = line.app.get_option(name);
    if (option->count() == 0) return {};
    return option->as<std::vector<std::string>>();
}

std::optional<std::string> value(const CommandLine& line, const std::string& name) {
    const CLI::Option* option = line.app.get_option(name);
    if (option->count() == 0) return std::nullopt;
    return option->as<std::string>();
}

bool flag(const CommandLine& line, const std::string& name) { return line.app.get_option(name)->count() > 0; }

namespace {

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

// Edits (a letter put in, left out or changed) between `a` and `b`.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The message for an unknown long option, with the nearest of the command's.
std::string unknown_option(const CommandLine& line, const std::string& name) {
    std::string message = "unknown option '" + printable(name) + "'";
    if (name.compare(0, 2, "--") != 0) return message;
    std::vector<std::string> names;
    for (const CLI::Option* option : line.app.get_options()) {
        for (const std::string& long_name : option->get_lnames()) names.push_back("--" + long_name);
    }
    const std::string near = nearest_name(name, names);
    return near.empty() ? message : message + " (did you mean " + near + "?)";
}

}  // namespace

std::string nearest_name(const std::string& given, const std::vector<std::string>& names) {
    const size_t letters = given.size() - (given.compare(0, 2, "--") == 0 ? 2 : 0);
    const size_t most = letters <= 3 ? 1 : 2;
    std::string nearest, begun;
    size_t best = most + 1, begins = 0;
    for (const std::string& name : names) {
        const size_t distance = edit_distance(given, name);
        if (distance < best) {
            best = distance;
            nearest = name;
        }
        if (letters >= 2 && name.size() > given.size() && name.compare(0, given.size(), given) == 0) {
            ++begins;
            begun = name;
        }
    }
    if (!nearest.empty()) return nearest;
    return begins == 1 ? begun : "";
}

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
        throw UsageError{
            unknown_option(line, arg.compare(0, 2, "--") == 0 ? arg.substr(0, arg.find('=')) : arg.substr(0, 2))};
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

std::optional<std::filesystem::path> file_option(const CommandLine& line, const std::string& name) {
    std::optional<std::string> text = value(line, name);
    if (!text) return std::nullopt;
    if (text->empty()) throw UsageError{name + " needs a file name"};
    return path_from_utf8(*text);
}

std::string output_option(const CommandLine& line) {
    std::optional<std::string> output = value(line, "--output");
    if (!output || output->empty()) throw UsageError{"missing -o FILE"};
    refuse_standard_output("-o", *output);
    return *output;
}

void refuse_standard_output(const char* option, const std::string& name) {
    if (name == "-") {
        throw UsageError{std::string(option) + " -: the output is a file, not standard output (./- names a file '-')"};
    }
}

}  // namespace tarnwick::pack
