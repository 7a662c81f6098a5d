#!/usr/bin/env python3
"""Checks the include direction of the client library and the daemon.

Every `#include "..."` in libqm/, libqmsd/, qmd/ and include/zoxqm/ is
checked against the tables below. An include against them is printed as
`file:line: ...` and makes the exit status 1; so does a libqm file that no
layer claims or a qmd folder missing from the table.

Tests, fuzz targets and benchmarks (by their file names), and the headers
that only they include, stand outside the order: they may include any part
of their own tree and the shared test helpers. The client library never
includes the daemon, and the public headers include only each other.

Usage: check_layers.py [ROOT]   (default: the repository holding this script)
"""
import os
import re
import sys

# The client library, lowest layer first. A file may include its own layer
# and the layers before it. A layer names its folders (ending in "/") and
# the files of libqm/ itself (by name without the extension).
LIBQM_LAYERS = [
    ("threads", ["threads/"]),
    ("platform", ["platform/", "lib_hooks", "status"]),
    ("containers", ["containers/"]),
    ("subject", ["subject/"]),
    ("store", ["store/"]),
    ("msg", ["msg/", "trace"]),
    ("runtime", ["runtime/", "zoxqm"]),
    ("net", ["net/"]),
    ("ptp", ["ptp/"]),
    ("transport", ["transport/"]),
    ("open/close", ["zoxqm_open", "zoxqm_version"]),
]

# The daemon's folders, lowest first, each with the folders its code calls
# into; a folder may include those, what they may include in turn, itself,
# the client library and the public headers. Folders that do not exist are
# skipped. (qmd/CMakeLists.txt declares the pieces in the same order.)
QMD_FOLDERS = {
    "log": [],  # the daemon log and the log-line rate limiter: every piece logs
    "process": ["log"],  # options, privileges, stop, the state record
    "mcast": ["log"],  # the reliable-multicast module contract
    "udp": ["process", "mcast"],  # sockets, interfaces, host identity, ports
    "core": ["process", "mcast", "udp"],  # services, networks, distribution
    "admin": ["process"],  # the administrators' store, HTTP administration
    "daemon": ["process", "mcast", "udp", "core"],  # the assembly
    # The client sessions sit beside the assembly, not on it: their steps
    # are declared in qmd/client, and the daemon reads their figures through
    # hooks that the core holds.
    "client": ["process", "mcast", "udp", "core", "admin"],
    "ngdp": ["log", "mcast"],  # reliable multicast modules reach the core only
    "pgm": ["log", "mcast"], # through the module contract
    # The PGM builds' network layer: raw sockets, receive thread, the
    # point-to-point engines; it feeds the engine and the core's networks.
    "pgmnet": ["process", "mcast", "udp", "core", "pgm"],
    "secure": ["process", "core", "admin", "client"],  # certificates, roles, pages, the store
    # The configuration document: administrators, certificates, the store.
    "xml": ["process", "admin", "secure"],
    "router": ["core", "client", "secure", "xml"],  # the routing daemon
    # The daemon-manager client moves client sessions between networks.
    "manager": ["process", "mcast", "udp", "core", "admin", "client"],
    # The VTQ bridge (libqmadapter/, outside qmd/) reaches the core through
    # its hook table and takes the daemon's threads and log from below it;
    # its page "json" sits on the administration's engine and guard.
    "libqmadapter": ["process", "log", "core", "admin"],
    "main": ["process", "mcast", "udp", "core", "admin", "daemon", "client",
             "ngdp", "pgm", "pgmnet", "secure", "xml", "router", "manager", "libqmadapter"],
}

# The libraries that sit on the whole client library, beside it: they may
# include any layer of it and the public headers, never the daemon; the
# client library never includes them (it finds them only at run time). The
# daemon's folders may include them.
LIBQM_SIBLINGS = {
    "libqmsd": "the secure link layer",
    "libqmft": "the fault-tolerance groups",
    "libqmcm": "certified messaging",
    "javanew": "the current Java binding",
    "javacommon": "what both Java bindings share",
}

