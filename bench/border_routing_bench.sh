#!/bin/bash
# Data across a border router against data through an ordinary router,
# over the same number of router hops, in one run. Needs root, iproute2,
# python3 and a default build (qmd, qmrd, qmrd_config, qm_probe,
# qm_pubsub).
#
# Hosts made of network namespaces; a1 and b1 (qmd) serve both paths, each
# on a local network of its own (service 7600 border, 7601 ordinary):
#   border    a1 -> ra -> br1 -> rb -> b1: zone A is ra's local network
#             "east" (exporting "east.>", importing "svc.>"), zone B is
#             rb's "west" (importing "east.>", exporting "svc.>"); br1 is a
#             border router with a link to each, letting "east.>" cross
#             from A to B, "svc.>" from B to A and inboxes both ways.
#   ordinary  a1 -> ra2 -> rx -> rb2 -> b1: the same routers and local
#             networks in one routing domain, with an ordinary router rx
#             in br1's place.
# RUNS times, the two paths alternately: COUNT messages of 128 B and of
# 1 KiB a1 -> b1 (bench/qm_pubsub.cpp; a run that loses or reorders one
# fails), then RR request/replies of 128 B b1 -> a1 (p50, p99). Ratios:
# border / ordinary rate (goal >= 0.7) and border p50 / ordinary p50
# (goal <= 1.5).
#
#   bash bench/border_routing_bench.sh               # 3 runs of 100,000 messages
#   RUNS=5 COUNT=200000 bash bench/border_routing_bench.sh
#   QM_BENCH_SMALL=1 bash bench/border_routing_bench.sh  # CI: small counts, protocol time
#                                                        # at 0.2, no figure judged
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/default}
RUNS=${RUNS:-3}
COUNT=${COUNT:-100000}
RR=${RR:-5000}
if [ -n "${QM_BENCH_SMALL:-}" ]; then
  RUNS=1 COUNT=2000 RR=200
  # The routers' timers (hellos, the zones' DR elections, the checks'
  # pauses) at the tests' scale.
  export ZOXQM_TEST_TIME_SCALE=0.2
fi
qmd=$build/qmd/qmd
qmrd=$build/qmd/qmrd
config=$build/qmd/qmrd_config
probe=$build/qmd/qm_probe
pubsub=$build/bench/qm_pubsub
NET_B="eth0;239.97.4.1"
NET_O="eth0;239.97.4.2"
source bench/bench_kit.sh
bench_need_netns "$qmd" "$qmrd" "$config" "$probe" "$pubsub"

bench_workdir border_routing_bench
P=zqbr$$
source scripts/routing_hosts.sh
trap 'bench_cleanup; routing_hosts_cleanup' EXIT

