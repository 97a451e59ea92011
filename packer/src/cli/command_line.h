// One command's command line, parsed by CLI11 with GNU's rules: --opt=val,
// --opt val, -o FILE, -j2, -qj2, "--" ending the options; the last of a
// repeated option counts; a flag given a value is refused; --opt= gives an
// empty value; after "--" only is a word that begins with '-' an argument.
// Every refusal throws UsageError with this tool's own message, one line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tarnwick::pack {

struct CommandLine {
    CLI::App app;
    std::vector<std::string> arguments;  // the positional ones, in order
};

// Whether `args` ask for help: -h or --help before any "--".
bool wants_help(const std::vector<std::string>& args);

// Declares an option that takes a value, or a flag; `names` as CLI11 spells
// them ("-o,--output").
void add_value(CommandLine& line, const std::string& names, const std::string& group = "Options");
void add_flag(CommandLine& line, const std::string& names, const std::string& group = "Options");
// An option that may be repeated, every value counting (--exclude).
void add_values(CommandLine& line, const std::string& names, const std::string& group = "Options");

// Parses `args` against the options declared in `line`.
void parse(CommandLine& line, const std::vector<std::string>& args);

// The value of the declared option `name` ("--main"), or nothing when it
// was not given; whether the declared flag `name` was given.
std::optional<std::string> value(const CommandLine& line, const std::string& name);
bool flag(const CommandLine& line, const std::string& name);
// Every value of an option declared with add_values, in order.
std::vector<std::string> values(const CommandLine& line, const std::string& name);

// The one of `names` nearest to the mistyped `given`, for a "did you mean"
// hint: within two edits (one for a name of three letters or fewer), or the
// only name that `given` begins; "" when none is that close.
std::string nearest_name(const std::string& given, const std::vector<std::string>& names);

// The readers below refuse a bad value with UsageError.

// --`name` as a whole number from `low` to `high`; `fallback` when not given.
int number_option(const CommandLine& line, const std::string& name, int low, int high, int fallback);

// The one positional argument, `what` naming it when it is missing.
std::string one_positional(const CommandLine& line, const char* what);

// A file name option that, when given, must not be empty.
std::optional<std::filesystem::path> file_option(const CommandLine& line, const std::string& name);

// -o FILE, which must be given and must not be "-".
std::string output_option(const CommandLine& line);

// Refuses "-" as the output file `name` of `option`: a reader of the
// command line takes it for standard output, but here it would quietly make
// a file named "-".
void refuse_standard_output(const char* option, const std::string& name);

}  // namespace tarnwick::pack
