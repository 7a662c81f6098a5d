#!/usr/bin/env bash
# The message natives of the Java binding against the same work in C: the
# ten-field cycle (build, copy the bytes, look up and read every field) and
# GetI32 by index and by name. Build first:
#   cmake --build --preset default --target zoxqm_java_bench zoxqmnative64 msg_bench
# Usage: bench/java_msg_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build/default}
rounds=${2:-1000000}
java -Xcheck:jni -version >/dev/null 2>&1 || { echo "no java on the path" >&2; exit 1; }
echo "== C (msg_bench)"
"$build/bench/msg_bench" --benchmark_filter='TenFieldCycle|GetI32ByIndexAndByName' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
echo "== Java (the natives)"
java -Djava.library.path="$build/javanew" \
  -cp "$build/javanew/bench/zoxqm_java_bench.jar:$build/javanew/zoxqm_java_stubs.jar" \
  com.zoxco.zoxqm.MsgCycleBench "$rounds"
