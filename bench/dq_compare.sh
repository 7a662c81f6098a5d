#!/usr/bin/env bash
# Messages through a distributed queue on one qmd against NATS on loopback,
# in one run, alternately, RUNS times each (default 5):
#
# - reliable messages through the queue (bench/dq_flow reliable: a
#   scheduler and three workers whose callbacks do nothing) against a NATS
#   queue group of three subscribers (bench/nats_peer q-pub / q-sub on a
#   plain nats-server), at 128 B and 1 KiB: messages per second;
# - certified messages through the queue (dq_flow certified: each
#   acknowledged to its publisher once a worker completed it) against a
#   JetStream stream with "retention":"workqueue" and three workers on one
#   durable pull consumer with explicit acknowledgement (nats_peer wq-*;
#   a "memory" stream), at 128 B: messages per second from the first send
#   until the stream holds nothing;
# - reliable messages through the queue against the same topology without
#   a queue (dq_flow relay: a plain listener re-publishing each message to
#   one of three plain listeners), at 128 B: the paced p50 (send to
#   callback, one message at a time) and the rate, both ours.
#
# Prints per measure the median of each side and their ratio, and dq_flow's
# paced p50 (send to callback, one message at a time) and process CPU per
# task; with nats-server, the queue group's paced p50 beside it (128 B, one
# message every 500 us, send to receipt). qmd and the nats-servers are stopped by their pids at the end.
#
#   bench/dq_compare.sh            full counts, 5 runs each
#   RUNS=7 bench/dq_compare.sh     more runs
#   QM_BENCH_SMALL=1 ...           small counts, one run: that it works
#   QM_DQ_FLOW_WARM=1 ...          our runs after an untimed flood of as
#                                  many messages (see bench/dq_flow.cpp)
#
# QM_BUILD_DIR names the build (default build/default; qmd, dq_flow and
# nats_peer must be built). Without nats-server only our side runs. A run
# of ours that loses a message or runs one twice fails the script; a
# reference run that fails is left out (and said so).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QM_BUILD_DIR:-$root/build/default}"
cd "$root"
if [[ -n "${QM_BENCH_SMALL:-}" ]]; then
  RUNS="${RUNS:-1}"; N=3000
else
  RUNS="${RUNS:-5}"; N="${N:-50000}"
fi
flow="$bin/bench/dq_flow"
peer="$bin/bench/nats_peer"
for f in "$flow" "$peer" "$bin/qmd/qmd"; do
  [[ -x "$f" ]] || { echo "missing $f (build qmd, dq_flow and nats_peer)" >&2; exit 2; }
done
with_nats=1
command -v nats-server >/dev/null || { with_nats=0; echo "no nats-server: our side only" >&2; }

work="$(mktemp -d /tmp/qm_dq_cmp_XXXXXX)"
chmod 1777 "$work"
mkdir -m 1777 "$work/ipc"
export ZOXQM_IPC_DIR="$work/ipc"
qmd_pid=""
pids=()
# Processes started inside a command substitution are noted in $work/pids.
cleanup() {
  [[ -f "$work/pids" ]] && mapfile -t -O "${#pids[@]}" pids <"$work/pids"
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -n "$qmd_pid" ]] && kill "$qmd_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/qmd_start.sh
start_qmd "$bin/qmd/qmd" "$work/qmd.log" "" -no-http
[[ -n "$qmd_pid" ]] || { echo "qmd did not start" >&2; cat "$work/qmd.log" >&2; exit 1; }
daemon="tcp:$port"

