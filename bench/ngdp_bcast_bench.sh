#!/bin/bash
# NGDP broadcast between two hosts made of network namespaces, against a
# plain UDP reference in the same run. Needs root, iproute2, nftables and
# a default build (cmake --preset default && cmake --build --preset default).
#
#   bash bench/ngdp_bcast_bench.sh            # 3 runs of 1,000,000 messages
#   RUNS=5 COUNT=2000000 bash bench/ngdp_bcast_bench.sh
#
# Under loss the recovery schedule keeps delivery seconds behind the sender
# and finishes a few seconds after its last packet; that tail weighs on the
# loss ratio of a short run, so a run should carry 10 s of data or more.
#
# Per run:
#   raw   a plain sender in a puts 1464-byte datagrams (a full NGDP data
#         packet) on the group, one sendto each; a plain receiver in b
#         counts them (both with the daemons' socket buffer size);
#   ngdp  qmd in a and b; a publisher in a sends messages whose wire form
#         fills one 1432-byte payload; a subscriber in b counts in-order
#         messages;
#   loss  the same with 5% random loss on b's ingress (nft numgen) and
#         reliability 60 (LOSS_RELIABILITY): every message must arrive in
#         order and no DATALOSS may be raised. Its subscriber waits up to
#         the reliability + 5 s for the next message (LOSS_IDLE), not 5 s:
#         a hole may take that long to be repaired or reported lost.
# It prints both ratios (targets: ngdp/raw >= 0.9, loss/ngdp >= 0.5), and
# without a target 100-byte messages per second, MB/s of 64 KiB messages
# and the one-way latency of a moderate-rate run; after every NGDP run, the
# CPU time per message of the publisher, both daemons and the subscriber.
#
#   PERF=<dir>  records `perf record -g` of both daemons and both clients
#               during each NGDP run into <dir>/<run>.<role>.data
#               (PERF_GRAPH=dwarf for call graphs through code built
#               without frame pointers)
#   BASE=<qmd program>  also runs the NGDP runs (loss-free and with loss) with another qmd
#               (an earlier build) in every run, for before/after figures
#               taken side by side
#   NGDP_ARGS="<qmd arguments>"  for both daemons of the loss-free runs
#               (e.g. "-reliability 1": a run longer than the reliability
#               shows the sender trimming and reusing what it kept)
#   TRACE=1     both daemons write their recovery timeline (ZOXQM_NGDP_TRACE,
#               qmd/ngdp/ngdp_trace.h); after every run that had holes the
#               script prints where its time went (bench/ngdp_bcast/timeline.py:
#               request cycles, their passes and resend rounds against the
#               protocol's request delay and holds, the longest resend chain,
#               the receiver's held bytes over time) to its error output.
#               COUNT sets the length: e.g. TRACE=1 COUNT=1000000 PARTS=loss
#   SIZE=<bytes>  the wire size of the messages of the ratio, "ngdp" and
#               "loss" runs (default 1432, one NGDP payload; the PGM
#               benchmark runs this script with QMD=qmd-pgm and 1444, one
#               ODATA)
#   RAW_PROTOCOL=<n>  the raw runs use raw IP sockets of protocol n (113
#               for PGM) instead of UDP; PARTS=raw is one raw run alone, of
#               RAW_SIZE bytes (default 1464)
#   TOOLS=<dir> takes the raw sender/receiver and the client from <dir>/raw
#               and <dir>/client when both are there, else builds them there
#               (a caller that runs this script many times builds them once)
#   LAT_COUNT=<n>  messages of the "latency" part (default 20000, 10 s)
#   QM_BENCH_CPUS=<p>,<q>,<r>,<s>  each process of a run on a processor of its
#               own: the publisher on p, a's daemon on q, b's daemon on r, the
#               subscriber on s; the raw sender on q and the raw receiver on r
#               (and the OpenPGM source and receiver likewise), as they do the
#               daemons' wire work. Unset, nothing is pinned. On a quiet
#               machine this measures the chain with its stages in parallel,
#               the same for every variant
#   RAW_BATCH=<n>[,<m>]  the raw runs send n datagrams a sendmmsg and take
#               up to m (n when not given) a recvmmsg (default 1: one sendto
#               and one recv each); PARTS=rawbatch is one raw run batched as
#               the PGM daemons batch, 64 a sendmmsg and 32 a recvmmsg
#   KEEP=1      leaves the work directory (daemon logs, client output) in
#               /tmp and prints its name
#   PARTS="ratio small big ptp latency"  what to run (default: all; "ngdp"
#               is one loss-free run of 1432-byte messages alone, for
#               profiles, and "loss" one run with loss alone; "bare" the same with -reliability 0, nothing kept
#               for resending; "ptp" sends 1 KiB messages point-to-point to the
#               inbox of b's subscriber, then plain 1 KiB UDP datagrams from a
#               to b's address as its reference; "latency" 1432-byte messages at
#               2000 a second, for the one-way latency; "openpgm" an
#               OpenPGM source and receiver pair, COUNT APDUs of 1,000 bytes)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/default}
RUNS=${RUNS:-3}
COUNT=${COUNT:-1000000}
RAW_SECONDS=${RAW_SECONDS:-3}
QMD=${QMD:-$BUILD/qmd/qmd}
SIZE=${SIZE:-1432}
SUBJECT=bench.x
BUFFER=${BUFFER:-8388608}
GROUP=239.95.1.1
PORT=7950
NET="eth0;$GROUP;$GROUP"
P=zqbb$$
WORK=$(mktemp -d /tmp/ngdp_bcast_XXXXXX)
chmod 1777 "$WORK"
PIDS=()

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for n in s a b; do ip netns del "$P$n" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "work directory kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
. "$ROOT/bench/netns_pair.sh"
netns_pair 95

