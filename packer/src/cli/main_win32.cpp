// tarnwick-pack.exe: the arguments as Unicode, handed on as UTF-8.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "brotli/brotli_dictionary.h"
#include "host/digest.h"
#include "host/host_files.h"
#include "host/messages.h"

int wmain(int argc, wchar_t** argv) {
    // First: no library that the runtime or a system library loads from
    // here on is looked for beside the packer or in the current directory.
    const bool confined = SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
    const unsigned long confine_error = GetLastError();
    // Messages to files and pipes are the bytes the POSIX host writes, with
    // no carriage returns added.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (!confined) {
        tarnwick::pack::print(stderr, "tarnwick-pack: cannot restrict the library search to System32 (error %lu)\n",
                              confine_error);
        return 1;
    }
    if (!tarnwick::pack::supply_brotli_dictionary()) {
        tarnwick::pack::print(stderr, "tarnwick-pack: cannot unpack Brotli's static dictionary\n");
        return 1;
    }
    try {
        tarnwick::pack::load_digest_library();
    } catch (const std::exception& error) {
        tarnwick::pack::print(stderr, "tarnwick-pack: %s\n", error.what());
        return 1;
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(tarnwick::pack::path_utf8(std::filesystem::path(argv[i])));
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return tarnwick::pack::run_cli(argc, pointers.data());
}
