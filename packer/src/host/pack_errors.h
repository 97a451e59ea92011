// The two ways a command fails. Both are thrown and caught only by the
// command-line front end, which turns them into messages and exit codes.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::pack {

// Bad input or a failed check: exit status 1. Each message names the file
// and what is wrong with it; all of them are reported.
struct Failure {
    std::vector<std::string> messages;
};

// A malformed command line: exit status 2.
struct UsageError {
    std::string message;
};

}  // namespace tarnwick::pack
