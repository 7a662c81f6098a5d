#!/usr/bin/env bash
# publish -> qmsd -> subscribe over "ssl:" against publish -> qmd ->
# subscribe over "tcp:", on loopback, in one run.
#
# Starts one qmd and one qmsd (-foreground -no-http -no-multicast on
# 127.0.0.1; qmsd with a store from bench/qmsd_bench_store: one user, the
# default pair, every subject permitted) and runs bench/qm_pubsub against
# each alternately, RUNS times each: pubsub at 128 B, 1 KiB and 64 KiB and
# request/reply at 128 B. The qm_pubsub clients of qmsd log in with the
# user's password and pin qmsd's certificate, read from its client port
# with `openssl s_client`. Prints per case the qmsd median, the qmd median
# and their ratio (for request/reply the round trip's p50 in microseconds:
# lower is better there). Both daemons are stopped by their pids at the end.
#
#   bench/qmsd_compare.sh              full counts, 5 runs each
#   RUNS=7 bench/qmsd_compare.sh       more runs
#   QM_BENCH_SMALL=1 ...               tiny counts, one run: that it works
#
# QM_BUILD_DIR names the build (default build/default; qm_pubsub,
# qmsd_bench_store, qmd and qmsd must be built). A run that loses or
# reorders a message fails the script.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QM_BUILD_DIR:-$root/build/default}"
if [[ -n "${QM_BENCH_SMALL:-}" ]]; then
  RUNS="${RUNS:-1}"; N128=20000; N1K=10000; N64K=500; NRR=500
else
  RUNS="${RUNS:-5}"; N128=1000000; N1K=500000; N64K=10000; NRR=20000
fi
pubsub="$bin/bench/qm_pubsub"
for f in "$pubsub" "$bin/bench/qmsd_bench_store" "$bin/qmd/qmd" "$bin/qmd/qmsd"; do
  [[ -x "$f" ]] || { echo "missing $f (build the default preset first)" >&2; exit 2; }
done

work="$(mktemp -d /tmp/qmsd_bench_XXXXXX)"
chmod 1777 "$work"
mkdir -m 1777 "$work/ipc"
export ZOXQM_IPC_DIR="$work/ipc"
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The password is made for this run and kept in a file (never an argument).
head -c 18 /dev/urandom | base64 >"$work/password"
"$bin/bench/qmsd_bench_store" "$work/qmsd.store" bench "$work/password"
# Started as root the daemons run as 65534: the store must be theirs.
if [[ "$(id -u)" == 0 ]]; then chown 65534:65534 "$work/qmsd.store"; fi

source "$root/scripts/qmd_start.sh"
source "$root/bench/bench_kit.sh"
# A subscriber that falls behind has its backlog in the daemon; 1 GiB keeps
# the daemon from dropping it (which would fail the run).
start_qmd "$bin/qmd/qmd" "$work/qmd.log" "127.0.0.1:" -no-http -max-consumer-buffer 1073741824
[[ -n "$qmd_pid" ]] || { echo "qmd did not start" >&2; cat "$work/qmd.log" >&2; exit 1; }
pids+=("$qmd_pid")
qmd_port="$port"
start_qmd "$bin/qmd/qmsd" "$work/qmsd.log" "127.0.0.1:" -no-http -max-consumer-buffer 1073741824 \
  -store "$work/qmsd.store"
[[ -n "$qmd_pid" ]] || { echo "qmsd did not start" >&2; cat "$work/qmsd.log" >&2; exit 1; }
pids+=("$qmd_pid")
qmsd_port="$port"
openssl s_client -connect "127.0.0.1:$qmsd_port" </dev/null 2>/dev/null |
  sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p' >"$work/qmsd.pem"
[[ -s "$work/qmsd.pem" ]] || { echo "no certificate from qmsd" >&2; exit 1; }
echo "qmd on 127.0.0.1:$qmd_port, qmsd on 127.0.0.1:$qmsd_port; $RUNS runs each; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
values() { tr ' ' '\n' <<<"$1" | grep . || true; }
run() {  # daemon-kind case N SIZE
  local kind="$1"
  shift
  local out
  if [[ "$kind" == qmsd ]]; then
    out="$(QM_PUBSUB_USER=bench QM_PUBSUB_PASSWORD_FILE="$work/password" \
      QM_PUBSUB_PIN="$work/qmsd.pem" timeout 600 "$pubsub" "$1" "$2" "$3" "ssl:127.0.0.1:$qmsd_port")" ||
      { echo "qm_pubsub $* against qmsd failed" >&2; exit 1; }
  else
    out="$(timeout 600 "$pubsub" "$1" "$2" "$3" "tcp:127.0.0.1:$qmd_port")" ||
      { echo "qm_pubsub $* against qmd failed" >&2; exit 1; }
  fi
  echo "$out"
}

printf '%-34s %12s %12s %7s\n' "case" "qmsd median" "qmd median" "ratio"
row() {  # label qmsd-values qmd-values
  local s d
  s="$(values "$2" | median)"
  d="$(values "$3" | median)"
  printf '%-34s %12s %12s %7s\n' "$1" "$s" "$d" "$(awk -v a="$s" -v b="$d" 'BEGIN {printf "%.2f", a / b}')"
}
for c in "pubsub $N128 128" "pubsub $N1K 1024" "pubsub $N64K 65536" "reqrep $NRR 128"; do
  read -r kind n size <<<"$c"
  key=e2e_msgs_per_s
  [[ "$kind" == reqrep ]] && key=rtt_us_p50
  secure="" plain=""
  for _ in $(seq "$RUNS"); do
    secure+=" $(field "$key" "$(run qmsd "$kind" "$n" "$size")")"
    plain+=" $(field "$key" "$(run qmd "$kind" "$n" "$size")")"
  done
  row "$kind $size B ($key)" "$secure" "$plain"
done
