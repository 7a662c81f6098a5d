#!/usr/bin/python3
"""The routers block of qmrd's configuration document at scale, under -idle.

Usage: python3 bench/router_xml_bench.py [build dir]   (default build/default)
       QM_BENCH_SMALL=1 ...  tiny counts, no figure judged

Configurations made with the configuration tool: "large" has 10 routers
with 100 neighbours each and 50 local networks with 100 imports each
(5,000 subjects); "1k" and "10k" have one router with 10 and 100 local
networks of 100 imports. For each, qmrd -idle -http-only runs on 127.0.0.1
(no administrator: no log-in), and the script times, medians of ROUNDS:
  build   GET xml_config (the writer and its display form, through the page)
  apply   POST of the same document back to xml_config_set (nothing changes)
  xmllint xmllint --nonet --noout --dtdvalid on that document
and checks that the post changed no byte of the store and logged nothing.
Goals: build and apply at most 5x xmllint; from 1k to 10k subjects the
times grow at most 15x.
"""
import hashlib
import html
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
SMALL = bool(os.environ.get("QM_BENCH_SMALL"))
ROUNDS = 1 if SMALL else int(os.environ.get("ROUNDS", "5"))
DTD = os.path.join(ROOT, "qmd", "xml", "xml_config.dtd")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def lines(routers, neighbours, lans, subjects):
    out = []
    for r in range(routers):
        out.append("router r%d" % r)
        for n in range(neighbours):
            out.append("neighbor r%d n%d-%d - 0 - %d 1 0 0" % (r, r, n, 20000 + r * 100 + n))
    for l in range(lans):
        out.append("lan r0 l%d %d - 1" % (l, 30000 + l))
        for s in range(subjects):
            out.append("import r0 l%d s%d.x%d.> %d" % (l, l, s, 1 + s % 50))
    return out


def median(values):
    v = sorted(values)
    return v[(len(v) - 1) // 2]


def timed(argv, **kw):
    t = time.perf_counter()
    r = subprocess.run(argv, capture_output=True, **kw)
    return time.perf_counter() - t, r


def run(name, work, config):
    store = os.path.join(work, name + ".store")
    subprocess.run([os.path.join(BUILD, "qmd", "qmrd_config"), store],
                   input="\n".join(config) + "\n", text=True, capture_output=True, check=True)
    os.chmod(store, 0o666)
    log = os.path.join(work, name + ".log")
    config_log = os.path.join(work, name + ".config.log")
    daemon = subprocess.Popen(
        [os.path.join(BUILD, "qmd", "qmrd"), "-foreground", "-no-multicast", "-idle",
         "-http-only", "-store", store, "-listen", "127.0.0.1:%d" % free_port(), "-http",
         "127.0.0.1:0", "-logfile", log, "-log-config", config_log],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env=dict(os.environ, ZOXQM_IPC_DIR=work))
    try:
        port = None
        for _ in range(3000):
            text = open(log).read() if os.path.exists(log) else ""
            m = re.search(r"Http interface - http://[^:]*:(\d+)/", text)
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.1)
        if port is None:
            raise SystemExit("qmrd did not start:\n" + text)
        url = "http://127.0.0.1:%d/" % port
        builds, applies, lints = [], [], []
        doc = None
        for _ in range(ROUNDS):
            t, r = timed(["curl", "-sS", url + "xml_config"])
            builds.append(t)
            page = r.stdout.decode()
            m = re.search(r'<textarea name="xml_config"[^>]*>(.*?)</textarea>', page, re.S)
            doc = html.unescape(m.group(1))
        path = os.path.join(work, name + ".xml")
        with open(path, "w") as f:
            f.write(doc)
        before = hashlib.sha256(open(store, "rb").read()).hexdigest()
        logged = os.path.getsize(config_log)
        for _ in range(ROUNDS):
            t, r = timed(["curl", "-sS", "--data-urlencode", "xml_config@" + path,
                          url + "xml_config_set"])
            if b"Configuration Error" in r.stdout:
                raise SystemExit("the post was refused: %s" % r.stdout[-2000:])
            applies.append(t)
            t, r = timed(["xmllint", "--nonet", "--noout", "--dtdvalid", DTD, path])
            if r.returncode != 0:
                raise SystemExit("xmllint: %s" % r.stderr.decode())
            lints.append(t)
        unchanged = (hashlib.sha256(open(store, "rb").read()).hexdigest() == before and
                     os.path.getsize(config_log) == logged)
        return {"bytes": len(doc), "build": median(builds), "apply": median(applies),
                "xmllint": median(lints), "unchanged": unchanged}
    finally:
        daemon.terminate()
        daemon.wait()


def main():
    for tool in ("curl", "xmllint"):
        if shutil.which(tool) is None:
            raise SystemExit("needs " + tool)
    work = tempfile.mkdtemp(prefix="router_xml_bench.")
    os.chmod(work, 0o1777)
    try:
        scale = 10 if SMALL else 1
        cases = {
            "large": lines(10, 100 // scale, 50 // scale, 100 // scale),
            "1k": lines(1, 0, 10 // scale, 100 // scale),
            "10k": lines(1, 0, 100 // scale, 100 // scale),
        }
        results = {}
        print("%-6s %9s %9s %9s %9s %7s %7s %s" % ("case", "bytes", "build ms", "apply ms",
                                                  "lint ms", "build x", "apply x", "store"))
        for name, config in cases.items():
            r = run(name, work, config)
            results[name] = r
            print("%-6s %9d %9.1f %9.1f %9.1f %7.2f %7.2f %s" % (
                name, r["bytes"], 1000 * r["build"], 1000 * r["apply"], 1000 * r["xmllint"],
                r["build"] / r["xmllint"], r["apply"] / r["xmllint"],
                "unchanged" if r["unchanged"] else "CHANGED"))
        for what in ("build", "apply"):
            print("%s from 1k to 10k subjects: %.1fx" % (
                what, results["10k"][what] / results["1k"][what]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
