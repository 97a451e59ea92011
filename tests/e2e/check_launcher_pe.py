#!/usr/bin/python3
"""Checks launchers made by `tarnwick-pack build` with Debian's pefile, which
reads PE images independently of the packer.

Usage: check_launcher_pe.py STUB LAUNCHER...

Every launcher must be the stub with its bin data section grown in place on
a 4 KiB boundary in the file and .rsrc and .reloc after it: the other
sections, their bytes and the data directories unchanged; the section table,
SizeOfImage, SizeOfInitializedData, the resource and base-relocation
directories and the checksum consistent; the resources one group icon
TARNWICK_ICON with one 48 by 48 PNG image. Exits 1 naming every fault."""
import struct
import sys

import pefile

RT_ICON, RT_GROUP_ICON = 3, 14
INITIALIZED_DATA = 0x40
faults = []


def check(condition, launcher, what):
    if not condition:
        faults.append(f"{launcher}: {what}")


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def initialized_raw(pe):
    return sum(s.SizeOfRawData for s in pe.sections if s.Characteristics & INITIALIZED_DATA)


def relocations(pe):
    return [(e.rva, e.type) for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []) for e in block.entries]


def check_resources(pe, name):
    tree = pe.DIRECTORY_ENTRY_RESOURCE
    types = sorted(entry.id for entry in tree.entries)
    check(types == [RT_ICON, RT_GROUP_ICON], name, f"resource types {types}, not only icon and group icon")
    by_type = {entry.id: entry for entry in tree.entries}
    if types != [RT_ICON, RT_GROUP_ICON]:
        return
    groups = by_type[RT_GROUP_ICON].directory.entries
    icons = by_type[RT_ICON].directory.entries
    check([str(g.name) for g in groups] == ["TARNWICK_ICON"], name, "the group icon is not TARNWICK_ICON alone")
    check(len(icons) == 1 and icons[0].id is not None, name, "not exactly one icon image")
    if len(groups) != 1 or len(icons) != 1:
        return

    def data(entry):
        languages = entry.directory.entries
        check(len(languages) == 1, name, "a resource in more than one language")
        item = languages[0].data.struct
        return pe.get_data(item.OffsetToData, item.Size)

    group = data(groups[0])
    check(len(group) == 20, name, f"the group icon has {len(group)} bytes, not one entry")
    reserved, kind, count = struct.unpack_from("<HHH", group)
    width, height = group[6], group[7]
    icon_id = struct.unpack_from("<H", group, 18)[0]
    check((reserved, kind, count) == (0, 1, 1), name, "the group icon is not one icon")
    check((width, height) == (48, 48), name, f"the group icon says {width} by {height}")
    check(icon_id == icons[0].id, name, "the group icon names another image")
    png = data(icons[0])
    check(png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR", name, "the image is not a PNG")
    check(struct.unpack(">II", png[16:24]) == (48, 48), name, "the PNG is not 48 by 48")
    check(png[-12:] == b"\0\0\0\0IEND\xaeB`\x82", name, "the PNG does not end with its IEND chunk")
    check(struct.unpack_from("<I", group, 14)[0] == len(png), name, "the group icon gives another image size")


def check_launcher(stub, name):
    pe = pefile.PE(name)
    raw = pe.__data__
    header = pe.OPTIONAL_HEADER
    sections = pe.sections
    names = [s.Name.rstrip(b"\0").decode() for s in sections]
    stub_names = [s.Name.rstrip(b"\0").decode() for s in stub.sections]
    kept = stub_names.index(".tnwbin")
    check(names == stub_names, name, f"sections {names}, the stub has {stub_names}")
    check(names[kept:] == [".tnwbin", ".rsrc", ".reloc"], name, f"sections {names[kept:]} after the kept ones")
    for ours, theirs in zip(sections[:kept], stub.sections[:kept]):
        check(ours.get_data() == theirs.get_data() and ours.VirtualAddress == theirs.VirtualAddress, name,
              f"section {ours.Name!r} differs from the stub's")

    # Alignments the loader takes as given, and headers before every section's data.
    check(header.FileAlignment in [512 << i for i in range(8)] and
          header.SectionAlignment >= max(header.FileAlignment, 4096), name, "alignments outside the PE rules")
    check(header.SizeOfHeaders % header.FileAlignment == 0 and
          all(header.SizeOfHeaders <= s.PointerToRawData for s in sections if s.SizeOfRawData), name,
          "SizeOfHeaders reaches into a section's data")
    check(sections[0].VirtualAddress == align(header.SizeOfHeaders, header.SectionAlignment), name,
          "a gap or an overlap in memory after the headers")
    # One after the other in memory and in the file, nothing after them.
    for before, after in zip(sections, sections[1:]):
        check(after.VirtualAddress == align(before.VirtualAddress + before.Misc_VirtualSize, header.SectionAlignment),
              name, f"a gap or an overlap in memory before {after.Name!r}")
        if before.SizeOfRawData and after.SizeOfRawData:
            check(after.PointerToRawData >= before.PointerToRawData + before.SizeOfRawData, name,
                  f"{after.Name!r} overlaps {before.Name!r} in the file")
    for s in sections:
        check(s.PointerToRawData % header.FileAlignment == 0 and s.SizeOfRawData % header.FileAlignment == 0, name,
              f"{s.Name!r} is not on the file alignment")
        check(s.SizeOfRawData == 0 or s.SizeOfRawData >= s.Misc_VirtualSize or s.Name.startswith(b".bss"), name,
              f"{s.Name!r} has less data in the file than in memory")
    last = sections[-1]
    check(len(raw) == last.PointerToRawData + last.SizeOfRawData, name, "data after the last section")
    check(header.SizeOfImage == align(last.VirtualAddress + last.Misc_VirtualSize, header.SectionAlignment), name,
          "SizeOfImage does not end with the last section")
    check(header.SizeOfInitializedData - stub.OPTIONAL_HEADER.SizeOfInitializedData ==
          initialized_raw(pe) - initialized_raw(stub), name,
          "SizeOfInitializedData did not change by what the sections did")

    block = sections[kept]
    check(block.PointerToRawData % 4096 == 0, name, "the bin data section is not on a 4 KiB boundary in the file")
    length = struct.unpack_from("<Q", raw, block.PointerToRawData)[0]
    check(block.Misc_VirtualSize == 520 + length, name, "the bin data section's size is not its header and block")

    directories = header.DATA_DIRECTORY
    stub_directories = stub.OPTIONAL_HEADER.DATA_DIRECTORY
    resource, relocation = directories[2], directories[5]
    check((resource.VirtualAddress, resource.Size) == (sections[kept + 1].VirtualAddress,
                                                       sections[kept + 1].Misc_VirtualSize),
          name, "the resource directory is not the .rsrc section")
    check(relocation.VirtualAddress == sections[kept + 2].VirtualAddress and
          relocation.Size == stub_directories[5].Size, name, "the base-relocation directory is not the .reloc section")
    check(relocations(pe) == relocations(stub), name, "the base relocations differ from the stub's")
    for index, (ours, theirs) in enumerate(zip(directories, stub_directories)):
        if index not in (2, 5):
            check((ours.VirtualAddress, ours.Size) == (theirs.VirtualAddress, theirs.Size), name,
                  f"data directory {index} differs from the stub's")
    check(directories[4].Size == 0, name, "signed")
    check(header.CheckSum == pe.generate_checksum(), name,
          f"checksum {header.CheckSum:#x}, the image's is {pe.generate_checksum():#x}")
    check(not pe.get_warnings(), name, f"pefile warns: {pe.get_warnings()}")
    check_resources(pe, name)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    stub = pefile.PE(sys.argv[1])
    for launcher in sys.argv[2:]:
        check_launcher(stub, launcher)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
