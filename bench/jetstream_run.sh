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
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
nats-server -js -sd "$work/store" -a 127.0.0.1 -p "$port" >"$work/server.log" 2>&1 &
ns=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
if [[ "${JS_CONSUMER:-1}" == 0 ]]; then
  "$peer" js-pub "$port" "$1" "$2" "$3" "${JS_WINDOW:-256}" || exit 1
  exit 0
fi
"$peer" js-sub "$port" "$1" "$2" "$3" >"$work/sub.out" &
sub=$!
# The consumer must exist before the first message, or "all" would still
# deliver them but the first send time would precede the consumer.
for _ in $(seq 600); do
  grep -q '^ready' "$work/sub.out" 2>/dev/null && break
  kill -0 "$sub" 2>/dev/null || { echo "the JetStream consumer did not start" >&2; exit 1; }
  sleep 0.1
done
"$peer" js-pub "$port" "$1" "$2" "$3" "${JS_WINDOW:-256}" || exit 1
wait "$sub" || { echo "the JetStream consumer failed" >&2; exit 1; }
sub=""
grep '^js-sub ' "$work/sub.out"
