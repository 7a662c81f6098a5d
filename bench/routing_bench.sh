#!/bin/bash
# Routing between two local networks, in one run. Needs root, iproute2,
# python3 and a default build (qmd, qmrd, qmrd_config, qm_probe,
# qm_pubsub).
#
# Hosts made of network namespaces:
#   switch A: a1 and a2 (qmd), ra (qmrd; local network "east" on service
#             7600, exporting "east.>", importing "svc.>")
#   switch B: b1 (qmd), rb (qmrd; "west.lan", importing "east.>",
#             exporting "svc.>")
#   WAN:      a point-to-point link ra-rb.
# Parts (PARTS, a comma list; all by default):
#   throughput  the same programs (bench/qm_pubsub.cpp) RUNS times each,
#               alternately: a1 -> a2 on one switch through qmd only, and
#               a1 -> ra -> rb -> b1 routed; COUNT messages of 128 B and of
#               1 KiB (a run that loses or reorders one fails), then RR
#               request/replies of 128 B, a2 -> a1 and b1 -> a1 (p50,
#               p99). Ratios: routed / one-network rate (goal >= 0.5) and
#               routed p50 / one-network p50 (goal <= 3).
#   travel      TRAVELS times: a fresh subscription on b1 (from the moment
#               its daemon has it) to its first routed message, while a1
#               publishes every 5 ms.
#   storm       STORM subjects subscribed by one client on b1; the time
#               until ra has received them all (its -debug 2 lines),
#               against the metering floor: the bytes rb's link to ra
#               carried meanwhile (the subscription messages in their link
#               framing, a little more than the meter counts) / 8192 x
#               0.02 s (goal <= 1.5x).
#   resync      RESYNC subjects subscribed by a client on a1; ra restarted;
#               the time from its start until it holds them all again.
#   pages       ra's state pages (administration on its loopback, an
#               administrator "ops"), in PAIRS pairs of short runs, the two
#               sides of a pair in A B B A order, every pair printed with
#               its ratio and the median of the per-pair ratios with its
#               quartiles and range (on a shared machine the load moves
#               single runs by several times; pairs close in time cancel
#               it): while routed traffic flows, "router_connection_state"
#               of the link to rb over HTTPS with the log-in against
#               "index.html" the same way (goal: at most 2x; a status page
#               asked over HTTPS is sent back to HTTP, so this is the
#               redirect's cost), then against nginx (one worker, no
#               keep-alive, in ra's namespace, TLS with an RSA-2048 key as
#               the daemon's own) serving a static copy of the page, each
#               side `ab -c 1` for PAGE_SECONDS (QUIET=1: the first pairs
#               also with no traffic); then the routed 128 B rate a1 -> b1
#               alone against beside two ab loops on "neighbors_state" and
#               "local_subs" (goal: at least 0.95), runs of about
#               RUN_SECONDS (the count taken from first runs alone).
#               PAGE_PAIRS (PAIRS by default; 0: none) pairs of the pages.
# Each side keeps its own processors (taskset lists; empty: unpinned): ra
# RA_CPUS (2,3), the other daemons HOST_CPUS (4,5), the publishing and
# subscribing programs TRAFFIC_CPUS (6), the page fetchers FETCH_CPUS (7).
#
#   bash bench/routing_bench.sh                      # 3 runs, 100,000 subjects
#   RUNS=5 COUNT=200000 PARTS=throughput bash bench/routing_bench.sh
#   PARTS=pages PAIRS=40 bash bench/routing_bench.sh
#   QM_BENCH_SMALL=1 bash bench/routing_bench.sh     # CI: small counts, no figure judged
set -eEuo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/default}
RUNS=${RUNS:-3}
COUNT=${COUNT:-100000}
RR=${RR:-5000}
TRAVELS=${TRAVELS:-5}
STORM=${STORM:-100000}
RESYNC=${RESYNC:-10000}
PAIRS=${PAIRS:-30}
PAGE_PAIRS=${PAGE_PAIRS:-$PAIRS}
PAGE_SECONDS=${PAGE_SECONDS:-3}
RUN_SECONDS=${RUN_SECONDS:-3}
PARTS=${PARTS:-throughput,travel,storm,resync,pages}
# Pinned by default where processors 2-7 are there to take, and not in
# the short runs (CI may run on fewer processors).
pins=
[ -n "${QM_BENCH_SMALL:-}" ] || ! taskset -c 2-7 true 2>/dev/null || pins=1
RA_CPUS=${RA_CPUS-${pins:+2,3}}
HOST_CPUS=${HOST_CPUS-${pins:+4,5}}
TRAFFIC_CPUS=${TRAFFIC_CPUS-${pins:+6}}
FETCH_CPUS=${FETCH_CPUS-${pins:+7}}
if [ -n "${QM_BENCH_SMALL:-}" ]; then
  # Every part once with its checks, as little as shows them: two short
  # pairs of page rounds (each fetch must answer), and the routers' timers
  # (hellos, the designated router's election, the wait after ra's
  # restart) at the tests' scale. No figure is judged.
  RUNS=1 COUNT=2000 RR=200 TRAVELS=1 STORM=2000 RESYNC=500 PAIRS=2 PAGE_SECONDS=1 RUN_SECONDS=0 PAGE_PAIRS=2
  export ZOXQM_TEST_TIME_SCALE=0.2
