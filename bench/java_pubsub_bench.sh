#!/usr/bin/env bash
# Publishing and receiving from Java against C, through one qmd on
# loopback, alternating in one run, at 128 B and 1 KiB:
#   C source -> C sink        (typed_msg_peer on both ends: the C rate)
#   Java pub -> C sink        (the current binding's publish rate)
#   Old pub  -> C sink        (the older binding: a message rebuilt from
#                              its bytes per send)
#   C source -> Java sub      (dispatch, fetch, read the field, destroy)
#   C source -> Java vsub     (the same through a vector listener)
#   C source -> Old sub       (the older binding's push model: a callback
#                              into Java with four new arrays per message)
#   qm_pubsub pubsub          (C to C with the benchmark client, for scale)
# and request/reply p50: Java requests against a C replier (qm_probe
# serve), qm_pubsub's C requests against its own. Every rate is the
# receiver's, first message to last; the medians and their ratios close
# the run. Build first:
#   cmake --build --preset default --target zoxqm_java_bench zoxqmnative64 \
#     zoxqmj_java_bench zoxqmj64 zoxqmjtest qmd typed_msg_peer qm_probe qm_pubsub
# QM_BUILD_DIR names the build; RUNS (3) rounds; QM_BENCH_SMALL for a quick run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QM_BUILD_DIR:-$root/build/default}"
if [[ -n "${QM_BENCH_SMALL:-}" ]]; then
  RUNS="${RUNS:-1}"; N=20000; NRR=500
else
  RUNS="${RUNS:-3}"; N=300000; NRR=5000
fi
peer="$bin/tests/support/typed_msg_peer"
probe="$bin/qmd/qm_probe"
pubsub="$bin/bench/qm_pubsub"
jars="$bin/javanew/bench/zoxqm_java_bench.jar:$bin/javanew/zoxqm_java_stubs.jar"
old_jars="$bin/java/bench/zoxqmj_java_bench.jar:$bin/java/zoxqmj_java_tests.jar:$bin/java/zoxqmj_java_stubs.jar"
for f in "$peer" "$probe" "$pubsub" "$bin/qmd/qmd" "$bin/javanew/bench/zoxqm_java_bench.jar" \
  "$bin/java/bench/zoxqmj_java_bench.jar"; do
  [[ -e "$f" ]] || { echo "missing $f (build it first)" >&2; exit 2; }
done
java=(java -Xss4m -XX:+UseSerialGC -Djava.library.path="$bin/javanew" -cp "$jars"
      com.zoxco.zoxqm.PubSubBench)
old=(java -Xss4m -XX:+UseSerialGC -Djava.library.path="$bin/java" -cp "$old_jars"
     com.zoxco.zoxqm.OldPushBench)
source "$root/bench/bench_kit.sh"

bench_private_qmd qm_java
echo "qmd on $daemon; $RUNS runs; N=$N; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# receiver <command...>: starts a receiver, waits for its "ready"; sends with
# the sender command given after "--"; prints the receiver's last line.
pair() {
  local rx=() tx=()
  while [[ "$1" != "--" ]]; do rx+=("$1"); shift; done
  shift; tx=("$@")
  local out="$work/rx.$$.$RANDOM"
  "${rx[@]}" >"$out" &
  local rxpid=$!
  pids+=("$rxpid")
  for _ in $(seq 600); do grep -q '^ready' "$out" && break; sleep 0.1; done
  "${tx[@]}" >/dev/null
  wait "$rxpid"
  tail -n 1 "$out"
}

# row <case> <size> <line>: prints the line and keeps its msgs_per_s.
declare -A rate
row() {
  printf '  %-8s %s\n' "$1" "$3"
  rate[$1.$2]+=" $(field msgs_per_s "$3")"
}
for size in 128 1024; do
  for run in $(seq "$RUNS"); do
    echo "size=$size run=$run"
    row C-C "$size" "$(pair "$peer" - - "$daemon" sink bench.x "$N" -- "$peer" - - "$daemon" source bench.x "$N" "$size")"
    row Java-C "$size" "$(pair "$peer" - - "$daemon" sink bench.x "$N" -- "${java[@]}" pub "$N" "$size" "$daemon")"
    row Old-C "$size" "$(pair "$peer" - - "$daemon" sink bench.x "$N" -- "${old[@]}" pub "$N" "$size" "$daemon")"
    row C-Java "$size" "$(pair "${java[@]}" sub "$N" "$daemon" -- "$peer" - - "$daemon" source bench.x "$N" "$size")"
    row C-Jvec "$size" "$(pair "${java[@]}" vsub "$N" "$daemon" -- "$peer" - - "$daemon" source bench.x "$N" "$size")"
    row C-Old "$size" "$(pair "${old[@]}" sub "$N" "$daemon" -- "$peer" - - "$daemon" source bench.x "$N" "$size")"
    echo "  pubsub   $("$pubsub" pubsub "$N" "$size" "$daemon")"
  done
done

echo
echo "medians of $RUNS runs (msgs/s), ratio first / second:"
compare_header first second
for size in 128 1024; do
  compare_row "$size B Java publish / C" "${rate[Java-C.$size]}" "${rate[C-C.$size]}"
  compare_row "$size B Java receive / C" "${rate[C-Java.$size]}" "${rate[C-C.$size]}"
  compare_row "$size B Java vector receive / C" "${rate[C-Jvec.$size]}" "${rate[C-C.$size]}"
  compare_row "$size B older receive / Java receive" "${rate[C-Old.$size]}" "${rate[C-Java.$size]}"
  compare_row "$size B older receive / C" "${rate[C-Old.$size]}" "${rate[C-C.$size]}"
  compare_row "$size B older publish / Java publish" "${rate[Old-C.$size]}" "${rate[Java-C.$size]}"
done

# Request/reply: C repliers both.
coproc SERVER { "$probe" "" "" "$daemon"; }
pids+=("$SERVER_PID")
echo "serve bench.req" >&"${SERVER[1]}"
while read -r line <&"${SERVER[0]}"; do [[ "$line" == serving* ]] && break; done
for run in $(seq "$RUNS"); do
  echo "  reqrep C    $("$pubsub" reqrep "$NRR" 128 "$daemon")"
  echo "  reqrep Java $("${java[@]}" req "$NRR" "$daemon")"
done
