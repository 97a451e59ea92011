// tarnwick-pack.exe: the arguments as Unicode, handed on as UTF-8.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "host/host_files.h"

int wmain(int argc, wchar_t** argv) {
    // Messages to files and pipes are the bytes the POSIX host writes, with
    // no carriage returns added.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(tarnwick::pack::path_utf8(std::filesystem::path(argv[i])));
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return tarnwick::pack::run_cli(argc, pointers.data());
}
