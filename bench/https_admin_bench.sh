#!/bin/bash
# The administration over HTTPS, on 127.0.0.1, all in one run:
# - page rate: qmrd's index.html (rendered per request, -https-only so
#   that it is served on HTTPS) against nginx (one worker,
#   keepalive_timeout 0) serving the rendered copy with the same
#   certificate and key, which the bench puts into qmrd's certificate
#   holder through its certificate pages;
# - log-in cost: the Daemon Parameters page without credentials (no
#   administrator), with the Basic credentials of the one administrator,
#   and with those of the last of 17; refusals of a wrong password and of
#   an unknown name (the same length) beside them.
# Every measure is `ab -f TLS1.2 -c 8` (one request per connection, so a
# TLS handshake each); the cases take turns, ROUNDS times each; the table
# gives the median requests/s, p50 and p99 (ms) per case and the ratios.
# Needs a default build (qmrd), ab (apache2-utils), nginx, curl, openssl.
#
#   bash bench/https_admin_bench.sh                # 5 rounds, 5000 pages, 1000 log-ins
#   ROUNDS=3 COUNT=2000 LOGINS=500 bash bench/https_admin_bench.sh
#   QM_BENCH_SMALL=1 bash bench/https_admin_bench.sh   # CI: tiny counts, no figure judged
#
# Goals: the page rate at least 0.5x nginx's; a log-in with 17
# administrators within 1.5x of the rate with one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/default}
rounds=${ROUNDS:-5}
count=${COUNT:-5000}
logins=${LOGINS:-1000}
if [ -n "${QM_BENCH_SMALL:-}" ]; then rounds=1; count=100; logins=20; fi
qmrd=$build/qmd/qmrd
for tool in ab curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done
nginx=$(command -v nginx || true)
[ -x "$qmrd" ] || { echo "needs $qmrd (cmake --build --preset default)"; exit 1; }

source bench/bench_kit.sh
bench_workdir https_admin_bench

# A qmrd with a store of its own, HTTPS only: its HTTPS port. The refusals
# measured are the check's cost: the waits that failed log-ins from one
# address impose on its next ones (half a second at first, doubling) are shrunk
# to microseconds with the test scale (no router runs here to feel it).
start_qmrd() {
  local name=$1 dir=$work/$1 port
  mkdir -m 1777 "$dir" "$dir/ipc"
  ZOXQM_TEST_TIME_SCALE=0.000001 ZOXQM_IPC_DIR=$dir/ipc "$qmrd" -foreground -no-multicast -listen "127.0.0.1:$(free_port)" \
    -store "$dir/store" -https 127.0.0.1:0 -https-only -logfile "$dir/log" >/dev/null 2>&1 &
  # Called as $(start_qmrd ...): the pid goes where the clean-up finds it.
  echo $! >>"$work/pids"
  admin_port "$dir/log" Https && return
  echo "qmrd $name did not start" >&2
  cat "$dir/log" >&2
  exit 1
}

# The certificate both servers present: RSA 2048, as the holder makes its own.
openssl req -x509 -newkey rsa:2048 -passout pass:bench-pass -subj /CN=localhost -days 2 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -passin pass:bench-pass -out "$work/key-plain.pem"
cat "$work/cert.pem" "$work/key.pem" >"$work/both.pem"

declare -A port
port[qmrd]=$(start_qmrd pages)
port[none]=${port[qmrd]}
port[one]=$(start_qmrd one)
port[many]=$(start_qmrd many)

# From this host with no administrator yet: slot 1 gets the certificate,
# use 1 (HTTPS) is bound to it and every other use stays where it is.
base=https://127.0.0.1:${port[qmrd]}
curl -sSk -o "$work/set.html" "$base/certificate_from_text" --data-urlencode certificate_index=1 \
  --data-urlencode "certificate_text@$work/both.pem" \
  --data-urlencode certificate_passphrase=bench-pass
uses=$(grep -o '<select name="[0-9]*"><option[^>]*selected value="[0-9]*"' "$work/set.html" |
  sed 's/<select name="\([0-9]*\)">.*value="\([0-9]*\)"/\1=\2/' | sed 's/^1=.*/1=1/' | paste -sd '&')
curl -sSk -o "$work/assemble.html" "$base/assemble" -d "$uses"
fingerprint() { openssl x509 -noout -fingerprint -sha256; }
presented() {
  openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null | fingerprint
}
want=$(fingerprint <"$work/cert.pem")
[ "$(presented "${port[qmrd]}")" = "$want" ] || { echo "qmrd does not present the certificate"; exit 1; }

# Administrators: "ops" in one; 17 in the other, measured with the last.
# Every log-in text has the same length: SHA-512 crypt's cost grows with
# the text (by half where it crosses a block of the hash), and the number
# of administrators must be what is compared.
add_admin() {  # port, user, password [, log-in]
  local out
  out=$(curl -sSk ${4:+-u "$4"} "https://127.0.0.1:$1/security-configure" \
    -d "type=Add/Update&user=$2&pass1=$3&pass2=$3")
  grep -q "Security Information Updated!" <<<"$out" || { echo "cannot add $2"; exit 1; }
}
add_admin "${port[one]}" ops pw-01
add_admin "${port[many]}" a01 pw-01
for i in $(seq -w 2 17); do add_admin "${port[many]}" "a$i" "pw-$i" a01:pw-01; done
curl -sSk -o /dev/null -u a01:pw-01 "https://127.0.0.1:${port[many]}/logout"

