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
config=$BUILD/qmd/qmrd_config
SENDER=$BUILD/examples/qm_sender
LISTENER=$BUILD/examples/qm_listener
NETWORK="eth0;239.97.3.1"

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
command -v ip >/dev/null || { echo "needs iproute2" >&2; exit 1; }
for p in "$QMD" "$QMRD" "$config" "$SENDER" "$LISTENER"; do
  [ -x "$p" ] || { echo "needs $p (cmake --build --preset default)" >&2; exit 1; }
done
case $COUNT in '' | *[!0-9]*) echo "COUNT must be a number" >&2; exit 1 ;; esac

P=zqrd$$
work=$(mktemp -d /tmp/routing_demo.XXXXXX)
chmod 1777 "$work"
pids=()
source "$ROOT/scripts/routing_hosts.sh"

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  routing_hosts_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

echo "hosts: switch A (a1, ra), switch B (b1, rb), WAN ra-rb; namespaces $P*"
switch sa 201 a1 ra
switch sb 202 b1 rb
wan ra rb 203

router ra "router ra" "logging 3" "lan ra east 7600 $NETWORK 1" "export ra east east.>" \
  "neighbor ra rb 10.203.0.2 7501 - 0 1 0 0"
router rb "router rb" "logging 1" "lan rb west.lan 7600 $NETWORK 1" "import rb west.lan east.> 1" \
  "neighbor rb ra - 0 - 7501 1 0 0"
for h in rb ra; do daemon "$h" "$QMRD" -store "$work/$h.store" -logfile "$work/$h.log" -debug 2 3; done
for h in a1 b1; do daemon "$h" "$QMD" -logfile "$work/$h.log"; done
wait_log "$work/ra.log" "Connected to rb." 60
wait_log "$work/ra.log" "Designated router for east: " 60
wait_log "$work/rb.log" "Designated router for west.lan: " 60
echo "ra and rb are connected; each is its local network's designated router"

ZOXQM_IPC_DIR=$work/b1.ipc ip netns exec "${P}b1" "$LISTENER" 7600 "$NETWORK" tcp:7500 \
  "east.demo.>" 0 >"$work/listener.out" 2>&1 &
pids+=($!)
wait_log "$work/listener.out" ready 60
# The listener's interest travels to ra as a subscription.
wait_log "$work/ra.log" "Received subscription for [east.demo.>]" 30
echo "b1 listens to east.demo.>; ra has the subscription from rb"

send() {
  ZOXQM_IPC_DIR=$work/a1.ipc ip netns exec "${P}a1" "$SENDER" 7600 "$NETWORK" tcp:7500 "$1" "$2" \
    >/dev/null
}
# One greeting at a time until the first crosses (the routers put their
# listeners in place in moments), then the run.
end=$((SECONDS + 30))
until grep -q "east.demo.hello" "$work/listener.out"; do
  [ $SECONDS -lt $end ] || {
    echo "nothing crossed from east to west.lan within 30 s" >&2
    exit 1
  }
  send east.demo.hello 1
  sleep 0.5
done
send east.demo.prices "$COUNT"
end=$((SECONDS + 30))
until [ "$(grep -c "east.demo.prices" "$work/listener.out")" -ge "$COUNT" ]; do
  [ $SECONDS -lt $end ] || { echo "not every message arrived" >&2; break; }
  sleep 0.1
done
echo "b1 received (a1 -> ra -> rb -> b1):"
grep "east.demo.prices" "$work/listener.out" | sed 's/^/  /'
[ "$(grep -c "east.demo.prices" "$work/listener.out")" -eq "$COUNT" ]
