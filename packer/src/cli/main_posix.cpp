// tarnwick-pack: writes, checks and lists bin data blocks.
#include <csignal>

#include "cli/cli.h"

int main(int argc, char** argv) {
    // A reader of standard output that has gone away is a failed write like
    // a full disk: the message and status of run_cli, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    return tarnwick::pack::run_cli(argc, argv);
}
