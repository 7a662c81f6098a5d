#!/usr/bin/env bash
# A distributed queue on one qmd (loopback, -no-multicast): a scheduler,
# three workers of capacities 2, 2 and 4 (examples/qm_dq_worker) and a
# certified sender (examples/qm_cm_sender) of COUNT messages (default 40).
# A standby member may be elected scheduler too. Halfway through, the
# worker of capacity 4 is killed (kill -9): the scheduler takes its
# unfinished messages back and the other two process them. At three
# quarters the scheduler is killed (kill -9): the standby takes over,
# resumes the sender's registration, and the sender sends it what was not
# confirmed yet. Prints what each worker processed, and fails unless every
# message was processed at least once and every send was confirmed.
# Everything it started is stopped by its pid at the end.
#
# QM_BUILD_DIR names a build directory whose programs are used as they are
# (no set-up, no build): the tests run the demo that way.
set -euo pipefail
cd "$(dirname "$0")/.."
COUNT="${COUNT:-40}"
if [[ -z "${QM_BUILD_DIR:-}" ]]; then
  bash scripts/setup-deps.sh
  cmake --preset default >/dev/null
  echo "building qmd and the examples..." >&2
  cmake --build --preset default --target qmd qm_dq_worker qm_cm_sender zoxqmcmq64 zoxqmft64 \
    -- -j"${JOBS:-$(nproc)}" >&2
  QM_BUILD_DIR=build/default
fi
bin="$QM_BUILD_DIR"
work="$(mktemp -d /tmp/qm_dq_demo_XXXXXX)"
chmod 1777 "$work"
mkdir -m 1777 "$work/ipc"
export ZOXQM_IPC_DIR="$work/ipc"
qmd_pid=""
pids=()
scheduler_pid=""
# The scheduler goes last: it acknowledges the workers' leaving notices,
# which would otherwise be sent again for a minute.
cleanup() {
  for p in "${pids[@]}"; do [[ "$p" == "$scheduler_pid" ]] || kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do [[ "$p" == "$scheduler_pid" ]] || wait "$p" 2>/dev/null || true; done
  if [[ -n "$scheduler_pid" ]]; then
    kill "$scheduler_pid" 2>/dev/null || true
    wait "$scheduler_pid" 2>/dev/null || true
  fi
  if [[ -n "$qmd_pid" ]]; then
    kill "$qmd_pid" 2>/dev/null || true
    wait "$qmd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/qmd_start.sh
start_qmd "$bin/qmd/qmd" "$work/qmd.log" ""
qmd_started_or_exit "$work/qmd.log"
daemon="tcp:$port"
# The member, the queue's name and subject, then capacity, scheduler
# weight and label.
member() {
  "$bin/examples/qm_dq_worker" 7600 127.0.0.1 "$daemon" demo.q demo.jobs "$@" >"$work/$3.out" &
  pids+=($!)
}
# Waits for a line in a member's output (30 s at most).
await() {
  for _ in $(seq 300); do
    grep -q "$2" "$work/$1.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no \"$2\" from $1:" >&2
  cat "$work/$1.out" >&2
  return 1
}
member 0 2 scheduler
scheduler_pid=$!
await scheduler "scheduler active"
member 0 1 standby
standby=$!
await standby "standby ready"
member 2 0 worker-a
member 2 0 worker-b
member 4 0 worker-c
victim=$!
for w in worker-a worker-b worker-c; do await "$w" "$w ready"; done
echo "qmd on 127.0.0.1:$port; a scheduler, a standby and three workers (capacities 2, 2, 4)" \
  "on queue demo.q" >&2

# The sender registers the queue's name first: every message is held for
# the queue until a worker has processed it.
processed() { cat "$work"/worker-*.out | grep -c processed || true; }
"$bin/examples/qm_cm_sender" 7600 127.0.0.1 "$daemon" demo.sender demo.jobs "$COUNT" demo.q \
  >"$work/sender.out" &
sender=$!
pids+=("$sender")
for _ in $(seq 600); do
  [[ "$(processed)" -ge $((COUNT / 2)) ]] && break
  sleep 0.1
done
kill -9 "$victim"
wait "$victim" 2>/dev/null || true
echo "worker-c killed (kill -9) after $(grep -c processed "$work/worker-c.out") messages" >&2
for _ in $(seq 600); do
  [[ "$(processed)" -ge $((COUNT * 3 / 4)) ]] && break
  sleep 0.1
done
kill -9 "$scheduler_pid"
wait "$scheduler_pid" 2>/dev/null || true
scheduler_pid=$standby
echo "the scheduler killed (kill -9) after $(processed) messages processed" >&2
await standby "scheduler active"
echo "the standby is the scheduler now" >&2
status=0
wait "$sender" || status=$?
for w in worker-a worker-b worker-c; do
  echo "$w: $(grep -o 'n=[0-9]*' "$work/$w.out" | cut -c3- | tr '\n' ' ')"
done
grep -h reassigned "$work/scheduler.out" "$work/standby.out" || true
missing=""
for n in $(seq "$COUNT"); do
  grep -q "processed n=$n\$" "$work"/worker-*.out || missing="$missing $n"
done
if [[ -n "$missing" ]]; then
  echo "never processed:$missing" >&2
  status=1
fi
[[ "$(grep -c '^complete' "$work/sender.out")" -eq "$COUNT" ]] || status=1
exit "$status"
