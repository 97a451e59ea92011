// Progress and error lines on the standard streams.
#pragma once

#include <string_view>

#include "platform.h"

namespace tarnwick {

// Writes `text` and a line feed: UTF-16 to a console, in pieces of at most
// console_write_limit units that never split a surrogate pair; UTF-8 to files
// and pipes, in one write. Either way an unpaired surrogate shows as U+FFFD.
// A stream without a handle drops the line silently. Any other failure ends the run with the
// fatal-error report "failed printing to <stream>: <error>".
void print_line(StdStream stream, std::u16string_view text);

// Writes the text to standard error as it is, ignoring every failure: for the
// fatal-error report, which has nowhere left to report to.
void write_error_quietly(std::u16string_view text);

}  // namespace tarnwick
