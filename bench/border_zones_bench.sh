#!/bin/bash
# Two zones joined by border routers, in one run. Needs root, iproute2,
# python3 and a default build (qmd, qmrd, qmrd_config, qm_pubsub,
# subscription_storm_bench).
#
# Hosts made of network namespaces:
#   zone A: ra (qmrd; local network "east", exporting "east.>" and PATHS
#           more subjects "east.p<n>.>")
#   zone B: b1 (qmd) and rb (qmrd; "west.lan", importing "east.>")
#   br1, br2: border routers, each with a link to ra and to rb; br1 lets
#           "east.>" cross from ra to rb, br2 has no policy.
# Parts, both in every run:
#   paths   until br2 has received from br1, in zone B, every one of A's
#           name paths (their -debug 8 lines), against the check pacing
#           floor: paths x 0.02 s (a path checked per 0.02 s; the stages
#           each path passes, the DR's announcement, br1's crossing and
#           br2's receipt, overlap) (goal <= 1.5x). Timed over the check
#           time: while a DR check is pending at br1 or br2 no check of
#           that router runs (the zones' elections, 37 s each time a BR
#           comes up or changes its claim), so those spans are left out;
#           the time from A's election is printed beside it.
#   storm   STORM subjects "east.storm.<n>" subscribed by one client on b1,
#           until rb holds them all from b1's daemon, until br1, the
#           border router nearest A, holds them all (its local interest
#           from zone B, interest logging), and until ra has them all from
#           br1 (br1's subscription check passed them on into zone A),
#           against the same storm between two ordinary routers
#           (subscription_storm_bench, this run) (goal <= 2x) and against
#           the subscription check's pacing (10 subjects a 0.2 s); with
#           the time br1 had a DR check pending meanwhile.
#
#   bash bench/border_zones_bench.sh                   # 1,000 paths, 10,000 subjects
#   PATHS=200 STORM=2000 bash bench/border_zones_bench.sh
#   QM_BENCH_SMALL=1 bash bench/border_zones_bench.sh  # CI: small counts, protocol time at
#                                                      # 0.2, no figure judged
# STALL= seconds without progress that fail a wait (90); QM_BENCH_DEADLINE=
# seconds after which the run says where it stood and ends (none).
set -eEuo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/default}
PATHS=${PATHS:-1000}
STORM=${STORM:-10000}
scale=1
if [ -n "${QM_BENCH_SMALL:-}" ]; then
  PATHS=50 STORM=200 scale=0.2
  # The routers' timers (hellos, the DR election, the checks' pauses) at
  # the tests' scale.
  export ZOXQM_TEST_TIME_SCALE=$scale
fi
qmd=$build/qmd/qmd
qmrd=$build/qmd/qmrd
config=$build/qmd/qmrd_config
pubsub=$build/bench/qm_pubsub
storm_bench=$build/bench/subscription_storm_bench
NETWORK="eth0;239.97.3.1"
source bench/bench_kit.sh
bench_need_netns "$qmd" "$qmrd" "$config" "$pubsub" "$storm_bench"

bench_workdir border_zones_bench
P=zqbz$$
source scripts/routing_hosts.sh
trap 'bench_cleanup; routing_hosts_cleanup' EXIT

# link HOST IF HOST IF SUBNET: a point-to-point link, 10.SUBNET.0.1 and .2 /30.
link() {
  ip -n "$P$1" link add "$2" type veth peer name "$4" netns "$P$3"
  ip -n "$P$1" addr add "10.$5.0.1/30" dev "$2"
  ip -n "$P$3" addr add "10.$5.0.2/30" dev "$4"
  ip -n "$P$1" link set "$2" up
  ip -n "$P$3" link set "$4" up
}
# now: seconds, for differences.
now() { date +%s.%N; }
# Every wait below ends on progress, not on a total: it fails when what it
# watches has not moved for STALL seconds, well inside the test's timeout,
# and says where it stood, so that a run that stops shows why instead of
# being killed silently (a loaded machine may take long, but it moves).
STALL=${STALL:-90}
# stalled: the ends of the logs of the run, for a run that stopped.
stalled() {
  local f
  for f in "$work"/*.log "$work"/*.out; do
    [ -f "$f" ] || continue
    echo "---- ${f##*/}"
    tail -15 "$f"
  done
}
# stage TEXT: what the run does now, for a failure's last line.
stage() { echo "$*" >"$work/stage"; }
# fail TEXT...: the logs' ends, then why the run stopped and where, last:
# CI keeps only the end of a failed test's output.
fail() {
  stalled
  local line
  for line in "$@"; do echo "border_zones_bench: $line"; done
  echo "border_zones_bench: FAILED while $(cat "$work/stage" 2>/dev/null), $SECONDS s into the run"
  exit 1
}
# A command that fails where nothing above says why (errexit) names itself.
# shellcheck disable=SC2154 # rc is set in the trap itself
trap 'rc=$?; echo "border_zones_bench: FAILED: line $LINENO: \"$BASH_COMMAND\" ended with" \
  "status $rc while $(cat "$work/stage" 2>/dev/null)"' ERR
