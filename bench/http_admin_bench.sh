#!/bin/bash
# The daemon's web server against nginx and Python's http.server, on
# 127.0.0.1, all in one run: the stylesheet, the logo and the General
# Information page (rendered per request by qmd, a static copy of it for
# the others), each with `ab` (HTTP/1.0, one request per connection) at
# -c 1 and -c 16. The servers take turns, ROUNDS times each; the table
# gives the median requests/s, p50 and p99 per case and the rate and p99
# against nginx. Needs a default build, ab (apache2-utils), nginx and
# python3.
#
#   bash bench/http_admin_bench.sh                 # 5 rounds of 20000
#   ROUNDS=3 COUNT=5000 bash bench/http_admin_bench.sh
#   QM_BENCH_SMALL=1 bash bench/http_admin_bench.sh   # CI: tiny counts, no figure judged
#
# Goals: stylesheet and logo at least 0.5x nginx's rate at -c 16 with a p99
# at most 3x nginx's; index.html at least 0.4x nginx's static copy.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/default}
rounds=${ROUNDS:-5}
count=${COUNT:-20000}
if [ -n "${QM_BENCH_SMALL:-}" ]; then rounds=1; count=200; fi
qmd=$build/qmd/qmd
for tool in ab curl python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done
nginx=$(command -v nginx || true)
[ -x "$qmd" ] || { echo "needs $qmd (cmake --build --preset default)"; exit 1; }

source bench/bench_kit.sh
bench_workdir http_admin_bench

# qmd, its administration on a port of its own.
listen=$(free_port)
mkdir -m 1777 "$work/ipc"
ZOXQM_IPC_DIR=$work/ipc "$qmd" -foreground -no-multicast -listen "127.0.0.1:$listen" \
  -http 127.0.0.1:0 -logfile "$work/qmd.log" >/dev/null 2>&1 &
pids+=($!)
qport=$(admin_port "$work/qmd.log") || { echo "qmd did not start"; cat "$work/qmd.log"; exit 1; }

# The same bytes for the others.
root=$work/root
mkdir -p "$root/images"
curl -sS -o "$root/stylesheet.css" "http://127.0.0.1:$qport/stylesheet.css"
curl -sS -o "$root/images/zoxqm_img" "http://127.0.0.1:$qport/images/zoxqm_img"
curl -sS -o "$root/index.html" "http://127.0.0.1:$qport/"

servers=(qmd)
declare -A port
port[qmd]=$qport
if [ -n "$nginx" ]; then
  port[nginx]=$(free_port)
  nginx_conf "127.0.0.1:${port[nginx]}" "$root" "text/css css; text/html html;" \
    "location = /images/zoxqm_img { default_type image/jpeg; }"
  "$nginx" -c "$work/nginx.conf" &
  pids+=($!)
  servers+=(nginx)
else
  echo "(no nginx: ratios left out)"
fi
port[python]=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$root" "${port[python]}" >/dev/null 2>&1 &
pids+=($!)
servers+=(python)
for s in "${servers[@]}"; do
  for _ in $(seq 300); do
    curl -s -o /dev/null "http://127.0.0.1:${port[$s]}/stylesheet.css" && break
    sleep 0.1
  done
done

declare -A results
paths=(/stylesheet.css /images/zoxqm_img /index.html)
for round in $(seq "$rounds"); do
  for s in "${servers[@]}"; do
    for p in "${paths[@]}"; do
      url_path=$p
      [ "$s" = qmd ] && [ "$p" = /index.html ] && url_path=/
      for c in 1 16; do
        results[$s,$p,$c]+="$(ab_stats "http://127.0.0.1:${port[$s]}$url_path" "$count" "$c");"
      done
    done
  done
  echo "round $round done" >&2
done
# Every run of the daemon's own server answered, with 2xx only (ab_stats
# gives a rate of 0 for a run that failed).
for p in "${paths[@]}"; do
  for c in 1 16; do
    tr ';' '\n' <<<"${results[qmd,$p,$c]}" | awk 'NF && !($1 > 0 && $4 == 0) {exit 1}' ||
      { echo "qmd: $p at -c $c failed or answered other than 2xx: ${results[qmd,$p,$c]}"; exit 1; }
  done
done

printf '%-7s %-18s %3s %10s %7s %7s %9s %9s\n' server path c req/s p50ms p99ms "x nginx" "p99 x"
for p in "${paths[@]}"; do
  for c in 1 16; do
    nrate=""; np99=""
    if [ -n "${results[nginx,$p,$c]:-}" ]; then
      nrate=$(median_column 1 <<<"${results[nginx,$p,$c]}")
      np99=$(median_column 3 <<<"${results[nginx,$p,$c]}")
    fi
    for s in "${servers[@]}"; do
      r=${results[$s,$p,$c]}
      rate=$(median_column 1 <<<"$r"); p50=$(median_column 2 <<<"$r"); p99=$(median_column 3 <<<"$r")
      rate_ratio="-"; pr="-"
      if [ -n "$nrate" ] && [ "$nrate" != 0 ]; then
        rate_ratio=$(ratio "$rate" "$nrate")
        pr=$(ratio "$p99" "$np99")
      fi
      printf '%-7s %-18s %3s %10s %7s %7s %9s %9s\n' "$s" "$p" "$c" "$rate" "$p50" "$p99" "$rate_ratio" "$pr"
    done
  done
done
