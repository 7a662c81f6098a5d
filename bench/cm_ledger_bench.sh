#!/usr/bin/env bash
# The certified ledger's send rate beside JetStream's acknowledged publish
# rate to a "file" stream, on the same file system, alternately in one run.
#
# Our side is bench/cm_ledger_bench (one process, one registered listener
# that never confirms, so every send stores its message): a ledger without
# sync (BM_SendLedger, with no ledger, BM_SendNoLedger, as its ceiling) and
# a synchronous ledger (BM_SendSyncLedger, with a write plus fdatasync a
# message, BM_FsyncFloor, as its floor), at 128 B and 1 KiB. The other side,
# when nats-server and bench/nats_peer are there (otherwise only our side
# runs), is bench/jetstream_run.sh with the publisher alone
# (JS_CONSUMER=0): N messages to a "file" stream, at most JS_WINDOW
# (default 256; 1 awaits each acknowledgement) publish acknowledgements
# outstanding; the rate counts acknowledged messages. The nats-server at
# hand offers no setting that flushes each message to the device before
# acknowledging it, so its file stream stands beside the ledger without
# sync; the synchronous ledger's row sets it beside the same figure only
# to show the price of a flush a message.
#
#   bench/cm_ledger_bench.sh             5 runs each
#   RUNS=3 bench/cm_ledger_bench.sh      fewer runs
#   QM_BENCH_SMALL=1 ...                 short cases, one run: that it works
#
# Both sides write under $LEDGER_BENCH_DIR (default /var/tmp: a real file
# system, where a flush costs what a disk costs). QM_BUILD_DIR names the
# build (default build/default; cm_ledger_bench must be built, and
# nats_peer for the JetStream side). Prints per case the medians of both
# sides, their ratio and their ranges, and the load.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QM_BUILD_DIR:-$root/build/default}"
source "$root/bench/bench_kit.sh"
ledger="$bin/bench/cm_ledger_bench"
[[ -x "$ledger" ]] || { echo "missing $ledger (build the cm_ledger_bench target)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 2; }
export LEDGER_BENCH_DIR="${LEDGER_BENCH_DIR:-/var/tmp}"
if [[ -n "${QM_BENCH_SMALL:-}" ]]; then
  RUNS="${RUNS:-1}"; MIN_TIME=0.05; N128=2000; N1K=1000
else
  RUNS="${RUNS:-5}"; MIN_TIME=1; N128=100000; N1K=50000
fi
with_js=1
if [[ ! -x "$bin/bench/nats_peer" ]] || ! command -v nats-server >/dev/null; then
  with_js=0
  echo "nats-server or $bin/bench/nats_peer missing: our side only" >&2
fi

# One run of the four send cases at both sizes: "NAME/SIZE RATE" lines,
# messages a second (items_per_second).
ours() {
  "$ledger" --benchmark_filter='^BM_(SendLedger|SendNoLedger|SendSyncLedger|FsyncFloor)/' \
    --benchmark_min_time="$MIN_TIME" --benchmark_format=json 2>/dev/null |
    python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("run_type", "iteration") == "iteration" and "items_per_second" in b:
        print(b["name"].split("/")[0] + "/" + b["name"].split("/")[1], round(b["items_per_second"]))
'
}
theirs() {  # N SIZE: the acknowledged publish rate
  JS_CONSUMER=0 JS_STORE_DIR="$LEDGER_BENCH_DIR" QM_BUILD_DIR="$bin" \
    "$root/bench/jetstream_run.sh" "$1" "$2" file | sed -n 's/^js-pub .*acked_msgs_per_s=\([0-9.]*\).*/\1/p'
}

echo "$RUNS runs each; files in $LEDGER_BENCH_DIR; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
declare -A rate
for _ in $(seq "$RUNS"); do
  out="$(ours)" || { echo "cm_ledger_bench failed" >&2; exit 1; }
  while read -r name r; do rate[$name]+=" $r"; done <<<"$out"
  if [[ $with_js == 1 ]]; then
    for spec in "128 $N128" "1024 $N1K"; do
      read -r size n <<<"$spec"
      r="$(theirs "$n" "$size")"
      [[ -n "$r" ]] || { echo "JetStream run $n $size failed" >&2; exit 1; }
      rate[js/$size]+=" $r"
    done
  fi
done

# compare_row with the ratio to three places: a synchronous send beside a
# rate a hundred times its own would read 0.00.
compare_row_fine() {
  local o t
  o="$(values "$2" | median)"
  t="$(values "$3" | median)"
  printf '%-40s %12s %12s %7s  %s / %s\n' "$1" "$o" "$t" "$(ratio "$o" "$t" %.3f)" \
    "$(values "$2" | range)" "$(values "$3" | range)"
}

compare_header ours other
for size in 128 1024; do
  compare_row "$size B ledger vs no ledger" "${rate[BM_SendLedger/$size]:-}" "${rate[BM_SendNoLedger/$size]:-}"
  compare_row "$size B sync ledger vs fsync floor" "${rate[BM_SendSyncLedger/$size]:-}" "${rate[BM_FsyncFloor/$size]:-}"
  compare_row "$size B ledger vs JetStream file" "${rate[BM_SendLedger/$size]:-}" "${rate[js/$size]:-}"
  compare_row_fine "$size B sync ledger vs JetStream file" "${rate[BM_SendSyncLedger/$size]:-}" "${rate[js/$size]:-}"
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
