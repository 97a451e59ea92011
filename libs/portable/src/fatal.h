// The fatal-error report: the one way a run ends on an unrecoverable failure.
//
// Every function here writes the report to standard error and ends the
// process through the fail-fast mechanism (exit status 0xC0000409); none
// returns, none cleans up. The report names the source location of the call,
// so a check must be made where the failure happens.
#pragma once

#include <cstddef>
#include <source_location>
#include <string_view>

#include "platform.h"

namespace tarnwick {

using Where = std::source_location;

// "thread 'main' panicked at '<message>', <file>:<line>:<column>" and the
// backtrace note.
[[noreturn]] void fatal(std::u16string_view message, Where where = Where::current());

// The same with ": " and the rendered platform error after the message.
[[noreturn]] void fatal_error(std::u16string_view message, SysError error,
                              Where where = Where::current());

// "memory allocation of <bytes> bytes failed".
[[noreturn]] void fatal_allocation(size_t bytes);

// A required operation: ends the run when it failed.
void check_ok(SysError error, Where where = Where::current());

// A required value: ends the run when it is missing.
void check_present(bool present, Where where = Where::current());

// "<system message text> (os error <code>)".
std::u16string describe_error(SysError error);

}  // namespace tarnwick
