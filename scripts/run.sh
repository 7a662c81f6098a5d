#!/usr/bin/env bash
# Sets up, builds and runs the example program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh default
exec build/default/examples/qm_example "$@"