# Siblings that sit on other siblings: the Java binding calls the certified
# library's internal completion and listener settings that its natives are
# defined by, and both bindings share javacommon/.
SIBLING_USES = {
    "javanew": {"libqmcm", "javacommon"},
    "javacommon": {"libqmcm"},
}

# Breaks known today and being removed: (start of the including file's
# path, included header, how it goes). Each is printed on every run and
# does not fail it; every other break does. Drop an entry once the check
# says it is no longer seen.
KNOWN_BREAKS = []

# The headers of the VTQ client and utility libraries, which the bridge
# builds against (today the stand-in of fakes/vtq).
VTQ_HEADERS = {"zox.h", "zoxutil.h"}

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
TEST_FILE = re.compile(r"_(test|itest|fuzz|bench)\.(c|cc|cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# The JNI headers that `javac -h` makes in the build from the Java stubs of
# javanew/: they belong to the binding.
GENERATED_JNI = re.compile(r"^com_zoxco_zoxqm_\w+\.h$")


def libqm_layer(rel):
    """The index of the layer holding libqm/<rel>, or None."""
    for index, (_, members) in enumerate(LIBQM_LAYERS):
        for member in members:
            if member.endswith("/"):
                if rel.startswith(member):
                    return index
            elif "/" not in rel and os.path.splitext(rel)[0] == member:
                return index
    return None


def area_of(path):
    """Where a repository path sits: ("libqm", layer index or None),
    ("qmd", folder), ("public", None), or None (anything else, such as the
    shared test helpers)."""
    parts = path.split("/")
    if parts[0] == "libqm" and len(parts) > 1:
        return ("libqm", libqm_layer("/".join(parts[1:])))
    if parts[0] == "qmd" and len(parts) > 2:
        return ("qmd", parts[1])
    if parts[0] in LIBQM_SIBLINGS and len(parts) > 1:
        return ("sibling", parts[0])
    if parts[0] == "libqmadapter" and len(parts) > 1:
        return ("qmd", "libqmadapter")
    if parts[:2] == ["include", "zoxqm"] and len(parts) > 2:
        return ("public", None)
    return None


def reachable(folder):
    """The daemon folders that `folder` may include, besides itself."""
    seen, todo = set(), list(QMD_FOLDERS[folder])
    while todo:
        other = todo.pop()
        if other not in seen:
            seen.add(other)
            todo.extend(QMD_FOLDERS.get(other, []))
    return seen


def describe(area):
    kind, where = area
    if kind == "libqm":
        return "libqm layer %s" % LIBQM_LAYERS[where][0]
    if kind == "qmd":
        return where if where == "libqmadapter" else "qmd/%s" % where
    if kind == "sibling":
        return "%s (%s)" % (where, LIBQM_SIBLINGS[where])
    return "the public headers"


def verdict(source, target, test_code):
    """None when a file in `source` may include a header in `target`, else
    the reason it may not."""
    kind, where = source
    if target is None:
        return None if test_code else "library code includes a test helper"
    tkind, twhere = target
    if tkind == "public":
        return None
    if kind == "public":
        return "a public header includes %s" % describe(target)
    if kind == "libqm" and tkind == "qmd":
        return "the client library includes the daemon"
    if kind == "sibling" and tkind == "qmd":
        return "%s includes the daemon" % describe(source)
    if kind == "libqm" and tkind == "sibling":
        return "the client library includes %s" % describe(target)
    if test_code:
        return None
    if kind == "sibling":
        if tkind == "sibling" and twhere in SIBLING_USES.get(where, ()):
            return None
        return None if tkind == "libqm" or target == source else "%s may not include %s" % (
            describe(source), describe(target))
    if tkind == "sibling":
        return None
    if kind == "libqm":
        return None if twhere <= where else "%s may not include %s" % (
            describe(source), describe(target))
    if tkind == "libqm" or twhere == where or twhere in reachable(where):
        return None
    return "%s may not include %s" % (describe(source), describe(target))


def read_tree(root):
    """{path: [(line number, header as written, header as a repository
    path)]} for every source file of the checked trees."""
    tree = {}
    for top in ("libqm", "qmd", "libqmadapter", os.path.join("include", "zoxqm")) + tuple(
            LIBQM_SIBLINGS):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(folder, name)
                path = os.path.relpath(full, root).replace(os.sep, "/")
                includes = []
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m is None:
                            continue
                        written = m.group(1)
                        # A name beside the file wins, as for the compiler.
                        beside = os.path.normpath(
                            os.path.join(os.path.dirname(path), written)).replace(os.sep, "/")
                        if os.path.exists(os.path.join(root, beside)):
                            resolved = beside
                        elif written.startswith("zoxqm/"):
                            resolved = "include/" + written
                        elif GENERATED_JNI.match(written):
                            resolved = "javanew/" + written
                        else:
                            resolved = written
                        includes.append((number, written, resolved))
                tree[path] = includes
    return tree


def test_code_of(tree):
    """The test files, and the headers included only by test code."""
    includers = {}
    for path, includes in tree.items():
        for _, _, header in includes:
            includers.setdefault(header, set()).add(path)
    # Files of a tests/ folder (the Java binding's C helpers) are test code too.
    tests = {path for path in tree if TEST_FILE.search(path) or "/tests/" in "/" + path}
    grown = True
    while grown:
        grown = False
        for header, by in includers.items():
            if header in tree and header not in tests and by <= tests:
                tests.add(header)
                grown = True
    return tests


def check(root, out, known_breaks=None):
    """Prints every break and the known ones; returns the number of breaks
    not on the known list (KNOWN_BREAKS unless another is given)."""
    if known_breaks is None:
        known_breaks = KNOWN_BREAKS
    tree = read_tree(root)
    tests = test_code_of(tree)
    failures = 0
    known_seen = set()

    def fail(text):
        nonlocal failures
        print(text, file=out)
        failures += 1

    for folder in sorted(os.listdir(os.path.join(root, "qmd"))) \
            if os.path.isdir(os.path.join(root, "qmd")) else []:
        if os.path.isdir(os.path.join(root, "qmd", folder)) and folder not in QMD_FOLDERS:
            fail("qmd/%s/: a folder missing from the table (scripts/check_layers.py)" % folder)
    for path, includes in sorted(tree.items()):
        source = area_of(path)
        test_code = path in tests
        if source is None or source[0] == "qmd" and source[1] not in QMD_FOLDERS:
            continue
        if source == ("libqm", None) and not test_code:
            fail("%s: in no layer of the table (scripts/check_layers.py)" % path)
            continue
        for number, written, header in includes:
            if source == ("qmd", "libqmadapter") and written in VTQ_HEADERS:
                continue  # the VTQ libraries' own headers, outside this tree
            target = area_of(header)
            if target == ("libqm", None):
                if header not in tests:
                    fail('%s:%d: includes "%s", which is in no layer' % (path, number, written))
                continue
            if target is not None and target[0] == "qmd" and target[1] not in QMD_FOLDERS:
                continue  # reported above as a folder missing from the table
            reason = verdict(source, target, test_code)
            if reason is None:
                continue
            known = [k for k in known_breaks if path.startswith(k[0]) and header == k[1]]
            if known:
                known_seen.add(known[0][:2])
                continue
            fail('%s:%d: includes "%s": %s' % (path, number, written, reason))
    for prefix, header, why in known_breaks:
        gone = "" if (prefix, header) in known_seen else "; no longer seen: drop it from the list"
        print('known break, being removed: %s includes "%s" (%s)%s'
              % (prefix, header, why, gone), file=out)
    return failures


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    failures = check(root, sys.stdout)
    if failures:
        print("%d include(s) against the layer order" % failures)
        return 1
    print("include layers: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
