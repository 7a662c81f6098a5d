#!/usr/bin/env bash
# Builds the daemon and the client examples (qm_example too, which the
# README runs by hand), starts qmd on loopback,
# and lets a listener and a sender exchange COUNT messages (default 10)
# through it. qmd runs with -no-multicast: nothing leaves the host. It is
# stopped by its pid at the end, whatever happened; nothing stays running.
#
# QM_BUILD_DIR names a build directory whose programs are used as they are
# (no set-up, no build): the tests run the exchange that way.
set -euo pipefail
cd "$(dirname "$0")/.."
COUNT="${COUNT:-10}"
if [[ -z "${QM_BUILD_DIR:-}" ]]; then
  bash scripts/setup-deps.sh
  cmake --preset default >/dev/null
  echo "building qmd and the examples..." >&2
  cmake --build --preset default --target qmd qm_listener qm_sender qm_example -- -j"${JOBS:-$(nproc)}" >&2
  QM_BUILD_DIR=build/default
fi
bin="$QM_BUILD_DIR"
work="$(mktemp -d /tmp/qm_run_XXXXXX)"
chmod 1777 "$work"
mkdir -m 1777 "$work/ipc"
export ZOXQM_IPC_DIR="$work/ipc"
qmd_pid=""
listener_pid=""
cleanup() {
  [[ -n "$listener_pid" ]] && kill "$listener_pid" 2>/dev/null || true
  if [[ -n "$qmd_pid" ]]; then
    kill "$qmd_pid" 2>/dev/null || true
    wait "$qmd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port that nothing listens on; qmd is tried on a few.
source scripts/qmd_start.sh
start_qmd "$bin/qmd/qmd" "$work/qmd.log" ""
qmd_started_or_exit "$work/qmd.log"
echo "qmd runs on 127.0.0.1:$port (pid $qmd_pid, -no-multicast)" >&2

daemon="tcp:$port"
"$bin/examples/qm_listener" 7600 127.0.0.1 "$daemon" "demo.>" "$COUNT" >"$work/listener.out" &
listener_pid=$!
for _ in $(seq 300); do
  grep -q '^ready$' "$work/listener.out" 2>/dev/null && break
  kill -0 "$listener_pid" 2>/dev/null || break
  sleep 0.1
done
"$bin/examples/qm_sender" 7600 127.0.0.1 "$daemon" demo.greeting "$COUNT"
status=0
wait "$listener_pid" || status=$?
listener_pid=""
echo "listener:"
cat "$work/listener.out"
exit "$status"
