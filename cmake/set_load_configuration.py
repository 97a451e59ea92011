#!/usr/bin/python3
"""Points a program's load configuration directory (data directory 10) at
its `_load_config_used` structure, which GNU ld links but does not name
there, so that Windows' loader reads its DependentLoadFlags.

Usage: set_load_configuration.py EXE MAP
  MAP  the link map of EXE (ld -Map), which gives the structure's address

The structure must hold DependentLoadFlags (0x800, LOAD_LIBRARY_SEARCH_SYSTEM32)
inside one section's file data. A checksum that the image has is made right
again; the same input gives the same bytes. EXE is replaced whole, or left as
it was on failure (exit status 1, naming what is wrong)."""
import os
import re
import struct
import sys

import pefile

LOAD_CONFIG = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]
DEPENDENT_LOAD_FLAGS_AT = 78
SYSTEM32 = 0x800
SYMBOL = re.compile(r"^\s+0x([0-9a-fA-F]+)\s+_load_config_used\s*$", re.M)


def fail(message):
    print(f"set_load_configuration.py: {message}", file=sys.stderr)
    sys.exit(1)


def main(arguments):
    if len(arguments) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    exe, link_map = arguments
    with open(link_map, encoding="utf-8", errors="replace") as f:
        found = SYMBOL.findall(f.read())
    if len(found) != 1:
        fail(f"{link_map}: _load_config_used is listed {len(found)} times, not once")
    with open(exe, "rb") as f:
        data = bytearray(f.read())
    pe = pefile.PE(data=bytes(data), fast_load=True)
    header = pe.OPTIONAL_HEADER
    if header.Magic != 0x20B or header.NumberOfRvaAndSizes <= LOAD_CONFIG:
        fail(f"{exe}: not a PE32+ image with a load configuration directory")
    rva = int(found[0], 16) - header.ImageBase
    section = pe.get_section_by_rva(rva)
    if section is None:
        fail(f"{exe}: _load_config_used (RVA {rva:#x}) lies in no section")
    offset = section.PointerToRawData + rva - section.VirtualAddress
    if rva + 4 > section.VirtualAddress + section.SizeOfRawData:
        fail(f"{exe}: _load_config_used lies beyond its section's file data")
    size = struct.unpack_from("<I", data, offset)[0]
    if size < DEPENDENT_LOAD_FLAGS_AT + 2 or rva + size > section.VirtualAddress + section.SizeOfRawData:
        fail(f"{exe}: _load_config_used says it has {size} bytes, which do not hold DependentLoadFlags "
             "within its section's file data")
    flags = struct.unpack_from("<H", data, offset + DEPENDENT_LOAD_FLAGS_AT)[0]
    if flags != SYSTEM32:
        fail(f"{exe}: DependentLoadFlags is {flags:#x}, not {SYSTEM32:#x}")

    optional = pe.DOS_HEADER.e_lfanew + 24
    struct.pack_into("<II", data, optional + 112 + 8 * LOAD_CONFIG, rva, size)
    if header.CheckSum != 0:
        struct.pack_into("<I", data, optional + 64, 0)
        struct.pack_into("<I", data, optional + 64, pefile.PE(data=bytes(data), fast_load=True).generate_checksum())
    temporary = exe + ".load-configuration"
    with open(temporary, "wb") as f:
        f.write(data)
    os.chmod(temporary, os.stat(exe).st_mode)
    os.replace(temporary, exe)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