# nats_server ARGS...: starts one, sets nats_port and nats_pid. The server
# picks its own port (-p -1) and names it in its log: a port chosen here and
# bound later could be taken meanwhile, by a listener the readiness check
# would then take for the server. Ready is the server's own "Server is
# ready" (after JetStream, when asked for, is up); a server that ended fails
# at once, its log shown.
nats_server() {
  local log
  log=$(mktemp "$work/nats_XXXXXX.log")
  nats-server -a 127.0.0.1 -p -1 "$@" >"$log" 2>&1 &
  nats_pid=$!
  pids+=("$nats_pid")
  echo "$nats_pid" >>"$work/pids"
  for _ in $(seq 1200); do
    if grep -q 'Server is ready' "$log"; then
      nats_port=$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
      [[ -n "$nats_port" ]] && return 0
    fi
    kill -0 "$nats_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "nats-server did not start:" >&2
  cat "$log" >&2
  exit 1
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
# await_ready PID FILE [PID FILE]...: each program said "ready" in FILE.
# One that ended first fails at once, with its error output (FILE.err).
await_ready() {
  while (($# >= 2)); do
    local pid=$1 f=$2
    shift 2
    for _ in $(seq 1200); do
      grep -q '^ready' "$f" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    grep -q '^ready' "$f" || {
      echo "no ready in $f: $(cat "$f.err" 2>/dev/null)" >&2
      exit 1
    }
  done
}
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }

# One NATS queue-group run: the rate over the three subscribers.
queue_group() { # SIZE
  local subs=() outs=()
  for i in 1 2 3; do
    "$peer" q-sub "$nats_port" 0 "$1" - >"$work/q$i.out" 2>"$work/q$i.out.err" &
    subs+=($!)
    echo $! >>"$work/pids"
    outs+=("$!" "$work/q$i.out")
  done
  await_ready "${outs[@]}"
  "$peer" q-pub "$nats_port" "$N" "$1" -
  for p in "${subs[@]}"; do wait "$p"; done
  python3 - "$N" "$work"/q[123].out <<'PY'
import re, sys
n = int(sys.argv[1]); got = 0; first = None; last = 0
for path in sys.argv[2:]:
    m = re.search(r"got=(\d+) first_sent_ns=(\d+) last_ns=(\d+)", open(path).read())
    got += int(m[1]); first = int(m[2]) if first is None else min(first, int(m[2]))
    last = max(last, int(m[3]))
if got != n: sys.exit(f"the queue group got {got} of {n}")
print(n / ((last - first) / 1e9))
PY
}

# The queue group's paced p50: 2,000 messages of 128 B, 500 us apart (one
# at a time, no queueing), send to receipt; the median of the three
# members' medians.
queue_group_p50() {
  local subs=() outs=()
  for i in 1 2 3; do
    "$peer" q-sub "$nats_port" 0 128 - >"$work/p$i.out" 2>"$work/p$i.out.err" &
    subs+=($!)
    echo $! >>"$work/pids"
    outs+=("$!" "$work/p$i.out")
  done
  await_ready "${outs[@]}"
  "$peer" q-pub "$nats_port" 2000 128 - 500
  for p in "${subs[@]}"; do wait "$p"; done
  python3 - "$work"/p[123].out <<'PY'
import re, statistics, sys
print(statistics.median(float(re.search(r"lat_us_p50=([0-9.]+)", open(p).read())[1])
                        for p in sys.argv[1:]))
PY
}

# One JetStream work-queue run (a fresh server and stream): the rate from
# the first send until every message was acknowledged.
work_queue() { # SIZE
  nats_server -js -sd "$(mktemp -d "$work/js_XXXXXX")"
  local t0 t1
  # The first worker makes the stream and the consumer; the others, started
  # once it is ready, find both.
  for i in 1 2 3; do
    "$peer" wq-work "$nats_port" 32 "$1" memory >"$work/w$i.out" 2>"$work/w$i.out.err" &
    echo $! >>"$work/pids"
    await_ready "$!" "$work/w$i.out"
  done
  t0=$(date +%s%N)
  "$peer" wq-pub "$nats_port" "$N" "$1" memory >/dev/null
  # A pull consumer has been seen to stop handing out messages (every
  # worker idle, none waiting at the server): such a run is left out.
  if ! timeout 120 "$peer" wq-drain "$nats_port" "$N" 0 memory; then
    stop_pid "$nats_pid"
    return 0
  fi
  t1=$(date +%s%N)
  stop_pid "$nats_pid"
  python3 -c "print($N / (($t1 - $t0) / 1e9))"
}

declare -A rates
p50s=() cpus=()
record() { # NAME VALUE (empty: the run failed, and is left out)
  if [[ -z "$2" ]]; then
    echo "a run of $1 failed: left out" >&2
    return 0
  fi
  rates[$1]+="$2 "
}
for run in $(seq "$RUNS"); do
  [[ $with_nats -eq 1 ]] && nats_server
  for size in 128 1024; do
    line=$("$flow" reliable "$N" "$size" "$daemon")
    record "dq-reliable-$size" "$(field msgs_per_s "$line")"
    [[ $size -eq 128 ]] && p50s+=("reliable:$(field lat_us_p50 "$line")") && cpus+=("reliable:$(field cpu_us_per_task "$line")")
    if [[ $size -eq 128 ]]; then
      line=$("$flow" relay "$N" "$size" "$daemon")
      record "relay-128" "$(field msgs_per_s "$line")"
      p50s+=("relay:$(field lat_us_p50 "$line")")
      cpus+=("relay:$(field cpu_us_per_task "$line")")
    fi
    [[ $with_nats -eq 1 ]] && record "nats-queue-$size" "$(queue_group "$size")"
    [[ $with_nats -eq 1 && $size -eq 128 ]] && p50s+=("nats-queue:$(queue_group_p50)")
  done
  [[ $with_nats -eq 1 ]] && stop_pid "$nats_pid"
  line=$("$flow" certified "$N" 128 "$daemon")
  record "dq-certified-128" "$(field msgs_per_s "$line")"
  p50s+=("certified:$(field lat_us_p50 "$line")")
  cpus+=("certified:$(field cpu_us_per_task "$line")")
  [[ $with_nats -eq 1 ]] && record "js-workqueue-128" "$(work_queue 128)"
  echo "run $run of $RUNS done" >&2
done

median() { python3 -c 'import statistics,sys; print(round(statistics.median(map(float,sys.argv[1:]))))' "$@"; }
row() { # OURS THEIRS LABEL
  local ours theirs
  ours=$(median ${rates[$1]})
  if [[ -n "${rates[$2]:-}" ]]; then
    theirs=$(median ${rates[$2]})
    printf '%-34s %10s msg/s  %-18s %10s msg/s  ratio %s\n' "$3" "$ours" "$2" "$theirs" \
      "$(python3 -c "print(round($ours / $theirs, 2))")"
  else
    printf '%-34s %10s msg/s\n' "$3" "$ours"
  fi
}
echo "n=$N per run, $RUNS runs each, medians"
row dq-reliable-128 nats-queue-128 "queue, reliable, 128 B"
row dq-reliable-1024 nats-queue-1024 "queue, reliable, 1 KiB"
row dq-certified-128 js-workqueue-128 "queue, certified, 128 B"
row dq-reliable-128 relay-128 "queue against plain re-publish, 128 B"
for kind in reliable certified relay; do
  p=() c=()
  for e in "${p50s[@]}"; do [[ $e == $kind:* ]] && p+=("${e#*:}"); done
  for e in "${cpus[@]}"; do [[ $e == $kind:* ]] && c+=("${e#*:}"); done
  echo "$kind, 128 B: paced p50 $(median "${p[@]}") us, process CPU per task $(median "${c[@]}") us"
  eval "p50_$kind=$(median "${p[@]}")"
done
echo "paced p50, queue (reliable) against plain re-publish: $(python3 -c "print(round($p50_reliable / $p50_relay, 2))")x"
if [[ $with_nats -eq 1 ]]; then
  p=()
  for e in "${p50s[@]}"; do [[ $e == nats-queue:* ]] && p+=("${e#*:}"); done
  echo "NATS queue group, 128 B: paced p50 $(median "${p[@]}") us; the queue (reliable) against it: $(python3 -c "print(round($p50_reliable / $(median "${p[@]}"), 2))")x"
fi
