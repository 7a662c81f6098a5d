#!/usr/bin/env bash
# The older Java binding's receive rate (a callback into Java with a new
# ZoxqmMsg of four arrays per message) and publish rate (a message rebuilt
# from its bytes per send) through one qmd, beside a C client (qm_probe)
# doing the same. 128 B and 1 KiB payloads. Build first:
#   cmake --build --preset default --target qmd qm_probe zoxqmj64 zoxqmjtest zoxqmj_java_bench
# Usage: bench/java_old_push_bench.sh [BUILD_DIR] [MESSAGES]
set -euo pipefail
build=${1:-build/default}
count=${2:-200000}
java -version >/dev/null 2>&1 || { echo "no java on the path" >&2; exit 1; }
work=$(mktemp -d)
chmod 01777 "$work" # qmd started as root runs as nobody
port=$((20000 + RANDOM % 12000))
cleanup() {
  [[ -n ${qmd_pid:-} ]] && kill "$qmd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ZOXQM_IPC_DIR=$work "$build/qmd/qmd" -foreground -listen "$port" -no-multicast -http 127.0.0.1:0 \
  -logfile "$work/qmd.log" &
qmd_pid=$!
daemon="tcp:127.0.0.1:$port"
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

jvm=(java -XX:+UseSerialGC "-Djava.library.path=$build/java"
  -cp "$build/java/bench/zoxqmj_java_bench.jar:$build/java/zoxqmj_java_tests.jar:$build/java/zoxqmj_java_stubs.jar"
  com.zoxco.zoxqm.OldPushBench)
probe() { "$build/qmd/qm_probe" 7600 127.0.0.1 "$daemon"; }
now() { date +%s%N; }

for pad in 128 1024; do
  # Java receives what a C client publishes.
  mkfifo "$work/recv.$pad"
  "${jvm[@]}" recv "$daemon" "bench.j.$pad" "$count" >"$work/recv.$pad" &
  exec 4<"$work/recv.$pad"
  read -r line <&4 # ready
  sleep 1          # the subscription reaches the daemon
  printf 'send bench.j.%s 0 %s %s\nquit\n' "$pad" "$count" "$pad" | probe >/dev/null
  read -r _ got rate <&4
  exec 4<&-
  echo "pad $pad: older binding receives $got at $rate msgs/s"

  # C receives the same.
  coproc C { probe; }
  echo "listen bench.c.$pad quiet" >&"${C[1]}"
  while read -r line <&"${C[0]}"; do [[ $line == listening* ]] && break; done
  start=$(now)
  printf 'send bench.c.%s 0 %s %s\nquit\n' "$pad" "$count" "$pad" | probe >/dev/null
  while :; do
    echo "count bench.c.$pad" >&"${C[1]}"
    read -r line <&"${C[0]}"
    got=$(awk '{print $3}' <<<"$line")
    ((got >= count)) && break
    sleep 0.05
  done
  end=$(now)
  echo "quit" >&"${C[1]}"
  wait "$C_PID" 2>/dev/null || true
  echo "pad $pad: C receives $count at $((count * 1000000000 / (end - start))) msgs/s (send to last)"

  # Publishing: Java rebuilds each message from its bytes; C builds it.
  echo "pad $pad: older binding $("${jvm[@]}" send "$daemon" "bench.s.$pad" "$count" "$pad")"
  start=$(now)
  printf 'send bench.s.%s 0 %s %s\nquit\n' "$pad" "$count" "$pad" | probe >/dev/null
  end=$(now)
  echo "pad $pad: C send $count $((count * 1000000000 / (end - start))) msgs/s (with start-up)"
done