stage "setting up the hosts"
# Said before the test's runner would end the run without a word
# (QM_BENCH_DEADLINE seconds; CTest passes one below its timeout).
deadline_report() {
  stalled
  echo "border_zones_bench: FAILED: $1 while $(cat "$work/stage" 2>/dev/null)"
}
bench_deadline "${QM_BENCH_DEADLINE:-}" deadline_report

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
switch sa 221 ra
switch sb 222 b1 rb
switch s1 223 br1
switch s2 224 br2
link br1 wra ra wbr1 231
link br2 wra ra wbr2 232
link br1 wrb rb wbr1 233
link br2 wrb rb wbr2 234
exports=()
for i in $(seq "$PATHS"); do exports+=("export ra east east.p$i.>"); done
router ra "router ra" "logging 3" "lan ra east 7600 $NETWORK 1" "export ra east east.>" \
  "${exports[@]}" "neighbor ra br1 - 0 - 7511 1 0 0" "neighbor ra br2 - 0 - 7512 1 0 0"
router rb "router rb" "logging 3" "lan rb west.lan 7600 $NETWORK 1" "import rb west.lan east.> 1" \
  "neighbor rb br1 - 0 - 7521 1 0 0" "neighbor rb br2 - 0 - 7522 1 0 0"
router br1 "border br1" "logging 3" "neighbor br1 ra 10.231.0.2 7511 - 0 1 0 0" \
  "neighbor br1 rb 10.233.0.2 7521 - 0 1 0 0" "policy br1 ra rb east.>"
router br2 "border br2" "logging 1" "neighbor br2 ra 10.232.0.2 7512 - 0 1 0 0" \
  "neighbor br2 rb 10.234.0.2 7522 - 0 1 0 0"
# ra logs each subscription it receives, and br1 each subject of zone B's
# interest (logging 2): the storm counts them.
ra_log=$work/ra.log
daemon ra "$qmrd" -store "$work/ra.store" -logfile "$ra_log"
daemon rb "$qmrd" -store "$work/rb.store" -logfile "$work/rb.log"
daemon b1 "$qmd" -logfile "$work/b1.log"
for b in br1 br2; do
  daemon "$b" "$qmrd" -store "$work/$b.store" -logfile "$work/$b.log" -descriptive -debug 8
done

