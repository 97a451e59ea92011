#!/usr/bin/python3
"""Checks with Debian's pefile that a program imports only DLLs that Windows
never looks for beside the program or in its current directory, and that
its load configuration limits the search for its DLLs' own dependencies to
System32.

Usage: check_imports.py EXE...         exits 1 naming every other import
       check_imports.py --list EXE     prints the DLL names EXE imports, one a line

Windows takes a KnownDLL from System32 whatever the search order says; for
any other name it searches the program's folder first, where a download
folder may hold a planted file. So the import table, delay-load table
included, names only KnownDLLs of Windows 10, and of those only the ones
checked to be on that list; everything else is loaded at run time from
System32 alone (LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32).

A KnownDLL's own imports come from System32 too, but Windows looks for those
of any other DLL along the program's search order unless the load
configuration's DependentLoadFlags says LOAD_LIBRARY_SEARCH_SYSTEM32 (0x800),
as the Windows linker's /DEPENDENTLOADFLAG sets it
(cmake/set_load_configuration.py does for GNU ld)."""
import struct
import sys

import pefile

# KnownDLLs of Windows 10 (HKLM\SYSTEM\CurrentControlSet\Control\Session
# Manager\KnownDLLs) that the launcher and the packer import. Add a name only
# after checking it against that list: advapi32, user32 and gdi32 are on it,
# bcrypt, version and dbghelp are not.
ALLOWED = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "ole32.dll"}


def imports(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"],
    ])
    static = [entry.dll.decode("ascii", "replace") for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    delayed = [entry.dll.decode("ascii", "replace") for entry in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
    return static, delayed


LOAD_CONFIG = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]
DEPENDENT_LOAD_FLAGS_AT = 78
SYSTEM32 = 0x800


def dependent_load_flags_fault(path):
    """What is wrong with the load configuration's DependentLoadFlags of
    `path`, or None when it is 0x800."""
    pe = pefile.PE(path, fast_load=True)
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(directories) <= LOAD_CONFIG or directories[LOAD_CONFIG].Size == 0:
        return "no load configuration directory"
    directory = directories[LOAD_CONFIG]
    data = pe.get_data(directory.VirtualAddress, min(directory.Size, 4096))
    if len(data) < 4:
        return "the load configuration lies outside the image"
    size = struct.unpack_from("<I", data)[0]
    if min(size, directory.Size, len(data)) < DEPENDENT_LOAD_FLAGS_AT + 2:
        return f"the load configuration ({size} bytes, directory {directory.Size}) does not reach DependentLoadFlags"
    flags = struct.unpack_from("<H", data, DEPENDENT_LOAD_FLAGS_AT)[0]
    if flags != SYSTEM32:
        return f"DependentLoadFlags is {flags:#x}, not {SYSTEM32:#x} (LOAD_LIBRARY_SEARCH_SYSTEM32)"
    return None


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "--list":
        static, delayed = imports(arguments[1])
        for name in static + delayed:
            print(name.lower())
        return 0
    if not arguments or arguments[0].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    faults = []
    for path in arguments:
        static, delayed = imports(path)
        if not static:
            faults.append(f"{path}: no import table")
        for name in static:
            if name.lower() not in ALLOWED:
                faults.append(f"{path}: imports {name}, not one of the KnownDLLs it may import "
                              f"({', '.join(sorted(ALLOWED))}); load it from System32 at run time instead")
        fault = dependent_load_flags_fault(path)
        if fault:
            faults.append(f"{path}: {fault}")
        for name in delayed:
            faults.append(f"{path}: delay-loads {name}, which the loader looks for beside the program; "
                          "load it from System32 at run time instead")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
