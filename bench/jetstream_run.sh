#!/usr/bin/env bash
# The JetStream side of a side-by-side benchmark on loopback: starts its own
# nats-server with JetStream (`-js`, its store in a fresh folder under
# $JS_STORE_DIR, default /var/tmp, so a "file" stream is written to a real
# disk), runs bench/nats_peer's push consumer and then its publisher, prints
# their two lines and stops only the server it started.
#
#   bench/jetstream_run.sh N SIZE memory|file
#     -> "js-pub size=SIZE n=N acked_msgs_per_s=..."
#        "js-sub size=SIZE n=N e2e_msgs_per_s=... lat_us_p50=... p99=..."
#
# JS_WINDOW sets the publisher's outstanding acknowledgements (default
# 256; 1 sends one message at a time, for latency without queueing).
# JS_CONSUMER=0 runs the publisher alone and prints only its line: the
# acknowledged publish rate, for a comparison with a sender that waits on
# no receiver.
# QM_BUILD_DIR names the build holding bench/nats_peer (default
# build/default). Exit 2 when nats-server or nats_peer is missing, 1 when a
# run fails.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
peer="${QM_BUILD_DIR:-$root/build/default}/bench/nats_peer"
[[ $# -eq 3 && ($3 == memory || $3 == file) ]] || { echo "usage: $0 N SIZE memory|file" >&2; exit 2; }
command -v nats-server >/dev/null || { echo "nats-server not installed" >&2; exit 2; }
[[ -x "$peer" ]] || { echo "missing $peer (build the nats_peer target)" >&2; exit 2; }
work="$(mktemp -d "${JS_STORE_DIR:-/var/tmp}/qm_js_XXXXXX")"
ns="" sub=""
cleanup() {
  [[ -n "$sub" ]] && kill "$sub" 2>/dev/null
  [[ -n "$ns" ]] && kill "$ns" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The server picks its own port (-p -1) and names it in its log: a port
# chosen here and bound later could be taken meanwhile, by a listener the
# readiness check would then take for the server. Ready is the server's own
# "Server is ready", which comes once JetStream is up; a server that ended
# fails at once, its log shown.
nats-server -js -sd "$work/store" -a 127.0.0.1 -p -1 >"$work/server.log" 2>&1 &
ns=$!
port=""
for _ in $(seq 1200); do
  if grep -q 'Server is ready' "$work/server.log"; then
    port=$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
    [[ -n "$port" ]] && break
  fi
  kill -0 "$ns" 2>/dev/null || break
  sleep 0.05
done
[[ -n "$port" ]] || { echo "nats-server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
if [[ "${JS_CONSUMER:-1}" == 0 ]]; then
  "$peer" js-pub "$port" "$1" "$2" "$3" "${JS_WINDOW:-256}" || exit 1
  exit 0
fi
"$peer" js-sub "$port" "$1" "$2" "$3" >"$work/sub.out" 2>"$work/sub.err" &
sub=$!
# The consumer must exist before the first message, or "all" would still
# deliver them but the first send time would precede the consumer. A
# consumer that ended before its "ready" fails at once, with its error.
for _ in $(seq 1200); do
  grep -q '^ready' "$work/sub.out" 2>/dev/null && break
  kill -0 "$sub" 2>/dev/null || break
  sleep 0.05
done
grep -q '^ready' "$work/sub.out" || {
  echo "the JetStream consumer did not start: $(cat "$work/sub.err")" >&2
  exit 1
}
"$peer" js-pub "$port" "$1" "$2" "$3" "${JS_WINDOW:-256}" || exit 1
wait "$sub" || { echo "the JetStream consumer failed: $(cat "$work/sub.err")" >&2; exit 1; }
sub=""
grep '^js-sub ' "$work/sub.out"
