#!/usr/bin/env bash
# Distributed-queue throughput with three Java workers against three C
# workers, through one qmd on loopback, alternating in one run: the same C
# scheduler and publisher (bench/dq_flow source, one process) feed N tasks
# of one 1 KiB opaque field to
#   C      bench/dq_flow workers: three C workers (automatic confirmation)
#   Java   PubSubBench dqwork: three workers of the current binding, each
#          certified task confirmed and each reliable one completed
#          explicitly from Java
# each set of three in a process of its own, capacity 32 tasks a worker.
# The rate is the workers': N / (the N-th completion - task 1's send time);
# every run checks that each task ran once. Certified and reliable tasks;
# medians and their ratio close the run. Build first:
#   cmake --build --preset default --target zoxqm_java_bench zoxqmnative64 qmd dq_flow
# QM_BUILD_DIR names the build; RUNS (3) rounds; QM_BENCH_SMALL for a quick run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QM_BUILD_DIR:-$root/build/default}"
if [[ -n "${QM_BENCH_SMALL:-}" ]]; then
  RUNS="${RUNS:-1}"; N=2000
else
  RUNS="${RUNS:-3}"; N="${N:-20000}"
fi
SIZE=1024
flow="$bin/bench/dq_flow"
jars="$bin/javanew/bench/zoxqm_java_bench.jar:$bin/javanew/zoxqm_java_stubs.jar"
for f in "$flow" "$bin/qmd/qmd" "$bin/javanew/bench/zoxqm_java_bench.jar"; do
  [[ -e "$f" ]] || { echo "missing $f (build it first)" >&2; exit 2; }
done
java=(java -Xss4m -XX:+UseSerialGC -Djava.library.path="$bin/javanew" -cp "$jars"
      com.zoxco.zoxqm.PubSubBench)
source "$root/bench/bench_kit.sh"

bench_private_qmd qm_java_dq
echo "qmd on $daemon; $RUNS runs; N=$N; ${SIZE} B; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# waitline <file> <line> <pid>: until the file holds the line (or the
# process is gone).
waitline() {
  for _ in $(seq 6000); do
    grep -q "^$2\$" "$1" && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.05
  done
  echo "no '$2' from $3:" >&2; cat "$1" >&2; return 1
}

# run <kind> <workers command...>: the workers, then the source once they
# exist, the tasks once the warm-up ran; prints the workers' last line.
run() {
  local kind="$1"; shift
  local out="$work/w.$RANDOM" go="$work/go.$RANDOM"
  "$@" >"$out" &
  local wpid=$!
  pids+=("$wpid")
  waitline "$out" ready "$wpid"
  "$flow" source "$kind" "$N" "$SIZE" "$daemon" "$go" >/dev/null &
  local spid=$!
  pids+=("$spid")
  waitline "$out" warm "$wpid"
  touch "$go"
  local rc=0
  wait "$wpid" || rc=$?
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  [[ $rc -eq 0 ]] || { echo "workers failed ($rc)" >&2; exit 1; }
  tail -n 1 "$out"
}

declare -A rate
row() {
  printf '  %-6s %-9s %s\n' "$1" "$2" "$3"
  rate[$1.$2]+=" $(field msgs_per_s "$3")"
}
for r in $(seq "$RUNS"); do
  for kind in certified reliable; do
    echo "run=$r $kind"
    row C "$kind" "$(run "$kind" "$flow" workers "$N" "$SIZE" "$daemon" 32)"
    row Java "$kind" "$(run "$kind" "${java[@]}" dqwork "$N" "$SIZE" 32 "$daemon")"
  done
done

echo
echo "medians of $RUNS runs (tasks/s), ratio first / second; load: $(cut -d' ' -f1-3 /proc/loadavg)"
compare_header Java C
for kind in certified reliable; do
  compare_row "$SIZE B $kind, 3 Java / 3 C workers" "${rate[Java.$kind]}" "${rate[C.$kind]}"
done
