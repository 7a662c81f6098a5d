#!/usr/bin/env bash
# publish -> qmd -> subscribe against nats-server, on loopback, in one run.
#
# Starts one qmd (-foreground -no-http -no-multicast, listening on
# 127.0.0.1 and on its local socket) and runs bench/qm_pubsub against it,
# alternating each run with the NATS reference (../shared/bench/nats/run.sh,
# called from its place: it starts and stops its own nats-server -a
# 127.0.0.1), RUNS times each. Prints per case our median, the NATS median
# and their ratio. qmd is stopped by its pid at the end, whatever happened.
#
#   bench/nats_compare.sh              full counts, 5 runs each
#   RUNS=7 bench/nats_compare.sh       more runs
#   QM_BENCH_SMALL=1 ...               tiny counts, one run: that it works
#   CASES="reqrep fanout" ...          some of pubsub, reqrep, fanout, relay
#
# relay: bench/qm_relay's three processes over loopback TCP (publisher ->
# a relay made of the framed stream alone, re-enqueuing each run it reads
# -> subscriber; no qmd, no subject matching), with the publisher's
# explicit batches of 256 and in a plain loop, against the same NATS
# pub/sub.
#
# PIN=CPULIST (relay only) runs each relay run and each NATS run under
# `taskset -c CPULIST`: both sides get the same processors in the same
# rounds (the relay's three processes and the NATS server with its client
# share the list; nothing is pinned to one processor alone).
#
# QM_BUILD_DIR names the build (default build/default; qm_pubsub and qmd
# must be built). NATS_RUN names the reference script; when it or
# nats-server is missing only our side runs. A run that loses or reorders a
# message fails the script.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QM_BUILD_DIR:-$root/build/default}"
source "$root/bench/bench_kit.sh"
nats_reference
if [[ -n "${QM_BENCH_SMALL:-}" ]]; then
  RUNS="${RUNS:-1}"; N16=20000; N128=20000; N1K=10000; NRR=500; NFAN=5000
else
  RUNS="${RUNS:-5}"; N16=2000000; N128=2000000; N1K=1000000; NRR=20000; NFAN=200000
fi
pubsub="$bin/bench/qm_pubsub"
relay="$bin/bench/qm_relay"
for f in "$pubsub" "$relay" "$bin/qmd/qmd"; do
  [[ -x "$f" ]] || { echo "missing $f (build the default preset first)" >&2; exit 2; }
done
pin=()
if [[ -n "${PIN:-}" ]]; then
  [[ " ${CASES:-} " == " relay " ]] || { echo "PIN applies to CASES=relay alone (qmd is not pinned)" >&2; exit 2; }
  pin=(taskset -c "$PIN")
  "${pin[@]}" true || { echo "taskset -c $PIN failed" >&2; exit 2; }
fi