fi
qmd=$build/qmd/qmd
qmrd=$build/qmd/qmrd
config=$build/qmd/qmrd_config
probe=$build/qmd/qm_probe
pubsub=$build/bench/qm_pubsub
NETWORK="eth0;239.97.3.1"
source bench/bench_kit.sh
bench_need_netns "$qmd" "$qmrd" "$config" "$probe" "$pubsub"
part() { [[ ",$PARTS," == *",$1,"* ]]; }

bench_workdir routing_bench
pinned on_traffic "$TRAFFIC_CPUS"
pinned on_fetchers "$FETCH_CPUS"
pinned on_ra "$RA_CPUS"
P=zqrb$$
source scripts/routing_hosts.sh

# A failed run shows why: the ends of the daemons' logs, the probes'
# answers and the programs' errors, then the reason, last (CI keeps only
# the end of a failed test's output); its folder is kept for the whole
# logs.
stalled() {
  local f
  for f in "$work"/*.log "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] || continue
    echo "---- ${f##*/}"
    tail -15 "$f"
  done
  shown=1
}
shown=
# fail TEXT...: the run ends, with TEXT as its reason (the first reason
# given wins: a failure in a command substitution ends it before its
# caller's).
fail() {
  [ -s "$work/why" ] || printf '%s\n' "$@" >"$work/why"
  exit 1
}
# A command that fails where nothing above says why (errexit) names itself;
# only the script's own shell, not a substitution inside it.
# shellcheck disable=SC2154 # rc is set in the trap itself
trap 'rc=$?; [ "$BASHPID" != "$$" ] || [ -s "$work/why" ] ||
  echo "line $LINENO: \"$BASH_COMMAND\" ended with status $rc" >"$work/why"' ERR
# last_error: the last line the programs wrote to their errors.
last_error() { tail -n 1 "$work/pubsub.err" 2>/dev/null || true; }
on_exit() {
  local rc=$?
  if [ "$rc" != 0 ] || [ -s "$work/why" ]; then
    [ -n "$shown" ] || stalled
    KEEP=1
    if [ -s "$work/why" ]; then
      while IFS= read -r line; do echo "routing_bench: $line"; done <"$work/why"
    else
      echo "routing_bench: (the reason is the last line before the logs)"
    fi
    echo "routing_bench: FAILED (status $rc), $SECONDS s into the run; the logs are kept in $work"
  fi
  # The kit stops the pids; the namespaces made here go after them.
  bench_cleanup
  routing_hosts_cleanup
}
trap on_exit EXIT
# Said before the test's runner would end the run without a word
# (QM_BENCH_DEADLINE seconds; CTest passes one below its timeout): the
# run then stops through its exit trap, which reports (a reason given is
# a failure, whatever the status a signal leaves) and deletes its
# namespaces.
deadline_report() { echo "$1" >"$work/why"; }
bench_deadline "${QM_BENCH_DEADLINE:-}" deadline_report

