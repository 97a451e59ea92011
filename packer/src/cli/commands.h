// The commands of tarnwick-pack, each a pair: `declare_X` declares the
// options of command X in a CommandLine, `run_X` runs X on the parsed line
// and returns its exit status. A run throws UsageError for a malformed
// command line and Failure for bad input or a failed check; cli.cpp's table
// of commands turns both into messages and the command's status.
#pragma once

#include "cli/command_line.h"

namespace tarnwick::pack {

// making_commands.cpp
void declare_pack(CommandLine& line);
int run_pack(const CommandLine& line);
void declare_build(CommandLine& line);
int run_build(const CommandLine& line);

// inspecting_commands.cpp
void declare_verify(CommandLine& line);
int run_verify(const CommandLine& line);
void declare_list(CommandLine& line);
int run_list(const CommandLine& line);
void declare_extract(CommandLine& line);
int run_extract(const CommandLine& line);

// diff_command.cpp
void declare_diff(CommandLine& line);
int run_diff(const CommandLine& line);

// upkeep_commands.cpp
void declare_align(CommandLine& line);
int run_align(const CommandLine& line);
void declare_cache(CommandLine& line);
int run_cache(const CommandLine& line);

}  // namespace tarnwick::pack
