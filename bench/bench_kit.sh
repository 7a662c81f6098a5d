# Pieces the benchmark scripts share; a script sources it from the
# repository's root (after its `cd "$(dirname "$0")/.."`).

# bench_need_netns PROGRAM...: what a benchmark in network namespaces
# needs: root and iproute2 (without them there is nothing to measure: 77
# says skipped), the PROGRAMs built, and python3.
bench_need_netns() {
  [ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)"; exit 77; }
  command -v ip >/dev/null || { echo "needs iproute2"; exit 77; }
  local p
  for p in "$@"; do
    [ -x "$p" ] || { echo "needs $p (cmake --build --preset default)"; exit 1; }
  done
  command -v python3 >/dev/null || { echo "needs python3"; exit 1; }
}

# bench_workdir NAME: a fresh work folder in $work; on exit the pids in
# $pids and in the file $work/pids (for processes started inside a command
# substitution) are stopped and the folder removed (kept when KEEP is set).
bench_workdir() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 1777 "$work"
  pids=()
  trap bench_cleanup EXIT
}

# bench_private_qmd NAME: bench_workdir NAME, with an IPC folder of its
# own and a qmd on a free loopback port (no pages), stopped on exit with
# the folder's other processes; sets $daemon. Reads $bin.
bench_private_qmd() {
  bench_workdir "$1"
  mkdir -m 1777 "$work/ipc"
  export ZOXQM_IPC_DIR="$work/ipc"
  source "$root/scripts/qmd_start.sh"
  start_qmd "$bin/qmd/qmd" "$work/qmd.log" "127.0.0.1:" -no-http
  qmd_started_or_exit "$work/qmd.log"
  pids+=("$qmd_pid")
  for _ in $(seq 100); do
    [[ -S "$work/ipc/ipc.$port" ]] && break
    sleep 0.1
  done
  daemon="tcp:127.0.0.1:$port"
}

# nats_reference: sets $nats to the NATS reference script (NATS_RUN, or
# run.sh in the shared bench folder beside the project: ../shared from the
# main checkout, ../../shared from a worktree under wt/) and $with_nats to 1
# when it and nats-server are there; otherwise only our side runs.
nats_reference() {
  nats="${NATS_RUN:-}"
  local candidate
  for candidate in "$root/../shared/bench/nats/run.sh" "$root/../../shared/bench/nats/run.sh"; do
    [[ -z "$nats" && -x "$candidate" ]] && nats="$candidate"
  done
  with_nats=1
  if [[ ! -x "$nats" ]] || ! command -v nats-server >/dev/null; then
    with_nats=0
    echo "nats-server or the NATS reference missing: our side only" >&2
  fi
  return 0
}

# tracked COMMAND...: COMMAND in the foreground (its input is the
# caller's), its pid in $work/pids, so that the run's end stops it too
# (the deadline below, a signal), not only the script around it.
tracked() {
  "$@" <&0 &
  local p=$!
  echo "$p" >>"$work/pids"
  wait "$p"
}

# bench_deadline SECONDS REPORT: when the run is still going SECONDS after
# this call, the function REPORT says where it stood (its last line the
# reason) and the run ends (its exit trap cleans up). A test's runner
# kills a run at its timeout without a word; this says it first. Empty
# SECONDS: no deadline. Needs bench_workdir.
bench_deadline() {
  [ -n "$1" ] || return 0
  local script=$$ limit=$1 report=$2
  (
    trap - EXIT ERR
    end=$(($(date +%s) + limit))
    while [ "$(date +%s)" -lt "$end" ]; do
      kill -0 "$script" 2>/dev/null || exit 0
      sleep 1
    done
    "$report" "no end within $limit s"
    kill -TERM "$script"
  ) &
  pids+=($!)
}

bench_cleanup() {
  if [ -f "$work/pids" ]; then mapfile -t -O "${#pids[@]}" pids <"$work/pids"; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}

