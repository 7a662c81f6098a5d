#!/bin/bash
# The cache's administration pages, one run: a qmcache (-http-only on
# 127.0.0.1, so no TLS in the figures) on a qmd (-no-multicast) whose own
# pages run on the same HTTP engine. With `ab -n COUNT -c 1`, the pages
# taking turns ROUNDS times, medians of the rounds:
#   index        index.html of the cache against index.html of the qmd
#                (requests/s and p50);
#   login        "services" with Basic credentials: the first request after
#                the administrator is stored again (one crypt; FIRSTS of
#                them, timed by curl) against later ones (the verified
#                header remembered), against the cache's index.html;
#   subjects     "subjects" with 1,000 configured subjects, "big.*"
#                expanded to 1,000 learned ones, and to 1,001 (the "too
#                many" row);
#   xml          the "xmlconfig" page with those subjects, less the
#                "services" page (the engine and log-in alone), against
#                `xmllint --nonet --noout --dtdvalid` of the same document
#                less xmllint's start-up (an empty configuration).
# Needs a default build (qmd, qmcache, qmcache_config, qm_probe), ab
# (apache2-utils), curl, xmllint and python3.
#
#   bash bench/cache_pages_bench.sh              # 3 rounds of 2000
#   QM_BENCH_SMALL=1 bash bench/cache_pages_bench.sh
#
# Goals: the cache's index.html at most 1.2x the qmd's time per request;
# later log-ins at most 1.2x the unauthenticated status page; the writer at
# most 2x xmllint.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/default}
rounds=${ROUNDS:-3}
count=${COUNT:-2000}
firsts=${FIRSTS:-20}
lints=${LINTS:-20}
if [ -n "${QM_BENCH_SMALL:-}" ]; then rounds=1; count=100; firsts=3; lints=3; fi
qmd=$build/qmd/qmd
cache=$build/qmcache/qmcache
tool=$build/qmcache/qmcache_config
probe=$build/qmd/qm_probe
for t in ab curl xmllint python3; do command -v "$t" >/dev/null || { echo "needs $t"; exit 1; }; done
for f in "$qmd" "$cache" "$tool" "$probe"; do [ -x "$f" ] || { echo "needs $f"; exit 1; }; done

source bench/bench_kit.sh
bench_workdir cache_pages_bench

listen=$(free_port)
mkdir -m 1777 "$work/ipc"
export ZOXQM_IPC_DIR=$work/ipc
"$qmd" -foreground -no-multicast -listen "127.0.0.1:$listen" -http 127.0.0.1:0 \
  -logfile "$work/qmd.log" >/dev/null 2>&1 &
pids+=($!)
qport=$(admin_port "$work/qmd.log") || { echo "qmd did not start"; cat "$work/qmd.log"; exit 1; }
daemon=tcp:127.0.0.1:$listen

# 999 subjects for replace and "big.*" for merge: 1,000 configured.
{
  seq -f 'add conf.%04g replace' 0 998
  echo "add big.* merge"
  echo "params service=7600 network=127.0.0.1 daemon=$daemon"
} | "$tool" "$work/cache.store" >"$work/tool.out" 2>&1
"$cache" -store "$work/cache.store" -http-only -http 127.0.0.1:0 >/dev/null 2>"$work/cache.log" &
pids+=($!)
cport=$(admin_port "$work/cache.log") || { echo "qmcache did not start"; cat "$work/cache.log"; exit 1; }
for _ in $(seq 600); do grep -q "qmcache running" "$work/cache.log" && break; sleep 0.1; done
base=http://127.0.0.1:$cport

# The administrator, from a password made for this run (on ab's command
# line only, as -A needs it).
password=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
set_admin() {
  curl -sS -o "$work/set.html" "$@" --data-raw "user=admin&pass1=$password&pass2=$password&type=Add" \
    "$base/security-configure"
  grep -q "Security Information Updated!" "$work/set.html" || { echo "no administrator"; exit 1; }
}
set_admin

# first_login: curl's time for "services" with the credential right after
# the administrator was stored again (which forgets the verified header).
first_login() {
  set_admin -u "admin:$password"
  curl -sS -o /dev/null -w '%{time_total}\n' -u "admin:$password" "$base/services" |
    awk '{printf "%.3f", $1 * 1000}'
}
stats() { ab_stats "$1" "$count" 1 "${@:2}"; }

# Learned subjects under big.*: $1 to $2, then the page once it shows $3.
learn() {
  # The sync's round trip through the daemon before the probe goes.
  { seq -f "publish big.%04g px=1" "$1" "$2"; echo "sync sent"; } |
    "$probe" 7600 127.0.0.1 "$daemon" >"$work/probe.out" 2>&1
  local page
  for _ in $(seq 600); do
    page=$(curl -sS -u "admin:$password" "$base/subjects?big.%2A")
    grep -q -- "$3" <<<"$page" && return 0
    sleep 0.1
  done
  echo "the learned subjects did not show"
  exit 1
}

