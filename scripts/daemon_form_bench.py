#!/usr/bin/env python3
"""Runs a benchmark program and its daemon-form copy in turn and prints, per
benchmark, the ratio of the daemon form's speed to the application form's
(median over the rounds; 1.0 means equal, above 1 the daemon form is faster).

    scripts/daemon_form_bench.py build/default/bench/transport_bench [rounds]
"""
import json
import statistics
import subprocess
import sys


def run(program):
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_min_time=0.2"],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"]: b["real_time"] for b in json.loads(out)["benchmarks"]}


def main():
    program = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    ratios = {}
    for _ in range(rounds):
        app = run(program)
        daemon = run(program + "_daemon")
        for name, t in app.items():
            if name in daemon and daemon[name] > 0:
                ratios.setdefault(name, []).append(t / daemon[name])
    worst = None
    for name, r in ratios.items():
        m = statistics.median(r)
        worst = m if worst is None else min(worst, m)
        print(f"{name:50s} {m:6.3f}")
    print(f"{'lowest':50s} {worst:6.3f}")


if __name__ == "__main__":
    main()
