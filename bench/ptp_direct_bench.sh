#!/bin/bash
# Direct point-to-point between programs on two hosts made of network
# namespaces, against raw UDP and against the same traffic through the
# daemons, all in one run. Needs root, iproute2 and a default build
# (cmake --preset default && cmake --build --preset default).
#
#   bash bench/ptp_direct_bench.sh            # 3 runs
#   RUNS=5 COUNT=300000 RR=3000 bash bench/ptp_direct_bench.sh
#
# Set-up: qmd in a and b; on each host one program (bench/ptp_direct_peer)
# whose service names a point-to-point port ("7960:", its inbox is a ".P"
# inbox reached engine to engine) and one whose service does not ("7961",
# its inbox is reached through both daemons). Direct sends need the
# destination's host status: the programs in a start first and hear b's
# HOST.START; b's programs hear a's at its first HOST.STATUS (at most 90 s
# after the start, waited for once).
#
# Per run, alternating:
#   raw     a plain sender in a puts 1464-byte datagrams (a full packet)
#           to b, one sendto each; a plain receiver in b counts them;
#   direct  $COUNT messages of 1 KiB wire form from a to b's ".P" inbox;
#   daemons the same to the inbox of b's program without an engine;
#   rr      $RR request/replies of 128 bytes at one outstanding request,
#           a to b and back, direct and through the daemons.
# It prints the rates, direct/raw (target >= 0.5) and the p50s (target:
# direct no higher than through the daemons).
#
#   BASE_PEER=<ptp_direct_peer of an earlier build>  also streams between
#               two programs of that build in every run (column base/s),
#               for before/after figures taken side by side
#   PERF=<dir>  records `perf record -g -e cpu-clock` of both direct
#               programs during each direct throughput run
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/default}
RUNS=${RUNS:-3}
COUNT=${COUNT:-200000}
RR=${RR:-3000}
SIZE=${SIZE:-1024}
RAW_SECONDS=${RAW_SECONDS:-3}
QMD=${QMD:-$BUILD/qmd/qmd}
PEER=${PEER:-$BUILD/bench/ptp_direct_peer}
BUFFER=${BUFFER:-8388608}
P=zqpd$$
WORK=$(mktemp -d /tmp/ptp_direct_XXXXXX)
chmod 1777 "$WORK"
PIDS=()

cleanup() {
  for fd in 3 4 5 6 7 8; do eval "exec $fd>&-" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for n in s a b; do ip netns del "$P$n" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
. "$ROOT/bench/netns_pair.sh"
netns_pair 96
cc -O2 -o "$WORK/raw" "$ROOT/bench/ngdp_bcast/raw.c"

# Waits until file $1 has a line matching $2 after its first $3 lines
# ($4 seconds at most, default 120); prints that line.
await() {
  local file=$1 pattern=$2 skip=${3:-0} limit=${4:-120}
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    local line
    line=$(tail -n +$((skip + 1)) "$file" 2>/dev/null | grep -m1 "$pattern" || true)
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.05
  done
  echo "timed out waiting for '$pattern' in $file" >&2
  return 1
}

# qmd on each host.
for h in a b; do
  mkdir -p "$WORK/ipc.$h" && chmod 1777 "$WORK/ipc.$h"
  ZOXQM_IPC_DIR=$WORK/ipc.$h ip netns exec "$P$h" "$QMD" -foreground -listen 7962 \
    -logfile "$WORK/qmd.$h" -udp-buffer-size "$BUFFER" > /dev/null 2>&1 &
  PIDS+=($!)
done
await "$WORK/qmd.a" "Command line" > /dev/null
await "$WORK/qmd.b" "Command line" > /dev/null

# A program on host $2 with service $3, named $1, commands on descriptor $4.
declare -A OUT PID
start_peer() {
  local name=$1 host=$2 service=$3 fd=$4 i=1 program=${5:-$PEER}
  [ "$host" = b ] && i=2
  mkfifo "$WORK/in.$name"
  ZOXQM_IPC_DIR=$WORK/ipc.$host ip netns exec "$P$host" "$program" "$service" \
    "10.96.0.$i;239.96.0.1" tcp:7962 < "$WORK/in.$name" > "$WORK/out.$name" 2>&1 &
  PID[$name]=$!
  PIDS+=($!)
  eval "exec $fd>\"$WORK/in.$name\""
  OUT[$name]=$WORK/out.$name
}
FD_A=3 FD_B=4 FD_C=5 FD_D=6 FD_E=7 FD_F=8
start_peer A a 7960: $FD_A   # direct, host a
start_peer C a 7961 $FD_C    # through the daemons, host a
[ -n "${BASE_PEER:-}" ] && start_peer E a 7964: $FD_E "$BASE_PEER"
await "${OUT[A]}" "^ready" > /dev/null
await "${OUT[C]}" "^ready" > /dev/null
[ -n "${BASE_PEER:-}" ] && await "${OUT[E]}" "^ready" > /dev/null
start_peer B b 7960: $FD_B
start_peer D b 7961 $FD_D
if [ -n "${BASE_PEER:-}" ]; then
  start_peer F b 7964: $FD_F "$BASE_PEER"
  INBOX_F=$(await "${OUT[F]}" "^ready" | cut -d' ' -f2)
fi
INBOX_A=$(await "${OUT[A]}" "^ready" | cut -d' ' -f2)
INBOX_B=$(await "${OUT[B]}" "^ready" | cut -d' ' -f2)
INBOX_D=$(await "${OUT[D]}" "^ready" | cut -d' ' -f2)
case "$INBOX_B" in *.P*) ;; *) echo "b's inbox $INBOX_B names no engine port" >&2; exit 1 ;; esac

