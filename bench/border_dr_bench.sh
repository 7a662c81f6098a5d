#!/bin/bash
# How long the border routers of one zone take to agree on a designated
# router, for zones of 2, 5 and 10 border routers, on the library's timers
# (the 37 s DR timer and its repeats). Needs root, iproute2, python3 and a
# default build (qmrd, qmrd_config).
#
# Hosts made of network namespaces: an ordinary router ra and border
# routers br1..brN, each with a point-to-point link to ra, so that ra's
# routing domain is one zone of every border router. Each run starts ra,
# then all border routers at once, and times, from the border routers'
# logs (-debug 8, -descriptive):
#   up      the start of the last border router until every one has said
#           "BR up" for every other (the last first bhello);
#   agreed  from then until every border router has the same zone name,
#           the DR's, and one of them has said "Becoming DR" for it;
# against one DR period: the 37 s DR timer and one repeat (5 s).
# Sizes alternate, RUNS rounds (3 by default).
#
#   bash bench/border_dr_bench.sh
#   SIZES="2 5" RUNS=1 bash bench/border_dr_bench.sh
#   QM_BENCH_SMALL=1 bash bench/border_dr_bench.sh   # CI: 2 and 5, one round,
#                                                    # protocol time at 0.2
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/default}
SIZES=${SIZES:-2 5 10}
RUNS=${RUNS:-3}
scale=1
if [ -n "${QM_BENCH_SMALL:-}" ]; then
  SIZES="2 5" RUNS=1 scale=0.2
  export ZOXQM_TEST_TIME_SCALE=$scale
fi
qmrd=$build/qmd/qmrd
config=$build/qmd/qmrd_config
source bench/bench_kit.sh
bench_need_netns "$qmrd" "$config"

bench_workdir border_dr_bench
P=zqbd$$
source scripts/routing_hosts.sh
trap 'bench_cleanup; routing_hosts_cleanup' EXIT

max=0
for n in $SIZES; do [ "$n" -le "$max" ] || max=$n; done
netns "${P}ra"
ip -n "${P}ra" link set lo up
for k in $(seq "$max"); do
  netns "${P}br$k"
  ip -n "${P}br$k" link set lo up
  wan ra "br$k" $((100 + k)) "w$k"
done

# run N: one round with br1..brN; prints "N up agreed".
run() {
  local n=$1 k lines=("router ra" "logging 1") logs=() round=$work/n$1.$2
  mkdir -m 1777 "$round"
  for k in $(seq "$n"); do lines+=("neighbor ra br$k - 0 - $((7600 + k)) 1 0 0"); done
  work=$round router ra "${lines[@]}"
  for k in $(seq "$n"); do
    work=$round router "br$k" "border br$k" "logging 1" \
      "neighbor br$k ra 10.$((100 + k)).0.1 $((7600 + k)) - 0 1 0 0"
  done
  local first=${#pids[@]} began
  work=$round daemon ra "$qmrd" -store "$round/ra.store" -logfile "$round/ra.log"
  began=$(date +%s.%N)
  for k in $(seq "$n"); do
    work=$round daemon "br$k" "$qmrd" -store "$round/br$k.store" -logfile "$round/br$k.log" \
      -descriptive -debug 8
    logs+=("$round/br$k.log")
  done
  python3 - "$n" "$scale" "$began" "${logs[@]}" <<'EOF'
import re, sys, time
n, scale, start, logs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
limit = 600 * max(scale, 0.2)
up_at = None
def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""
def zone(text, br):
    name, at = None, 0
    for m in re.finditer(r"Zone up: ([^,]+), " + re.escape(br) + " ", text):
        name, at = m.group(1), m.start()
    for m in re.finditer(r"Changing zone name: old = ([^,]+), new = ([^ ]+)\.", text[at:]):
        if m.group(1) == name:
            name = m.group(2)
    return name
brs = [f"i:/br:ra:br{k + 1}" for k in range(n)]
while True:
    now = time.time()
    if now - start > limit:
        sys.exit(f"{n} border routers: no agreement within {limit:.0f} s")
    texts = [read(p) for p in logs]
    if up_at is None:
        if all(t.count("BR up: ") >= n - 1 for t in texts):
            up_at = now
    if up_at is not None:
        zones = {zone(t, brs[i]) for i, t in enumerate(texts)}
        if len(zones) == 1 and None not in zones:
            z = zones.pop()
            drs = []
            for t in texts:
                last = max(t.rfind("Becoming DR: " + z + "."), t.rfind("No longer DR: " + z + "."))
                if last >= 0 and t.startswith("Becoming", last):
                    drs.append(t)
            if len(drs) == 1:
                print(f"{n} {up_at - start:.2f} {now - up_at:.2f}")
                break
    time.sleep(0.05)
EOF
  # This round's daemons go; the next round starts afresh.
  for k in "${pids[@]:$first}"; do kill "$k" 2>/dev/null || true; done
  for k in "${pids[@]:$first}"; do wait "$k" 2>/dev/null || true; done
  pids=("${pids[@]:0:$first}")
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$RUNS"); do
  for n in $SIZES; do
    run "$n" "$r" >>"$work/results"
    tail -1 "$work/results"
  done
done
python3 -c '
import sys
scale = float(sys.argv[1])
period = (37 + 5) * scale
rows = {}
for line in sys.stdin:
    n, up, agreed = line.split()
    rows.setdefault(int(n), []).append((float(up), float(agreed)))
for n in sorted(rows):
    ups = [u for u, _ in rows[n]]
    agreed = [a for _, a in rows[n]]
    total = [u + a for u, a in rows[n]]
    print(f"{n:2d} border routers: every BR up {min(ups):.1f}-{max(ups):.1f} s after the start of "
          f"the last; agreement on the DR {min(agreed):.1f}-{max(agreed):.1f} s after that "
          f"({min(agreed) / period:.2f}-{max(agreed) / period:.2f} of one DR period, {period:.0f} s), "
          f"{min(total):.1f}-{max(total):.1f} s after the start of the last")
' "$scale" <"$work/results"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
