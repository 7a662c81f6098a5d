#!/usr/bin/env bash
# Configures and builds one preset (default: "default"). Usage: build.sh [preset]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
preset=${1:-default}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
