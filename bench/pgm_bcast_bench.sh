#!/bin/bash
# The PGM daemons' broadcast between two hosts made of network namespaces,
# against the NGDP daemons in the same run: each round is two runs of
# bench/ngdp_bcast_bench.sh (its hosts, clients and checks), raw and ngdp on
# one pair of hosts, pgm and pgm-loss on the next, and the rounds follow
# each other. Needs root, iproute2, nftables and a default build
# with qmd and qmd-pgm.
#
#   bash bench/pgm_bcast_bench.sh            # 3 runs of 1,000,000 messages
#   RUNS=1 COUNT=20000 bash bench/pgm_bcast_bench.sh
#   QM_BENCH_SMALL=1 bash bench/pgm_bcast_bench.sh     # CI: small counts, no figure judged
#   PGM=<another qmd-pgm> RUNS=1 bash bench/pgm_bcast_bench.sh   # an earlier build,
#             alternated with this one by the caller
#   QM_BENCH_CPUS=2,3,4,5 bash bench/pgm_bcast_bench.sh   # every variant with
#             each process on a processor of its own (publisher, a's daemon,
#             b's daemon, subscriber; the raw sender and receiver on the
#             daemons' two): the chain's stages in parallel on a quiet machine
#
# Per run:
#   raw       a plain sender puts 1468-byte raw protocol-113 datagrams (a
#             full ODATA) on the group, one sendto each, and a raw receiver
#             counts them (RAW_SECONDS, 3 by default); then the same
#             batched as the daemons batch ODATA, 64 a sendmmsg and up to
#             32 a recvmmsg ("rawb"; pgm/rawb is printed beside pgm/raw);
#   ngdp      qmd on both hosts, messages that fill one NGDP payload (1432);
#   pgm       qmd-pgm on both hosts, messages that fill one ODATA (1444);
#   pgm-loss  pgm with 5% random loss on b's ingress and reliability 60.
# Every run must deliver every message in order without DATALOSS. It prints
# pgm/ngdp (goal >= 0.8) and pgm-loss/pgm (goal >= 0.5), then, once,
# 100-byte messages and the one-way latency at 2000 a second of qmd-pgm,
# and an OpenPGM source and receiver pair with 1,000-byte APDUs on the same
# hosts as an outside reference (when the OpenPGM programs were built).
# It exits 1 when a run was incomplete, raised DATALOSS or gave no rate,
# and 77 (skipped) without root or iproute2. With QM_BENCH_SMALL=1 (CI) it
# runs once with a few thousand messages, a 1 s raw run and a short latency
# run, and leaves out the OpenPGM pair (its own tests run it).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${QM_BUILD_DIR:-$ROOT/build/default}}
RUNS=${RUNS:-3}
COUNT=${COUNT:-1000000}
SMALL=${QM_BENCH_SMALL:-}
if [ -n "$SMALL" ]; then
  RUNS=1 COUNT=3000 RAW_SECONDS=1 LAT_COUNT=1000
  export RAW_SECONDS LAT_COUNT
fi
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)"; exit 77; }
command -v ip > /dev/null || { echo "needs iproute2"; exit 77; }
command -v nft > /dev/null || { echo "needs nftables"; exit 77; }
PGM=${PGM:-$BUILD/qmd/qmd-pgm}
for p in "$PGM" "$BUILD/qmd/qmd" "$BUILD/libqm/libzoxqm64.so"; do
  [ -e "$p" ] || { echo "needs $p (cmake --build --preset default)"; exit 1; }
done
# The clients and the raw programs are built once for every variant.
TOOLS=$(mktemp -d /tmp/pgm_bcast_XXXXXX)
chmod 755 "$TOOLS"
trap 'rm -rf "$TOOLS"' EXIT
export BUILD COUNT TOOLS
ONE="bash $ROOT/bench/ngdp_bcast_bench.sh"
FAILED=0

