#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, and the ThreadSanitizer build of the tests
# labelled "concurrency", and the libFuzzer targets (clang) for a short, fixed
# time each. Usage: test.sh [preset ...] (default: all four).
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
((${#presets[@]})) || presets=(default asan tsan fuzz)
jobs=$(nproc)
status=0
for p in "${presets[@]}"; do
  echo "=== $p: build"
  bash scripts/build.sh "$p"
  echo "=== $p: test"
  ctest --preset "$p" -j "$jobs" || status=1
done
exit $status
