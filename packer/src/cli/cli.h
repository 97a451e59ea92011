// The command line of tarnwick-pack.
#pragma once

namespace tarnwick::pack {

// Runs one command and returns the exit status: 0 success, 1 bad input or a
// failed check, 2 usage error. Messages go to standard error, results and
// help to standard output.
int run_cli(int argc, char** argv);

}  // namespace tarnwick::pack