# lines FILE TEXT: how many lines of FILE hold TEXT.
lines() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
switch sa 211 a1 a2 ra
switch sb 212 b1 rb
wan ra rb 213
router ra "router ra" "logging 3" "lan ra east 7600 $NETWORK 1" "export ra east east.>" \
  "import ra east svc.> 1" "neighbor ra rb 10.213.0.2 7501 - 0 1 0 0"
router rb "router rb" "logging 1" "lan rb west.lan 7600 $NETWORK 1" \
  "import rb west.lan east.> 1" "export rb west.lan svc.>" "neighbor rb ra - 0 - 7501 1 0 0"
ROUTING_CPUS=$HOST_CPUS daemon rb "$qmrd" -store "$work/rb.store" -logfile "$work/rb.log" -debug 3
# ra logs each subscription it receives (logging 2, -debug 2): the storm and the
# resync count those lines.
ra_log=$work/ra.log
ROUTING_ADMIN=1 ROUTING_CPUS=$RA_CPUS daemon ra "$qmrd" -store "$work/ra.store" -logfile "$ra_log" -debug 2 3
ra=$started
for h in a1 a2 b1; do ROUTING_CPUS=$HOST_CPUS daemon "$h" "$qmd" -logfile "$work/$h.log"; done
wait_log "$ra_log" "Connected to rb."
wait_log "$ra_log" "Designated router for east: "
wait_log "$work/rb.log" "Designated router for west.lan: "

# run SUBSCRIBER-HOST SIZE [COUNT]: one qm_pubsub pubsub from a1; its rate.
pubsub_run() {
  ip netns exec "${P}a1" env QM_PUBSUB_NETWORK="$NETWORK" QM_PUBSUB_SUBJECT=east.bench.x \
    QM_PUBSUB_PEER_NETNS="$P$1" QM_PUBSUB_PEER_DAEMON=tcp:7500 \
    "${on_traffic[@]}" "$pubsub" pubsub "${3:-$COUNT}" "$2" tcp:7500 2>>"$work/pubsub.err" |
    sed -n 's/.*e2e_msgs_per_s=\([0-9]*\).*/\1/p'
}

# ---- 1. Throughput and request/reply ------------------------------------------
if part throughput; then
  # Long-lived listeners hold the interest, so that each run's fresh
  # subscriber or replier finds the routed path open: b1 and a2 listen to
  # the data, a1 to the requests.
  probe pb1 b1
  probe pa2 a2
  probe pa1 a1
  ask pb1 "listen east.bench.> quiet" listening >/dev/null
  ask pa2 "listen east.bench.> quiet" listening >/dev/null
  ask pa1 "listen svc.bench.> quiet" listening >/dev/null
  ask pa1 "serve svc.bench.req" serving >/dev/null
  end=$((SECONDS + 60))
  until [ "$(ask pb1 "count east.bench.>" count | cut -d' ' -f3)" -gt 0 ]; do
    [ $SECONDS -lt $end ] || fail "no data crossed from east to west.lan within 60 s"
    ask pa1 "send east.bench.warm 0 1 0" sent >/dev/null
    sleep 0.2
  done
  until [ "$(ask pb1 "request svc.bench.req 1 2" replied)" = "replied 1 0" ]; do
    [ $SECONDS -lt $end ] || fail "no request from west.lan answered within 60 s"
  done
  ask pa1 "unlisten svc.bench.req" unlistened >/dev/null

  # rr REQUESTER-HOST: request/replies to a1; "p50 p99" in microseconds.
  rr_run() {
    ip netns exec "${P}$1" env QM_PUBSUB_NETWORK="$NETWORK" \
      QM_PUBSUB_REQUEST_SUBJECT=svc.bench.req QM_PUBSUB_PEER_NETNS="${P}a1" \
      QM_PUBSUB_PEER_DAEMON=tcp:7500 "${on_traffic[@]}" "$pubsub" reqrep "$RR" 128 tcp:7500 \
      2>>"$work/pubsub.err" |
      sed -n 's/.*rtt_us_p50=\([0-9.]*\) p90=[0-9.]* p99=\([0-9.]*\).*/\1 \2/p'
  }
  echo "run  one/s@128  routed/s@128  one/s@1K  routed/s@1K  one-rr p50/p99 us  routed-rr p50/p99 us"
  : >"$work/runs"
  for run in $(seq "$RUNS"); do
    # A run that loses or reorders a message fails, with qm_pubsub's word.
    o128=$(pubsub_run a2 128) || fail "run $run, a1 -> a2, 128 B: $(last_error)"
    r128=$(pubsub_run b1 128) || fail "run $run, a1 -> b1 routed, 128 B: $(last_error)"
    o1k=$(pubsub_run a2 1024) || fail "run $run, a1 -> a2, 1 KiB: $(last_error)"
    r1k=$(pubsub_run b1 1024) || fail "run $run, a1 -> b1 routed, 1 KiB: $(last_error)"
    orr=$(rr_run a2) || fail "run $run, request/reply a2 -> a1: $(last_error)"
    rrr=$(rr_run b1) || fail "run $run, request/reply b1 -> a1 routed: $(last_error)"
    for v in "$o128" "$r128" "$o1k" "$r1k" "$orr" "$rrr"; do
      [ -n "$v" ] || fail "run $run gave no figure: $(last_error)"
    done
    echo "$run    $o128  $r128  $o1k  $r1k  ${orr/ //}  ${rrr/ //}"
    echo "$o128 $r128 $o1k $r1k $orr $rrr" >>"$work/runs"
  done
  python3 - "$work/runs" <<'EOF'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
