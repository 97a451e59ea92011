// The load configuration of the launcher stub and of tarnwick-pack.exe. Its
// one setting: DependentLoadFlags (Reserved1 in these headers), the search
// for the DLLs that a program's DLLs themselves import, limited to System32
// as the Windows linker's /DEPENDENTLOADFLAG:0x800 does. No security cookie:
// the loader then writes nothing into the image for it.
//
// GNU ld does not point the load configuration directory at this structure;
// cmake/set_load_configuration.py does after the link, which
// --undefined=_load_config_used keeps in.
#include <windows.h>

const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    .Size = sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64),
    .Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32,
};
