#!/usr/bin/env bash
# Configures and builds one preset (default: "default"). Usage: build.sh [preset]
# The fuzz preset builds only the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
preset=${1:-default}
cmake --preset "$preset" >/dev/null
if [ "$preset" = fuzz ]; then
  cmake --build --preset fuzz --target fuzzers
else
  cmake --build --preset "$preset"
fi