# free_port: a loopback port for a daemon of this script. Taken as the
# test programs take theirs: below the ephemeral range (where nobody's
# outgoing connection lands) and reserved by a lock on a file named for it in
# /tmp/zoxqm-test-ports, which other scripts and tests honour; a small
# process holds the lock until this script's shell ends.
free_port() {
  python3 - "$$" <<'PY'
import fcntl, os, random, socket, sys, time
shell = int(sys.argv[1])
folder = "/tmp/zoxqm-test-ports"
try:
    os.mkdir(folder, 0o1777)
    os.chmod(folder, 0o1777)
except FileExistsError:
    pass
for port in random.sample(range(20000, 32000), 12000):
    fd = os.open(f"{folder}/{port}", os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        continue
    free = True
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("", port))
        except OSError:
            free = False
        s.close()
    if not free:
        os.close(fd)
        continue
    print(port, flush=True)
    if os.fork() == 0:
        # The holder: detached from the caller's output, it keeps the lock
        # while the script's shell lives.
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        for f in (0, 1, 2):
            os.dup2(devnull, f)
        while os.path.exists(f"/proc/{shell}"):
            time.sleep(1)
    os._exit(0)
sys.exit("no free port")
PY
}

# admin_port LOG [Http|Https]: the administration port a daemon logs in
# LOG, waited for up to a minute; fails when none shows.
admin_port() {
  local log=$1 kind=${2:-Http} port
  local scheme=${kind,}
  for _ in $(seq 600); do
    port=$(grep -o "$kind interface - $scheme://[^ ]*" "$log" 2>/dev/null |
      sed 's/.*:\([0-9]*\)\/$/\1/' | tail -1 || true)
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  return 1
}

