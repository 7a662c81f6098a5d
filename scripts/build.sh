#!/usr/bin/env bash
# Configures and builds one preset (default: "default"), with any further
# arguments passed to the configure step (scripts/test.sh narrows a
# sanitizer build that way). Usage: build.sh [preset [cmake option ...]]
# The fuzz preset builds only the fuzz targets. With ZOXQM_BUILD_TARGET set
# in the environment only that target is built (scripts/test.sh builds
# `zoxqm_tests` for a sanitizer phase: what its tests run, nothing else).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
preset=${1:-default}
shift || true
cmake --preset "$preset" "$@" >/dev/null
if [ "$preset" = fuzz ]; then
  cmake --build --preset fuzz --target fuzzers
elif [ -n "${ZOXQM_BUILD_TARGET:-}" ]; then
  cmake --build --preset "$preset" --target "$ZOXQM_BUILD_TARGET"
else
  cmake --build --preset "$preset"
fi
