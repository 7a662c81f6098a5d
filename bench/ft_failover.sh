#!/usr/bin/env bash
# Fail-over of a fault-tolerance group of three member processes (ft_probe,
# weights 30, 20 and 10, goal 1) on one qmd of this script, over ROUNDS
# rounds (5 by default), each:
#   - SIGSTOP of the active member: from the signal to the standby's
#     ACTIVATE, against the activation interval (goal: at most 1.2x);
#   - SIGKILL of the active member: from the kill to the standby's ACTIVATE,
#     against the time from the kill to the daemon's advisory that the
#     member's transport is gone at a plain listener (goal: at most 2x);
# then the CPU an idle group of 10 members at heartbeat 0.1 s costs, the
# members together and qmd, over IDLE seconds (10 by default).
#
#   bash bench/ft_failover.sh            (after building the default preset)
#   HB=0.2 ACT=2 ROUNDS=5 bash bench/ft_failover.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_kit.sh

build=build/default
[ -x $build/qmd/qmd ] && [ -x $build/tests/ft/ft_probe ] || {
  echo "build qmd and ft_probe first: cmake --build --preset default --target qmd ft_probe" >&2
  exit 1
}
bench_workdir ft_failover
port=$(free_port)
$build/qmd/qmd -foreground -no-multicast -listen 127.0.0.1:"$port" -http 127.0.0.1:0 \
  -logfile "$work/qmd.log" >/dev/null 2>&1 &
qmd_pid=$!
pids+=("$qmd_pid")

python3 - "$build/tests/ft/ft_probe" "$port" "$work" "$qmd_pid" "${HB:-0.2}" "${ACT:-2.0}" \
  "${ROUNDS:-5}" "${IDLE:-10}" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time

probe, port, work, qmd_pid = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
hb, act, rounds, idle = float(sys.argv[5]), float(sys.argv[6]), int(sys.argv[7]), float(sys.argv[8])

deadline = time.monotonic() + 30
while True:
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("qmd did not start")
        time.sleep(0.05)

class Probe:
    def __init__(self):
        self.p = subprocess.Popen([probe, "7600", "127.0.0.1", f"tcp:127.0.0.1:{port}"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.wait("ready")
    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
    def wait(self, prefix, seconds=60):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            line = self.p.stdout.readline()
            if not line:
                break
            if line.startswith(prefix):
                return line.strip()
        sys.exit(f"no '{prefix}' from pid {self.p.pid}")
    def stamp(self, prefix):
        return float(self.wait(prefix).split()[-1])
    def member(self, weight, group="grp", beat=None, activation=None):
        self.cmd(f"create {group} {weight} 1 {beat or hb} 0 {activation or act}")
        self.wait("created 0")
        return self
    def cpu(self):
        with open(f"/proc/{self.p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    def end(self):
        try:
            os.kill(self.p.pid, signal.SIGCONT)
            self.p.kill()
        except ProcessLookupError:
            pass
        self.p.wait()

def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

listener = Probe()  # a plain listener: prints the daemon's UNREACHABLE.TRANSPORT
heavy, mid, light = Probe().member(30), Probe().member(20), Probe().member(10)
heavy.wait("action ACTIVATE")
time.sleep(act + 0.5)  # the standbys' START windows end

stops, kills, ratios = [], [], []
for r in range(rounds):
    # SIGSTOP: only silence tells the standby.
    t0 = time.monotonic()
    os.kill(heavy.p.pid, signal.SIGSTOP)
    took = mid.stamp("action ACTIVATE") - t0
    stops.append(took)
    os.kill(heavy.p.pid, signal.SIGCONT)
    mid.wait("action DEACTIVATE")
    time.sleep(act + 0.5)  # the SYNC phases the takeover opened end
    # SIGKILL: the daemon reports the session gone.
    t0 = time.monotonic()
    os.kill(heavy.p.pid, signal.SIGKILL)
    took = mid.stamp("action ACTIVATE") - t0
    gone = listener.stamp("advisory _QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT") - t0
    kills.append((took, gone))
    heavy.end()
    heavy = Probe().member(30)
    heavy.wait("action ACTIVATE")
    mid.wait("action DEACTIVATE")
    time.sleep(act + 0.5)
    print(f"round {r + 1}: SIGSTOP takeover {stops[-1]:.3f} s ({stops[-1] / act:.2f}x act {act} s); "
          f"SIGKILL takeover {took * 1000:.1f} ms, transport gone after {gone * 1000:.1f} ms "
          f"({took / gone:.2f}x)", flush=True)
for p in (heavy, mid, light, listener):
    p.end()

print(f"SIGSTOP: {min(stops):.3f}-{max(stops):.3f} s = {min(stops) / act:.2f}-{max(stops) / act:.2f}x "
      f"the activation interval (goal <= 1.2x)")
r = [t / g for t, g in kills]
print(f"SIGKILL: {min(t for t, _ in kills) * 1000:.1f}-{max(t for t, _ in kills) * 1000:.1f} ms, "
      f"{min(r):.2f}-{max(r):.2f}x the daemon's report (goal <= 2x)")

members = [Probe().member(10 + i, "idle", 0.1, 1.0) for i in range(10)]
time.sleep(2 * 1.0 + 0.5)  # past the START windows and the first SYNC phase
c0 = sum(m.cpu() for m in members)
q0 = cpu_of(qmd_pid)
time.sleep(idle)
c1 = sum(m.cpu() for m in members)
q1 = cpu_of(qmd_pid)
print(f"idle group of 10 at heartbeat 0.1 s: members {100 * (c1 - c0) / idle:.2f} % of a CPU "
      f"together, qmd {100 * (q1 - q0) / idle:.2f} %")
for m in members:
    m.end()
PY
