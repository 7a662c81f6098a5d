#!/bin/bash
# The router configuration pages of qmrd under -idle (HTTP on loopback, no
# administrator, so no log-in and no crypt): "subjects_exchange" of a local
# network with 1,000 imported subjects and "neighbors" of a router with 100
# neighbours, rendered per request, each against a static copy of the same
# bytes served by nginx (one worker, keepalive_timeout 0), with
# `ab -n COUNT -c 1`, the servers taking turns ROUNDS times; medians. Also
# the time of an import subject added to a local network, 1,000 of them
# one after the other (each rewrites the local network's record, which grows
# to 1,000 subjects), through the configuration tool in one run. Needs a default build, ab (apache2-utils), curl and nginx.
#
#   bash bench/router_pages_bench.sh             # 3 rounds of 2000
#   QM_BENCH_SMALL=1 bash bench/router_pages_bench.sh
#
# Goal: each page at most 3x the static copy's latency.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/default}
rounds=${ROUNDS:-3}
count=${COUNT:-2000}
if [ -n "${QM_BENCH_SMALL:-}" ]; then rounds=1; count=100; fi
qmrd=$build/qmd/qmrd
tool=$build/qmd/qmrd_config
for t in ab curl nginx python3; do command -v "$t" >/dev/null || { echo "needs $t"; exit 1; }; done
[ -x "$qmrd" ] && [ -x "$tool" ] || { echo "needs $qmrd and $tool"; exit 1; }

source bench/bench_kit.sh
bench_workdir router_pages_bench

# The store: router ra with 100 passive neighbours and local network east;
# then 1,000 imports, timed.
{
  echo "router ra"
  for i in $(seq 100); do echo "neighbor ra n$i - 0 - $((20000 + i)) 1 0 0"; done
  echo "lan ra east 7522 - 1"
} >"$work/setup"
"$tool" "$work/store" <"$work/setup" >/dev/null 2>"$work/tool.err"
seq 1000 | sed 's/.*/import ra east east.subject.& 10/' >"$work/imports"
start=$(date +%s.%N)
"$tool" "$work/store" <"$work/imports" >/dev/null 2>>"$work/tool.err"
end=$(date +%s.%N)
chmod 666 "$work/store"

listen=$(free_port)
mkdir -m 1777 "$work/ipc"
ZOXQM_IPC_DIR=$work/ipc "$qmrd" -foreground -no-multicast -idle -http-only -store "$work/store" \
  -listen "127.0.0.1:$listen" -http 127.0.0.1:0 -logfile "$work/qmrd.log" >/dev/null 2>&1 &
pids+=($!)
qport=$(admin_port "$work/qmrd.log") || { echo "qmrd did not start"; cat "$work/qmrd.log"; exit 1; }

root=$work/root
mkdir -p "$root"
curl -sS -o "$root/subjects.html" "http://127.0.0.1:$qport/subjects_exchange?ra:east"
curl -sS -o "$root/neighbors.html" "http://127.0.0.1:$qport/neighbors?ra:A"
nport=$(free_port)
nginx_conf "127.0.0.1:$nport" "$root" "text/html html;"
nginx -c "$work/nginx.conf" &
pids+=($!)
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$nport/subjects.html" && break; sleep 0.1; done

declare -A results
for round in $(seq "$rounds"); do
  results[subjects]+="$(ab_mean "http://127.0.0.1:$qport/subjects_exchange?ra:east") "
  results[subjects_static]+="$(ab_mean "http://127.0.0.1:$nport/subjects.html") "
  results[neighbors]+="$(ab_mean "http://127.0.0.1:$qport/neighbors?ra:A") "
  results[neighbors_static]+="$(ab_mean "http://127.0.0.1:$nport/neighbors.html") "
  results[stylesheet]+="$(ab_mean "http://127.0.0.1:$qport/stylesheet.css") "
done
printf '%-10s %8s %10s %10s %6s\n' page bytes "qmrd ms" "static ms" ratio
for p in subjects neighbors; do
  q=$(median <<<"${results[$p]}")
  s=$(median <<<"${results[${p}_static]}")
  printf '%-10s %8d %10s %10s %6s\n' "$p" "$(stat -c %s "$root/$p.html")" "$q" "$s" "$(ratio "$q" "$s")"
done
echo "qmrd's own stylesheet (a static page of the engine): $(median <<<"${results[stylesheet]}") ms"
awk -v t="$(echo "$end - $start" | bc)" \
  'BEGIN {printf "1,000 imports through the tool: %.3f s, %.2f ms each\n", t, t}'
