#!/usr/bin/env bash
# qmperfsend -> qmd -> qmperflisten against bench/qm_pubsub through the
# same qmd and the NATS pub/sub reference, on loopback, in one run.
#
# Starts one qmd (-foreground -no-http -no-multicast on 127.0.0.1) and, at
# 256 B and 1 KiB, alternates RUNS times: a plain run of the two programs
# (the listener in its default vector mode, the figures from the sender's
# -terse line), a certified one (-cm-name on both sides), qm_pubsub pubsub
# for the same count and size, and the NATS reference
# (../shared/bench/nats/run.sh, which starts and stops its own
# nats-server). Prints per size the medians and their ratios: the
# programs' plain rate (received / listener's elapsed) against qm_pubsub's
# (goal: at least 0.8, so that the tools add little of their own), the
# certified rate against the plain one, and the plain rate against NATS.
# qmd and the listeners are stopped by their pids at the end.
#
#   bench/perf_compare.sh              200,000 messages, 5 runs each
#   RUNS=3 bench/perf_compare.sh       fewer runs
#   QM_BENCH_SMALL=1 ...               20,000 messages, one run: that it works
#   HOSTS=1 bench/perf_compare.sh      (root) the programs between two
#                                      network namespaces instead, a qmd on
#                                      each (bench/netns_pair.sh), plain and
#                                      certified; no qm_pubsub or NATS side
#
# QM_BUILD_DIR names the build (default build/default; qmd, qm_pubsub,
# qmperfsend and qmperflisten must be built). NATS_RUN names the reference
# script; without it or nats-server only our side runs. A run that loses a
# message fails the script.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QM_BUILD_DIR:-$root/build/default}"
source "$root/bench/bench_kit.sh"
nats_reference
if [[ -n "${QM_BENCH_SMALL:-}" ]]; then
  RUNS="${RUNS:-1}"; N=20000
else
  RUNS="${RUNS:-5}"; N=200000
fi
send="$bin/perf/qmperfsend"
listen="$bin/perf/qmperflisten"
pubsub="$bin/bench/qm_pubsub"
for f in "$send" "$listen" "$pubsub" "$bin/qmd/qmd"; do
  [[ -x "$f" ]] || { echo "missing $f (build the default preset first)" >&2; exit 2; }