# The processors of QM_BENCH_CPUS by role: publisher, a's daemon, b's
# daemon, subscriber. pin <role> prints the prefix that runs a command there.
CPUS=()
if [ -n "${QM_BENCH_CPUS:-}" ]; then
  IFS=, read -r -a CPUS <<< "$QM_BENCH_CPUS"
  [ "${#CPUS[@]}" = 4 ] || { echo "QM_BENCH_CPUS needs four processors, e.g. 2,3,4,5" >&2; exit 2; }
  [ "$(printf '%s\n' "${CPUS[@]}" | sort -u | wc -l)" = 4 ] ||
    { echo "QM_BENCH_CPUS: four different processors" >&2; exit 2; }
  for c in "${CPUS[@]}"; do
    taskset -c "$c" true 2> /dev/null || { echo "QM_BENCH_CPUS: processor '$c' is not ours" >&2; exit 2; }
  done
fi
pin() { [ "${#CPUS[@]}" = 0 ] || echo "taskset -c ${CPUS[$1]}"; }
# Datagrams and bytes b's link received so far, for the wire check.
b_link() { ip netns exec "${P}b" awk '$1 == "eth0:" { print $3, $2 }' /proc/net/dev; }
# "<datagrams> a <unit>, <bytes> bytes an IP datagram" between two b_link
# readings $1 and $2 over $3 units.
wire() {
  awk -v a="$1" -v b="$2" -v n="$3" -v u="$4" 'BEGIN { split(a, x, " "); split(b, y, " "); p = y[1] - x[1]
    printf "%.3f datagrams a %s, %.0f bytes an IP datagram", n ? p / n : 0, u, p ? (y[2] - x[2]) / p - 14 : 0 }'
}

TOOLS=${TOOLS:-$WORK}
if [ ! -x "$TOOLS/raw" ] || [ ! -x "$TOOLS/client" ]; then
  cc -O2 -o "$TOOLS/raw" "$ROOT/bench/ngdp_bcast/raw.c"
  cc -O2 -I"$ROOT/include" -I"$ROOT/examples" -o "$TOOLS/client" "$ROOT/bench/ngdp_bcast/client.c" \
    -L"$BUILD/libqm" -lzoxqm64 -Wl,-rpath,"$BUILD/libqm"
