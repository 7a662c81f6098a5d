#!/usr/bin/env python3
"""Convergence of a ring of qmrd in network namespaces (root).

Six routers r0..r5, each in its own namespace, joined in a ring by
point-to-point veth links (cost 1), each started with -debug 3 so that it
logs its routing table after every change. Once every last table shows the
ring's shortest paths, the script measures, in turn:

  stop:   r3 ends (SIGTERM, its links close at once): the time until every
          other router's last table has the new first hops, against the
          flood cycle (0.5 s) x the hops to the farthest router;
  silent: r3 started again and converged, then r2's link to r3 is set down
          (no close reaches either side): the time until the tables go
          round, against the 70 s heartbeat.

  BUILD=build/default RUNS=1 python3 bench/link_state_ring.py
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("BUILD", "build/default")
RUNS = int(os.environ.get("RUNS", "1"))
N = 6
QMRD = os.path.join(BUILD, "qmd", "qmrd")
CONFIG = os.path.join(BUILD, "qmd", "qmrd_config")
P = "lsr%d" % (os.getpid() % 100000)
ROW = re.compile(r":\s+(\S+): through (\S+)\s*:\tcost = (\d+)\.$")


def sh(*args):
    subprocess.run(args, check=True)


def last_table(log, name):
    head = "0: Routing Table for %s:" % name
    at = log.rfind(head)
    table = {}
    if at < 0:
        return table
    for line in log[at + len(head):].split("\n")[1:]:
        m = ROW.search(line)
        if not m:
            break
        table[m.group(1)] = (m.group(2), int(m.group(3)))
    return table


def expected(alive, edges):
    """Per live router: node -> (first hop, cost) over the live edges."""
    want = {}
    for r in alive:
        dist, hop, frontier = {r: 0}, {r: r}, [r]
        while frontier:
            nxt = []
            for u in frontier:
                for a, b in edges:
                    for x, y in ((a, b), (b, a)):
                        if x == u and y in alive and y not in dist:
                            dist[y] = dist[u] + 1
                            hop[y] = y if u == r else hop[u]
                            nxt.append(y)
            frontier = sorted(nxt)
        want[r] = {"r%d" % n: ("r%d" % hop[n], dist[n]) for n in dist}
    return want


def matches(logs, want):
    for r, rows in want.items():
        try:
            with open(logs[r]) as f:
                table = last_table(f.read(), "r%d" % r)
        except FileNotFoundError:
            return False
        for node, (hop, cost) in rows.items():
            got = table.get(node)
            if got is None or got[1] != cost:
                return False
            # Equal-cost first hops may differ; the cost decides.
    return True


def wait(logs, want, limit):
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if matches(logs, want):
            return time.monotonic() - start
        time.sleep(0.02)
    return None


def main():
    if os.geteuid() != 0:
        sys.exit("run as root (network namespaces)")
    work = tempfile.mkdtemp(prefix="link_state_ring.")
    os.chmod(work, 0o777)
    procs = {}
    logs = {r: os.path.join(work, "r%d.log" % r) for r in range(N)}

    def start(r):
        procs[r] = subprocess.Popen(
            ["ip", "netns", "exec", P + str(r), QMRD, "-foreground", "-no-multicast",
             "-logfile", logs[r], "-store", os.path.join(work, "r%d.store" % r), "-debug", "3"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    try:
        for r in range(N):
            sh("ip", "netns", "add", P + str(r))
            sh("ip", "-n", P + str(r), "link", "set", "lo", "up")
        for r in range(N):
            n = (r + 1) % N
            a, b = "%sa%d" % (P, r), "%sb%d" % (P, r)
            sh("ip", "link", "add", a, "type", "veth", "peer", "name", b)
            sh("ip", "link", "set", a, "netns", P + str(r))
            sh("ip", "link", "set", b, "netns", P + str(n))
            sh("ip", "-n", P + str(r), "link", "set", a, "name", "next")
            sh("ip", "-n", P + str(n), "link", "set", b, "name", "prev")
            sh("ip", "-n", P + str(r), "addr", "add", "10.90.%d.1/30" % r, "dev", "next")
            sh("ip", "-n", P + str(n), "addr", "add", "10.90.%d.2/30" % r, "dev", "prev")
            sh("ip", "-n", P + str(r), "link", "set", "next", "up")
            sh("ip", "-n", P + str(n), "link", "set", "prev", "up")
        for r in range(N):
            n, p = (r + 1) % N, (r + N - 1) % N
            store = os.path.join(work, "r%d.store" % r)
            lines = "router r%d\nlogging 1\nneighbor r%d r%d 10.90.%d.2 7501 - 0 1 0 0\n" \
                    "neighbor r%d r%d - 0 - 7501 1 0 0\n" % (r, r, n, r, r, p)
            subprocess.run([CONFIG, store], input=lines.encode(), check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.chown(store, 65534, 65534)
        ring = [(r, (r + 1) % N) for r in range(N)]
        for run in range(RUNS):
            for r in range(N):
                start(r)
            if wait(logs, expected(set(range(N)), ring), 120) is None:
                sys.exit("the ring did not converge")
            # From the signal: r3 closes its links while it shuts down.
            procs[3].send_signal(signal.SIGTERM)
            stop = wait(logs, expected(set(range(N)) - {3}, ring), 120)
            procs[3].wait()
            hops = 3
            print("stop:   %s s (flood cycle x hops: %.1f s)" %
                  ("%.2f" % stop if stop is not None else "none", 0.5 * hops))
            start(3)
            if wait(logs, expected(set(range(N)), ring), 120) is None:
                sys.exit("the ring did not converge again")
            sh("ip", "-n", P + "2", "link", "set", "next", "down")
            silent = wait(logs, expected(set(range(N)), [e for e in ring if e != (2, 3)]), 240)
            print("silent: %s s (heartbeat 70 s)" % ("%.1f" % silent if silent is not None else "none"))
            sh("ip", "-n", P + "2", "link", "set", "next", "up")
            for proc in procs.values():
                proc.send_signal(signal.SIGTERM)
                proc.wait()
            for r in range(N):
                os.unlink(logs[r])
    finally:
        for proc in procs.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for r in range(N):
            subprocess.run(["ip", "netns", "del", P + str(r)], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
