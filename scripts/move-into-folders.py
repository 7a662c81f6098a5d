#!/usr/bin/env python3
"""Moves the flat libqm/ files into subsystem folders and rewrites every
include of "libqm/<file>" to the file's new place. A branch made before the
move can replay it: run this on the branch, commit, then merge.

Usage: python3 scripts/move-into-folders.py   (from the repository root)
"""
import os, re, subprocess, sys

# Module prefix -> folder. The longest matching prefix wins; a file's tests,
# test kits and fuzz targets start with its module name and so move with it.
FOLDERS = {
    "platform": ["sd_thread", "sd_mutex", "sd_cond", "sd_wrapper", "sd_lock",
                 "sd_time", "sd_timel", "sd_monotime", "sd_sleep", "mono_wait",
                 "sd_fio", "sd_ndb", "sd_sig", "sd_pid", "sd_uid", "sd_ostype",
                 "sd_str", "sd_rand", "sd_spawn", "derror", "datetime", "crc",
                 "sockpair", "qm_assert", "strconv"],
    "containers": ["dpa", "dpq", "hash", "strhash", "u32hash", "u64hash",
                   "i32map", "voidmap", "int_hash", "pool", "buffer",
                   "chunk_alloc"],
    "subject": ["subject", "sublist"],
    "msg": ["msg", "wire", "handler", "convert", "parse", "pkt"],
    "store": ["dr"],
    "runtime": ["zoxqmid", "zoxqmobj", "events", "queue", "qgroup", "evm",
                "disp", "iowakeup", "rt_lock", "rt_testing"],
    "net": ["sd_sock", "sd_sockvec", "sd_tcp", "sd_accept", "sd_bind",
            "sd_connect", "ipq"],
    "transport": ["tport", "hooks", "iboxmon", "transport"],
}
ROOT_FILES = {"zoxqm", "zoxqm_open", "zoxqm_version", "trace", "status"}


def folder_for(name):
    stem = name.split(".")[0]
    base = re.sub(r"_(test|itest|fuzz|testkit|twoproc)$", "", stem)
    best = None
    for folder, prefixes in FOLDERS.items():
        for p in prefixes:
            if base == p or base.startswith(p + "_") or (p == "msg" and base.startswith("msgdata")):
                if best is None or len(p) > len(best[1]):
                    best = (folder, p)
    if best:
        return best[0]
    if base in ROOT_FILES or base.startswith("zoxqm_open") or base.startswith("status"):
        return None
    return None


def main():
    os.chdir(subprocess.check_output(["git", "rev-parse", "--show-toplevel"], text=True).strip())
    moves = {}
    for name in sorted(os.listdir("libqm")):
        path = os.path.join("libqm", name)
        if not os.path.isfile(path) or not re.search(r"\.(c|cpp|h|hpp)$", name):
            continue
        folder = folder_for(name)
        if folder:
            moves[name] = folder
    unplaced = [n for n in os.listdir("libqm") if os.path.isfile(os.path.join("libqm", n))
                and n not in moves and re.search(r"\.(c|cpp|h|hpp)$", n)]
    print("staying at libqm/:", " ".join(sorted(unplaced)))
    for name, folder in moves.items():
        os.makedirs(os.path.join("libqm", folder), exist_ok=True)
        subprocess.check_call(["git", "mv", os.path.join("libqm", name),
                               os.path.join("libqm", folder, name)])
    inc = re.compile(r'#include "libqm/([A-Za-z0-9_.]+)"')
    files = subprocess.check_output(["git", "ls-files"], text=True).split()
    for f in files:
        if not re.search(r"\.(c|cpp|h|hpp)$", f) or not os.path.exists(f):
            continue
        text = open(f).read()
        new = inc.sub(lambda m: '#include "libqm/%s%s"' % (
            moves[m.group(1)] + "/" if m.group(1) in moves else "", m.group(1)), text)
        if new != text:
            open(f, "w").write(new)
    return 0


if __name__ == "__main__":
    sys.exit(main())