# ---- 1. Name paths ----------------------------------------------------------------
# The routers' lines are read as they are written (every 0.02 s) and
# timed on arrival: a poll that greps the growing logs took seconds a
# round under load, which was then counted as propagation. Timed: from
# the last "Becoming DR" in zone A (a BR whose links came up late may
# take the role over, and the paths start again from it) until br2 holds
# every path of A from br1 in zone B, less the spans in which a router
# the paths pass (A's DR, and br1, which crosses them) had a DR check
# pending (its last line of the two a DR check scheduled, not the
# guid-path check that the end of its last pending DR check schedules).
# No path moves while the DR checks are pending (up to two 37 s periods
# back to back at a BR whose peers came up late): the stall allowance
# covers them.
stage "waiting for zone A's name paths at br2"
if ! tracked python3 - "$PATHS" "$scale" "$work" $((STALL + 80)) >"$work/paths.result" 2>&1 <<'EOF'; then
import os, re, sys, time
n, scale, work, stall = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], float(sys.argv[4])
files = {b: os.path.join(work, b + ".log") for b in ("br1", "br2")}
offset = {b: 0 for b in files}
partial = {b: "" for b in files}
pending = {b: False for b in files}
held = set()
elected = None
free = 0.0
last = None
moved = time.time()
dr_a = re.compile(r"Becoming DR: [^ ]*:ra:br[12]\.")
passing = set()
path = re.compile(r"\[east\.p[0-9]+\.>\]")
while len(held) < n:
    now = time.time()
    if elected is not None and not any(pending[b] for b in passing):
        free += now - last
    last = now
    for b, f in files.items():
        try:
            with open(f, "rb") as fh:
                fh.seek(offset[b])
                data = fh.read()
        except OSError:
            continue
        offset[b] += len(data)
        # Before the election and while a DR check is pending, the logs
        # growing is the progress.
        if data and (elected is None or any(pending.values())):
            moved = time.time()
        text = partial[b] + data.decode("utf-8", "replace")
        lines = text.split("\n")
        partial[b] = lines.pop()
        for line in lines:
            m = dr_a.search(line)
            if m:
                elected = time.time()
                last, free = elected, 0.0
                passing = {b, "br1"}  # the BR that logs it is the DR
            if "scheduling dr check" in line:
                pending[b] = True
            elif "scheduling all guid paths check" in line:
                pending[b] = False
            if b == "br2" and "Inserting name path: " in line and "from i:/br:rb:br1 " in line:
                m = path.search(line)
                if m and m.group(0) not in held:
                    held.add(m.group(0))
                    moved = time.time()
    if time.time() - moved > stall:
        print(f"zone A's name paths held by br2 from br1: {len(held)} of {n}, "
              f"no progress for {stall:.0f} s")
        sys.exit(1)
    time.sleep(0.02)
done = time.time()
if elected is None:
    print("paths: held before zone A's DR was seen")
    sys.exit(1)
floor = n * 0.02 * scale
took = done - elected
print(f"paths: {n} name paths of zone A held by br2 in zone B in {free:.2f} s of check time "
      f"(no DR check pending where they pass); floor {floor:.2f} s; ratio {free / floor:.2f}; "
      f"{took:.2f} s after A's DR was elected ({took - free:.2f} s of it with a DR check pending)")
EOF
  fail "$(cat "$work/paths.result")"
fi
cat "$work/paths.result"

# ---- 2. Subscription storm across the border ----------------------------------------
# The subjects each router holds, read as the lines are written and timed
# on arrival (a grep of the growing logs took seconds a round under load):
# rb from b1's daemon (its local network), br1 as zone B's local interest
# (its "from local zone" lines, not the routing engine's line before each,
# which would count every subject twice), ra from br1 (br1's subscription
# check passed it on into zone A). Distinct subjects are counted; a stall
# of STALL s, or the client's end, ends the run. Also timed: how long br1
# had a DR check pending meanwhile (a zone's election, during which no
# check of br1 runs and after which it walks all its subscriptions again).
# The watcher is up before the client begins.
stage "starting the storm's watcher"
python3 - "$STORM" "$work" "$STALL" >"$work/storm.times" 2>"$work/storm.err" <<'EOF' &
import os, re, sys, time
n, work, stall = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
hosts = ("rb", "br1", "ra")
offset = {}
for h in hosts:
    try:
        offset[h] = os.path.getsize(os.path.join(work, h + ".log"))
    except OSError:
        offset[h] = 0
partial = {h: "" for h in hosts}
held = {h: set() for h in hosts}
at = {}
first_rb = None
subject = re.compile(r"Received subscription for \[east\.storm\.([0-9]+)\]")
pending, held_up = False, 0.0
# Up (a Python start took 9 s under load): the client may begin.
open(os.path.join(work, "watching"), "w").close()
while not os.path.exists(os.path.join(work, "client")):
    time.sleep(0.01)
with open(os.path.join(work, "client")) as f:
    client = int(f.read())