declare -A results
for round in $(seq "$rounds"); do
  results[cache_index]+="$(stats "$base/index.html");"
  results[qmd_index]+="$(stats "http://127.0.0.1:$qport/index.html");"
  results[later]+="$(stats "$base/services" -A "admin:$password");"
  results[configured]+="$(stats "$base/subjects" -A "admin:$password");"
done
for _ in $(seq "$firsts"); do results[first]+="$(first_login) "; done
learn 0 999 ">big.0999<"
learned_bytes=$(curl -sS -u "admin:$password" "$base/subjects?big.%2A" | wc -c)
for round in $(seq "$rounds"); do
  results[learned]+="$(stats "$base/subjects?big.%2A" -A "admin:$password");"
done
learn 1000 1000 "Too many subjects for display"
for round in $(seq "$rounds"); do
  results[too_many]+="$(stats "$base/subjects?big.%2A" -A "admin:$password");"
  results[xml]+="$(stats "$base/xmlconfig" -A "admin:$password");"
  results[services]+="$(stats "$base/services" -A "admin:$password");"
done

# The document out of its text area, and xmllint on it and on an empty
# configuration (its start-up), LINTS times each in turn.
curl -sS -u "admin:$password" "$base/xmlconfig" | python3 -c '
import html, re, sys
page = sys.stdin.read()
m = re.search(r"<textarea[^>]*>(.*?)</textarea>", page, re.S)
sys.stdout.write(html.unescape(m.group(1)) if m else "")' >"$work/doc.xml"
python3 -c '
import re, sys
text = open(sys.argv[1]).read()
sys.stdout.write(re.sub(r"<qmcache-parameters.*?</qmcache-parameters>", "<qmcache-parameters/>", text, flags=re.S))' \
  "$work/doc.xml" \
  >"$work/empty.xml"
dtd=qmd/xml/xml_config.dtd
xmllint --nonet --noout --dtdvalid "$dtd" "$work/doc.xml" || { echo "the document does not validate"; exit 1; }
lint_ms() {
  local s e
  s=$(date +%s%N)
  xmllint --nonet --noout --dtdvalid "$dtd" "$1" 2>/dev/null
  e=$(date +%s%N)
  awk -v d=$((e - s)) 'BEGIN {printf "%.3f", d / 1e6}'
}
for _ in $(seq "$lints"); do
  results[lint_doc]+="$(lint_ms "$work/doc.xml") "
  results[lint_empty]+="$(lint_ms "$work/empty.xml") "
done

# Per-request time in ms from a rate.
per_request() { awk -v r="$1" 'BEGIN {if (r > 0) printf "%.3f", 1000 / r; else print "-"}'; }
row() {  # label, key: rate, p50, ms per request
  local rate p50
  rate=$(median_column 1 <<<"${results[$2]}")
  p50=$(median_column 2 <<<"${results[$2]}")
  printf '%-44s %9s req/s  p50 %s ms  %s ms/request\n' "$1" "$rate" "$p50" "$(per_request "$rate")"
}
echo "rounds $rounds x $count requests; load $(cut -d' ' -f1-3 /proc/loadavg)"
row "index.html, qmcache" cache_index
row "index.html, qmd" qmd_index
c=$(per_request "$(median_column 1 <<<"${results[cache_index]}")")
q=$(per_request "$(median_column 1 <<<"${results[qmd_index]}")")
echo "  qmcache / qmd time per request: $(ratio "$c" "$q")"
row "services with the log-in, later requests" later
l=$(per_request "$(median_column 1 <<<"${results[later]}")")
f=$(median <<<"${results[first]}")
echo "  first request (one crypt, curl's time, median of $firsts): $f ms ($(values "${results[first]}" | range))"
echo "  later / the status page: $(ratio "$l" "$c")"
row "subjects, 1,000 configured" configured
row "subjects?big.*, 1,000 learned rows" learned
row "subjects?big.*, 1,001 learned (too many)" too_many
printf 'bytes: configured %s, 1,000 learned %s, too many %s, document %s\n' \
  "$(curl -sS -u "admin:$password" "$base/subjects" | wc -c)" "$learned_bytes" \
  "$(curl -sS -u "admin:$password" "$base/subjects?big.%2A" | wc -c)" "$(wc -c <"$work/doc.xml")"
row "xmlconfig, 1,000 subjects" xml
row "services (the same engine and log-in)" services
x=$(per_request "$(median_column 1 <<<"${results[xml]}")")
s=$(per_request "$(median_column 1 <<<"${results[services]}")")
ld=$(median <<<"${results[lint_doc]}")
le=$(median <<<"${results[lint_empty]}")
w=$(awk -v a="$x" -v b="$s" 'BEGIN {printf "%.3f", a - b}')
xl=$(awk -v a="$ld" -v b="$le" 'BEGIN {printf "%.3f", a - b}')
echo "writer (xmlconfig less services): $w ms; xmllint $ld ms less its start-up $le ms: $xl ms; ratio $(ratio "$w" "$xl")"
