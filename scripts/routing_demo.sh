#!/bin/bash
# Routing between two local networks, in one command (root, iproute2 and a
# default build: cmake --preset default && cmake --build --preset default):
#
#   sudo bash scripts/routing_demo.sh [COUNT]     # COUNT messages (10)
#
# Hosts made of network namespaces:
#   switch A: a1 (qmd) and ra (qmrd, local network "east" on service 7600,
#             exporting "east.>")
#   switch B: b1 (qmd) and rb (qmrd, local network "west.lan", importing
#             "east.>")
#   ra and rb joined by a point-to-point link (their WAN).
# Each router's store is prepared with the configuration tool before it
# starts. qm_listener on b1 listens to "east.demo.>", qm_sender on a1
# publishes COUNT messages on "east.demo.prices", and the listener's lines
# are printed. Everything it made goes again on exit: its processes by
# their pids, its namespaces by the names it gave them, its work folder.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/default}
COUNT=${1:-10}
QMD=$BUILD/qmd/qmd
QMRD=$BUILD/qmd/qmrd
CONFIG=$BUILD/qmd/qmrd_config
SENDER=$BUILD/examples/qm_sender
LISTENER=$BUILD/examples/qm_listener
NETWORK="eth0;239.97.3.1"

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
command -v ip >/dev/null || { echo "needs iproute2" >&2; exit 1; }
for p in "$QMD" "$QMRD" "$CONFIG" "$SENDER" "$LISTENER"; do
  [ -x "$p" ] || { echo "needs $p (cmake --build --preset default)" >&2; exit 1; }
done
case $COUNT in '' | *[!0-9]*) echo "COUNT must be a number" >&2; exit 1 ;; esac

P=zqrd$$
WORK=$(mktemp -d /tmp/routing_demo.XXXXXX)
chmod 1777 "$WORK"
PIDS=()
MADE=()

cleanup() {
  local pid ns
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${MADE[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

netns() { ip netns add "$1" && MADE+=("$1"); }

# switch NAME SUBNET HOST...: a bridge in namespace $P$NAME and the hosts
# $P$HOST on it, eth0 with 10.SUBNET.0.<1, 2, ...>/24 and a multicast route.
switch() {
  local sw=$P$1 subnet=$2 i=1 h
  shift 2
  netns "$sw"
  ip -n "$sw" link add br0 type bridge mcast_snooping 0
  ip -n "$sw" link set br0 up
  for h in "$@"; do
    netns "$P$h"
    ip -n "$sw" link add "v$h" type veth peer name eth0 netns "$P$h"
    ip -n "$sw" link set "v$h" master br0 up
    ip -n "$P$h" addr add "10.$subnet.0.$i/24" brd + dev eth0
    ip -n "$P$h" link set eth0 up
    ip -n "$P$h" link set lo up
    ip -n "$P$h" route replace 224.0.0.0/4 dev eth0
    i=$((i + 1))
  done
}

# wait_for FILE TEXT [SECONDS]: until FILE holds TEXT.
wait_for() {
  local end=$((SECONDS + ${3:-60}))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $end ] || { echo "timed out waiting for '$2' in $1" >&2; return 1; }
    sleep 0.1
  done
}

# router NAME LINE...: a store for qmrd prepared by the configuration tool.
router() {
  local name=$1
  shift
  printf '%s\n' "$@" | "$CONFIG" "$WORK/$name.store" >"$WORK/$name.config" 2>&1 ||
    { echo "configuring $name failed:" >&2; cat "$WORK/$name.config" >&2; return 1; }
  chown 65534:65534 "$WORK/$name.store"  # the daemon runs as nobody
}

# daemon HOST PROGRAM ARG...: a daemon in the host, its pid kept.
daemon() {
  local host=$1 program=$2
  shift 2
  mkdir -m 1777 -p "$WORK/$host.ipc"
  ZOXQM_IPC_DIR=$WORK/$host.ipc ip netns exec "$P$host" "$program" -foreground -no-http \
    -listen 7500 -logfile "$WORK/$host.log" "$@" >/dev/null 2>&1 &
  PIDS+=($!)
}

echo "hosts: switch A (a1, ra), switch B (b1, rb), WAN ra-rb; namespaces $P*"
switch sa 201 a1 ra
switch sb 202 b1 rb
ip -n "${P}ra" link add wan0 type veth peer name wan0 netns "${P}rb"
ip -n "${P}ra" addr add 10.203.0.1/30 dev wan0
ip -n "${P}rb" addr add 10.203.0.2/30 dev wan0
ip -n "${P}ra" link set wan0 up
ip -n "${P}rb" link set wan0 up

router ra "router ra" "logging 3" "lan ra east 7600 $NETWORK 1" "export ra east east.>" \
  "neighbor ra rb 10.203.0.2 7501 - 0 1 0 0"
router rb "router rb" "logging 1" "lan rb west.lan 7600 $NETWORK 1" "import rb west.lan east.> 1" \
  "neighbor rb ra - 0 - 7501 1 0 0"
daemon rb "$QMRD" -store "$WORK/rb.store" -debug 2 3
daemon ra "$QMRD" -store "$WORK/ra.store" -debug 2 3
daemon a1 "$QMD"
daemon b1 "$QMD"
wait_for "$WORK/ra.log" "Connected to rb."
wait_for "$WORK/ra.log" "Designated router for east: "
wait_for "$WORK/rb.log" "Designated router for west.lan: "
echo "ra and rb are connected; each is its local network's designated router"

ZOXQM_IPC_DIR=$WORK/b1.ipc ip netns exec "${P}b1" "$LISTENER" 7600 "$NETWORK" tcp:7500 \
  "east.demo.>" 0 >"$WORK/listener.out" 2>&1 &
PIDS+=($!)
wait_for "$WORK/listener.out" ready
# The listener's interest travels to ra as a subscription.
wait_for "$WORK/ra.log" "Received subscription for [east.demo.>]" 30
echo "b1 listens to east.demo.>; ra has the subscription from rb"

send() {
  ZOXQM_IPC_DIR=$WORK/a1.ipc ip netns exec "${P}a1" "$SENDER" 7600 "$NETWORK" tcp:7500 "$1" "$2" \
    >/dev/null
}
# One greeting at a time until the first crosses (the routers put their
# listeners in place in moments), then the run.
end=$((SECONDS + 30))
until grep -q "east.demo.hello" "$WORK/listener.out"; do
  [ $SECONDS -lt $end ] || {
    echo "nothing crossed from east to west.lan within 30 s" >&2
    exit 1
  }
  send east.demo.hello 1
  sleep 0.5
done
send east.demo.prices "$COUNT"
end=$((SECONDS + 30))
until [ "$(grep -c "east.demo.prices" "$WORK/listener.out")" -ge "$COUNT" ]; do
  [ $SECONDS -lt $end ] || { echo "not every message arrived" >&2; break; }
  sleep 0.1
done
echo "b1 received (a1 -> ra -> rb -> b1):"
grep "east.demo.prices" "$WORK/listener.out" | sed 's/^/  /'
[ "$(grep -c "east.demo.prices" "$WORK/listener.out")" -eq "$COUNT" ]
