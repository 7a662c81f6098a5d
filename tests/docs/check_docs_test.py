#!/usr/bin/env python3
"""The docs checker against a small tree: what it must report, and what it
must leave alone (code blocks, build outputs, other programs' options)."""
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "check_docs", os.path.join(HERE, "..", "..", "scripts", "check_docs.py"))
check_docs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_docs)

SOURCE = 'int liveName_x;\nconst char* kOpt = "-live-opt";\nvoid _zoxqmLive_Call(void);\n'

DOC = """# Doc

Lives in `lib/core/`, see `lib/core/thing.cpp`, `lib/core/thing` and
`thing.cpp`; `lib/*/thing.h` and `lib/<folder>/thing.cpp` are patterns.
`liveName_x` and `_zoxqmLive_Call()` exist, `-live-opt` too, `LIVE=1` is set
in `lib/core/thing.cpp`. A span may wrap: `lib/core/
thing.h`.

Gone: `lib/gone.cpp`, `lib/old/`, `goneName_x`, `-gone-opt`, `gone_file.hpp`,
`BM_Gone_Bench/1024`, `GONE_VAR=3`.

Left alone: `build/default/lib/prog`, `/tmp/anything`, `../elsewhere/x`,
`openssl passwd -6 -salt <salt>`, `_QM.ERROR.SYSTEM.DATALOSS.*`, `plain`,
`std::mutex`, `.hpp`.

    echo `indented_gone_name` lib/gone/path

```
`fenced_gone_name` lib/fenced/gone.cpp
```
"""


class CheckDocsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        os.makedirs(os.path.join(root, "lib", "core"))
        with open(os.path.join(root, "lib", "core", "thing.cpp"), "w") as f:
            f.write(SOURCE + "// LIVE=1\n")
        with open(os.path.join(root, "lib", "core", "thing.h"), "w") as f:
            f.write("#pragma once\n")
        with open(os.path.join(root, "DOC.md"), "w") as f:
            f.write(DOC)

    def tearDown(self):
        self.tmp.cleanup()

    def test_reports_exactly_the_stale_names_with_their_lines(self):
        faults = check_docs.check(self.tmp.name, ["DOC.md"])
        got = sorted(f.split(": ", 1)[0] + " " + f.split("`")[1] for f in faults)
        want = sorted("DOC.md:%d %s" % (line, w) for line, w in [
            (9, "lib/gone.cpp"), (9, "lib/old/"), (9, "goneName_x"), (9, "-gone-opt"),
            (9, "gone_file.hpp"), (10, "BM_Gone_Bench/1024"), (10, "GONE_VAR=3")])
        self.assertEqual(got, want, "\n".join(faults))

    def test_a_doc_does_not_vouch_for_its_own_names(self):
        # A name that only a doc mentions does not exist in the code.
        with open(os.path.join(self.tmp.name, "OTHER.md"), "w") as f:
            f.write("`goneName_x` is described here.\n")
        faults = check_docs.check(self.tmp.name, ["DOC.md"])
        self.assertIn("goneName_x", "\n".join(faults))


if __name__ == "__main__":
    unittest.main()