moved = last = time.time()
while len(at) < len(hosts):
    now = time.time()
    if pending:
        held_up += now - last
    last = now
    for h in hosts:
        try:
            with open(os.path.join(work, h + ".log"), "rb") as fh:
                fh.seek(offset[h])
                data = fh.read()
        except OSError:
            continue
        offset[h] += len(data)
        lines = (partial[h] + data.decode("utf-8", "replace")).split("\n")
        partial[h] = lines.pop()
        for line in lines:
            if h == "br1" and "scheduling dr check" in line:
                pending = True
            elif h == "br1" and "scheduling all guid paths check" in line:
                pending = False
            if h == "br1" and "] from local zone " not in line:
                continue
            m = subject.search(line)
            if m and m.group(1) not in held[h]:
                held[h].add(m.group(1))
                moved = time.time()
                if h == "rb" and first_rb is None:
                    first_rb = moved
        if len(held[h]) >= n and h not in at:
            at[h] = time.time()
    # Ended: gone, or a zombie that the script has not waited for yet
    # (which a signal 0 still finds).
    try:
        with open(f"/proc/{client}/stat") as f:
            ended = f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        ended = True
    if ended:
        print("storm: the client ended before the end (storm.out above)", file=sys.stderr)
        sys.exit(1)
    if time.time() - moved > stall:
        print("storm: held " + ", ".join(f"{h} {len(held[h])}" for h in hosts) +
              f" of {n}, no progress for {stall:.0f} s", file=sys.stderr)
        sys.exit(1)
    time.sleep(0.02)
print(" ".join(f"{at[h]:.6f}" for h in hosts), f"{held_up:.6f} {first_rb:.6f}")
EOF
watcher=$!
pids+=($watcher)
until [ -e "$work/watching" ]; do
  kill -0 "$watcher" 2>/dev/null || fail "the storm's watcher ended before it was up:" \
    "$(cat "$work/storm.err")"
  sleep 0.05
done
stage "waiting for the storm's subjects at rb, br1 and ra"
mkfifo "$work/storm.in"
t0=$(now)
ZOXQM_IPC_DIR=$work/b1.ipc ip netns exec "${P}b1" env QM_PUBSUB_NETWORK="$NETWORK" \
  "$pubsub" subscribe "$STORM" east.storm tcp:7500 <"$work/storm.in" >"$work/storm.out" 2>&1 &
pids+=($!)
client=$!
echo "$client" >"$work/client.tmp"
mv "$work/client.tmp" "$work/client"
exec {storm_fd}>"$work/storm.in"
if ! wait "$watcher"; then
  fail "$(cat "$work/storm.err")"
fi
storm_times=$(cat "$work/storm.times")
read -r t_rb t_br1 t1 held_up first_rb <<<"$storm_times"
exec {storm_fd}>&-
# The same storm between two ordinary routers, in this run.
# Its failure is said, not left to end this script without a word.
stage "running the ordinary storm (subscription_storm_bench)"
if ! tracked env -u ZOXQM_TEST_TIME_SCALE "$storm_bench" \
  --benchmark_filter="BM_SubscriptionStorm/10000/" >"$work/ordinary.out" 2>&1; then
  fail "subscription_storm_bench failed (its output above, ordinary.out)"
fi
ordinary=$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' "$work/ordinary.out" | head -1)
[ -n "$ordinary" ] || fail "subscription_storm_bench gave no figure (its output above, ordinary.out)"
stage "printing the figures"
python3 - "$STORM" "$t0" "$t1" "$scale" "${ordinary:-0}" "$t_br1" "$t_rb" "$held_up" "$first_rb" <<'EOF'
import sys
n, t0, t1, scale, ordinary, t_br1, t_rb, held_up, first_rb = int(sys.argv[1]), *map(float, sys.argv[2:10])
took = t1 - t0
at_br1 = t_br1 - t0
at_rb = t_rb - t0
pacing = n / 10 * 0.2 * scale
# From rb's first subject, the storm runs from a router into the border
# router, as the ordinary storm runs between two routers; before it, b1's
# daemon and its local network (the same for an ordinary router).
from_rb = t_br1 - first_rb
line = (f"storm: {n} subjects on b1 at rb from {first_rb - t0:.2f} s after the client began, "
        f"held by rb {at_rb:.2f} s, by br1 {at_br1:.2f} s ({from_rb:.2f} s from rb's first, "
        f"{at_br1 - at_rb:.2f} s after rb's last), "
        f"by ra from br1 {took:.2f} s ({held_up:.2f} s of it with a DR check pending at br1); "
        f"the subscription check's pacing {pacing:.2f} s "
        f"(ratio of ra's {took / pacing:.2f})")
if ordinary > 0:
    # subscription_storm_bench measures 10,000 subjects; scaled to n.
    same = ordinary * n / 10000
    line += (f"; two ordinary routers {same:.2f} s for as many (ratio br1 {at_br1 / same:.2f}, "
             f"from rb's first {from_rb / same:.2f}; ra {took / same:.2f})")
print(line)
EOF
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
