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
# Files go to clang-format in batches, as many batches at once as there are
# processors: one process per file made the whole check take over 12
# minutes on a loaded 2-processor machine, and a batch of
# 64 about the time of one (200 files: 530 s one by one, 29 s in batches,
# 2 at a time at load 100). A batch that clang-format finds wrong (it would
# change a file, or fails on one) is checked again file by file, and a file
# is listed when its formatted form differs from it (or clang-format fails
# on it, which then says why on standard error).
# shellcheck disable=SC2016 # the inner script's own arguments
differ=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 64 -P "$(nproc)" sh -c '
    "$0" --style=file --dry-run -Werror -- "$@" >/dev/null 2>&1 && exit 0
    for f; do "$0" --style=file -- "$f" | cmp -s - "$f" || echo "$f"; done' \
    "$fmt" | sort)
if [ -n "$differ" ]; then
  printf '%s\n' "$differ"
  echo "check_format: $(printf '%s\n' "$differ" | wc -l) of ${#files[@]} files differ from .clang-format ($("$fmt" --version))"
  exit 1
fi
echo "check_format: ${#files[@]} files formatted"
