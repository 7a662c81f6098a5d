#!/usr/bin/env bash
# A queue's scheduler change on one qmd of this script: three scheduler
# candidates (dq_probe, weights 30, 20 and 10, heartbeat HB, activation
# interval ACT), a worker of capacity 8, a certified publisher (cm_probe)
# and a plain client (qm_probe), over ROUNDS rounds (5 by default), each:
#   - kill -9 of the active scheduler during a certified stream of STREAM
#     messages: from the kill to the successor's ACTIVE advisory and to
#     the first task the worker gets after it, against ACT (goal: at most
#     1.5x); the messages the publisher still held at the kill (it sends
#     them to the successor again) and the time until it holds none;
#     every message of the stream processed at least once;
#   - WAITING reliable messages (1,000 by default) waiting at the active
#     scheduler for a subject no worker takes, then a heavier candidate
#     started: from its ACTIVE advisory to the last of them handed over to
#     it, per message, against one request/reply round trip through the
#     same daemon (qm_probe request/serve, 1,000 in a row; the hand-over
#     is one round trip per message; goal: at most 1.5x); also the time
#     to the first message handed over (a request the former scheduler
#     missed is sent again after 15 s) and the pace from it on.
# Times are taken as the lines reach this script (a pipe away from each
# program).
#
#   bash bench/dq_failover.sh          (after building the default preset)
#   ROUNDS=3 WAITING=200 bash bench/dq_failover.sh
#
# QM_BUILD_DIR names the build (default build/default; qmd, dq_probe,
# cm_probe and qm_probe must be built). Everything is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${QM_BUILD_DIR:-build/default}"
for f in "$bin/qmd/qmd" "$bin/tests/support/dq_probe" "$bin/tests/support/cm_probe" \
  "$bin/qmd/qm_probe"; do
  [[ -x "$f" ]] || { echo "missing $f (build the default preset first)" >&2; exit 2; }
done
source bench/bench_kit.sh
source scripts/qmd_start.sh
bench_workdir dq_failover
mkdir -m 1777 "$work/ipc"
export ZOXQM_IPC_DIR="$work/ipc"
start_qmd "$bin/qmd/qmd" "$work/qmd.log" "127.0.0.1:" -no-http -no-multicast
qmd_started_or_exit "$work/qmd.log"
pids+=("$qmd_pid")

python3 - "$bin" "tcp:127.0.0.1:$port" "$work" "${HB:-0.2}" "${ACT:-1.0}" "${ROUNDS:-5}" \
  "${STREAM:-4000}" "${WAITING:-1000}" <<'PY'
import os, signal, statistics, subprocess, sys, threading, time

bin_dir, daemon, work = sys.argv[1], sys.argv[2], sys.argv[3]
hb, act, rounds = float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
stream, waiting = int(sys.argv[7]), int(sys.argv[8])
programs = {"dq": f"{bin_dir}/tests/support/dq_probe", "cm": f"{bin_dir}/tests/support/cm_probe",
            "qm": f"{bin_dir}/qmd/qm_probe"}
started = []

