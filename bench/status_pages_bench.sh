#!/bin/bash
# The status pages of qmd (HTTP on loopback, no log-in) with 1,000 clients
# and 5,000 subscriptions on service 7600: "services", "clients" (1,000
# rows) and the first page of "subs", rendered per request, each against a
# static copy of the same bytes served by nginx (one worker,
# keepalive_timeout 0), with `ab -n COUNT -c 1`, the servers taking turns
# ROUNDS times; medians. "copyright" (a short page that reads nothing of
# the daemon) runs beside them: what any page costs on its way through the
# page thread and back. Then the distribution path's throughput
# (qm_pubsub pubsub through the same qmd) while two ab loops fetch
# "service_detail" and "subs", against the same run without fetches and
# with two loops fetching "copyright" (no daemon lock), in turn. Needs a default build, ab (apache2-utils), curl and nginx.
#
#   bash bench/status_pages_bench.sh             # 3 rounds of 2000
#   QM_BENCH_SMALL=1 bash bench/status_pages_bench.sh
#
# Goals: each page at most 3x the static copy's latency; throughput with
# the fetches at least 0.95 of the throughput without.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/default}
rounds=${ROUNDS:-3}
count=${COUNT:-2000}
clients=1000
subscriptions=5000
messages=200000
if [ -n "${QM_BENCH_SMALL:-}" ]; then rounds=1; count=50; clients=20; subscriptions=100; messages=2000; fi
qmd=$build/qmd/qmd
pubsub=$build/bench/qm_pubsub
for t in ab curl nginx python3; do command -v "$t" >/dev/null || { echo "needs $t"; exit 1; }; done
[ -x "$qmd" ] && [ -x "$pubsub" ] || { echo "needs $qmd and $pubsub"; exit 1; }
ulimit -n 8192 2>/dev/null || true

source bench/bench_kit.sh
bench_workdir status_pages_bench

listen=$(free_port)
mkdir -m 1777 "$work/ipc"
ZOXQM_IPC_DIR=$work/ipc "$qmd" -foreground -no-multicast -listen "127.0.0.1:$listen" \
  -http 127.0.0.1:0 -logfile "$work/qmd.log" >/dev/null 2>&1 &
pids+=($!)
qport=$(admin_port "$work/qmd.log") || { echo "qmd did not start"; cat "$work/qmd.log"; exit 1; }
daemon=tcp:127.0.0.1:$listen

# The clients and the subscriptions, held while their input stays open.
mkfifo "$work/hold"
exec 3<>"$work/hold"
"$pubsub" clients "$clients" bench.client "$daemon" <"$work/hold" >"$work/clients.out" &
pids+=($!)
"$pubsub" subscribe "$subscriptions" bench.sub "$daemon" <"$work/hold" >"$work/subs.out" &
pids+=($!)
for _ in $(seq 1200); do
  grep -q connected "$work/clients.out" && grep -q subscribed "$work/subs.out" && break
  sleep 0.1
done
grep -q connected "$work/clients.out" && grep -q subscribed "$work/subs.out" ||
  { echo "the clients did not connect"; exit 1; }

root=$work/root
mkdir -p "$root"
pages=(copyright services clients subs)
declare -A url=([copyright]="copyright" [services]="services" [clients]="clients" [subs]="subs?7600")
for p in "${pages[@]}"; do
  curl -sS -o "$root/$p.html" "http://127.0.0.1:$qport/${url[$p]}"
done
nport=$(free_port)
nginx_conf "127.0.0.1:$nport" "$root" "text/html html;"
nginx -c "$work/nginx.conf" &
pids+=($!)
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$nport/services.html" && break; sleep 0.1; done

declare -A results
for round in $(seq "$rounds"); do
  for p in "${pages[@]}"; do
    results[$p]+="$(ab_mean "http://127.0.0.1:$qport/${url[$p]}") "
    results[${p}_static]+="$(ab_mean "http://127.0.0.1:$nport/$p.html") "
  done
done
printf '%-10s %8s %10s %10s %6s\n' page bytes "qmd ms" "static ms" ratio
for p in "${pages[@]}"; do
  q=$(median <<<"${results[$p]}")
  s=$(median <<<"${results[${p}_static]}")
  printf '%-10s %8d %10s %10s %6s\n' "$p" "$(stat -c %s "$root/$p.html")" "$q" "$s" "$(ratio "$q" "$s")"
done

# Throughput without fetches, while ab fetches "copyright" (a page that
# takes no daemon lock: the CPU the fetching costs) and while it fetches
# "service_detail" and "subs" (the same cost and the core's locks), in turn.
rate() { "$pubsub" pubsub "$messages" 128 "$daemon" | sed -n 's/.*e2e_msgs_per_s=\([0-9]*\).*/\1/p'; }
# rate_while PAGE...: the rate while one ab per page fetches it.
rate_while() {
  local loops=() p r
  for p in "$@"; do
    ab -q -t 3600 -n 10000000 -c 1 "http://127.0.0.1:$qport/$p" >/dev/null 2>&1 &
    loops+=($!)
  done
  r=$(rate)
  for p in "${loops[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  echo "$r"
}
declare -a quiet plain busy
for round in $(seq "$rounds"); do
  quiet+=("$(rate)")
  plain+=("$(rate_while copyright copyright)")
  busy+=("$(rate_while "service_detail?7600" "subs?7600")")
done
q=$(median <<<"${quiet[*]}")
c=$(median <<<"${plain[*]}")
b=$(median <<<"${busy[*]}")
printf 'pubsub msgs/s: alone %s, beside copyright fetches %s, beside service_detail and subs %s\n' \
  "$q" "$c" "$b"
printf 'ratio to alone %s, to the copyright fetches %s\n' "$(ratio "$b" "$q" %.3f)" \
  "$(ratio "$b" "$c" %.3f)"
# Every run, in order: on a busy machine the spread says more than a median.
printf 'runs: alone %s; beside copyright %s; beside service_detail and subs %s\n' \
  "${quiet[*]}" "${plain[*]}" "${busy[*]}"
exec 3>&-
