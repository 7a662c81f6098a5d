#!/usr/bin/env python3
"""Tests of scripts/unbuilt_test_files.py on a build folder made on the spot:
a CTestTestfile.cmake with tests of two tiers and a build.ninja that knows
how to make their files. Listed are exactly the files that the chosen tests
name, that are missing and that ninja can make: a test's own program (which
CTest leaves out of its listing while it is missing), a library in an
argument, a program in the environment."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "unbuilt_test_files.py")

OUTPUTS = ["built_prog", "sub/missing_prog", "lib/libx.so", "env_prog", "other_prog"]


class UnbuiltTestFiles(unittest.TestCase):
    def setUp(self):
        self.build = os.path.realpath(tempfile.mkdtemp(prefix="unbuilt_"))
        self.addCleanup(shutil.rmtree, self.build)
        b = self.build
        tests = [
            ("T.Built", [b + "/built_prog"], "unit", None),
            ("T.Missing", [b + "/sub/missing_prog"], "unit", None),
            ("T.Library", ["/usr/bin/cmake", "-DLIB=%s/lib/libx.so" % b, "-P", "x.cmake"],
             "unit", "X=%s/env_prog" % b),
            ("T.OtherTier", [b + "/other_prog"], "integration", None),
            ("T.NoTarget", [b + "/not_made_by_ninja"], "unit", None),
        ]
        with open(os.path.join(b, "CTestTestfile.cmake"), "w") as f:
            for name, command, label, env in tests:
                f.write("add_test([=[%s]=] %s)\n" % (name, " ".join('"%s"' % c for c in command)))
                props = 'LABELS "%s"' % label
                if env:
                    props += ' ENVIRONMENT "%s"' % env
                f.write("set_tests_properties([=[%s]=] PROPERTIES %s)\n" % (name, props))
        with open(os.path.join(b, "build.ninja"), "w") as f:
            f.write("rule touch\n  command = touch $out\n")
            for out in OUTPUTS:
                f.write("build %s: touch\n" % out)
        open(os.path.join(b, "built_prog"), "w").close()

    def run_script(self, *ctest_args):
        run = subprocess.run(["python3", SCRIPT, self.build, "--test-dir", self.build,
                              *ctest_args], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout.splitlines()

    def test_lists_the_missing_files_of_the_chosen_tests(self):
        cases = [
            (["-L", "^unit$"], ["env_prog", "lib/libx.so", "sub/missing_prog"]),
            (["-L", "^integration$"], ["other_prog"]),
            (["-R", "T.Built"], []),
        ]
        for args, listed in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_script(*args), listed)

    def test_a_built_file_is_no_longer_listed(self):
        open(os.path.join(self.build, "env_prog"), "w").close()
        self.assertEqual(self.run_script("-L", "^unit$"), ["lib/libx.so", "sub/missing_prog"])


if __name__ == "__main__":
    unittest.main()
