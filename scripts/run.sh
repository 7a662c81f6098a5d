#!/usr/bin/env bash
# Builds only what it runs (the shared library and the example program) and
# runs the example. The test command (scripts/test.sh) builds everything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake --preset default >/dev/null
echo "building the library and the example program..." >&2
# Ninja prints one "[done/total]" line per step, so progress shows.
cmake --build --preset default --target qm_example -- -j"${JOBS:-$(nproc)}" >&2
exec build/default/examples/qm_example "$@"
