#!/usr/bin/env python3
"""Checks the README and docs/ against the packer's own help texts.

Every `tarnwick-pack COMMAND` named in the docs must be a command of the
tool, every option on a command line of the docs must be one that the
command's help lists, and every option named in running text must be listed
by some command's help (or be one of the few options of other programs that
the docs describe, listed below). Every command of the tool must appear in
the README's table of commands.

Usage: check_docs.py TARNWICK_PACK SOURCE_DIR
"""
import pathlib
import re
import subprocess
import sys

# Options the docs describe that belong to other programs: the launcher's own
# arguments, cmake, the scripts of this tree, osslsigncode, tar.
OTHER_PROGRAMS = {
    "--silent-install", "--install", "--quick_support",  # the launcher
    "--preset", "--build", "--prefix", "--strip", "--component",  # cmake
    "--seconds", "--skip-packer", "--runs",  # scripts/fuzz, scripts/bench
    "-certs", "-key", "-n", "-in", "-out", "-CAfile", "-ts",  # osslsigncode
    "-xzf", "-C", "--strip-components",  # tar
    "-j",  # also cmake's and ninja's
    "-DCMAKE_PREFIX_PATH", "-DTARNWICK_BROTLI_SOURCE_DIR", "-DTARNWICK_BROTLI_PREFIX",
    "-DBROTLI_EXTERNAL_DICTIONARY_DATA",
}

OPTION = re.compile(r"(?<![\w/.=-])(--?[A-Za-z][\w-]*)")


def run(tool, *args):
    done = subprocess.run([tool, *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"check_docs: '{' '.join(['tarnwick-pack', *args])}' exited with {done.returncode}: "
                 f"{done.stderr.strip()}")
    return done.stdout


def commands_of(tool_help):
    section = tool_help.split("Commands:", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in section.splitlines() if line.strip()]


def options_in(text):
    return set(OPTION.findall(text))


def main():
    tool, source = sys.argv[1], pathlib.Path(sys.argv[2])
    tool_help = run(tool, "--help")
    commands = commands_of(tool_help)
    helps = {c: run(tool, "help", c) for c in commands}
    command_options = {c: options_in(h) | options_in(tool_help) for c, h in helps.items()}
    # Subcommands such as 'cache prune' list their options in their own help.
    for c, h in helps.items():
        for sub in re.findall(rf"tarnwick-pack {c} (\w+)", h):
            sub_help = subprocess.run([tool, c, sub, "--help"], capture_output=True, text=True)
            if sub_help.returncode == 0:
                command_options[c] |= options_in(sub_help.stdout)
    every_option = set().union(*command_options.values())

    problems = []
    docs = [source / "README.md", *sorted((source / "docs").glob("*.md"))]
    for doc in docs:
        name = doc.relative_to(source)
        in_code = False
        for number, line in enumerate(doc.read_text(encoding="utf-8").splitlines(), 1):
            if line.startswith("```"):
                in_code = not in_code
            code_line = in_code or line.startswith("    ")
            for match in re.finditer(r"tarnwick-pack(?:\.exe)? ([a-z][\w-]*)", line):
                word = match.group(1)
                if word in commands or word in ("help",):
                    continue
                if code_line or line[match.start() - 1:match.start()] == "`":
                    problems.append(f"{name}:{number}: 'tarnwick-pack {word}' is no command of the tool")
            invoked = re.search(r"tarnwick-pack(?:\.exe)? ([a-z][\w-]*)(.*)", line)
            if code_line and invoked and invoked.group(1) in command_options:
                known = command_options[invoked.group(1)]
                arguments = invoked.group(2).split("#", 1)[0]
                for option in sorted(options_in(arguments) - known):
                    problems.append(f"{name}:{number}: '{option}' is not an option of "
                                    f"'tarnwick-pack {invoked.group(1)}'")
                continue
            spans = re.findall(r"`([^`]+)`", line) if not code_line else []
            for span in spans:
                words = span.replace("tarnwick-pack ", "").split()
                if words and words[0] in command_options:
                    for option in sorted(options_in(span) - command_options[words[0]]):
                        problems.append(f"{name}:{number}: '{option}' is not an option of "
                                        f"'tarnwick-pack {words[0]}'")
                elif span.lstrip().startswith("-") or "tarnwick-pack" in span:
                    for option in sorted(options_in(span) - every_option - OTHER_PROGRAMS):
                        problems.append(f"{name}:{number}: '{option}' is not an option of any command")

    readme = (source / "README.md").read_text(encoding="utf-8")
    for command in commands:
        if f"`tarnwick-pack {command}`" not in readme:
            problems.append(f"README.md: the table of commands lacks 'tarnwick-pack {command}'")

    for problem in problems:
        print(problem)
    print(f"check_docs: {len(docs)} files against {len(commands)} commands: "
          f"{'ok' if not problems else str(len(problems)) + ' problems'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