col = lambda i: [r[i] for r in rows]
med = lambda i: statistics.median(col(i))
rng = lambda i: f"{min(col(i)):.0f}-{max(col(i)):.0f}"
print(f"medians: 128 B routed/one {med(1) / med(0):.2f} (one {rng(0)}/s, routed {rng(1)}/s); "
      f"1 KiB routed/one {med(3) / med(2):.2f} (one {rng(2)}/s, routed {rng(3)}/s)")
print(f"request/reply p50 routed/one {med(6) / med(4):.2f} (one p50 {rng(4)} us p99 {rng(5)} us; "
      f"routed p50 {rng(6)} us p99 {rng(7)} us)")
EOF
fi

# ---- 1b. The state pages beside routed traffic ------------------------------------
if part pages; then
  command -v ab >/dev/null || fail "needs ab (apache2-utils)"
  inra() { ip netns exec "${P}ra" "$@"; }
  admin_port "$ra_log" Https >/dev/null || fail "ra has no HTTPS administration"
  inra curl -sk -o /dev/null --data "type=Add/Update&user=ops&pass1=pw-ops.1&pass2=pw-ops.1" \
    https://127.0.0.1:7581/security-configure
  slot=$(inra curl -s http://127.0.0.1:7580/neighbors_state |
    sed -n 's/.*router_connection_state?ra:\([0-9]*\)".*/\1/p' | head -1)
  [ -n "$slot" ] || fail "ra shows no connected neighbour"
  # The static copy nginx serves, with the daemon's refresh and form.
  nginx=$(command -v nginx || true)
  if [ -n "$nginx" ] && command -v openssl >/dev/null; then
    openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 \
      -keyout "$work/nginx-key.pem" -out "$work/nginx-cert.pem" 2>/dev/null
    mkdir -p "$work/root"
    inra curl -sk -u ops:pw-ops.1 -o "$work/root/connection.html" \
      "https://127.0.0.1:7581/router_connection_state?ra:$slot"
    grep -q 'id="outmsg"' "$work/root/connection.html" || fail "no statistics page"
    nginx_conf "127.0.0.1:7590 ssl" "$work/root" "text/html html;" \
      "ssl_certificate $work/nginx-cert.pem;" "ssl_certificate_key $work/nginx-key.pem;" \
      "ssl_protocols TLSv1.2 TLSv1.3;"
    # Not through the function: $! must be nginx itself, which the kit stops.
    # On ra's processors, where the daemon serves its pages.
    ip netns exec "${P}ra" "${on_ra[@]}" "$nginx" -c "$work/nginx.conf" &
    pids+=($!)
    for _ in $(seq 300); do
      inra curl -sk -o /dev/null https://127.0.0.1:7590/connection.html && break
      sleep 0.1
    done
  else
    nginx=
    echo "(no nginx or openssl: the statistics page has no static reference)"
  fi
  probe pb1p b1
  ask pb1p "listen east.bench.> quiet" listening >/dev/null
  # fetch URL: the mean ms a fetch of `ab -c 1` for PAGE_SECONDS over HTTPS
  # with the log-in, from the fetchers' processors.
  # ab stops at its time limit with no figure when not one fetch finished
  # by then (Complete requests: 0, none failed): a page that took longer
  # at a busy moment, not a failure. Such a run is made again with twice
  # the time, twice at most, and said on stderr. A run that still gives no
  # figure leaves ab's words in fetch.out, which a failed run shows.
  fetch() {
    local out ms seconds=$PAGE_SECONDS try
    for try in 1 2 3; do
      out=$(inra "${on_fetchers[@]}" ab -q -t "$seconds" -n 10000000 -c 1 -f TLS1.2 \
        -A ops:pw-ops.1 "$1" 2>&1) || true
      ms=$(awk '/Time per request/ && /mean\)$/ {print $4; exit}' <<<"$out")
      [ -z "$ms" ] && grep -q '^Complete requests: *0$' <<<"$out" &&
        grep -q '^Failed requests: *0$' <<<"$out" && ((try < 3)) || break
      echo "(no fetch of $1 finished within $seconds s: again over $((seconds * 2)) s)" >&2
      seconds=$((seconds * 2))
    done
    [ -n "$ms" ] || printf '%s\n%s\n' "ab on $1 gave no figure:" "$out" >"$work/fetch.out"
    echo "$ms"
  }
  conn_page() { fetch "https://127.0.0.1:7581/router_connection_state?ra:$slot"; }
  index_page() { fetch "https://127.0.0.1:7581/index.html"; }
  static_page() { fetch "https://127.0.0.1:7590/connection.html"; }
  # rate_alone, rate_beside: the routed 128 B rate a1 -> b1 of one run of
  # $pair_count messages, alone and while one ab loop per page fetches it
  # in ra.
  rate_alone() { pubsub_run b1 128 "$pair_count"; }
  fetch_prefix=(ip netns exec "${P}ra" "${on_fetchers[@]}")
  rate_beside() {
    beside_fetch_loops rate_alone http://127.0.0.1:7580/neighbors_state \
      "http://127.0.0.1:7580/local_subs?ra:7600"
  }
  # drained: waits until the traffic still in the routers has reached b1,
  # so that the next measured run does not queue behind it on a loaded
  # machine: a marker sent from a1 after the traffic has arrived at b1 (the
  # path keeps a publisher's order). A marker lost while the routers were
  # swamped is sent again every 5 s.
  probe pa1p a1
  ask pb1p "listen east.bench.mark quiet" listening >/dev/null
  drained() {
    local before now i
    before=$(ask pb1p "count east.bench.mark" "count east.bench.mark" | awk '{print $3}')
    for i in $(seq 600); do
      ((i % 25 == 1)) && ask pa1p "send east.bench.mark 1 1 0" sent >/dev/null
      now=$(ask pb1p "count east.bench.mark" "count east.bench.mark" | awk '{print $3}')
      [ "$now" -gt "$before" ] && return 0
      sleep 0.2
    done
    fail "no marker from a1 reached b1 within 120 s of the traffic's end"
  }
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); ra on ${RA_CPUS:-any}, the other daemons" \
    "on ${HOST_CPUS:-any}, traffic on ${TRAFFIC_CPUS:-any}, fetchers on ${FETCH_CPUS:-any}"
  # With no traffic: what the routing thread's hold of the manager's lock
  # adds shows against it.
  [ -z "${QUIET:-}" ] || [ "$PAGE_PAIRS" = 0 ] || paired_rounds quiet-index-conn "$PAGE_PAIRS" \
    index_page conn_page
  # Traffic in its own process group, stopped with its subscriber; on a
  # subject of its own, so that none of it reaches the measured runs. Only
  # with page pairs to run: stopped at once, its group might not exist yet.
  if [ "$PAGE_PAIRS" != 0 ]; then
    setsid ip netns exec "${P}a1" env QM_PUBSUB_NETWORK="$NETWORK" QM_PUBSUB_SUBJECT=east.bench.t \
      QM_PUBSUB_PEER_NETNS="${P}b1" QM_PUBSUB_PEER_DAEMON=tcp:7500 \
      "${on_traffic[@]}" "$pubsub" pubsub 1000000000 128 tcp:7500 >/dev/null 2>&1 &
    traffic=$!
    paired_rounds flowing-index-conn "$PAGE_PAIRS" index_page conn_page
    [ -z "$nginx" ] ||
      paired_rounds flowing-nginx-conn "$PAGE_PAIRS" static_page conn_page
    kill -- "-$traffic" 2>/dev/null || true
    wait "$traffic" 2>/dev/null || true
    drained
  fi
  # About RUN_SECONDS a run, from the median of three runs alone (their
  # start-up included): one run at a busy moment would make every run short.
  pair_count=$COUNT
  first=$(for _ in 1 2 3; do rate_alone; done | median)
  [ "$first" != - ] || fail "the first routed runs failed"
  if [ "$RUN_SECONDS" != 0 ]; then
    pair_count=$(python3 -c "print(max(10000, int($first * $RUN_SECONDS) // 1000 * 1000))")
  fi
  echo "routed runs of $pair_count messages; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  paired_rounds routed-alone-beside "$PAIRS" rate_alone rate_beside
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

