#!/usr/bin/env bash
# Sets up, checks the include direction, then builds and runs every test:
# the plain build, the AddressSanitizer + UndefinedBehaviorSanitizer build,
# and the ThreadSanitizer build of the tests labelled "concurrency", and the
# libFuzzer targets (clang) for a short, fixed time each.
# Usage: test.sh [preset ...] (default: all four).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
# An include against the layer order fails in seconds, before any build.
echo "=== include layers"
python3 scripts/check_layers.py
# So does a source that differs from .clang-format.
echo "=== format"
bash scripts/check_format.sh
presets=("$@")
((${#presets[@]})) || presets=(default asan tsan fuzz)
jobs=$(nproc)
# CTest runs as many tests at once as there are processors, and besides them
# up to $waits tests labelled slow, which only wait out a protocol interval
# (cmake/ZoxqmTargets.cmake gives each test its resource): the long waits
# then overlap the rest instead of holding a processor's slot for minutes.
waits=10
spec="$(mktemp /tmp/zoxqm_resources_XXXXXX.json)"
trap 'rm -f "$spec"' EXIT
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %d}], "waits": [{"id": "0", "slots": %d}]}]}\n' \
  "$jobs" "$waits" >"$spec"
status=0
for p in "${presets[@]}"; do
  echo "=== $p: build"
  bash scripts/build.sh "$p"
  echo "=== $p: test"
  ctest --preset "$p" -j "$((jobs + waits))" --resource-spec-file "$spec" || status=1
done
exit $status