work="$(mktemp -d /tmp/qm_nats_XXXXXX)"
chmod 1777 "$work"
mkdir -m 1777 "$work/ipc"
export ZOXQM_IPC_DIR="$work/ipc"
qmd_pid=""
cleanup() {
  if [[ -n "$qmd_pid" ]]; then
    kill "$qmd_pid" 2>/dev/null || true
    wait "$qmd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# qmd runs with its default limits: a subscriber that falls behind the
# publisher paces it (-pace-consumer-buffer) rather than losing messages,
# and a run that still lost one fails the script.
source "$root/scripts/qmd_start.sh"
start_qmd "$bin/qmd/qmd" "$work/qmd.log" "127.0.0.1:" -no-http
for _ in $(seq 100); do
  [[ -z "$qmd_pid" || -S "$work/ipc/ipc.$port" ]] && break
  sleep 0.1
done
qmd_started_or_exit "$work/qmd.log"
echo "qmd pid $qmd_pid on 127.0.0.1:$port and ipc.$port; $RUNS runs each; load: $(cut -d' ' -f1-3 /proc/loadavg)${PIN:+; relay and NATS runs on CPUs $PIN}" >&2

# Each run's result line goes to $last; a failed run ends the script.
last=""
ours() {  # case N SIZE daemon [subscribers]
  if ! last="$(timeout 600 "$pubsub" "$@")"; then
    echo "qm_pubsub $* failed" >&2
    exit 1
  fi
}
theirs() {  # case N SIZE
  if ! last="$("${pin[@]}" "$nats" "$@" 2>/dev/null | grep "^natsc-$1 ")"; then
    echo "NATS run $* failed" >&2
    exit 1
  fi
}

compare_header "qmd median" "NATS median"
row() { compare_row "$@"; }

tcp="tcp:127.0.0.1:$port"
ipc="ipc:$port"
cases=" ${CASES:-pubsub reqrep fanout relay} "
[[ "$cases" == *" pubsub "* ]] && for spec in "16 $N16" "128 $N128" "1024 $N1K"; do
  read -r size n <<<"$spec"
  tcpv="" ipcv="" natv=""
  for _ in $(seq "$RUNS"); do
    ours pubsub "$n" "$size" "$tcp"; tcpv+=" $(field e2e_msgs_per_s "$last")"
    ours pubsub "$n" "$size" "$ipc"; ipcv+=" $(field e2e_msgs_per_s "$last")"
    if [[ $with_nats == 1 ]]; then theirs pubsub "$n" "$size"; natv+=" $(field e2e_msgs_per_s "$last")"; fi
  done
  row "pubsub ${size} B msgs/s, TCP" "$tcpv" "$natv"
  row "pubsub ${size} B msgs/s, local socket" "$ipcv" "$natv"
done

tcp50="" tcp99="" ipc50="" ipc99="" nat50="" nat99=""
[[ "$cases" == *" reqrep "* ]] && for _ in $(seq "$RUNS"); do
  ours reqrep "$NRR" 128 "$tcp"
  tcp50+=" $(field rtt_us_p50 "$last")"; tcp99+=" $(field p99 "$last")"
  ours reqrep "$NRR" 128 "$ipc"
  ipc50+=" $(field rtt_us_p50 "$last")"; ipc99+=" $(field p99 "$last")"
  if [[ $with_nats == 1 ]]; then
    theirs reqrep "$NRR" 128
    nat50+=" $(field rtt_us_p50 "$last")"; nat99+=" $(field p99 "$last")"
  fi
done
[[ "$cases" == *" reqrep "* ]] && {
row "reqrep 128 B p50 us, TCP" "$tcp50" "$nat50"
row "reqrep 128 B p99 us, TCP" "$tcp99" "$nat99"
row "reqrep 128 B p50 us, local socket" "$ipc50" "$nat50"
row "reqrep 128 B p99 us, local socket" "$ipc99" "$nat99"
}

# The NATS reference has no fan-out case: ours alone.
[[ "$cases" == *" fanout "* ]] && {
tcpv="" ipcv=""
for _ in $(seq "$RUNS"); do
  ours fanout "$NFAN" 128 "$tcp" 10; tcpv+=" $(field deliveries_per_s "$last")"
  ours fanout "$NFAN" 128 "$ipc" 10; ipcv+=" $(field deliveries_per_s "$last")"
done
row "fanout 1->10 128 B deliveries/s, TCP" "$tcpv" ""
row "fanout 1->10 128 B deliveries/s, local" "$ipcv" ""
}

relayed() {  # N SIZE BATCH
  if ! last="$("${pin[@]}" timeout 600 "$relay" "$@")"; then
    echo "qm_relay $* failed" >&2
    exit 1
  fi
}
[[ "$cases" == *" relay "* ]] && for spec in "16 $N16" "128 $N128" "1024 $N1K"; do
  read -r size n <<<"$spec"
  batv="" plainv="" natv=""
  for _ in $(seq "$RUNS"); do
    relayed "$n" "$size" 256; batv+=" $(field e2e_msgs_per_s "$last")"
    relayed "$n" "$size" 0; plainv+=" $(field e2e_msgs_per_s "$last")"
    if [[ $with_nats == 1 ]]; then theirs pubsub "$n" "$size"; natv+=" $(field e2e_msgs_per_s "$last")"; fi
  done
  row "relay ${size} B msgs/s, batches of 256" "$batv" "$natv"
  row "relay ${size} B msgs/s, plain loop" "$plainv" "$natv"
done
exit 0
