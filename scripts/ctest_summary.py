#!/usr/bin/env python3
"""The one-line result of a whole run of scripts/test.sh.

Reads every CTest JUnit file (<phase>.xml) in the results folder and the
steps that failed without test results (one a line in steps.failed: a
set-up, a check, a build, a CTest that ran nothing), and prints

    N passed, N failed[, N skipped]

counted over all phases; each failed step counts as one failure. Above
that line it names each failed test with its phase ("failed: asan:
Suite.Case"), so that a run whose full log is cut still says what to look
at. A test
that CTest could not start (its program missing) is a failure, as CTest
counts it, although the JUnit file lists it as not run; a test skipped by
its skip code or skip message, or disabled, is skipped.
"""
import argparse
import pathlib
import sys
import xml.etree.ElementTree as ET

# The messages of the "notrun" test cases that CTest counts as skipped.
SKIP_MESSAGES = ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION_MATCHED")


# How much of each failed test's output the summary repeats: the end of a
# long log may be all that a CI page keeps.
TAIL_LINES = 15


def count_file(path, failures=None):
    """(passed, failed, skipped) of one JUnit file. When failures is given,
    each failed test is appended to it as (its name with the phase, the last
    lines of its output)."""
    passed = failed = skipped = 0
    phase = pathlib.Path(path).stem
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError) as e:
        print(f"{path}: unreadable test results ({e})", file=sys.stderr)
        return 0, 1, 0
    for case in root.iter("testcase"):
        status = case.get("status", "")
        if status == "run":
            passed += 1
        elif status == "disabled":
            skipped += 1
        elif status == "notrun":
            tag = case.find("skipped")
            message = tag.get("message", "") if tag is not None else ""
            if message.startswith(SKIP_MESSAGES):
                skipped += 1
            else:
                failed += 1
                if failures is not None:
                    failures.append((f"{phase}: {case.get('name', '?')} (not run)", []))
        else:
            failed += 1
            if failures is not None:
                out = case.findtext("system-out") or ""
                failures.append((f"{phase}: {case.get('name', '?')}", out.splitlines()[-TAIL_LINES:]))
    return passed, failed, skipped


def summary(folder, status=0):
    passed = failed = skipped = 0
    failures = []
    for path in sorted(folder.glob("*.xml")):
        p, f, s = count_file(path, failures)
        passed, failed, skipped = passed + p, failed + f, skipped + s
    steps = folder / "steps.failed"
    names = []
    if steps.exists():
        names = [line.strip() for line in steps.read_text().splitlines() if line.strip()]
    # A run that ends badly with nothing counted failed (stopped by a
    # signal, say) never reads as a clean one.
    if status != 0 and failed == 0 and not names:
        names.append(f"the run (exit status {status})")
    for name, tail in failures:
        print(f"failed: {name}")
        for text in tail:
            print(f"  | {text}")
    if names:
        print("failed without test results: " + "; ".join(names))
    failed += len(names)
    line = f"{passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results", type=pathlib.Path, help="folder of the run's results")
    parser.add_argument("--status", type=int, default=0, help="the run's exit status")
    args = parser.parse_args()
    print(summary(args.results, args.status))


if __name__ == "__main__":
    main()
