#!/bin/bash
# Three zones behind a border router, in one command (root, iproute2 and a
# default build: cmake --preset default && cmake --build --preset default):
#
#   sudo bash scripts/border_demo.sh [COUNT]     # COUNT messages (10)
#
# Hosts made of network namespaces:
#   zone A: a1 (qmd) and ra (qmrd, local network "east", exporting
#           "east.>", importing "svc.>")
#   zone B: b1 (qmd) and rb (qmrd, "west", importing "east.>", exporting
#           "svc.>")
#   zone C: c1 (qmd) and rc (qmrd, "north", importing "east.>")
#   br:     the border router (qmrd, `border br`), with a link to each of
#           ra, rb and rc.
# Each router's store is prepared with the configuration tool; br's
# policies let "east.>" from ra into rb, only "east.news.>" from ra into
# rc, "svc.>" from rb into ra, and replies ("_INBOX.>") every way. qm_sender
# on a1 publishes COUNT messages on "east.prices.ibm" and on
# "east.news.today"; the listeners on b1 and c1 print what they get (b1
# both, c1 the news only). A requester on b1 asks "svc.time" and a
# replier on a1 answers: the replier prints the reply subject in its
# border-routed form, and the replies come back to b1. Everything it made
# goes again on exit: its processes by their pids, its namespaces by the
# names it gave them, its work folder.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${QM_BUILD_DIR:-${BUILD:-$ROOT/build/default}}
COUNT=${1:-${COUNT:-10}}
QMD=$BUILD/qmd/qmd
QMRD=$BUILD/qmd/qmrd
config=$BUILD/qmd/qmrd_config
SENDER=$BUILD/examples/qm_sender
LISTENER=$BUILD/examples/qm_listener
PROBE=$BUILD/qmd/qm_probe
NETWORK="eth0;239.97.3.1"

# Without root or iproute2 it does nothing (status 77, a skip to CTest).
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 77; }
command -v ip >/dev/null || { echo "needs iproute2" >&2; exit 77; }
for p in "$QMD" "$QMRD" "$config" "$SENDER" "$LISTENER" "$PROBE"; do
  [ -x "$p" ] || { echo "needs $p (cmake --build --preset default)" >&2; exit 1; }
done
case $COUNT in '' | *[!0-9]* | 0) echo "COUNT must be a number above 0" >&2; exit 1 ;; esac

P=zqbd$$
work=$(mktemp -d /tmp/border_demo.XXXXXX)
chmod 1777 "$work"
pids=()
source "$ROOT/scripts/routing_hosts.sh"

