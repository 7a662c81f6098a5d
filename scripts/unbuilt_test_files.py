#!/usr/bin/env python3
"""Prints the files of a build folder that the tests CTest would run name
(programs, libraries, jars in their command lines and environments) but
that are not built yet, one a line, relative to the folder: a build that
made only the target `zoxqm_tests` (scripts/test.sh) builds them with ninja
before the tests run, so that a test registered without naming its targets
still finds them. Only files ninja knows how to make are printed.

Usage: unbuilt_test_files.py <build folder> <ctest option ...>
(the options that choose the tests: --preset asan --label-regex ...)
"""

import json
import os
import re
import subprocess
import sys


def named_paths(test, build):
    """The paths inside `build` that a test's command or properties name."""
    texts = list(test.get("command", []))
    for prop in test.get("properties", []):
        value = prop.get("value")
        if isinstance(value, list):
            texts.extend(str(v) for v in value)
        elif isinstance(value, str):
            texts.append(value)
    for text in texts:
        # -DLIB=<path>, CLASSPATH a:b, ENVIRONMENT NAME=<path>, -Dx=<path>
        for piece in re.split(r"[=:;|,\s]", text):
            if piece.startswith(build + os.sep):
                yield piece


def registered_commands(build):
    """Each test's command as its CTestTestfile.cmake gives it: CTest leaves
    the command out of its listing when the program is not built yet."""
    commands = {}
    line_re = re.compile(r'^add_test\(\[=\[(.*?)\]=\] (.*)\)$')
    for folder, _, files in os.walk(build):
        if "CTestTestfile.cmake" not in files:
            continue
        with open(os.path.join(folder, "CTestTestfile.cmake")) as f:
            for line in f:
                match = line_re.match(line.strip())
                if match:
                    commands[match.group(1)] = re.findall(r'"([^"]*)"', match.group(2))
    return commands


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.realpath(argv[1])
    listing = subprocess.run(
        ["ctest", *argv[2:], "--show-only=json-v1"],
        capture_output=True, text=True, check=True).stdout
    targets = subprocess.run(
        ["ninja", "-C", build, "-t", "targets", "all"],
        capture_output=True, text=True, check=True).stdout
    known = {line.rsplit(":", 1)[0] for line in targets.splitlines() if ":" in line}
    missing = set()
    commands = None
    for test in json.loads(listing).get("tests", []):
        if not test.get("command"):
            if commands is None:
                commands = registered_commands(build)
            test = dict(test, command=commands.get(test.get("name"), []))
        for path in named_paths(test, build):
            relative = os.path.relpath(path, build)
            if not os.path.exists(path) and relative in known:
                missing.add(relative)
    for relative in sorted(missing):
        print(relative)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