fd_of() { case $1 in A) echo $FD_A ;; B) echo $FD_B ;; C) echo $FD_C ;; D) echo $FD_D ;; E) echo $FD_E ;; F) echo $FD_F ;; esac; }

# Sends command $2 to program $1 and prints its answer matching $3.
ask() {
  local name=$1 cmd=$2 pattern=$3 fd
  fd=$(fd_of "$name")
  local lines
  lines=$(wc -l < "${OUT[$name]}")
  echo "$cmd" >&"$fd"
  await "${OUT[$name]}" "$pattern" "$lines" "${5:-600}"
}

[ "$(ask A "knows $INBOX_B 30" "^knows")" = "knows yes" ] || { echo "a never heard b" >&2; exit 1; }
if [ -n "${BASE_PEER:-}" ]; then
  [ "$(ask E "knows $INBOX_F 30" "^knows")" = "knows yes" ] || { echo "a never heard b" >&2; exit 1; }
fi
echo "waiting for a's host status at b (up to 95 s) ..." >&2
[ "$(ask B "knows $INBOX_A 95" "^knows")" = "knows yes" ] || { echo "b never heard a" >&2; exit 1; }

rate() { sed -n 's/.*: \([0-9]*\)\/s.*/\1/p'; }
p50() { sed -n 's/.*p50 \([0-9]*\) us.*/\1/p'; }

# CPU time (user + system, in clock ticks) of process $1 so far.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# $COUNT messages from program $1 to the inbox $3 of program $2; the
# receiver's line with both programs' CPU microseconds per message added.
stream() {
  local from=$1 to=$2 inbox=$3 lines tag=$4
  lines=$(wc -l < "${OUT[$to]}")
  local cpu_from cpu_to
  cpu_from=$(ticks "${PID[$from]}")
  cpu_to=$(ticks "${PID[$to]}")
  local fd
  fd=$(fd_of "$to")
  echo "expect $COUNT 5" >&"$fd"
  local perfs=()
  if [ -n "${PERF:-}" ] && [ "$from" = A ]; then
    mkdir -p "$PERF"
    for role in send:${PID[A]} recv:${PID[B]}; do
      local pid
      pid=$(pgrep -P "${role#*:}" || echo "${role#*:}")
      perf record -q -g -e cpu-clock -o "$PERF/$tag.${role%%:*}.data" -p "$pid" > /dev/null 2>&1 &
      perfs+=($!)
    done
    sleep 0.5
  fi
  ask "$from" "send $inbox $COUNT $SIZE" "^sent" > /dev/null
  local line
  line=$(await "${OUT[$to]}" "^received" "$lines" 600)
  for pid in "${perfs[@]}"; do kill -INT "$pid" 2>/dev/null || true; wait "$pid" || true; done
  local hz
  hz=$(getconf CLK_TCK)
  echo "$line, cpu/msg sender $(awk "BEGIN{printf \"%.1f\", ($(ticks "${PID[$from]}") - $cpu_from) * 1e6 / $hz / $COUNT}") us" \
    "receiver $(awk "BEGIN{printf \"%.1f\", ($(ticks "${PID[$to]}") - $cpu_to) * 1e6 / $hz / $COUNT}") us"
}

raw_run() {
  local out="$WORK/raw.$1"
  ip netns exec "${P}b" "$WORK/raw" recv 10.96.0.2 7963 10.96.0.2 $((RAW_SECONDS + 5)) "$BUFFER" \
    > "$out" & local r=$!
  await "$out" ready > /dev/null
  ip netns exec "${P}a" "$WORK/raw" send 10.96.0.2 7963 10.96.0.1 "$RAW_SECONDS" 1464 "$BUFFER" \
    > /dev/null
  wait "$r"
  rate < "$out"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "run  raw/s   direct/s  daemons/s  direct/raw  rr-direct-p50  rr-daemons-p50"
[ -n "${BASE_PEER:-}" ] && echo "     (base/s: the same direct stream between programs of BASE_PEER's build)"
for run in $(seq "$RUNS"); do
  raw=$(raw_run "$run")
  direct_line=$(stream A B "$INBOX_B" "d$run")
  daemons_line=$(stream C D "$INBOX_D" "q$run")
  if [ -n "${BASE_PEER:-}" ]; then
    base_line=$(stream E F "$INBOX_F" "b$run")
    echo "     base/s $(echo "$base_line" | rate): $base_line"
  fi
  rr_direct=$(ask A "request $INBOX_B $RR 128" "^rtt")
  rr_daemons=$(ask C "request $INBOX_D $RR 128" "^rtt")
  direct=$(echo "$direct_line" | rate)
  daemons=$(echo "$daemons_line" | rate)
  ok=ok
  echo "$direct_line" | grep -q "received $COUNT .*order ok, dataloss 0" || ok="DIRECT: $direct_line"
  echo "$daemons_line" | grep -q "received $COUNT .*order ok, dataloss 0" || ok="$ok DAEMONS: $daemons_line"
  printf "%-4s %-7s %-9s %-10s %-11s %-14s %-14s %s\n" "$run" "$raw" "$direct" "$daemons" \
    "$(awk "BEGIN{printf \"%.2f\", $direct/$raw}")" "$(echo "$rr_direct" | p50) us" \
    "$(echo "$rr_daemons" | p50) us" "$ok"
  echo "     direct: ${direct_line#*dataloss 0, }; daemons: ${daemons_line#*dataloss 0, }"
  echo "     direct rr: $rr_direct; daemons rr: $rr_daemons"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in A B C D ${BASE_PEER:+E F}; do echo quit >&"$(fd_of $name)"; done
