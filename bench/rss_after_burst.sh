#!/usr/bin/env bash
# qmd's resident set around a pub/sub burst, and the burst's rate.
#
# For each qmd program named (default: the build's), RUNS times alternately:
# starts it on loopback, reads its idle VmRSS, runs bench/qm_pubsub pubsub
# N SIZE over TCP, then polls VmRSS once a second for up to a minute until
# it is within 10 MB of idle. Prints per run: the rate, idle, peak (VmHWM),
# right after the run and at the end, and the seconds it took to come back
# (">60" when it did not).
#
#   bench/rss_after_burst.sh                          the build's qmd
#   bench/rss_after_burst.sh /tmp/old_qmd build/default/qmd/qmd   side by side
#   RUNS=5 N=2000000 SIZE=128 bench/rss_after_burst.sh
#   QMD_ARGS="-pace-consumer-buffer 268435456 -max-consumer-buffer 1073741824" \
#     bench/rss_after_burst.sh      a backlog of hundreds of MB in qmd
#
# qmd runs with its default options (plus QMD_ARGS): the publisher is paced
# by its subscriber, so the backlog qmd holds stays near the pacing bound.
# A run whose subscriber is dropped fails (qm_pubsub reports the loss).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QM_BUILD_DIR:-$root/build/default}"
RUNS="${RUNS:-3}" N="${N:-1000000}" SIZE="${SIZE:-1024}"
pubsub="$bin/bench/qm_pubsub"
programs=("$@")
[[ ${#programs[@]} -gt 0 ]] || programs=("$bin/qmd/qmd")
for f in "$pubsub" "${programs[@]}"; do
  [[ -x "$f" ]] || { echo "missing $f" >&2; exit 2; }
done

work="$(mktemp -d /tmp/qm_rss_XXXXXX)"
chmod 1777 "$work"
mkdir -m 1777 "$work/ipc"
export ZOXQM_IPC_DIR="$work/ipc"
qmd_pid=""
stop_qmd() {
  if [[ -n "$qmd_pid" ]]; then
    kill "$qmd_pid" 2>/dev/null || true
    wait "$qmd_pid" 2>/dev/null || true
  fi
  qmd_pid=""
}
trap 'stop_qmd; rm -rf "$work"' EXIT
source "$root/scripts/qmd_start.sh"
kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$qmd_pid/status"; }

echo "N=$N SIZE=$SIZE, qmd options: ${QMD_ARGS:-default}, $RUNS runs each; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
printf '%-40s %12s %9s %9s %9s %9s %8s\n' program msgs/s idle_kB peak_kB after_kB end_kB back_s
for _ in $(seq "$RUNS"); do
  for q in "${programs[@]}"; do
    start_qmd "$q" "$work/qmd.log" "127.0.0.1:" -no-http ${QMD_ARGS:-}
    [[ -n "$qmd_pid" ]] || { cat "$work/qmd.log" >&2; exit 1; }
    idle="$(kb VmRSS)"
    line="$(timeout 600 "$pubsub" pubsub "$N" "$SIZE" "tcp:127.0.0.1:$port")" ||
      { echo "qm_pubsub failed" >&2; exit 1; }
    rate="$(sed -n 's/.* e2e_msgs_per_s=\([0-9.]*\).*/\1/p' <<<"$line")"
    peak="$(kb VmHWM)" after="$(kb VmRSS)" back=">60" now="$after"
    for s in $(seq 0 60); do
      now="$(kb VmRSS)"
      if ((now - idle < 10240)); then back="$s"; break; fi
      sleep 1
    done
    printf '%-40s %12s %9s %9s %9s %9s %8s\n' "$q" "$rate" "$idle" "$peak" "$after" "$now" "$back"
    stop_qmd
  done
done