# Every wait ends on progress, not on a total: it fails when neither what
# it watches nor the routers' logs have moved for STALL seconds (a zone's
# DR election and the path checks take minutes at load, and they log as
# they go), and says where it stood.
STALL=${STALL:-90}
stalled() {
  local f
  for f in "$work"/*.log "$work"/*.out; do
    [ -f "$f" ] || continue
    echo "---- ${f##*/}"
    tail -15 "$f"
  done
}
logs_size() { cat "$work"/*.log 2>/dev/null | wc -c || true; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
switch sa 225 a1 ra ra2
switch sb 226 b1 rb rb2
# The routers between the two local networks have links only.
for h in br1 rx; do
  netns "$P$h"
  ip -n "$P$h" link set lo up
done
wan br1 ra 227 wan0
wan br1 rb 228 wan1
wan rx ra2 229 wan0
wan rx rb2 230 wan1

router ra "router ra" "logging 1" "lan ra east 7600 $NET_B 1" "export ra east east.>" \
  "import ra east svc.> 1" "neighbor ra br1 - 0 - 7511 1 0 0"
router rb "router rb" "logging 1" "lan rb west 7600 $NET_B 1" "import rb west east.> 1" \
  "export rb west svc.>" "neighbor rb br1 - 0 - 7512 1 0 0"
router br1 "border br1" "logging 1" \
  "neighbor br1 ra 10.227.0.2 7511 - 0 1 0 0" "neighbor br1 rb 10.228.0.2 7512 - 0 1 0 0" \
  "policy br1 ra rb east.>" "policy br1 rb ra svc.>" \
  "policy br1 ra rb _INBOX.>" "policy br1 rb ra _INBOX.>"
router ra2 "router ra2" "logging 1" "lan ra2 east2 7601 $NET_O 1" "export ra2 east2 east.>" \
  "import ra2 east2 svc.> 1" "neighbor ra2 rx - 0 - 7511 1 0 0"
router rb2 "router rb2" "logging 1" "lan rb2 west2 7601 $NET_O 1" "import rb2 west2 east.> 1" \
  "export rb2 west2 svc.>" "neighbor rb2 rx - 0 - 7512 1 0 0"
router rx "router rx" "logging 1" \
  "neighbor rx ra2 10.229.0.2 7511 - 0 1 0 0" "neighbor rx rb2 10.230.0.2 7512 - 0 1 0 0"
for r in ra rb ra2 rb2 rx; do daemon "$r" "$qmrd" -store "$work/$r.store" -logfile "$work/$r.log"; done
# br1's checks and elections log as they go: the waits' progress.
daemon br1 "$qmrd" -store "$work/br1.store" -logfile "$work/br1.log" -descriptive -debug 8
for h in a1 b1; do daemon "$h" "$qmd" -logfile "$work/$h.log"; done
for r in ra rb; do wait_log "$work/br1.log" "Connected to $r." 120; done
for r in ra2 rb2; do wait_log "$work/rx.log" "Connected to $r." 120; done

# Long-lived listeners hold the interest of each path, so that each run's
# fresh subscriber or replier finds it open: b1 listens to the data, a1
# to the requests.
for v in b o; do
  if [ $v = b ]; then service=7600 net=$NET_B; else service=7601 net=$NET_O; fi
  probe "pb1$v" b1 $service "$net"
  probe "pa1$v" a1 $service "$net"
  ask "pb1$v" "listen east.bench.> quiet" listening >/dev/null
  ask "pa1$v" "listen svc.bench.> quiet" listening >/dev/null
  ask "pa1$v" "serve svc.bench.req" serving >/dev/null
done
# open_path VARIANT: until data from a1 reaches b1 and a request from b1 is
# answered by a1 on that path (the border path opens once zone B's DR has
# the name paths and br1's subscription check has run).
open_path() {
  local v=$1 moved=$SECONDS last size
  last=$(logs_size)
  until [ "$(ask "pb1$v" "count east.bench.>" count | cut -d' ' -f3)" -gt 0 ]; do
    ask "pa1$v" "send east.bench.warm 0 1 0" sent >/dev/null
    size=$(logs_size)
    [ "$size" = "$last" ] || moved=$SECONDS
    last=$size
    [ $((SECONDS - moved)) -lt "$STALL" ] || { echo "$v: no data crossed a1 -> b1"; stalled; exit 1; }
    sleep 0.2
  done
  moved=$SECONDS
  until [ "$(ask "pb1$v" "request svc.bench.req 1 2" replied)" = "replied 1 0" ]; do
    size=$(logs_size)
    [ "$size" = "$last" ] || moved=$SECONDS
    last=$size
    [ $((SECONDS - moved)) -lt "$STALL" ] || { echo "$v: no request b1 -> a1 answered"; stalled; exit 1; }
  done
  ask "pa1$v" "unlisten svc.bench.req" unlistened >/dev/null
}
open_path b
open_path o
echo "both paths open"

# env_for VARIANT: the client settings of that path.
env_for() {
  if [ "$1" = b ]; then echo "QM_PUBSUB_SERVICE=7600 QM_PUBSUB_NETWORK=$NET_B"; else
    echo "QM_PUBSUB_SERVICE=7601 QM_PUBSUB_NETWORK=$NET_O"
  fi
}
# pubsub_run VARIANT SIZE: COUNT messages a1 -> b1; the rate, empty when
# one was lost or came out of order (the program's failure is then said
# below with its lines, not left to end the script without a word).
pubsub_run() {
  echo "== pubsub $1 $2" >>"$work/pubsub.out"
  # shellcheck disable=SC2046
  ip netns exec "${P}a1" env $(env_for "$1") QM_PUBSUB_SUBJECT=east.bench.x \
    QM_PUBSUB_PEER_NETNS="${P}b1" QM_PUBSUB_PEER_DAEMON=tcp:7500 \
    "$pubsub" pubsub "$COUNT" "$2" tcp:7500 2>>"$work/pubsub.out" |
    sed -n 's/.*e2e_msgs_per_s=\([0-9]*\).*/\1/p' || true
}
# rr_run VARIANT: RR request/replies b1 -> a1; "p50 p99" in microseconds.
rr_run() {
  echo "== reqrep $1" >>"$work/pubsub.out"
  # shellcheck disable=SC2046
  ip netns exec "${P}b1" env $(env_for "$1") QM_PUBSUB_REQUEST_SUBJECT=svc.bench.req \
    QM_PUBSUB_PEER_NETNS="${P}a1" QM_PUBSUB_PEER_DAEMON=tcp:7500 \
    "$pubsub" reqrep "$RR" 128 tcp:7500 2>>"$work/pubsub.out" |
    sed -n 's/.*rtt_us_p50=\([0-9.]*\) p90=[0-9.]* p99=\([0-9.]*\).*/\1 \2/p' || true
}