# ---- 2. Interest travel ---------------------------------------------------------
if part travel; then
  python3 - "$P" "$probe" "$work" "$NETWORK" "$TRAVELS" <<'EOF'
import os, subprocess, sys, threading, time
P, probe, work, network, travels = sys.argv[1:6]
def start(host):
    env = dict(os.environ, ZOXQM_IPC_DIR=f"{work}/{host}.ipc")
    p = subprocess.Popen(["ip", "netns", "exec", P + host, probe, "7600", network, "tcp:7500"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                         env=env)
    # A busy daemon may refuse the first tries ("start-failed" lines).
    while True:
        line = p.stdout.readline()
        if not line:
            sys.exit(f"the probe on {host} did not start")
        if line.strip() == "ready":
            return p
def until(p, prefix):
    while True:
        line = p.stdout.readline()
        if not line:
            sys.exit(f"the probe ended waiting for {prefix}")
        if line.startswith(prefix):
            return line
pub, sub = start("a1"), start("b1")
times = []
for k in range(int(travels)):
    subject = f"east.travel{k}"
    stop = threading.Event()
    def publish():
        n = 0
        while not stop.is_set():
            pub.stdin.write(f"send {subject}.x {n} 1 0\n")
            n += 1
            time.sleep(0.005)
    t = threading.Thread(target=publish)
    t.start()
    sub.stdin.write(f"listen {subject}.> loud\n")
    until(sub, "listening ")
    listened = time.monotonic()
    until(sub, f"msg {subject}.x")
    times.append(time.monotonic() - listened)
    stop.set()
    t.join()
    sub.stdin.write(f"unlisten {subject}.>\n")
    until(sub, "unlistened ")
for p in (pub, sub):
    p.stdin.write("quit\n")
    p.stdin.close()
    p.wait(60)
print("interest travel (b1's subscription to its first routed message): " +
      ", ".join(f"{t * 1000:.0f} ms" for t in times) + " (publisher every 5 ms)")
EOF
fi

# bytes HOST DEV: the payload bytes the device sent (its bytes less 66 per
# packet for the Ethernet, IP and TCP headers with time stamps).
payload() {
  local d=/sys/class/net/$2/statistics
  ip netns exec "$P$1" sh -c "echo \$((\$(cat $d/tx_bytes) - 66 * \$(cat $d/tx_packets)))"
}

# ---- 3. Subscription storm ------------------------------------------------------
if part storm; then
  mkfifo "$work/storm.in"
  before=$(payload rb wan0)
  had=$(lines "$ra_log" "Received subscription for [east.storm.")
  t0=$(date +%s.%N)
  ZOXQM_IPC_DIR=$work/b1.ipc ip netns exec "${P}b1" env QM_PUBSUB_NETWORK="$NETWORK" \
    "$pubsub" subscribe "$STORM" east.storm tcp:7500 <"$work/storm.in" >"$work/storm.out" 2>&1 &
  pids+=($!)
  exec {storm_fd}>"$work/storm.in"
  end=$((SECONDS + 600))
  tsub=
  until [ "$(lines "$ra_log" "Received subscription for [east.storm.")" -ge $((had + STORM)) ]; do
    [ $SECONDS -lt $end ] || fail "ra holds $(lines "$ra_log" "Received subscription for [east.storm.") of $STORM"
    [ -n "$tsub" ] || ! grep -q subscribed "$work/storm.out" || tsub=$(date +%s.%N)
    sleep 0.05
  done
  t1=$(date +%s.%N)
  [ -n "$tsub" ] || tsub=$t1
  after=$(payload rb wan0)
  python3 - "$STORM" "$t0" "$t1" "$before" "$after" "$tsub" <<'EOF'
import sys
n, t0, t1, before, after, tsub = sys.argv[1:7]
n = int(n)
took = float(t1) - float(t0)
client = float(tsub) - float(t0)
wire = int(after) - int(before)
# The floor of the bytes rb's link carried: the subscription messages in
# their link framing (a little more than the meter counts).
floor = wire / 8192 * 0.02
print(f"storm: {n} subjects on b1; ra holds all {took:.2f} s after the client began "
      f"({took - client:.2f} s after b1's daemon had them all); rb's link carried {wire} "
      f"bytes ({wire / n:.0f} a subject), floor {floor:.2f} s, ratio {took / floor:.2f} "
      f"({(took - client) / floor:.2f} from the daemon's last)")
EOF
  exec {storm_fd}>&-
fi

# ---- 4. Resync after ra restarts ---------------------------------------------------
if part resync; then
  mkfifo "$work/resync.in"
  ZOXQM_IPC_DIR=$work/a1.ipc ip netns exec "${P}a1" env QM_PUBSUB_NETWORK="$NETWORK" \
    "$pubsub" subscribe "$RESYNC" svc.resync tcp:7500 <"$work/resync.in" >"$work/resync.out" 2>&1 &
  pids+=($!)
  exec {resync_fd}>"$work/resync.in"
  wait_log "$work/resync.out" subscribed 300
  end=$((SECONDS + 300))
  until [ "$(lines "$ra_log" "Received subscription for [svc.resync.")" -ge "$RESYNC" ]; do
    [ $SECONDS -lt $end ] || fail "ra never held the $RESYNC subjects"
    sleep 0.05
  done
  kill "$ra"
  wait "$ra" 2>/dev/null || true
  ra_log=$work/ra.2.log
  t0=$(date +%s.%N)
  ROUTING_CPUS=$RA_CPUS daemon ra "$qmrd" -store "$work/ra.store" -logfile "$ra_log" -debug 2 3
  ra=$started
  wait_log "$ra_log" "Designated router for east: "
  t1=$(date +%s.%N)
  end=$((SECONDS + 300))
  until [ "$(lines "$ra_log" "Received subscription for [svc.resync.")" -ge "$RESYNC" ]; do
    [ $SECONDS -lt $end ] || fail "ra holds $(lines "$ra_log" "Received subscription for [svc.resync.") of $RESYNC after its restart"
    sleep 0.05
  done
  t2=$(date +%s.%N)
  python3 - "$RESYNC" "$t0" "$t1" "$t2" <<'EOF'
import sys
n, t0, t1, t2 = sys.argv[1], *map(float, sys.argv[2:5])
print(f"resync: ra restarted holds a1's {n} subjects again {t2 - t0:.2f} s after its start "
      f"({t2 - t1:.2f} s after it became east's designated router)")
EOF
  exec {resync_fd}>&-
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
