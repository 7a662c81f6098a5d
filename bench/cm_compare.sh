#!/usr/bin/env bash
# Certified publish -> qmd -> certified listener against the same program's
# plain publish through the same qmd, and plain NATS pub/sub, on loopback
# in one run.
#
# Starts one qmd (-foreground -no-http -no-multicast on 127.0.0.1) and runs
# bench/cm_pubsub certified and plain against it, alternating with the NATS
# reference (../shared/bench/nats/run.sh, called from its place: it starts
# and stops its own nats-server -a 127.0.0.1), RUNS times each, at 128 B
# and 1 KiB. Certified and plain run as pairs, back to back, each first in
# every other pair. Prints per measure the median of each side and their
# ratio, and for the rate also the median of the pairs' own ratios:
# messages per second and the p50 and p99 latency from send to callback
# (the certified runs against the plain ones, and the rate against NATS),
# and what a held message costs: cm_pubsub held, a publisher alone in a
# process of its own holding HELD messages (100,000 at 128 B, 50,000 at
# 1 KiB) for a listener that never confirms, its stored and resident bytes
# per message.
# Beside them JetStream (bench/jetstream_run.sh: nats-server -js with our
# own small client, bench/nats_peer): the certified rate against a
# "memory" stream's acknowledged flow to an explicitly acknowledging push
# consumer, the certified p50 against the same sent one message at a time,
# and the certified publisher with a file ledger (no sync) against a
# "file" stream. qmd is stopped by its pid at the end, whatever happened.
#
#   bench/cm_compare.sh              full counts, 5 runs each
#   RUNS=7 bench/cm_compare.sh       more runs
#   QM_BENCH_SMALL=1 ...             small counts, one run: that it works
#
# QM_BUILD_DIR names the build (default build/default; cm_pubsub and qmd
# must be built). NATS_RUN names the reference script; when it or
# nats-server is missing only our side runs. A run that loses or reorders a
# message fails the script.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QM_BUILD_DIR:-$root/build/default}"
source "$root/bench/bench_kit.sh"
nats_reference
if [[ -n "${QM_BENCH_SMALL:-}" ]]; then
  RUNS="${RUNS:-1}"; N128=2000; N1K=1000; H128=2000; H1K=1000
else
  RUNS="${RUNS:-5}"; N128=200000; N1K=100000; H128=100000; H1K=50000
fi
pubsub="$bin/bench/cm_pubsub"
js="$root/bench/jetstream_run.sh"
for f in "$pubsub" "$bin/qmd/qmd"; do
  [[ -x "$f" ]] || { echo "missing $f (build the default preset first)" >&2; exit 2; }
done
with_js=1
if [[ ! -x "$bin/bench/nats_peer" ]] || ! command -v nats-server >/dev/null; then
  with_js=0
  echo "nats-server or $bin/bench/nats_peer missing: no JetStream rows" >&2
fi

work="$(mktemp -d /tmp/qm_cm_XXXXXX)"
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

source "$root/scripts/qmd_start.sh"
start_qmd "$bin/qmd/qmd" "$work/qmd.log" "127.0.0.1:" -no-http
qmd_started_or_exit "$work/qmd.log"
echo "qmd pid $qmd_pid on 127.0.0.1:$port; $RUNS runs each; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

last=""
ours() {  # case N SIZE
  if ! last="$(timeout 600 "$pubsub" "$1" "$2" "$3" "tcp:127.0.0.1:$port")"; then
    echo "cm_pubsub $* failed" >&2
    exit 1
  fi
}
theirs() {  # N SIZE
  if ! last="$("$nats" pubsub "$@" 2>/dev/null | grep "^natsc-pubsub ")"; then
    echo "NATS run $* failed" >&2
    exit 1
  fi
}

jetstream() {  # N SIZE STORAGE [WINDOW]: the consumer's line
  if ! last="$(JS_WINDOW="${4:-256}" QM_BUILD_DIR="$bin" "$js" "$1" "$2" "$3" | grep "^js-sub ")"; then
    echo "JetStream run $* failed" >&2
    exit 1
  fi
}

# pair_row LABEL OURS OTHERS: the median of the ratios of the runs taken
# as pairs (the k-th of each side), and their range; the columns of
# compare_row, without the sides' medians.
pair_row() {
  local r
  r="$(paste -d' ' <(values "$2") <(values "$3") | awk 'NF == 2 && $2 > 0 {printf "%.3f\n", $1 / $2}')"
  printf '%-40s %12s %12s %7s  %s\n' "$1" "-" "-" "$(printf '%s\n' "$r" | median | xargs printf '%.2f')" \
    "$(printf '%s\n' "$r" | range)"
}

compare_header certified other

for spec in "128 $N128 $H128" "1024 $N1K $H1K"; do
  read -r size n held <<<"$spec"
  cr="" c50="" c99="" pr="" p50="" p99="" nr="" stored="" rss=""
  lr="" jr="" j50="" jfr=""
  for k in $(seq "$RUNS"); do
    # Certified and plain back to back, in turns first (C P, P C, ...), so
    # that each pair meets one state of the machine and a drift falls on
    # both sides alike.
    if ((k % 2)); then order="certified plain"; else order="plain certified"; fi
    for which in $order; do
      ours "$which" "$n" "$size"
      if [[ $which == certified ]]; then
        cr+=" $(field e2e_msgs_per_s "$last")"; c50+=" $(field lat_us_p50 "$last")"
        c99+=" $(field p99 "$last")"
      else
        pr+=" $(field e2e_msgs_per_s "$last")"; p50+=" $(field lat_us_p50 "$last")"
        p99+=" $(field p99 "$last")"
      fi
    done
    ours held "$held" "$size"
    stored+=" $(field stored_bytes_per_msg "$last")"; rss+=" $(field rss_bytes_per_msg "$last")"
    if [[ $with_nats == 1 ]]; then theirs "$n" "$size"; nr+=" $(field e2e_msgs_per_s "$last")"; fi
    if [[ $with_js == 1 ]]; then
      ours ledger "$n" "$size"
      lr+=" $(field e2e_msgs_per_s "$last")"
      jetstream "$n" "$size" memory
      jr+=" $(field e2e_msgs_per_s "$last")"
      jetstream 2000 "$size" memory 1
      j50+=" $(field lat_us_p50 "$last")"
      jetstream "$n" "$size" file
      jfr+=" $(field e2e_msgs_per_s "$last")"
    fi
  done
  compare_row "${size} B msgs/s vs plain qmd" "$cr" "$pr"
  pair_row "${size} B msgs/s vs plain, per pair" "$cr" "$pr"
  compare_row "${size} B p50 us vs plain qmd" "$c50" "$p50"
  compare_row "${size} B p99 us vs plain qmd" "$c99" "$p99"
  compare_row "${size} B msgs/s vs NATS pub/sub" "$cr" "$nr"
  compare_row "${size} B msgs/s vs JetStream memory" "$cr" "$jr"
  compare_row "${size} B p50 us vs JetStream memory" "$c50" "$j50"
  compare_row "${size} B ledger msgs/s vs JetStream file" "$lr" "$jfr"
  compare_row "${size} B stored bytes per held msg" "$stored" ""
  compare_row "${size} B resident bytes per held msg" "$rss" ""
done
exit 0