root=$work/root
mkdir -p "$root"
curl -sSk -o "$root/index.html" "$base/index.html"
servers=(qmrd)
if [ -n "$nginx" ]; then
  port[nginx]=$(free_port)
  nginx_conf "127.0.0.1:${port[nginx]} ssl" "$root" "text/html html;" \
    "ssl_certificate $work/cert.pem;" "ssl_certificate_key $work/key-plain.pem;" \
    "ssl_protocols TLSv1.2 TLSv1.3;"
  "$nginx" -c "$work/nginx.conf" &
  pids+=($!)
  for _ in $(seq 300); do
    curl -sk -o /dev/null "https://127.0.0.1:${port[nginx]}/index.html" && break
    sleep 0.1
  done
  [ "$(presented "${port[nginx]}")" = "$want" ] || { echo "nginx does not present it"; exit 1; }
  servers=(nginx qmrd)
else
  echo "(no nginx: the page rate has no reference)"
fi

# One ab run: "rate p50 p99 non-2xx"; 0s when ab fails. (ab counts every
# answer of the daemon as failed by length: the daemon's TLS links shut
# down quietly, without a TLS close, which ab takes as a cut; every answer
# is whole, as "Total transferred" shows.)
measure() {  # url count [ab args...]
  local url=$1 n=$2
  shift 2
  ab_stats "$url" "$n" 8 -f TLS1.2 "$@"
}

declare -A results
login_cases=(none one many wrong unknown)
login_args() {  # case: the port and ab's credentials
  case $1 in
    none) args=(); p=${port[none]} ;;
    one) args=(-A ops:pw-01); p=${port[one]} ;;
    many) args=(-A a17:pw-17); p=${port[many]} ;;
    wrong) args=(-A ops:pw-99); p=${port[one]} ;;
    unknown) args=(-A opz:pw-01); p=${port[one]} ;;
  esac
}
for round in $(seq "$rounds"); do
  for s in "${servers[@]}"; do
    results[page,$s]+="$(measure "https://127.0.0.1:${port[$s]}/index.html" "$count");"
  done
  for c in "${login_cases[@]}"; do
    login_args "$c"
    results[login,$c]+="$(measure "https://127.0.0.1:$p/daemon_parameters" "$logins" "${args[@]}");"
  done
  echo "round $round done" >&2
done
# Every page and accepted log-in answered 200, every refusal 401.
for s in "${servers[@]}"; do
  n=$(tr ';' '\n' <<<"${results[page,$s]}" | awk 'NF {t += $4} END {print t + 0}')
  [ "$n" = 0 ] || { echo "$s: $n pages were not 200"; exit 1; }
done
for c in "${login_cases[@]}"; do
  n=$(tr ';' '\n' <<<"${results[login,$c]}" | awk 'NF {t += $4} END {print t + 0}')
  runs=$(tr ';' '\n' <<<"${results[login,$c]}" | awk 'NF' | wc -l)
  case $c in
    wrong | unknown) [ "$n" = $((runs * logins)) ] || { echo "$c: only $n of 401"; exit 1; } ;;
    *) [ "$n" = 0 ] || { echo "$c: $n answers were not 200"; exit 1; } ;;
  esac
done
# The log-ins were accepted: each daemon has its administrator logged in.
grep -q "User \[ops\] logged in." "$work/one/log" || { echo "ops never logged in"; exit 1; }
grep -q "User \[a17\] logged in." "$work/many/log" || { echo "a17 never logged in"; exit 1; }


printf '%-34s %10s %7s %7s %8s\n' case req/s p50ms p99ms ratio
ref=""
[ -n "${results[page,nginx]:-}" ] && ref=$(median_column 1 <<<"${results[page,nginx]}")
for s in "${servers[@]}"; do
  r=${results[page,$s]}
  rate=$(median_column 1 <<<"$r")
  printf '%-34s %10s %7s %7s %8s\n' "index.html, $s" "$rate" "$(median_column 2 <<<"$r")" \
    "$(median_column 3 <<<"$r")" "$([ -n "$ref" ] && ratio "$rate" "$ref" || echo -)"
done
one=$(median_column 1 <<<"${results[login,one]}")
declare -A label=([none]="log-in page, no administrator" [one]="log-in, 1 administrator"
  [many]="log-in, 17 administrators" [wrong]="401, wrong password" [unknown]="401, unknown name")
for c in "${login_cases[@]}"; do
  r=${results[login,$c]}
  rate=$(median_column 1 <<<"$r")
  printf '%-34s %10s %7s %7s %8s\n' "${label[$c]}" "$rate" "$(median_column 2 <<<"$r")" \
    "$(median_column 3 <<<"$r")" "$(ratio "$rate" "$one")"
done
echo "(ratios: the page against nginx; the log-in cases against the rate with 1 administrator)"