fi

# Waits until file $1 has a line matching $2 (60 s at most).
await() {
  for _ in $(seq 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

rate() { sed -n 's/.*: \([0-9]*\)\/s.*/\1/p' "$1"; }

# Datagrams of $2 bytes (1464 by default) to $3 (the group by default; b's
# address for the unicast reference).
raw_run() {
  local out="$WORK/raw.$1" size=${2:-1464} to=${3:-$GROUP} before
  $(pin 2) ip netns exec "${P}b" "$TOOLS/raw" recv "$to" "$PORT" 10.95.0.2 $((RAW_SECONDS + 5)) "$BUFFER" \
    > "$out" & PIDS+=($!)
  await "$out" ready
  before=$(b_link)
  $(pin 1) ip netns exec "${P}a" "$TOOLS/raw" send "$to" "$PORT" 10.95.0.1 "$RAW_SECONDS" "$size" "$BUFFER" \
    > "$out.send"
  wait "${PIDS[-1]}"
  wire "$before" "$(b_link)" "$(sed -n 's/^received \([0-9]*\).*/\1/p' "$out")" "datagram counted" > "$out.wire"
  rate "$out"
}

# The raw run $1's CPU time per datagram of its sender and receiver.
raw_cpu() {
  echo "send $(sed -n 's/.*cpu \([0-9.]*\) us.*/\1/p' "$WORK/raw.$1.send") us," \
    "recv $(sed -n 's/.*cpu \([0-9.]*\) us.*/\1/p' "$WORK/raw.$1") us; wire: $(cat "$WORK/raw.$1.wire")"
}

# qmd in a and b (extra arguments in $2...), a subscriber in b and a
# publisher in a sending $COUNT messages of $1 wire bytes.
ngdp_run() {
  local size=$1 tag=$2 count=$3
  shift 3
  local env_a="ZOXQM_IPC_DIR=$WORK/ipc.a.$tag" env_b="ZOXQM_IPC_DIR=$WORK/ipc.b.$tag"
  local trace_a="ZOXQM_NGDP_TRACE=" trace_b="ZOXQM_NGDP_TRACE="
  if [ -n "${TRACE:-}" ]; then
    trace_a="ZOXQM_NGDP_TRACE=$WORK/trace.a.$tag"
    trace_b="ZOXQM_NGDP_TRACE=$WORK/trace.b.$tag"
  fi
  mkdir -p "$WORK/ipc.a.$tag" "$WORK/ipc.b.$tag"
  chmod 1777 "$WORK/ipc.a.$tag" "$WORK/ipc.b.$tag"
  env "$env_a" "$trace_a" $(pin 1) ip netns exec "${P}a" "$QMD" -foreground -listen 7951 \
    -logfile "$WORK/qmd.a.$tag" -udp-buffer-size "$BUFFER" "$@" > /dev/null 2>&1 & local qa=$!
  env "$env_b" "$trace_b" $(pin 2) ip netns exec "${P}b" "$QMD" -foreground -listen 7952 \
    -logfile "$WORK/qmd.b.$tag" -udp-buffer-size "$BUFFER" "$@" > /dev/null 2>&1 & local qb=$!
  PIDS+=("$qa" "$qb")
  await "$WORK/qmd.a.$tag" "Command line"
  await "$WORK/qmd.b.$tag" "Command line"
  local out="$WORK/sub.$tag"
  env "$env_b" $(pin 3) ip netns exec "${P}b" "$TOOLS/client" sub "$PORT" "$NET" tcp:7952 "$SUBJECT" \
    "$count" "${IDLE:-5}" > "$out" & local sub=$!
  await "$out" ready
  local subject=$SUBJECT
  [ "$SUBJECT" = inbox ] && subject=$(sed -n 's/^ready //p' "$out")
  # "ready" comes once a message through the daemon came back to the
  # subscriber, so its subscription is in place there.
  local perfs=()
  if [ -n "${PERF:-}" ]; then
    mkdir -p "$PERF"
    for role in qa:$qa qb:$qb sub:$sub; do
      perf record -q --call-graph "${PERF_GRAPH:-fp}" -o "$PERF/$tag.${role%%:*}.data" -p "${role#*:}" > /dev/null 2>&1 &
      perfs+=($!)
    done
    sleep 0.5
  fi
  local wrap=()
  [ -n "${PERF:-}" ] && wrap=(perf record -q --call-graph "${PERF_GRAPH:-fp}" -o "$PERF/$tag.pub.data" --)
  local before
  before=$(b_link)
  env "$env_a" "${wrap[@]}" $(pin 0) ip netns exec "${P}a" "$TOOLS/client" pub "$PORT" "$NET" tcp:7951 \
    "$subject" "$count" "$size" ${RATE:-} > "$WORK/pub.$tag"
  wait "$sub" || true
  local link
  link=$(wire "$before" "$(b_link)" "$count" message)
  for pid in "${perfs[@]}"; do kill -INT "$pid" 2>/dev/null || true; wait "$pid" || true; done
  # Datagrams b's sockets dropped for want of buffer room: a receiver that
  # falls behind makes loss of its own (UDP sockets, and the PGM builds'
  # raw one).
  local drops
  drops=$(ip netns exec "${P}b" awk 'FNR > 1 { s += $NF } END { print s + 0 }' /proc/net/udp \
    /proc/net/raw)
  local cpu_a cpu_b hwm_b
  cpu_a=$(cpu_us "$qa" "$count")
  cpu_b=$(cpu_us "$qb" "$count")
  hwm_b=$(awk '/^VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$qb/status" 2>/dev/null || echo "?")
  kill "$qa" "$qb" 2>/dev/null || true
  wait "$qa" "$qb" 2>/dev/null || true
  if grep -q "dataloss" "$WORK/qmd.b.$tag"; then echo "DATALOSS raised" >> "$out"; fi
  local retries
  retries=$(sed -n 's/.*UDP sends retried \([0-9]*\) time.*/\1/p' "$WORK/qmd.a.$tag")
  echo "sendDatagram retries on a: ${retries:-0}, socket drops on b: $drops, qmd b peak RSS ${hwm_b} MB" >> "$out"
  echo "wire: $link" >> "$out"
  # The recovery timeline of a run with loss, beside the captured figures.
  if [ -n "${TRACE:-}" ] && [ -s "$WORK/trace.b.$tag" ] && grep -q '^rg' "$WORK/trace.b.$tag"; then
    echo "timeline of run $tag:" >&2
    python3 "$ROOT/bench/ngdp_bcast/timeline.py" "$WORK/trace.a.$tag" "$WORK/trace.b.$tag" |
      sed 's/^/  /' >&2
  fi
  echo "cpu per message: pub $(sed -n 's/.*cpu \([0-9.]*\) us.*/\1/p' "$WORK/pub.$tag") us," \
    "qmd a $cpu_a us, qmd b $cpu_b us, sub $(sed -n 's/^received.*cpu \([0-9.]*\) us.*/\1/p' "$out") us" \
    >> "$out"
  cat "$out" | tail -n +2
}

# CPU time (user and system, every thread) of process $1 per message of $2,
# in microseconds, from /proc: the daemons' cost of a message, which the
# machine's load changes much less than it changes the rates.
cpu_us() {
  local ticks
  ticks=$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null) || { echo "?"; return; }
  awk "BEGIN{printf \"%.1f\", $ticks * 1e6 / $(getconf CLK_TCK) / $2}"
}

loss_on() {
  printf 'add table netdev %sl\nadd chain netdev %sl ingress { type filter hook ingress device eth0 priority 0 ; }\nadd rule netdev %sl ingress numgen random mod 100 < 5 counter drop\n' \
    "$P" "$P" "$P" | ip netns exec "${P}b" nft -f -
}
loss_off() { ip netns exec "${P}b" nft delete table netdev "${P}l"; }
# A run with loss waits for its subscriber as long as the receiving daemon
# may take to repair or report a hole: a repair lost three times in a row
# takes 6 s and more, beyond the loss-free runs' 5 s idle limit, and what
# the sender no longer keeps is reported lost within the reliability. A
# run that stops short without a DATALOSS by then is a fault.
LOSS_RELIABILITY=${LOSS_RELIABILITY:-60}
LOSS_IDLE=${LOSS_IDLE:-$((LOSS_RELIABILITY + 5))}

PARTS=${PARTS:-ratio small big ptp latency}
case " $PARTS " in *" ratio "*) ;; *) RUNS=0 ;; esac
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)${QM_BENCH_CPUS:+; pinned: publisher, a, b, subscriber on $QM_BENCH_CPUS}"
[ "$RUNS" = 0 ] || echo "run  raw/s  ngdp/s  loss/s  ngdp/raw  loss/ngdp"
for run in $(seq "$RUNS"); do
  raw=$(raw_run "$run")
  ngdp_line=$(ngdp_run "$SIZE" "n$run" "$COUNT" ${NGDP_ARGS:-})
  if [ -n "${BASE:-}" ]; then
    base_line=$(QMD=$BASE ngdp_run "$SIZE" "b$run" "$COUNT" ${NGDP_ARGS:-})
    echo "  base qmd: $base_line"
  fi
  loss_on
  loss_line=$(IDLE=$LOSS_IDLE ngdp_run "$SIZE" "l$run" "$COUNT" -reliability "$LOSS_RELIABILITY")
  if [ -n "${BASE:-}" ]; then
    base_loss=$(QMD=$BASE IDLE=$LOSS_IDLE ngdp_run "$SIZE" "bl$run" "$COUNT" -reliability "$LOSS_RELIABILITY")
    echo "  base qmd with loss: $base_loss"
  fi
  loss_off
  ngdp=$(echo "$ngdp_line" | sed -n 's/.*: \([0-9]*\)\/s.*/\1/p')
  loss=$(echo "$loss_line" | sed -n 's/.*: \([0-9]*\)\/s.*/\1/p')
  ok="ok"
  echo "$ngdp_line" | grep -q "received $COUNT .*order ok, dataloss 0" || ok="NGDP RUN INCOMPLETE: $ngdp_line"
  echo "$loss_line" | grep -q "received $COUNT .*order ok, dataloss 0" || ok="LOSS RUN FAILED: $loss_line"
  echo "$loss_line" | grep -q "DATALOSS raised" && ok="LOSS RUN RAISED DATALOSS"
  printf "%-4s %-6s %-7s %-7s %-9s %-9s %s\n" "$run" "$raw" "$ngdp" "$loss" \
    "$(awk "BEGIN{printf \"%.2f\", $ngdp/$raw}")" "$(awk "BEGIN{printf \"%.2f\", $loss/$ngdp}")" "$ok"
  if [ -n "${BASE:-}" ]; then
    bn=$(echo "$base_line" | sed -n 's/.*: \([0-9]*\)\/s.*/\1/p')
    bl=$(echo "$base_loss" | sed -n 's/.*: \([0-9]*\)\/s.*/\1/p')
    printf "base %-6s %-7s %-7s %-9s %-9s\n" "$raw" "$bn" "$bl" \
      "$(awk "BEGIN{printf \"%.2f\", $bn/$raw}")" "$(awk "BEGIN{printf \"%.2f\", $bl/$bn}")"
  fi
  echo "     sendDatagram retries: ngdp $(echo "$ngdp_line" | sed -n 's/.*retries on a: //p')," \
    "loss $(echo "$loss_line" | sed -n 's/.*retries on a: //p')"
  echo "     load average $(cut -d' ' -f1-3 /proc/loadavg); cpu per datagram, raw: $(raw_cpu "$run")"
  echo "     cpu per message, ngdp: $(echo "$ngdp_line" | sed -n 's/^cpu per message: //p')"
  [ -z "${BASE:-}" ] ||
    echo "     cpu per message, base: $(echo "$base_line" | sed -n 's/^cpu per message: //p')"
  echo "     cpu per message, loss: $(echo "$loss_line" | sed -n 's/^cpu per message: //p')"
