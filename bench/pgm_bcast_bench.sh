#!/bin/bash
# The PGM daemons' broadcast between two hosts made of network namespaces,
# against the NGDP daemons in the same run: each variant is a run of
# bench/ngdp_bcast_bench.sh (its hosts, clients and checks), and the
# variants alternate. Needs root, iproute2, nftables and a default build
# with qmd and qmd-pgm.
#
#   bash bench/pgm_bcast_bench.sh            # 3 runs of 1,000,000 messages
#   RUNS=1 COUNT=20000 bash bench/pgm_bcast_bench.sh   # what CI runs
#
# Per run:
#   raw       a plain sender puts 1468-byte raw protocol-113 datagrams (a
#             full ODATA) on the group, one sendto each, and a raw receiver
#             counts them (RAW_SECONDS, 3 by default);
#   ngdp      qmd on both hosts, messages that fill one NGDP payload (1432);
#   pgm       qmd-pgm on both hosts, messages that fill one ODATA (1444);
#   pgm-loss  pgm with 5% random loss on b's ingress and reliability 60.
# Every run must deliver every message in order without DATALOSS. It prints
# pgm/ngdp (goal >= 0.8) and pgm-loss/pgm (goal >= 0.5), then, once,
# 100-byte messages and the one-way latency at 2000 a second of qmd-pgm,
# and an OpenPGM source and receiver pair with 1,000-byte APDUs on the same
# hosts as an outside reference (when the OpenPGM programs were built).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/default}
RUNS=${RUNS:-3}
COUNT=${COUNT:-1000000}
export BUILD COUNT
PGM=$BUILD/qmd/qmd-pgm
ONE="bash $ROOT/bench/ngdp_bcast_bench.sh"

# The result of one variant: its "<n>-byte messages:", "with 5% loss:" or
# "latency:" line and the lines after it.
variant() { env "$@" $ONE | sed -n "/byte messages:\|with 5% loss:\|latency:/,\$p"; }
rate() { sed -n 's/.*: \([0-9]*\)\/s.*/\1/p' <<< "$1" | head -1; }
whole() { grep -q "received $COUNT .*order ok, dataloss 0" <<< "$1" && ! grep -q "DATALOSS raised" <<< "$1"; }

echo "run  raw/s    ngdp/s   pgm/s    loss/s   pgm/ngdp  pgm/raw  loss/pgm"
for run in $(seq "$RUNS"); do
  rawline=$(env PARTS=raw RAW_PROTOCOL=113 RAW_SIZE=1468 $ONE | sed -n 's/^raw datagrams: *//p')
  r=$(sed -n 's/^\([0-9]*\)\/s.*/\1/p' <<< "$rawline")
  ngdp=$(variant PARTS=ngdp)
  pgm=$(variant PARTS=ngdp QMD="$PGM" SIZE=1444)
  loss=$(variant PARTS=loss QMD="$PGM" SIZE=1444)
  ok=ok
  for line in "$ngdp" "$pgm" "$loss"; do whole "$line" || ok="INCOMPLETE: $line"; done
  n=$(rate "$ngdp") p=$(rate "$pgm") l=$(rate "$loss")
  printf "%-4s %-8s %-8s %-8s %-8s %-9s %-8s %-9s %s\n" "$run" "$r" "$n" "$p" "$l" \
    "$(awk "BEGIN{printf \"%.2f\", $p/$n}")" "$(awk "BEGIN{printf \"%.2f\", $p/$r}")" \
    "$(awk "BEGIN{printf \"%.2f\", $l/$p}")" "$ok"
  echo "     raw:  cpu per datagram: ${rawline#*cpu }"
  echo "     ngdp: $(sed -n 's/.*\(cpu per message: .*\)/\1/p' <<< "$ngdp")"
  echo "     pgm:  $(sed -n 's/.*\(cpu per message: .*\)/\1/p' <<< "$pgm")"
done
echo "pgm 100-byte messages: $(variant PARTS=small QMD="$PGM")"
echo "pgm 2000/s latency:    $(variant PARTS=latency QMD="$PGM")"
if [ -x "$BUILD/qmd/openpgm_source" ] && [ -x "$BUILD/qmd/openpgm_receiver" ]; then
  echo "$(env PARTS=openpgm $ONE | sed -n 's/^openpgm //p')"
else
  echo "openpgm pair: not built (libpgm-dev missing)"
fi