cleanup() {
  local pid
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  routing_hosts_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

echo "zones: A (a1, ra), B (b1, rb), C (c1, rc); border router br linked to ra, rb, rc;" \
  "namespaces $P*"
switch sa 211 a1 ra
switch sb 212 b1 rb
switch sc 213 c1 rc
switch sx 214 br
wan br ra 215 wan0
wan br rb 216 wan1
wan br rc 217 wan2

lan=" 7600 $NETWORK 1"
router ra "router ra" "logging 1" "lan ra east$lan" "export ra east east.>" \
  "import ra east svc.> 1" "neighbor ra br - 0 - 7511 1 0 0"
router rb "router rb" "logging 1" "lan rb west$lan" "import rb west east.> 1" \
  "export rb west svc.>" "neighbor rb br - 0 - 7512 1 0 0"
router rc "router rc" "logging 1" "lan rc north$lan" "import rc north east.> 1" \
  "neighbor rc br - 0 - 7513 1 0 0"
inboxes=()
for from in ra rb rc; do
  for to in ra rb rc; do
    [ "$from" = "$to" ] || inboxes+=("policy br $from $to _INBOX.>")
  done
done
router br "border br" "logging 1" \
  "neighbor br ra 10.215.0.2 7511 - 0 1 0 0" "neighbor br rb 10.216.0.2 7512 - 0 1 0 0" \
  "neighbor br rc 10.217.0.2 7513 - 0 1 0 0" \
  "policy br ra rb east.>" "policy br ra rc east.news.>" "policy br rb ra svc.>" "${inboxes[@]}"
for h in ra rb rc; do daemon "$h" "$QMRD" -store "$work/$h.store" -logfile "$work/$h.log"; done
daemon br "$QMRD" -store "$work/br.store" -logfile "$work/br.log" -descriptive -debug 8
for h in a1 b1 c1; do daemon "$h" "$QMD" -logfile "$work/$h.log"; done
for h in ra rb rc; do wait_log "$work/br.log" "Connected to $h." 60; done
echo "br is connected to ra, rb and rc: one zone behind each"

# client HOST PROGRAM ARG...: a client of the host's qmd.
client() {
  local host=$1
  shift
  ZOXQM_IPC_DIR=$work/$host.ipc ip netns exec "$P$host" "$@"
}
for h in b1 c1; do
  client "$h" "$LISTENER" 7600 "$NETWORK" tcp:7500 "east.>" 0 >"$work/$h.out" 2>&1 &
  pids+=($!)
  wait_log "$work/$h.out" ready 60
done
send() { client a1 "$SENDER" 7600 "$NETWORK" tcp:7500 "$1" "$2" >/dev/null; }

# Greetings until the first crosses into each zone: the zones elect their
# designated router, then paths and interest cross br.
end=$((SECONDS + 180))
until grep -q "east.news.hello" "$work/b1.out" && grep -q "east.news.hello" "$work/c1.out"; do
  [ $SECONDS -lt $end ] || { echo "nothing crossed from zone A within 180 s" >&2; exit 1; }
  send east.news.hello 1
  sleep 1
done
echo "b1 and c1 listen to east.>; data from zone A crosses br"
send east.prices.ibm "$COUNT"
send east.news.today "$COUNT"
end=$((SECONDS + 60))
until [ "$(grep -c "east.news.today" "$work/c1.out")" -ge "$COUNT" ] &&
  [ "$(grep -c "east.news.today" "$work/b1.out")" -ge "$COUNT" ]; do
  [ $SECONDS -lt $end ] || { echo "not every message arrived" >&2; break; }
  sleep 0.2
done
for h in b1 c1; do
  echo "$h received (a1 -> ra -> br -> r${h:0:1} -> $h):"
  grep -E "east\.(prices\.ibm|news\.today)" "$work/$h.out" | sed 's/^/  /'
done

# The replier on a1 takes its commands from a pipe it keeps open.
mkfifo "$work/a1.in"
client a1 "$PROBE" 7600 "$NETWORK" tcp:7500 <"$work/a1.in" >"$work/replier.out" 2>&1 &
pids+=($!)
exec 3>"$work/a1.in"
echo "serve svc.time loud" >&3
wait_log "$work/replier.out" "serving svc.time" 60
request() { printf 'request svc.time %s 5\nquit\n' "$1" | client b1 "$PROBE" 7600 "$NETWORK" tcp:7500; }
end=$((SECONDS + 120))
until [ "$(request 1 | grep -c "replied 1 0")" -gt 0 ]; do
  [ $SECONDS -lt $end ] || { echo "no reply crossed within 120 s" >&2; exit 1; }
  sleep 1
done
answer=$(request "$COUNT" | grep "replied" || true)
echo "b1 asked svc.time $COUNT times: $answer"
echo "a1 answered on the border-routed reply subject:"
grep "^request svc.time" "$work/replier.out" | tail -1 | sed 's/^request svc.time /  /'

ok=true
[ "$(grep -c "east.prices.ibm" "$work/b1.out")" -eq "$COUNT" ] || ok=false
[ "$(grep -c "east.news.today" "$work/b1.out")" -eq "$COUNT" ] || ok=false
[ "$(grep -c "east.news.today" "$work/c1.out")" -eq "$COUNT" ] || ok=false
[ "$(grep -c "east.prices" "$work/c1.out")" -eq 0 ] || ok=false
[ "$answer" = "replied $COUNT 0" ] || ok=false
grep "^request svc.time" "$work/replier.out" | tail -1 | grep -q "\.BROUTED\." || ok=false
$ok || { echo "the demo did not go as expected" >&2; exit 1; }
echo "done: zone B got both subjects, zone C the news only, and every request was answered"
