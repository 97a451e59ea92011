#!/usr/bin/env python3
"""Checks that the packer's source folders depend in one direction only.

Each folder of packer/src may include headers of the folders it is allowed
to use and none else; headers of the launcher's own code (libs/portable) and
of libraries are not the packer's and are not checked. A source file that
includes a packer header without its folder, other than its own folder's,
is refused too, so that every arrow shows in the include line.

Windows executables are read in pe/ only: a file elsewhere that holds the
bytes they begin with ("MZ") or their PE signature ("PE\\0\\0") as a literal
is refused.

Usage: check_layers.py PACKER_SOURCE_DIR
"""
import pathlib
import re
import sys

USES = {
    "text": {"text"},
    "brotli": {"brotli"},
    "host": {"text", "host"},
    "pe": {"text", "host", "pe"},
    "block": {"text", "brotli", "host", "pe", "block"},
    "inspecting": {"text", "host", "pe", "block", "inspecting"},
    "making": {"text", "host", "pe", "block", "inspecting", "making"},
    "cli": {"text", "brotli", "host", "pe", "block", "inspecting", "making", "cli"},
}

# The folder that reads Windows executables, and the literals only it holds.
PE_READER = "pe"
PE_BYTES = ("MZ", r"PE\0\0")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# Comments, character literals and string literals (raw ones too), in the
# order they begin, so that quotes in comments and the reverse mislead no one.
TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\((.*?)\)\1"|\'(?:\\.|[^\'\\\n])*\'|"((?:\\.|[^"\\\n])*)"',
                   re.S)


def string_literals(text):
    return [m.group(3) for m in TOKEN.finditer(text) if m.group(3) is not None]


def main():
    src = pathlib.Path(sys.argv[1])
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    problems = [f"packer/src/{f}: a folder the layering does not know" for f in folders if f not in USES]
    problems += [f"packer/src/{p.name}: a file outside the concern folders" for p in src.iterdir() if p.is_file()]
    headers = {h.relative_to(src).as_posix() for h in src.glob("*/*.h")}
    for path in sorted(src.glob("*/*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        folder = path.parent.name
        text = path.read_text(encoding="utf-8")
        for included in INCLUDE.findall(text):
            if "/" in included:
                target = included.split("/", 1)[0]
                if target in USES and target not in USES.get(folder, set()):
                    problems.append(f"packer/src/{folder}/{path.name}: includes {included}, "
                                    f"but {folder}/ may use only {', '.join(sorted(USES[folder]))}")
            elif f"{folder}/{included}" not in headers and any(h.endswith("/" + included) for h in headers):
                problems.append(f"packer/src/{folder}/{path.name}: includes {included} without its folder")
        if folder != PE_READER:
            for literal in string_literals(text):
                if literal == PE_BYTES[0] or PE_BYTES[1] in literal:
                    problems.append(f"packer/src/{folder}/{path.name}: reads \"{literal}\" of a Windows "
                                    f"executable itself; only {PE_READER}/ reads them")
    for problem in problems:
        print(problem)
    print(f"check_layers: {'ok' if not problems else str(len(problems)) + ' problems'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