class Probe:
    """A probe program; its lines kept with the time they arrived."""
    def __init__(self, kind):
        self.p = subprocess.Popen([programs[kind], "7600", "127.0.0.1", daemon],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        started.append(self)
        self.history, self.used, self.ended = [], set(), False
        self.cond = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        self.wait("ready")
    def read(self):
        for line in self.p.stdout:
            with self.cond:
                self.history.append((time.monotonic(), line.strip()))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()
    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
    def wait(self, prefix, seconds=120, after=0.0):
        """(time, line) of the first line not taken yet that starts with
        prefix and came at or after `after`; it is taken."""
        end = time.monotonic() + seconds
        with self.cond:
            while True:
                for i, (t, line) in enumerate(self.history):
                    if i not in self.used and t >= after and line.startswith(prefix):
                        self.used.add(i)
                        return t, line
                if self.ended:
                    sys.exit(f"pid {self.p.pid} ended waiting for '{prefix}'")
                if time.monotonic() > end:
                    sys.exit(f"no '{prefix}' from pid {self.p.pid}")
                self.cond.wait(0.5)
    def lines(self, start):
        with self.cond:
            return self.history[start:]
    def end(self):
        try:
            os.kill(self.p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.p.wait()

ACTIVE = "advisory _QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.dq.b "
held_subjects = [f"dq.b.held{r}" for r in range(rounds)]

def candidate(weight):
    c = Probe("dq")
    c.cmd(f"create dq.b 1 0 {weight} {hb} {act}")
    c.wait("created dq.b 0")
    for subject in ["dq.b.jobs"] + held_subjects:
        c.cmd(f"listen {subject} quiet")
        c.wait(f"listening {subject} 0")
    return c

def unassigned(c):
    c.cmd("unassigned")
    return c.wait("unassigned ")[1].split()[2]

try:
    heavy = candidate(30)
    heavy.wait(ACTIVE)
    mid, light = candidate(20), candidate(10)
    worker = Probe("dq")
    worker.cmd("create dq.b 1 8 0 %s %s" % (hb, act))
    worker.wait("created dq.b 0")
    worker.cmd("listen dq.b.jobs")
    worker.wait("listening dq.b.jobs 0")
    pub = Probe("cm")
    pub.cmd("create dq.b.pub")
    pub.wait("created dq.b.pub")
    pub.cmd("quiet")
    pub.wait("quiet")
    plain, server = Probe("qm"), Probe("qm")
    server.cmd("serve dq.b.rr")
    server.wait("serving dq.b.rr")

    ran, parsed = set(), [0]
    def collect():
        new = worker.lines(parsed[0])
        parsed[0] += len(new)
        for _, line in new:
            parts = line.split()
            if len(parts) >= 3 and parts[0] == "task" and parts[1] == "dq.b.jobs":
                ran.add(int(parts[2]))
    def processed(first, last):
        collect()
        return len([n for n in ran if first <= n <= last])
    def held():
        pub.cmd("review dq.b.jobs")
        _, line = pub.wait("review ")
        pub.wait("reviewed")
        return int(line.split()[3])

    takeovers, firsts, retransmitted, drained, handovers, trips = [], [], [], [], [], []
    asked, rates = [], []
    first_n = 1
    for r in range(rounds):
        # 1. kill -9 of the active scheduler in the middle of a stream.
        last_n = first_n + stream - 1
        pub.cmd(f"send dq.b.jobs {first_n} {stream} 0")
        while processed(first_n, last_n) < stream // 4:
            time.sleep(0.001)
        t0 = time.monotonic()
        os.kill(heavy.p.pid, signal.SIGKILL)
        heavy.p.wait()
        at_kill = held()
        t_act, _ = mid.wait(ACTIVE)
        t_first, _ = worker.wait("task dq.b.jobs", after=t_act)
        pub.wait("sent dq.b.jobs")
        while held() > 0:
            time.sleep(0.001)
        t_empty = time.monotonic()
        deadline = time.monotonic() + 300
        while processed(first_n, last_n) < stream:
            if time.monotonic() > deadline:
                sys.exit(f"round {r + 1}: {stream - processed(first_n, last_n)} messages of the "
                         "stream never processed")
            time.sleep(0.01)
        takeovers.append(t_act - t0)
        firsts.append(t_first - t0)
        retransmitted.append(at_kill)
        drained.append(t_empty - t0)
        first_n = last_n + 1

        # 2. Reliable messages waiting at the active scheduler (mid), and a
        # heavier candidate that takes the role and fetches them.
        subject = held_subjects[r]
        plain.cmd(f"send {subject} 1 {waiting} 0")
        plain.wait("sent ")
        while unassigned(mid) != str(waiting):
            time.sleep(0.01)
        heavy = candidate(30)
        t_act, _ = heavy.wait(ACTIVE)
        t_begin = None
        while True:
            n = unassigned(heavy)
            if t_begin is None and n != "0":
                t_begin = time.monotonic()
            if n == str(waiting):
                break
        t_end = time.monotonic()
        handovers.append((t_end - t_act) / waiting)
        asked.append(t_begin - t_act)
        rates.append((t_end - t_begin) / max(1, waiting - 1))
        mid.wait("advisory _QM.INFO.QMCM.QUEUE.SCHEDULER.INACTIVE.dq.b ")
        worker.cmd(f"listen {subject} quiet")
        worker.wait(f"listening {subject} 0")
        t0 = time.monotonic()
        plain.cmd(f"request dq.b.rr {waiting} 5")
        plain.wait("replied ")
        trips.append((time.monotonic() - t0) / waiting)
        print(f"round {r + 1}: kill -9 -> ACTIVE {takeovers[-1] * 1000:.0f} ms, -> first task "
              f"{firsts[-1] * 1000:.0f} ms ({firsts[-1] / act:.2f}x act {act} s); publisher held "
              f"{at_kill} at the kill, none after {drained[-1]:.2f} s; hand-over "
              f"{handovers[-1] * 1e6:.0f} us/message from ACTIVE (first one after "
              f"{asked[-1] * 1000:.0f} ms, then {rates[-1] * 1e6:.0f} us/message), request/reply "
              f"{trips[-1] * 1e6:.0f} us ({handovers[-1] / trips[-1]:.2f}x)", flush=True)
        time.sleep(act)  # the SYNC phase the take-over opened ends

    def span(v, f):
        return f"{f(statistics.median(v))} (range {f(min(v))}-{f(max(v))})"
    ms = lambda x: f"{x * 1000:.0f} ms"
    print(f"kill -9 -> successor ACTIVE: {span(takeovers, ms)}")
    print(f"kill -9 -> first task from the successor: {span(firsts, ms)} = "
          f"{statistics.median(firsts) / act:.2f}x the activation interval {act} s (goal <= 1.5x)")
    print(f"certified held by the publisher at the kill (sent again): "
          f"{span(retransmitted, str)}; none held after {span(drained, lambda x: f'{x:.2f} s')}")
    us = lambda x: f"{x * 1e6:.0f} us"
    print(f"hand-over per message: {span(handovers, us)}; request/reply round trip "
          f"{span(trips, us)}: {statistics.median(handovers) / statistics.median(trips):.2f}x "
          f"(goal <= 1.5x)")
    print(f"  first message handed over after {span(asked, ms)}; from it on "
          f"{span(rates, us)} per message: {statistics.median(rates) / statistics.median(trips):.2f}x")
finally:
    for p in started:
        p.end()
PY