echo "run  ordinary/s@128  border/s@128  ordinary/s@1K  border/s@1K  ordinary-rr p50/p99 us  border-rr p50/p99 us"
: >"$work/runs"
declare -A r128 r1k rr
for run in $(seq "$RUNS"); do
  # The order of the two alternates from run to run.
  if [ $((run % 2)) = 1 ]; then first=o second=b; else first=b second=o; fi
  for v in $first $second; do r128[$v]=$(pubsub_run $v 128); done
  for v in $second $first; do r1k[$v]=$(pubsub_run $v 1024); done
  for v in $first $second; do rr[$v]=$(rr_run $v); done
  # (The lines name each program's path: o ordinary, b border.)
  for v in "${r128[o]}" "${r128[b]}" "${r1k[o]}" "${r1k[b]}" "${rr[o]}" "${rr[b]}"; do
    [ -n "$v" ] || {
      echo "run $run failed (a lost or reordered message ends a run)"
      tail -20 "$work/pubsub.out"
      exit 1
    }
  done
  echo "$run    ${r128[o]}  ${r128[b]}  ${r1k[o]}  ${r1k[b]}  ${rr[o]/ //}  ${rr[b]/ //}"
  echo "${r128[o]} ${r128[b]} ${r1k[o]} ${r1k[b]} ${rr[o]} ${rr[b]}" >>"$work/runs"
done
python3 - "$work/runs" <<'EOF'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
col = lambda i: [r[i] for r in rows]
med = lambda i: statistics.median(col(i))
rng = lambda i: f"{min(col(i)):.0f}-{max(col(i)):.0f}"
t128, t1k, p50 = med(1) / med(0), med(3) / med(2), med(6) / med(4)
print(f"medians: 128 B border/ordinary {t128:.2f} (ordinary {rng(0)}/s, border {rng(1)}/s); "
      f"1 KiB border/ordinary {t1k:.2f} (ordinary {rng(2)}/s, border {rng(3)}/s)")
print(f"request/reply p50 border/ordinary {p50:.2f} (ordinary p50 {rng(4)} us p99 {rng(5)} us; "
      f"border p50 {rng(6)} us p99 {rng(7)} us)")
# Each run's own ratios too: the two paths ran one after the other in it,
# under the same load.
each = lambda a, b: "-".join(f"{f:.2f}" for f in (min(r[b] / r[a] for r in rows),
                                                   max(r[b] / r[a] for r in rows)))
print(f"per run border/ordinary: 128 B {each(0, 1)}, 1 KiB {each(2, 3)}, p50 {each(4, 6)}")
print(f"goals: throughput >= 0.7x {'met' if min(t128, t1k) >= 0.7 else 'NOT met'}; "
      f"p50 <= 1.5x {'met' if p50 <= 1.5 else 'NOT met'}")
EOF
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