done

case " $PARTS " in *" raw "*) echo "raw datagrams:      $(raw_run one "${RAW_SIZE:-1464}")/s, cpu $(raw_cpu one)" ;; esac
case " $PARTS " in *" rawbatch "*)
  echo "raw batched:        $(RAW_BATCH=64,32 raw_run batch "${RAW_SIZE:-1464}")/s, cpu $(raw_cpu batch)" ;;
esac
case " $PARTS " in *" ngdp "*) echo "$SIZE-byte messages: $(ngdp_run "$SIZE" one "$COUNT" ${NGDP_ARGS:-})" ;; esac
case " $PARTS " in *" loss "*)
  loss_on
  echo "with 5% loss:       $(IDLE=$LOSS_IDLE ngdp_run "$SIZE" loss "$COUNT" -reliability "$LOSS_RELIABILITY")"
  loss_off ;;
esac
# The loss-free run with nothing kept for resending (-reliability 0): what
# keeping every packet for the reliability costs the sending daemon.
case " $PARTS " in *" bare "*)
  echo "nothing retained:   $(ngdp_run 1432 bare "$COUNT" -reliability 0)" ;; esac
case " $PARTS " in *" small "*) echo "100-byte messages:  $(ngdp_run 100 small "$COUNT")" ;; esac
# Point-to-point: 1 KiB messages from a to the inbox of the subscriber on b,
# which a's daemon sends to b's over NGDP unicast.
# Its reference: 1 KiB plain UDP datagrams from a to b's address.
case " $PARTS " in *" ptp "*)
  echo "1 KiB to an inbox:  $(SUBJECT=inbox ngdp_run 1024 ptp "$COUNT")"
  echo "raw unicast 1 KiB:  $(raw_run ptp 1024 10.95.0.2)/s" ;;