# nginx_conf LISTEN ROOT TYPES [SERVER LINE...]: $work/nginx.conf for one
# worker serving ROOT statically, one request per connection.
nginx_conf() {
  local listen=$1 root=$2 types=$3 line
  shift 3
  {
    cat <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  types { $types }
  client_body_temp_path $work/nginx_body;
  proxy_temp_path $work/nginx_proxy;
  fastcgi_temp_path $work/nginx_fastcgi;
  uwsgi_temp_path $work/nginx_uwsgi;
  scgi_temp_path $work/nginx_scgi;
  server {
    listen $listen;
    root $root;
CONF
    for line in "$@"; do echo "    $line"; done
    echo "  }"
    echo "}"
  } >"$work/nginx.conf"
}

# median: the median of the numbers on its input (separated by blanks,
# ';' or new lines), the mean of the middle two for an even count; "-"
# when there is none.
median() {
  tr ' ;' '\n\n' | awk 'NF' | sort -g |
    awk '{v[NR]=$1} END {if (NR==0) print "-"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

# median_column K: the median of the K-th field of the ';'-separated
# records on its input (the records `ab_stats` gives).
median_column() { tr ';' '\n' | awk -v k="$1" 'NF {print $k}' | median; }

# ratio A B [FORMAT]: A / B printed with FORMAT (default %.2f); "-" when B
# is not above 0.
ratio() {
  awk -v a="$1" -v b="$2" -v f="${3:-%.2f}" 'BEGIN {if (b > 0) printf f, a / b; else printf "-"}'
}

# ab_mean URL [ab args...]: one `ab -n $count -c 1` run, the mean time per
# request in ms.
ab_mean() {
  local url=$1
  shift
  ab -q -n "$count" -c 1 "$@" "$url" 2>&1 | awk '/Time per request/ && /mean\)$/ {print $4; exit}'
}

# ab_stats URL N C [ab args...]: one `ab -n N -c C` run as "rate p50 p99
# non-2xx" (requests/s, ms, ms, answers); 0s when ab fails.
ab_stats() {
  local url=$1 n=$2 c=$3 out
  shift 3
  out=$(ab -q -n "$n" -c "$c" "$@" "$url" 2>&1) || { echo "0 0 0 0"; return; }
  local rate p50 p99 bad
  rate=$(awk '/Requests per second/ {print $4}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx responses/ {print $3}' <<<"$out")
  echo "${rate:-0} ${p50:-0} ${p99:-0} ${bad:-0}"
}

# Result lines "name ... key=value ...": field KEY LINE gives the value;
# values, median and range work on space-separated figures.
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
values() { tr ' ' '\n' <<<"$1" | grep . || true; }
range() { sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {if (NR) printf "%s-%s", lo, hi; else print "-"}'; }

# compare_row LABEL OURS OTHERS: the medians of two sides, their ratio and
# their ranges, one line (columns as compare_header's).
compare_header() { printf '%-40s %12s %12s %7s  %s\n' "case" "$1" "$2" "ratio" "ranges"; }
compare_row() {
  local o t r
  o="$(values "$2" | median)"
  t="$(values "$3" | median)"
  r="-"
  if [[ "$t" != "-" && "$o" != "-" ]]; then r="$(ratio "$o" "$t")"; fi
  printf '%-40s %12s %12s %7s  %s / %s\n' "$1" "$o" "$t" "$r" "$(values "$2" | range)" "$(values "$3" | range)"
}

# pinned NAME CPUS: the array NAME becomes a taskset prefix for the
# processors CPUS (a taskset list), empty when CPUS is: "${NAME[@]}" PROGRAM
# then runs PROGRAM on them, so that each side of a measurement keeps its
# own processors on a shared machine (and $! stays the program's pid).
pinned() {
  local -n into=$1
  into=()
  [ -z "$2" ] || into=(taskset -c "$2")
}

# beside_fetch_loops RUN URL...: the figure the command RUN prints, taken
# while one `ab -c 1` loop per URL fetches it. Each loop runs behind the
# words of the array fetch_prefix (a namespace, a taskset; may be empty),
# in a process group of its own that is stopped as a group: stopping only
# the shell that started it left ab running into the next runs.
beside_fetch_loops() {
  local run=$1 loops=() u r
  shift
  for u in "$@"; do
    setsid "${fetch_prefix[@]}" ab -q -t 3600 -n 10000000 -c 1 "$u" >/dev/null 2>&1 &
    loops+=($!)
  done
  r=$($run)
  for u in "${loops[@]}"; do
    kill -- "-$u" 2>/dev/null || true
    wait "$u" 2>/dev/null || true
  done
  echo "$r"
}

# paired_rounds LABEL PAIRS A B: PAIRS pairs of one run of the command A and
# one of B (each prints one figure), A first in odd pairs and B first in even
# ones (A B B A ...), so that a drift in the machine's load falls on both
# sides alike; prints every pair with its ratio B / A, then the median of
# the per-pair ratios with its quartiles and range. A run that prints no
# figure fails the script. The ratios go to $work/LABEL.ratios.
paired_rounds() {
  local label=$1 pairs=$2 a=$3 b=$4 k va vb
  : >"$work/$label.ratios"
  printf '%s: pair, A (%s), B (%s), B/A\n' "$label" "$a" "$b"
  for k in $(seq "$pairs"); do
    if ((k % 2)); then
      va=$($a) vb=$($b)
    else
      vb=$($b) va=$($a)
    fi
    if [[ -z "$va" || -z "$vb" ]]; then
      # Through the caller's `fail`, where it has one, the reason comes last.
      ! declare -F fail >/dev/null || fail "$label: pair $k gave no figure"
      echo "$label: pair $k gave no figure"
      exit 1
    fi
    printf '%s %3d %12s %12s %7s\n' "$label" "$k" "$va" "$vb" "$(ratio "$vb" "$va" %.3f)"
    echo "$va $vb" >>"$work/$label.ratios"
  done
  python3 - "$work/$label.ratios" "$label" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
r = sorted(b / a for a, b in rows if a > 0)
q = statistics.quantiles(r, n=4, method="inclusive") if len(r) > 1 else [r[0]] * 3
print(f"{sys.argv[2]}: B/A per pair median {statistics.median(r):.3f} "
      f"(quartiles {q[0]:.3f}-{q[2]:.3f}, range {r[0]:.3f}-{r[-1]:.3f}, {len(r)} pairs); "
      f"medians A {statistics.median(a for a, _ in rows):g}, B {statistics.median(b for _, b in rows):g}")
PY
}
