#!/usr/bin/env python3
"""Start-up time of qmd: from exec of `qmd -foreground` until it waits for
its stop (its SIGTERM handler is in place), median of a number of starts.

    scripts/qmd_startup_bench.py build/default/qmd/qmd [starts]
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def waiting(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return (int(line.split()[1], 16) >> (signal.SIGTERM - 1)) & 1
    except OSError:
        pass
    return False


def main():
    program = sys.argv[1]
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    times = []
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o1777)
        for _ in range(starts):
            t0 = time.monotonic()
            p = subprocess.Popen([program, "-foreground", "-logfile", os.path.join(d, "log")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not waiting(p.pid):
                if p.poll() is not None:
                    sys.exit("qmd ended during start-up")
                time.sleep(0.0005)
            times.append(time.monotonic() - t0)
            p.send_signal(signal.SIGTERM)
            p.wait()
    print(f"median start-up over {starts} starts: {statistics.median(times) * 1000:.1f} ms "
          f"(min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f})")


if __name__ == "__main__":
    main()
