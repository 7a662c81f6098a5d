#!/usr/bin/env python3
"""Tests of scripts/check_layers.py: the fixture trees beside this file (a
tree that keeps the order, one with upward includes, one with sideways
includes between daemon folders), and small trees made on the spot for the
other faults the check reports."""
import importlib.util
import io
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check_layers.py")

spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(layers)


def run_check(root, known=()):
    out = io.StringIO()
    failures = layers.check(root, out, known_breaks=list(known))
    return failures, out.getvalue().splitlines()


def make_tree(files):
    """A temporary tree: {path: [included names]}."""
    root = tempfile.mkdtemp(prefix="check_layers_")
    for path, includes in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write("// made by the test\n")
            for name in includes:
                f.write('#include "%s"\n' % name)
    return root


class FixtureTrees(unittest.TestCase):
    def test_fixtures_report_exactly_their_breaks(self):
        cases = [
            ("good", []),
            ("upward", [
                'libqm/threads/pthreads/sd_threadp.h:3: includes "libqm/platform/sd_thread.h": '
                "libqm layer threads may not include libqm layer platform",
                'libqm/runtime/queue.cpp:2: includes "libqm/zoxqm_open.h": '
                "libqm layer runtime may not include libqm layer open/close",
                'libqm/trace.cpp:2: includes "libqm/transport/transport.h": '
                "libqm layer msg may not include libqm layer transport",
                'qmd/process/options.cpp:2: includes "qmd/core/service.h": '
                "qmd/process may not include qmd/core",
            ]),
            ("sideways", [
                'qmd/secure/secure_store.cpp:3: includes "qmd/ngdp/ngdp_module.h": '
                "qmd/secure may not include qmd/ngdp",
                'qmd/ngdp/bcast_receiver.cpp:2: includes "qmd/core/network.h": '
                "qmd/ngdp may not include qmd/core",
            ]),
        ]
        for tree, want in cases:
            with self.subTest(tree=tree):
                failures, lines = run_check(os.path.join(HERE, tree))
                self.assertEqual(sorted(lines), sorted(want))
                self.assertEqual(failures, len(want))

    def test_exit_status_and_summary(self):
        for tree, status, last in [("good", 0, "include layers: ok"),
                                   ("upward", 1, "4 include(s) against the layer order")]:
            with self.subTest(tree=tree):
                run = subprocess.run([sys.executable, SCRIPT, os.path.join(HERE, tree)],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertEqual(run.stdout.splitlines()[-1], last)


class OtherFaults(unittest.TestCase):
    def test_each_fault_is_reported(self):
        cases = [
            ("the client library includes the daemon",
             {"libqm/msg/msg.cpp": ["qmd/core/service.h"], "qmd/core/service.h": []},
             'libqm/msg/msg.cpp:2: includes "qmd/core/service.h": '
             "the client library includes the daemon"),
            ("a library test still may not include the daemon",
             {"libqm/msg/msg_test.cpp": ["qmd/core/service.h"], "qmd/core/service.h": []},
             'libqm/msg/msg_test.cpp:2: includes "qmd/core/service.h": '
             "the client library includes the daemon"),
            ("library code includes a test helper",
             {"libqm/net/ipq.cpp": ["qm_test.hpp"]},
             'libqm/net/ipq.cpp:2: includes "qm_test.hpp": library code includes a test helper'),
            ("a header included by a test and by library code is library code",
             {"libqm/net/kit.hpp": ["qm_test.hpp"], "libqm/net/ipq_test.cpp": ["libqm/net/kit.hpp"],
              "libqm/net/ipq.cpp": ["libqm/net/kit.hpp"]},
             'libqm/net/kit.hpp:2: includes "qm_test.hpp": library code includes a test helper'),
            ("a public header includes the library",
             {"include/zoxqm/msg.h": ["libqm/msg/msg.h"], "libqm/msg/msg.h": []},
             'include/zoxqm/msg.h:2: includes "libqm/msg/msg.h": '
             "a public header includes libqm layer msg"),
            ("a library file in no layer",
             {"libqm/newthing.cpp": ["zoxqm/types.h"]},
             "libqm/newthing.cpp: in no layer of the table (scripts/check_layers.py)"),
            ("the client library includes the secure link layer",
             {"libqm/transport/link.cpp": ["libqmsd/sd.h"], "libqmsd/sd.h": []},
             'libqm/transport/link.cpp:2: includes "libqmsd/sd.h": '
             "the client library includes libqmsd (the secure link layer)"),
            ("the secure link layer includes the daemon",
             {"libqmsd/sd.cpp": ["qmd/core/service.h"], "qmd/core/service.h": []},
             'libqmsd/sd.cpp:2: includes "qmd/core/service.h": '
             "libqmsd (the secure link layer) includes the daemon"),
            ("a daemon folder missing from the table",
             {"qmd/gadgets/gadget.cpp": []},
             "qmd/gadgets/: a folder missing from the table (scripts/check_layers.py)"),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                failures, lines = run_check(make_tree(files))
                self.assertEqual(lines, [want])
                self.assertEqual(failures, 1)

    def test_secure_layer_may_use_the_whole_client_library(self):
        root = make_tree({"libqmsd/sd.cpp": ["libqm/transport/link.h", "libqmsd/sd.h",
                                             "zoxqm/secure.h"],
                          "libqmsd/sd.h": ["libqm/net/sd_tcp.h"],
                          "qmd/secure/secure_store.cpp": ["libqmsd/sd.h"],
                          "libqm/transport/link.h": [], "libqm/net/sd_tcp.h": [],
                          "include/zoxqm/secure.h": []})
        self.assertEqual(run_check(root), (0, []))

    def test_known_breaks_are_printed_and_do_not_fail(self):
        root = make_tree({"qmd/ngdp/bcast_sender.cpp": ["qmd/process/options.h"],
                          "qmd/ngdp/bcast_receiver.cpp": ["qmd/core/network.h"],
                          "qmd/process/options.h": [], "qmd/core/network.h": []})
        known = [("qmd/ngdp/", "qmd/process/options.h", "s"),
                 ("qmd/ngdp/", "qmd/core/service.h", "t")]
        failures, lines = run_check(root, known)
        self.assertEqual(failures, 1)  # the receiver's include is not on the list
        self.assertEqual(lines, [
            'qmd/ngdp/bcast_receiver.cpp:2: includes "qmd/core/network.h": '
            "qmd/ngdp may not include qmd/core",
            'known break, being removed: qmd/ngdp/ includes "qmd/process/options.h" (s)',
            'known break, being removed: qmd/ngdp/ includes "qmd/core/service.h" (t); '
            "no longer seen: drop it from the list",
        ])


if __name__ == "__main__":
    unittest.main()