esac
# The outside reference of the PGM benchmark: an OpenPGM source in a and an
# OpenPGM receiver in b (the tests' programs, built with libpgm-dev), COUNT
# APDUs of 1,000 bytes at the library's rate limit of OPENPGM_RATE bytes a
# second (default 200,000,000), counted from the first to the last.
case " $PARTS " in *" openpgm "*)
  out="$WORK/openpgm"
  $(pin 2) ip netns exec "${P}b" env OPENPGM_QUIET=1 "$BUILD/qmd/openpgm_receiver" "10.95.0.2;$GROUP" \
    "$PORT" "$COUNT" 60 > "$out" & recv=$!
  PIDS+=("$recv")
  await "$out" ready
  $(pin 1) ip netns exec "${P}a" env OPENPGM_SIZE=1000 OPENPGM_RATE="${OPENPGM_RATE:-200000000}" \
    "$BUILD/qmd/openpgm_source" "10.95.0.1;$GROUP" "$PORT" "$COUNT" 60 > "$out.send" & send=$!
  PIDS+=("$send")
  wait "$recv" || true
  kill "$send" 2> /dev/null || true
  echo "openpgm 1000-byte APDUs: $(sed -n 's/^delivered //p' "$out")" ;;
esac
# One-way latency at a moderate rate: 1432-byte messages, 2000 a second.
case " $PARTS " in *" latency "*) echo "2000/s latency:     $(RATE=2000 ngdp_run 1432 lat "${LAT_COUNT:-20000}")" ;; esac
case " $PARTS " in *" big "*) echo "64 KiB messages:    $(ngdp_run 65536 big 3000)" ;; esac
