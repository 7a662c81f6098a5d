#!/usr/bin/env bash
# Instructions a certified send with a ledger without sync and without a
# ledger (bench/cm_ledger_bench's BM_SendLedger and BM_SendNoLedger), counted
# by callgrind, which counts the same whatever the machine's load: the firm
# figure where the rates swing with the load.
#
# Only zoxqmcmTransport_Send is counted (--toggle-collect), and the count is
# divided by the calls of the plain zoxqmTransport_Send inside it (one a
# send), so the bench's own loop and the untimed listener changes stay out.
# valgrind runs the CRC's 128-bit fold (it has no 512-bit instructions), so
# on a processor with the wider fold a 1 KiB record's checksum costs fewer
# instructions than counted here.
#
#   bench/cm_ledger_instr.sh                      build/default, 128 B and 1 KiB
#   bench/cm_ledger_instr.sh DIR_A DIR_B          two builds, alternately
#   SIZES=1024 bench/cm_ledger_instr.sh ...       one size
#   LOOP=1 bench/cm_ledger_instr.sh ...           the bench's whole timed loop
#
# LOOP=1 counts what the bench's rate pays a message rather than the send
# call alone: the loop's copy of the message (zoxqmMsg_CreateCopy), its
# subject (zoxqmMsg_SetSendSubject) and its destruction (zoxqmMsg_Destroy)
# beside the send, about 1,500 instructions a message that are the same
# with a ledger and without, so the ratio of the rates is nearer 1 than the
# send call's. The listener's untimed removal every 1,000 messages stays
# out either way.
#
# Files go to $LEDGER_BENCH_DIR (default /var/tmp); callgrind's output to a
# temporary directory removed at the end. Prints per build, case and size
# the instructions a send and the sends counted, then the ratio of no
# ledger to ledger.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
[ $# -gt 0 ] || set -- "$root/build/default"
sizes=${SIZES:-"128 1024"}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Instructions collected and the calls of $2 in callgrind output $1.
per_send() {
  python3 - "$1" "$2" <<'EOF'
import re, sys
path, callee = sys.argv[1], sys.argv[2]
names, total, calls, cfn = {}, 0, 0, None
for line in open(path):
    if line.startswith(("fn=", "cfn=")):
        key, rest = line.rstrip("\n").split("=", 1)
        m = re.match(r"\((\d+)\)(?: (.*))?", rest)
        name = rest
        if m:
            if m.group(2):
                names[m.group(1)] = m.group(2)
            name = names.get(m.group(1))
        cfn = name if key == "cfn" else None
    elif line.startswith("calls=") and cfn == callee:
        calls += int(line.split("=")[1].split()[0])
    elif line.startswith(("summary:", "totals:")):
        total = int(line.split()[1])
print(f"{total / calls:.0f} {calls}" if calls else "0 0")
EOF
}

toggles=(--toggle-collect=zoxqmcmTransport_Send)
[ "${LOOP:-0}" = 1 ] && toggles+=(--toggle-collect=zoxqmMsg_CreateCopy
  --toggle-collect=zoxqmMsg_SetSendSubject --toggle-collect=zoxqmMsg_Destroy)

declare -A result
for size in $sizes; do
  for build in "$@"; do
    for c in BM_SendLedger BM_SendNoLedger; do
      f="$out/cg.$$"
      LEDGER_BENCH_DIR=${LEDGER_BENCH_DIR:-/var/tmp} valgrind --tool=callgrind \
        "${toggles[@]}" --callgrind-out-file="$f" \
        "$build/bench/cm_ledger_bench" --benchmark_filter="^$c/$size\$" \
        --benchmark_min_time=1.5 >/dev/null 2>&1
      read -r n calls < <(per_send "$f" zoxqmTransport_Send)
      rm -f "$f"
      result["$build $c $size"]=$n
      printf '%s %s/%s: %s instructions a send (%s sends)\n' "$build" "$c" "$size" "$n" "$calls"
    done
  done
done
for size in $sizes; do
  for build in "$@"; do
    l=${result["$build BM_SendLedger $size"]} n=${result["$build BM_SendNoLedger $size"]}
    python3 -c "import sys; l, n = int(sys.argv[1]), int(sys.argv[2]); print(f'{sys.argv[3]} {sys.argv[4]} B: no ledger / ledger {n / l:.3f}x' if l else 'no count')" \
      "$l" "$n" "$build" "$size"
  done
done
