#!/usr/bin/env bash
# Checks that C and C++ sources are formatted as .clang-format says: lists
# every file that clang-format would change and exits 1; changes nothing.
# Formatting depends on clang-format's version: scripts/setup-deps.sh
# installs the one this repository is formatted with. Fix a file with
# `clang-format -i FILE`.
# Usage: check_format.sh [FILE ...]   (default: every tracked C/C++ source)
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format}
if ! command -v "$fmt" >/dev/null; then
  echo "check_format: $fmt not found (scripts/setup-deps.sh installs it)" >&2
  exit 2
fi
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
fi
((${#files[@]})) || { echo "check_format: no files"; exit 0; }
# One clang-format per file, as many at once as there are processors; a
# file is listed when its formatted form differs from it (or clang-format
# fails on it, which then says why on standard error).
differ=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" sh -c \
    '"$0" --style=file -- "$1" | cmp -s - "$1" || echo "$1"' \
    "$fmt" | sort)
if [ -n "$differ" ]; then
  printf '%s\n' "$differ"
  echo "check_format: $(printf '%s\n' "$differ" | wc -l) of ${#files[@]} files differ from .clang-format ($("$fmt" --version))"
  exit 1
fi
echo "check_format: ${#files[@]} files formatted"
