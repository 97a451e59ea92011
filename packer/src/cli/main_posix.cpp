// tarnwick-pack: writes, checks and lists bin data blocks.
#include "cli/cli.h"

int main(int argc, char** argv) { return tarnwick::pack::run_cli(argc, argv); }
