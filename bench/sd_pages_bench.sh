#!/bin/bash
# The secure daemon's store pages at scale, one run. qmsd (-http-only on
# 127.0.0.1, so no TLS in the figures; one administrator, whose Basic
# log-in every request carries) on a store of 1,000 users, 500 authorized
# pairs and 2,000 subjects (bench/qmsd_bench_store):
#   pages   "sd_edit_users", "sd_networks_services" and "sd_subjects",
#           rendered per request, each against a static copy of the same
#           bytes served by nginx (one worker, keepalive_timeout 0), with
#           `ab -n COUNT -c 1`, taking turns ROUNDS times; medians; also the
#           engine's own stylesheet;
#   logins  the time for CLIENTS clients of qm_pubsub to log in over
#           "ssl:" (password, pinned certificate) alone, and while a loop
#           of ab renders "sd_subjects", in turn ROUNDS times: log-ins per
#           second and their ratio.
# Needs a default build (qmsd, qm_pubsub, qmsd_bench_store), ab
# (apache2-utils), curl, nginx and openssl.
#
#   bash bench/sd_pages_bench.sh             # 3 rounds of 1000
#   QM_BENCH_SMALL=1 bash bench/sd_pages_bench.sh
#
# Goals: each page at most 3x the static copy; log-ins while the page
# renders at least 0.9 of those without.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/default}
rounds=${ROUNDS:-3}
count=${COUNT:-1000}
clients=${CLIENTS:-200}
if [ -n "${QM_BENCH_SMALL:-}" ]; then rounds=1; count=50; clients=20; fi
qmsd=$build/qmd/qmsd
pubsub=$build/bench/qm_pubsub
maker=$build/bench/qmsd_bench_store
for t in ab curl nginx openssl python3; do command -v "$t" >/dev/null || { echo "needs $t"; exit 1; }; done
for f in "$qmsd" "$pubsub" "$maker"; do [ -x "$f" ] || { echo "needs $f"; exit 1; }; done

source bench/bench_kit.sh
bench_workdir sd_pages_bench

# The store; the password made for this run is in a file (and on ab's
# command line, as -A needs it).
head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$work/password"
password=$(cat "$work/password")
"$maker" "$work/qmsd.store" bench "$work/password" 1000 500 2000
# Started as root the daemon runs as 65534: the store must be its own.
if [ "$(id -u)" = 0 ]; then chown 65534:65534 "$work/qmsd.store"; fi

listen=$(free_port)
mkdir -m 1777 "$work/ipc"
export ZOXQM_IPC_DIR=$work/ipc
"$qmsd" -foreground -no-multicast -http-only -http 127.0.0.1:0 -store "$work/qmsd.store" \
  -listen "ssl:127.0.0.1:$listen" -logfile "$work/qmsd.log" >/dev/null 2>&1 &
pids+=($!)
qport=$(admin_port "$work/qmsd.log") || { echo "qmsd did not start"; cat "$work/qmsd.log"; exit 1; }
base=http://127.0.0.1:$qport
curl -sS -o "$work/set.html" --data-urlencode "type=Add/Update" --data-urlencode "user=admin" \
  --data-urlencode "pass1=$password" --data-urlencode "pass2=$password" "$base/security-configure"
grep -q "Security Information Updated!" "$work/set.html" || { echo "no administrator"; exit 1; }
openssl s_client -connect "127.0.0.1:$listen" </dev/null 2>/dev/null |
  sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p' >"$work/qmsd.pem"
[ -s "$work/qmsd.pem" ] || { echo "no certificate from qmsd"; exit 1; }

root=$work/root
mkdir -p "$root"
pages="sd_edit_users sd_networks_services sd_subjects"
for p in $pages; do curl -sS -u "admin:$password" -o "$root/$p.html" "$base/$p"; done
grep -q "user1000" "$root/sd_edit_users.html" || { echo "the users page lacks its rows"; exit 1; }
nport=$(free_port)
nginx_conf "127.0.0.1:$nport" "$root" "text/html html;"
nginx -c "$work/nginx.conf" &
pids+=($!)
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$nport/sd_subjects.html" && break; sleep 0.1; done

declare -A results
for round in $(seq "$rounds"); do
  for p in $pages; do
    results[$p]+="$(ab_mean "$base/$p" -A "admin:$password") "
    results[${p}_static]+="$(ab_mean "http://127.0.0.1:$nport/$p.html") "
  done
  results[stylesheet]+="$(ab_mean "$base/stylesheet.css") "
done
echo "rounds $rounds x $count requests; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %8s %10s %10s %6s\n' page bytes "qmsd ms" "static ms" ratio
for p in $pages; do
  q=$(median <<<"${results[$p]}")
  s=$(median <<<"${results[${p}_static]}")
  printf '%-22s %8d %10s %10s %6s\n' "$p" "$(stat -c %s "$root/$p.html")" "$q" "$s" "$(ratio "$q" "$s")"
done
echo "qmsd's own stylesheet (a static page of the engine): $(median <<<"${results[stylesheet]}") ms"

# Log-ins: CLIENTS clients at once, their time to be all in.
logins() {
  local s
  s=$(QM_PUBSUB_USER=bench QM_PUBSUB_PASSWORD_FILE="$work/password" QM_PUBSUB_PIN="$work/qmsd.pem" \
    timeout 600 "$pubsub" clients "$clients" bench.login "ssl:127.0.0.1:$listen" </dev/null |
    sed -n 's/^connected //p')
  awk -v n="$clients" -v s="$s" 'BEGIN {if (s > 0) printf "%.1f", n / s; else print "-"}'
}
logins_while_rendering() {
  local loop r
  ab -q -t 3600 -n 10000000 -c 1 -A "admin:$password" "$base/sd_subjects" >/dev/null 2>&1 &
  loop=$!
  r=$(logins)
  kill "$loop" 2>/dev/null || true
  wait "$loop" 2>/dev/null || true
  echo "$r"
}
quiet="" busy=""
for round in $(seq "$rounds"); do
  quiet+="$(logins) "
  busy+="$(logins_while_rendering) "
done
q=$(values "$quiet" | median)
b=$(values "$busy" | median)
echo "log-ins/s of $clients clients: alone $q ($(values "$quiet" | range)), while sd_subjects renders $b ($(values "$busy" | range)); ratio $(ratio "$b" "$q")"
