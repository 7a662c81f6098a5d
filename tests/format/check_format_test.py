#!/usr/bin/env python3
"""Tests of scripts/check_format.sh on files made on the spot, beside a copy
of the repository's .clang-format: a formatted file passes, a file that
clang-format would change is listed, and so is one it cannot read."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check_format.sh")

FORMATTED = "int Answer() { return 42; }\n"
UNFORMATTED = "int  Answer( ){return 42;}\n"


class CheckFormat(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="check_format_")
        self.addCleanup(shutil.rmtree, self.dir)
        shutil.copy(os.path.join(ROOT, ".clang-format"), self.dir)
        for name, text in [("good.cpp", FORMATTED), ("good.h", FORMATTED),
                           ("bad.cpp", UNFORMATTED), ("bad.hpp", UNFORMATTED)]:
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)

    def run_check(self, names, env=None):
        paths = [os.path.join(self.dir, n) for n in names]
        return subprocess.run(["bash", SCRIPT] + paths, capture_output=True, text=True,
                              env=dict(os.environ, **(env or {})))

    def test_lists_exactly_the_files_that_differ(self):
        cases = [
            # names, exit status, files listed
            (["good.cpp", "good.h"], 0, []),
            (["good.cpp", "bad.cpp", "good.h", "bad.hpp"], 1, ["bad.cpp", "bad.hpp"]),
            (["missing.cpp", "good.cpp"], 1, ["missing.cpp"]),
        ]
        for names, status, listed in cases:
            with self.subTest(names=names):
                run = self.run_check(names)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                lines = run.stdout.splitlines()
                self.assertEqual(lines[:-1], [os.path.join(self.dir, n) for n in listed])
                if listed:
                    self.assertIn("%d of %d files differ" % (len(listed), len(names)), lines[-1])
                else:
                    self.assertEqual(lines[-1], "check_format: %d files formatted" % len(names))

    def test_changes_nothing(self):
        self.run_check(["bad.cpp"])
        with open(os.path.join(self.dir, "bad.cpp")) as f:
            self.assertEqual(f.read(), UNFORMATTED)

    def test_a_missing_formatter_is_an_error_of_its_own(self):
        run = self.run_check(["good.cpp"], env={"CLANG_FORMAT": "no-such-clang-format"})
        self.assertEqual(run.returncode, 2)
        self.assertIn("no-such-clang-format not found", run.stderr)


if __name__ == "__main__":
    unittest.main()