done
work="$(mktemp -d /tmp/qm_perf_XXXXXX)"
chmod 1777 "$work"
qmd_pid=""
lis_pid=""
cleanup() {
  for p in "$lis_pid" "$qmd_pid"; do
    if [[ -n "$p" ]]; then
      kill "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/scripts/qmd_start.sh"
if [[ -n "${HOSTS:-}" ]]; then
  source "$root/bench/netns_pair.sh"
  P="qp$$"; BUFFER=8388608
  hosts_cleanup() {
    for p in "$lis_pid" "${qa:-}" "${qb:-}"; do
      if [[ -n "$p" ]]; then kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
    done
    for h in a b s; do ip netns del "$P$h" 2>/dev/null || true; done
    rm -rf "$work"
  }
  trap hosts_cleanup EXIT
  netns_pair 93
  for h in a b; do
    mkdir -m 1777 "$work/$h"
    ZOXQM_IPC_DIR="$work/$h" ip netns exec "$P$h" "$bin/qmd/qmd" -foreground -listen 7500 \
      -no-http -logfile "$work/$h/qmd.log" >/dev/null 2>&1 &
    if [[ $h == a ]]; then qa=$!; else qb=$!; fi
  done
  for h in a b; do
    for _ in $(seq 300); do [[ -S "$work/$h/ipc.7500" ]] && break; sleep 0.1; done
  done
  net() { echo "10.93.0.$1;239.93.0.1"; }
  host_run() {  # HOST SIZE [certified]: as perf below, across the hosts
    local size="$2" lis_args=() snd_args=() line
    if [[ -n "${3:-}" ]]; then lis_args=(-cm-name L); snd_args=(-cm-name S); fi
    ZOXQM_IPC_DIR="$work/b" ip netns exec "${P}b" "$listen" -daemon ipc:7500 -service 7693 \
      -network "$(net 2)" "${lis_args[@]}" >"$work/listen.out" 2>&1 &
    lis_pid=$!
    for _ in $(seq 300); do grep -q '^Ready\.\.\.' "$work/listen.out" && break; sleep 0.1; done
    line="$(ZOXQM_IPC_DIR="$work/a" ip netns exec "${P}a" timeout 600 "$send" -daemon ipc:7500 \
      -service 7693 -network "$(net 1)" -messages "$N" -size "$size" -terse "${snd_args[@]}")"
    for _ in $(seq 300); do grep -q '^ Messages received:' "$work/listen.out" && break; sleep 0.1; done
    kill "$lis_pid"; wait "$lis_pid" 2>/dev/null || true; lis_pid=""
    grep -q "^ Messages received: *$N\$" "$work/listen.out" ||
      { echo "the listener did not get all $N messages" >&2; exit 1; }
    last="$(cut -d, -f2 <<<"$line" | tr -d ' ')"; last="${last%.*}"
  }
  compare_header certified plain
  for size in 256 1024; do
    plain="" cert=""
    for _ in $(seq "$RUNS"); do
      host_run x "$size"; plain+=" $last"
      host_run x "$size" certified; cert+=" $last"
    done
    compare_row "${size} B across hosts, certified vs plain" "$cert" "$plain"
  done
  exit 0
fi
start_qmd "$bin/qmd/qmd" "$work/qmd.log" "127.0.0.1:" -no-http
qmd_started_or_exit "$work/qmd.log"
daemon="tcp:127.0.0.1:$port"
echo "qmd pid $qmd_pid on 127.0.0.1:$port; $N messages, $RUNS runs each; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

last=""
# perf SIZE [certified]: one run of the two programs; $last is the
# listener's rate from the sender's CSV line (its second field).
perf() {
  local size="$1" lis_args=() snd_args=()
  if [[ -n "${2:-}" ]]; then lis_args=(-cm-name L); snd_args=(-cm-name S); fi
  "$listen" -daemon "$daemon" "${lis_args[@]}" >"$work/listen.out" 2>&1 &
  lis_pid=$!
  for _ in $(seq 300); do
    grep -q '^Ready\.\.\.' "$work/listen.out" && break
    sleep 0.1
  done
  local line
  if ! line="$(timeout 600 "$send" -daemon "$daemon" -messages "$N" -size "$size" -terse \
      "${snd_args[@]}")"; then
    echo "qmperfsend failed: $(cat "$work/listen.out")" >&2
    exit 1
  fi
  for _ in $(seq 300); do
    grep -q '^ Messages received:' "$work/listen.out" && break
    sleep 0.1
  done
  kill "$lis_pid"; wait "$lis_pid" 2>/dev/null || true; lis_pid=""
  if ! grep -q "^ Messages received: *$N\$" "$work/listen.out"; then
    echo "the listener did not get all $N messages: $(grep Messages "$work/listen.out")" >&2
    exit 1
  fi
  last="$(cut -d, -f2 <<<"$line" | tr -d ' ')"
  last="${last%.*}"
}
ours() {  # SIZE
  if ! last="$(timeout 600 "$pubsub" pubsub "$N" "$1" "$daemon")"; then
    echo "qm_pubsub failed" >&2
    exit 1
  fi
  last="$(field e2e_msgs_per_s "$last")"
}
theirs() {  # SIZE
  if ! last="$("$nats" pubsub "$N" "$1" 2>/dev/null | grep "^natsc-pubsub ")"; then
    echo "NATS run failed" >&2
    exit 1
  fi
  last="$(field e2e_msgs_per_s "$last")"
}

compare_header first second
for size in 256 1024; do
  plain="" cert="" qm="" nr=""
  for _ in $(seq "$RUNS"); do
    perf "$size"; plain+=" $last"
    perf "$size" certified; cert+=" $last"
    ours "$size"; qm+=" $last"
    if [[ $with_nats == 1 ]]; then theirs "$size"; nr+=" $last"; fi
  done
  compare_row "${size} B qmperf vs qm_pubsub msgs/s" "$plain" "$qm"
  compare_row "${size} B certified vs plain qmperf" "$cert" "$plain"
  compare_row "${size} B qmperf vs NATS pub/sub" "$plain" "$nr"
done
exit 0
