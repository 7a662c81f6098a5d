#!/usr/bin/env bash
# Certified publishing from Java against C, through one qmd on loopback,
# alternating in one run, at 128 B and 1 KiB: a certified publisher holding
# every message for the listener "bench.cm.sub" sends N messages to a C
# certified listener in a process of its own (bench/cm_pubsub sink, automatic
# confirmation):
#   C-C      cm_pubsub source -> cm_pubsub sink (the C rate)
#   Java-C   the current binding's PubSubBench cmpub -> cm_pubsub sink
# and the time of a certified transport's destroy: the blocking destroy
# from Java (PubSubBench cmdestroy) against the C DestroyEx until its
# completion ran (cm_pubsub destroy), 200 each, p50 and p99.
# Every rate is the listener's, from the first message's send time to the
# N-th's arrival; the medians and their ratio close the run. Build first:
#   cmake --build --preset default --target zoxqm_java_bench zoxqmnative64 qmd cm_pubsub
# QM_BUILD_DIR names the build; RUNS (3) rounds; QM_BENCH_SMALL for a quick run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QM_BUILD_DIR:-$root/build/default}"
if [[ -n "${QM_BENCH_SMALL:-}" ]]; then
  RUNS="${RUNS:-1}"; N=5000
else
  RUNS="${RUNS:-3}"; N=50000
fi
cm="$bin/bench/cm_pubsub"
jars="$bin/javanew/bench/zoxqm_java_bench.jar:$bin/javanew/zoxqm_java_stubs.jar"
for f in "$cm" "$bin/qmd/qmd" "$bin/javanew/bench/zoxqm_java_bench.jar"; do
  [[ -e "$f" ]] || { echo "missing $f (build it first)" >&2; exit 2; }
done
java=(java -Xss4m -XX:+UseSerialGC -Djava.library.path="$bin/javanew" -cp "$jars"
      com.zoxco.zoxqm.PubSubBench)
source "$root/bench/bench_kit.sh"

bench_private_qmd qm_java_cm
echo "qmd on $daemon; $RUNS runs; N=$N; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# pair <size> <publisher command...>: a sink that waits for "ready", then
# the publisher; prints the sink's last line.
pair() {
  local size="$1"; shift
  local out="$work/rx.$$.$RANDOM"
  "$cm" sink "$N" "$size" "$daemon" >"$out" &
  local rxpid=$!
  pids+=("$rxpid")
  for _ in $(seq 600); do grep -q '^ready' "$out" && break; sleep 0.1; done
  "$@" >/dev/null
  wait "$rxpid"
  tail -n 1 "$out"
}

declare -A rate
row() {
  printf '  %-8s %s\n' "$1" "$3"
  rate[$1.$2]+=" $(field e2e_msgs_per_s "$3")"
}
for size in 128 1024; do
  for run in $(seq "$RUNS"); do
    echo "size=$size run=$run"
    row C-C "$size" "$(pair "$size" "$cm" source "$N" "$size" "$daemon")"
    row Java-C "$size" "$(pair "$size" "${java[@]}" cmpub "$N" "$size" "$daemon")"
  done
done

echo
echo "medians of $RUNS runs (msgs/s), ratio first / second; load: $(cut -d' ' -f1-3 /proc/loadavg)"
compare_header first second
for size in 128 1024; do
  compare_row "$size B Java certified publish / C" "${rate[Java-C.$size]}" "${rate[C-C.$size]}"
done
for run in $(seq "$RUNS"); do
  echo "  destroy C    $("$cm" destroy 200 0 "$daemon")"
  echo "  destroy Java $("${java[@]}" cmdestroy 200 "$daemon")"
done