# Two runs of the NGDP script a round, each on one pair of hosts: the raw
# reference and qmd, then qmd-pgm without and with loss (and, in the last
# round, its 100-byte and latency runs). Setting up the hosts costs seconds
# under load; sharing them keeps the small run short.
# section <output> <header>: the lines of one part of the script's output,
# from its header line ("raw datagrams:", "<n>-byte messages:", "with 5%
# loss:", "2000/s latency:") up to the next.
section() {
  awk -v h="$2" '/^(raw datagrams|raw batched|[0-9]+-byte messages|with 5% loss|2000\/s latency):/ { on = index($0, h) == 1 }
    on' <<< "$1"
}
rate() { sed -n 's/.*: \([0-9]*\)\/s.*/\1/p' <<< "$1" | head -1; }
whole() { grep -q "received $2 .*order ok, dataloss 0" <<< "$1" && ! grep -q "DATALOSS raised" <<< "$1"; }

echo "run  raw/s    rawb/s   ngdp/s   pgm/s    loss/s   pgm/ngdp  pgm/raw  pgm/rawb loss/pgm"
for run in $(seq "$RUNS"); do
  first=$(env PARTS="raw rawbatch ngdp" RAW_PROTOCOL=113 RAW_SIZE=1468 $ONE)
  parts="ngdp loss"
  [ "$run" = "$RUNS" ] && parts="ngdp loss small latency"
  second=$(env PARTS="$parts" QMD="$PGM" SIZE=1444 $ONE)
  rawline=$(section "$first" "raw datagrams:" | sed -n 's/^raw datagrams: *//p')
  r=$(sed -n 's/^\([0-9]*\)\/s.*/\1/p' <<< "$rawline")
  rawbline=$(section "$first" "raw batched:" | sed -n 's/^raw batched: *//p')
  rb=$(sed -n 's/^\([0-9]*\)\/s.*/\1/p' <<< "$rawbline")
  ngdp=$(section "$first" "1432-byte messages:")
  pgm=$(section "$second" "1444-byte messages:")
  loss=$(section "$second" "with 5% loss:")
  ok=ok
  for line in "$ngdp" "$pgm" "$loss"; do whole "$line" "$COUNT" || { ok="INCOMPLETE: $line"; FAILED=1; }; done
  n=$(rate "$ngdp") p=$(rate "$pgm") l=$(rate "$loss")
  for v in "$r" "$rb" "$n" "$p" "$l"; do
    [ -n "$v" ] && [ "$v" -gt 0 ] ||
      { echo "run $run: a variant gave no rate: raw '$r' rawb '$rb' ngdp '$n' pgm '$p' loss '$l'"; exit 1; }
  done
  printf "%-4s %-8s %-8s %-8s %-8s %-8s %-9s %-8s %-8s %-9s %s\n" "$run" "$r" "$rb" "$n" "$p" "$l" \
    "$(awk "BEGIN{printf \"%.2f\", $p/$n}")" "$(awk "BEGIN{printf \"%.2f\", $p/$r}")" \
    "$(awk "BEGIN{printf \"%.2f\", $p/$rb}")" "$(awk "BEGIN{printf \"%.2f\", $l/$p}")" "$ok"
  echo "     raw:  cpu per datagram: ${rawline#*cpu }"
  echo "     rawb: cpu per datagram: ${rawbline#*cpu }"
  echo "     ngdp: $(sed -n 's/.*\(cpu per message: .*\)/\1/p' <<< "$ngdp")"
  echo "     pgm:  $(sed -n 's/.*\(cpu per message: .*\)/\1/p' <<< "$pgm")"
  echo "     pgm $(grep -m1 '^wire: ' <<< "$pgm")"
done
small=$(section "$second" "100-byte messages:")
echo "pgm 100-byte messages: $small"
whole "$small" "$COUNT" || FAILED=1
latency=$(section "$second" "2000/s latency:")
echo "pgm 2000/s latency:    $latency"
grep -q "order ok, dataloss 0" <<< "$latency" || FAILED=1
if [ -n "$SMALL" ]; then
  echo "openpgm pair: left out of the small run"
elif [ -x "$BUILD/qmd/openpgm_source" ] && [ -x "$BUILD/qmd/openpgm_receiver" ]; then
  echo "$(env PARTS=openpgm $ONE | sed -n 's/^openpgm //p')"
else
  echo "openpgm pair: not built (libpgm-dev missing)"
fi
[ "$FAILED" = 0 ] || { echo "FAILED: a run was incomplete or raised DATALOSS"; exit 1; }
