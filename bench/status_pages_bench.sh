#!/bin/bash
# The status pages of qmd (HTTP on loopback, no log-in) with 1,000 clients
# and 5,000 subscriptions on service 7600: "services", "clients" (1,000
# rows) and the first page of "subs", rendered per request, each against a
# static copy of the same bytes served by nginx (one worker,
# keepalive_timeout 0), with `ab -n COUNT -c 1`, the servers taking turns
# ROUNDS times; medians. "copyright" (a short page that reads nothing of
# the daemon) runs beside them: what any page costs on its way through the
# page thread and back. Then the distribution path's throughput
# (qm_pubsub pubsub through the same qmd) alone and while two ab loops
# fetch "service_detail" and "subs" (BASE=copyright: against two loops
# on "copyright" instead of alone): PAIRS pairs of short runs (about
# RUN_SECONDS each, the message count taken from a first run alone), the
# two conditions in A B B A order, every pair printed with its ratio, and
# the median of the per-pair ratios with its quartiles and range. On a
# shared machine one long run of each says little: the load moves the rate
# more than the pages do, and only pairs close in time cancel it.
# Each side keeps its own processors: the daemon DAEMON_CPUS, the
# clients and the publisher CLIENT_CPUS, the page fetchers FETCH_CPUS
# (taskset lists; empty: unpinned). PARTS=pages,delivery (both by
# default) chooses the parts. Needs a default build, ab (apache2-utils),
# curl, nginx and taskset.
#
#   bash bench/status_pages_bench.sh             # 3 rounds of 2000, 30 pairs
#   PARTS=delivery PAIRS=40 bash bench/status_pages_bench.sh
#   QM_BENCH_SMALL=1 bash bench/status_pages_bench.sh
#
# Goals: each page at most 3x the static copy's latency; throughput with
# the fetches at least 0.95 of the throughput without (the median of the
# per-pair ratios).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/default}
rounds=${ROUNDS:-3}
count=${COUNT:-2000}
clients=1000
subscriptions=5000
messages=200000
pairs=${PAIRS:-30}
run_seconds=${RUN_SECONDS:-3}
parts=${PARTS:-pages,delivery}
# Pinned by default where processors 2-7 are there to take, and not in
# the short runs (CI may run on fewer processors).
pins=
[ -n "${QM_BENCH_SMALL:-}" ] || ! taskset -c 2-7 true 2>/dev/null || pins=1
daemon_cpus=${DAEMON_CPUS-${pins:+2,3}}
client_cpus=${CLIENT_CPUS-${pins:+4,5}}
fetch_cpus=${FETCH_CPUS-${pins:+6,7}}
if [ -n "${QM_BENCH_SMALL:-}" ]; then
  rounds=1; count=50; clients=20; subscriptions=100; messages=2000; pairs=2; run_seconds=0
fi
part() { [[ ",$parts," == *",$1,"* ]]; }
qmd=$build/qmd/qmd
pubsub=$build/bench/qm_pubsub
for t in ab curl nginx python3 taskset; do command -v "$t" >/dev/null || { echo "needs $t"; exit 1; }; done
[ -x "$qmd" ] && [ -x "$pubsub" ] || { echo "needs $qmd and $pubsub"; exit 1; }
ulimit -n 8192 2>/dev/null || true

source bench/bench_kit.sh
bench_workdir status_pages_bench
pinned on_daemon "$daemon_cpus"
pinned on_clients "$client_cpus"
pinned on_fetchers "$fetch_cpus"

listen=$(free_port)
mkdir -m 1777 "$work/ipc"
ZOXQM_IPC_DIR=$work/ipc "${on_daemon[@]}" "$qmd" -foreground -no-multicast -listen "127.0.0.1:$listen" \
  -http 127.0.0.1:0 -logfile "$work/qmd.log" >/dev/null 2>&1 &
pids+=($!)
qport=$(admin_port "$work/qmd.log") || { echo "qmd did not start"; cat "$work/qmd.log"; exit 1; }
daemon=tcp:127.0.0.1:$listen

# The clients and the subscriptions, held while their input stays open.
mkfifo "$work/hold"
exec 3<>"$work/hold"
"${on_clients[@]}" "$pubsub" clients "$clients" bench.client "$daemon" <"$work/hold" >"$work/clients.out" &
pids+=($!)
"${on_clients[@]}" "$pubsub" subscribe "$subscriptions" bench.sub "$daemon" <"$work/hold" >"$work/subs.out" &
pids+=($!)
for _ in $(seq 1200); do
  grep -q connected "$work/clients.out" && grep -q subscribed "$work/subs.out" && break
  sleep 0.1
done
grep -q connected "$work/clients.out" && grep -q subscribed "$work/subs.out" ||
  { echo "the clients did not connect"; exit 1; }

if part pages; then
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
fi

# The throughput alone and beside two ab loops fetching "service_detail" and
# "subs" (the fetching's CPU and the core's locks), in pairs.
if part delivery; then
  rate() {
    "${on_clients[@]}" "$pubsub" pubsub "$messages" 128 "$daemon" |
      sed -n 's/.*e2e_msgs_per_s=\([0-9]*\).*/\1/p'
  }
  # beside PAGE...: the rate while one ab loop per page fetches it.
  fetch_prefix=("${on_fetchers[@]}")
  beside() {
    local p urls=()
    for p in "$@"; do urls+=("http://127.0.0.1:$qport/$p"); done
    beside_fetch_loops rate "${urls[@]}"
  }
  # About run_seconds a run, from one run alone (its start-up included).
  first=$(rate)
  [ -n "$first" ] || { echo "the first pubsub run failed"; exit 1; }
  if [ "$run_seconds" != 0 ]; then
    messages=$(python3 -c "print(max(20000, int($first * $run_seconds) // 1000 * 1000))")
  fi
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); qmd on ${daemon_cpus:-any}, clients on" \
    "${client_cpus:-any}, fetchers on ${fetch_cpus:-any}; $messages messages of 128 B a run"
  pages() { beside "service_detail?7600" "subs?7600"; }
  # BASE=copyright: against two loops on "copyright" (no daemon lock, the
  # same fetching) instead of alone: what the pages' reads of the core add,
  # with the fetching's share of the processors on both sides.
  copyright() { beside copyright copyright; }
  if [ "${BASE:-}" = copyright ]; then
    paired_rounds delivery-copyright "$pairs" copyright pages
  else
    paired_rounds delivery "$pairs" rate pages
  fi
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
exec 3>&-
