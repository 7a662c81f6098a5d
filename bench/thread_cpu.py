#!/usr/bin/env python3
"""Per-thread processor use of running processes, sampled from /proc.

    thread_cpu.py [-i SECONDS] [-b BUSY] [-n COUNT] PID[=LABEL] ... -- COMMAND ...

Runs COMMAND and, while it runs, reads every SECONDS (default 0.01) each
thread's time on a processor (schedstat, in nanoseconds: the stat file's
ticks are too coarse for short samples) and its context switches, for the
processes named and for COMMAND itself ("cmd"). When COMMAND ends it
prints per thread:
  - its share of a processor over the busy window: the samples in which
    COMMAND's busiest thread ran at least BUSY (default 0.5) of its own
    peak, so the set-up before a stream and the wait after it do not
    dilute the figure (on a loaded machine no thread gets a whole
    processor, hence a share of the peak), with its voluntary and
    involuntary context switches a second there;
  - over the whole run its processor time and context switches, a message
    when COUNT is given (the figures that hold whatever the load), the
    share of its time spent in the kernel and its minor page faults.
Threads are listed by process, then by id (a process's first thread first;
the others in the order they were made, ids not having wrapped).

COMMAND's own output passes through. The exit status is COMMAND's.
"""
import os
import subprocess
import sys
import time


def read_threads(pid):
    """{tid: (cpu seconds, voluntary, involuntary, when read, kernel share,
    minor faults)}."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu = int(f.read().split()[0]) / 1e9
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = f.read()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        vol = invol = 0
        for line in status.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                vol = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches:"):
                invol = int(line.split()[1])
        # The share in the kernel, from the stat file's ticks (the name
        # may hold spaces and parentheses: the fields follow the last ")").
        ticks = stat[stat.rfind(")") + 2:].split()
        sys_share = int(ticks[12]) / max(1, int(ticks[11]) + int(ticks[12]))
        # Read with its own time: a sample of many threads takes a while on
        # a loaded machine.
        out[int(tid)] = (cpu, vol, invol, time.monotonic(), sys_share, int(ticks[7]))
    return out


def main(argv):
    interval, busy, count = 0.01, 0.5, 0
    args = list(argv)
    while args and args[0].startswith("-") and args[0] != "--":
        opt = args.pop(0)
        if opt == "-i":
            interval = float(args.pop(0))
        elif opt == "-b":
            busy = float(args.pop(0))
        elif opt == "-n":
            count = int(args.pop(0))
        else:
            sys.exit(f"unknown option {opt}")
    if "--" not in args:
        sys.exit(__doc__)
    cut = args.index("--")
    watched = []
    for spec in args[:cut]:
        pid, _, label = spec.partition("=")
        watched.append((int(pid), label or pid))
    command = args[cut + 1:]
    child = subprocess.Popen(command)
    watched.append((child.pid, "cmd"))
    samples = []  # (time, {(label, tid): read_threads' tuple})
    while True:
        now = time.monotonic()
        snap = {}
        for pid, label in watched:
            for tid, v in read_threads(pid).items():
                snap[(label, tid)] = v
        samples.append((now, snap))
        if child.poll() is not None:
            break
        time.sleep(interval)
    # Busy samples: the command's busiest thread at `busy` or more of its
    # own peak (on a loaded machine no thread gets a whole processor).
    steps = []
    for (t0, a), (t1, b) in zip(samples, samples[1:]):
        dt = t1 - t0
        top = max(((b[k][0] - a[k][0]) / (b[k][3] - a[k][3]) for k in b
                   if k[0] == "cmd" and k in a and b[k][3] > a[k][3]), default=0)
        if dt > 0:
            steps.append((dt, top, a, b))
    # The peak as the 90th percentile: a thread read twice in quick
    # succession right after its time was brought up to date shows a
    # share far above a processor.
    tops = sorted(s[1] for s in steps)
    peak = tops[int(0.9 * (len(tops) - 1))] if tops else 0
    window = [s for s in steps if peak > 0 and busy * peak <= s[1]]
    if not window:
        print("thread_cpu: no busy window", file=sys.stderr)
        return child.returncode
    total = sum(w[0] for w in window)
    use = {}  # per thread: cpu, switches, and its own span of the window
    for _, _, a, b in window:
        for k in b:
            if k in a:
                c, v, i, t = use.get(k, (0.0, 0, 0, 0.0))
                use[k] = (c + b[k][0] - a[k][0], v + b[k][1] - a[k][1], i + b[k][2] - a[k][2],
                          t + b[k][3] - a[k][3])
    # The whole run, per message when -n says how many: a thread's last
    # sample (threads end before their process does), the watched
    # processes' threads from where they stood at the start.
    first, last = samples[0][1], {}
    for _, snap in samples:
        last.update(snap)
    whole = {}
    for k, v in last.items():
        f = first.get(k, (0.0, 0, 0, 0.0, 0.0, 0)) if k[0] != "cmd" else (0.0, 0, 0, 0.0, 0.0, 0)
        whole[k] = (v[0] - f[0], v[1] - f[1], v[2] - f[2], v[4], v[5] - f[5])
    print(f"thread_cpu: busy window {total:.3f} s in {len(window)} samples"
          f" (peak thread {100 * peak:.0f}%)")
    print("thread_cpu:   who   thread   window: %cpu  vol/s  invol/s"
          + ("   run: cpu us/msg  vol/msg  invol/msg" if count else "   run: cpu s  vol  invol")
          + "  kernel  faults" + ("/msg" if count else ""))
    for k in sorted(whole, key=lambda k: (k[0] != "cmd", k[0], k[1])):
        c, v, i, span = use.get(k, (0.0, 0, 0, 0.0))
        span = span or total
        wc, wv, wi, ws, wf = whole[k]
        if wc < 0.001:
            continue
        run = (f"{1e6 * wc / count:10.3f} {wv / count:8.3f} {wi / count:9.3f}" if count
               else f"{wc:8.3f} {wv:6d} {wi:6d}")
        print(f"thread_cpu: {k[0]:>5} {k[1]:>8}  {100 * c / span:13.1f}% {v / span:6.0f}"
              f" {i / span:7.0f}   {run}  {100 * ws:5.0f}%"
              f"  {wf / count if count else wf:{'7.4f' if count else '7d'}}")
    return child.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
