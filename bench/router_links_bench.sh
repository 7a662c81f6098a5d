#!/bin/bash
# Router neighbour links, in one run on 127.0.0.1:
#  1. Many neighbours: N scripted neighbours (bench/router_neighbors.cpp)
#     connect at once to one qmrd's accept-any port and say hello. Figures:
#     the time until all have their answer, as a ratio to N times one
#     neighbour's connect-and-hello alone (median of five); qmrd's resident
#     memory per connected neighbour (after minus before); qmrd's CPU while
#     the N only exchange hellos and heartbeats, from SETTLE seconds after
#     the connects to the end of HOLD (goal: below 1% of one core).
#  2. Flood relay: floods injected by a scripted neighbour at one end of a
#     chain of five qmrd and counted by one at the other end, floods per
#     second end to end, as a ratio to the same frames through four byte
#     relays (goal: at least 0.5).
# Needs a default build (qmrd, qmrd_config, router_neighbors) and python3.
#
#   bash bench/router_links_bench.sh     # 500 neighbours, 60 s hold (20 s settling), 20000 floods
#   N=200 HOLD=30 FLOODS=5000 bash bench/router_links_bench.sh
#   QM_BENCH_SMALL=1 bash bench/router_links_bench.sh   # CI: tiny counts, no figure judged
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/default}
n=${N:-500}
hold=${HOLD:-60}
settle=${SETTLE:-20}  # seconds after connecting before the CPU is measured
count=${FLOODS:-20000}
size=${SIZE:-100}
if [ -n "${QM_BENCH_SMALL:-}" ]; then
  n=20 hold=2 settle=0 count=200
  # The routers' timers (hellos, and with them the chain's connects) at the
  # tests' scale: no figure is judged, and the chain is up sooner.
  export ZOXQM_TEST_TIME_SCALE=0.2
fi
qmrd=$build/qmd/qmrd
config=$build/qmd/qmrd_config
peers=$build/bench/router_neighbors
for p in "$qmrd" "$config" "$peers"; do
  [ -x "$p" ] || { echo "needs $p (cmake --build --preset default)"; exit 1; }
done
command -v python3 >/dev/null || { echo "needs python3"; exit 1; }
# Enough descriptors for the neighbours (both ends live in this host).
ulimit -n $((4 * n + 256)) 2>/dev/null || true

source bench/bench_kit.sh
bench_workdir router_links_bench

# start NAME LINES...: a qmrd with its own store; its pid in $started.
start() {
  local name=$1
  shift
  mkdir -m 1777 -p "$work/$name/ipc"
  printf '%s\n' "$@" | "$config" "$work/$name/store" >"$work/$name/config.out" 2>&1 ||
    { echo "configuring $name failed"; cat "$work/$name/config.out"; exit 1; }
  # As root the daemon runs as nobody: its store must be writable then.
  if [ "$(id -u)" = 0 ]; then chown -R 65534:65534 "$work/$name"; fi
  ZOXQM_IPC_DIR=$work/$name/ipc "$qmrd" -foreground -no-multicast -no-http \
    -listen "$(free_port)" -store "$work/$name/store" \
    -logfile "$work/$name/log" >/dev/null 2>&1 &
  started=$!
  pids+=("$started")
}

wait_log() { # FILE TEXT
  for _ in $(seq 1200); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no '$2' in $1"
  cat "$1"
  exit 1
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# ---- 1. Many neighbours -----------------------------------------------------
port=$(free_port)
start ra "router ra" "acceptany ra - $port 1 0"
ra=$started
wait_log "$work/ra/log" "Any neighbor is allowed to connect to local port $port"
before=$(rss_kb "$ra")
coproc PEERS { "$peers" many "$port" "$n" "$hold"; }
peers_pid=$PEERS_PID
read -r _ one <&"${PEERS[0]}"
read -r _ all <&"${PEERS[0]}"
read -r _ <&"${PEERS[0]}"  # connected
after=$(rss_kb "$ra")
# The routers' first exchanges (link tables) after the connects settle.
sleep "$settle"
t0=$(cpu_ticks "$ra")
s0=$(date +%s.%N)
read -r _ <&"${PEERS[0]}"  # done
t1=$(cpu_ticks "$ra")
s1=$(date +%s.%N)
wait "$peers_pid" || { echo "the neighbours failed"; exit 1; }
hz=$(getconf CLK_TCK)
python3 - "$n" "$one" "$all" "$before" "$after" "$t0" "$t1" "$s0" "$s1" "$hz" <<'EOF'
import sys
n, one, all_, before, after, t0, t1, s0, s1, hz = sys.argv[1:]
n = int(n); one = float(one); all_ = float(all_)
print(f"{n} neighbours connected in {all_:.3f} s; one alone {one*1000:.2f} ms; "
      f"ratio {all_ / (n * one):.3f} (of {n} x one)")
print(f"qmrd resident memory per neighbour: {(int(after) - int(before)) / n:.1f} KiB")
cpu = (int(t1) - int(t0)) / int(hz) / (float(s1) - float(s0))
print(f"qmrd CPU with {n} idle neighbours: {cpu * 100:.2f}% of one core")
EOF
kill "$ra" 2>/dev/null || true

# ---- 2. Flood relay -----------------------------------------------------------
ports=()
for i in 0 1 2 3 4; do ports+=("$(free_port)"); done
names=(ra rb rc rd re)
for i in 0 1 2 3 4; do
  me=${names[$i]}
  lines=("router $me")
  # Each listens on its port for the one before and connects to the next;
  # the ends take the scripted neighbours on their own port.
  if [ "$i" -gt 0 ]; then lines+=("neighbor $me ${names[$((i - 1))]} - 0 - ${ports[$i]} 1 0 0"); fi
  if [ "$i" -lt 4 ]; then
    lines+=("neighbor $me ${names[$((i + 1))]} 127.0.0.1 ${ports[$((i + 1))]} - 0 1 0 0")
  fi
  if [ "$i" = 0 ]; then lines+=("neighbor $me inj - 0 - ${ports[0]} 1 0 0"); fi
  if [ "$i" = 4 ]; then lines+=("neighbor $me sink - 0 - ${ports[4]} 1 0 0"); fi
  lines+=("logging 1")
  start "chain-$me" "${lines[@]}"
done
for i in 0 1 2 3; do wait_log "$work/chain-${names[$i]}/log" "Connected to ${names[$((i + 1))]}."; done
chain=$("$peers" flood "${ports[0]}" "${ports[4]}" "$count" "$size" | awk '/^floods/ {print $2}')
relay=$("$peers" relay 4 "$count" "$size" | awk '/^relay/ {print $2}')
[ -n "$chain" ] && [ -n "$relay" ] || { echo "the flood runs failed"; exit 1; }
python3 - "$count" "$size" "$chain" "$relay" <<'EOF'
import sys
count, size, chain, relay = sys.argv[1:]
print(f"{count} floods of {size} B: five qmrd {float(chain):.0f}/s, four byte relays "
      f"{float(relay):.0f}/s, ratio {float(chain) / float(relay):.2f}")
EOF
