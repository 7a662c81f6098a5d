#!/bin/bash
# What the VTQ bridge costs, in one run against the stand-in realm
# (fakes/vtq). Needs a default build (cmake --preset default && cmake
# --build --preset default --target qmd-bridge vtq_realm vtq_peer qm_pubsub).
#
#   bash bench/bridge_bench.sh                # 3 runs, 128 B and 1 KiB
#   RUNS=5 N=50000 bash bench/bridge_bench.sh
#   PERF=<dir> ...     `perf record -g` of qmd-bridge during each bridged
#                      run (PERF_GRAPH=dwarf for deeper call graphs)
#
# One qmd-bridge whose file bridges the subject "bench.x" of service 7600
# to the endpoint q1 (format Bench: opaque d, string t from token 2), and
# per size and run:
#   plain    qm_pubsub publisher and local subscriber on "bench.y", which
#            no entry names: the daemon alone;
#   bridged  the same on "bench.x" while a vtq_peer subscribes to q1: the
#            local subscriber's rate, and the rate at which the bridged
#            copies reach the vtq_peer (first to last arrival);
#   direct   a vtq_peer publishing N messages of the same size straight to
#            q1, counted by the same kind of vtq_peer subscriber.
#   from VTQ a vtq_peer publishing N messages of format Back on q1, which
#            the bridge delivers under the subject "vtq" to a local qm_probe
#            listener (first to last arrival), against direct;
#   reqrep   qm_pubsub's request/reply round trips on "bench.ask", answered
#            on the VTQ side by a vtq_peer in answer mode, against the same
#            requests on "bench.req" answered by qm_pubsub's own replier
#            through the same daemon (p50 and p99).
# It prints the medians and four ratios: bridged/plain (the bridge's cost on
# the daemon, goal >= 0.7), bridge-to-VTQ/direct (the bridge against the
# stand-in's own ceiling, goal >= 0.5), from-VTQ/direct (goal >= 0.5) and
# the request/reply p50 across the bridge / through the daemon alone (goal
# <= 3). The bridge drops what does not fit its 1,024-record queue and logs
# it; the script prints how many copies the vtq_peer got, so a rate of
# fewer copies shows as such. PARTS="pub vtq reqrep" picks parts (all by
# default).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/default}
RUNS=${RUNS:-3}
N=${N:-20000}
cd "$ROOT"
source bench/bench_kit.sh
source scripts/qmd_start.sh
bench_workdir bridge_bench

cat >"$work/realm.json" <<'JSON'
{"formats": [{"name": "Bench", "fields": [{"name": "d", "kind": 0}, {"name": "t", "kind": 5}]},
             {"name": "Back", "fields": [{"name": "d", "kind": 0}, {"name": "t", "kind": 5}]},
             {"name": "Ask", "fields": [{"name": "d", "kind": 0}, {"name": "t", "kind": 5},
                                        {"name": "r", "kind": 9}]}],
 "endpoints": [{"name": "q1", "send": true, "receive": true}]}
JSON
"$BUILD/fakes/vtq/vtq_realm" "$work/realm.json" "$work/realm.sock" >"$work/realm.out" &
pids+=($!)
for _ in $(seq 300); do grep -q ready "$work/realm.out" 2>/dev/null && break; sleep 0.1; done
url="vtq+unix://$work/realm.sock"
cat >"$work/bridge.json" <<JSON
{"realm": {"url": "$url", "applicationName": "bench",
  "services": [{"port": "7600", "endpoints": ["q1"],
    "fromQM": [{"subjectName": "bench.x", "formatName": "Bench", "parseSubject": [{"t": 2}]},
               {"subjectName": "bench.ask", "formatName": "Ask", "parseSubject": [{"t": 2}],
                "replyFieldName": "r"}]}],
  "fromVTQ": [{"formatName": "Back", "assembleSubject": ["t"]}]}}
JSON
mkdir -m 1777 "$work/ipc"
export ZOXQM_IPC_DIR="$work/ipc"
start_qmd "$BUILD/qmd/qmd-bridge" "$work/qmd.log" "127.0.0.1:" -no-http -config "$work/bridge.json"
if [[ -z "$qmd_pid" ]]; then
  echo "qmd-bridge did not start; its log:" >&2
  cat "$work/qmd.log" >&2 || true
  exit 1
fi
pids+=("$qmd_pid")
daemon="tcp:127.0.0.1:$port"
echo "qmd-bridge on $daemon; N=$N, $RUNS runs; load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# A line-driven program that counts the lines of the messages it gets:
# prints "<count> <msgs/s>" (first to last arrival) once COUNT came or
# nothing came for 5 s after the first. Writes $work/sub.ready once the
# program confirmed its subscription, before the first message can arrive.
#   line_counter COUNT SUBSCRIBE READY_PREFIX MESSAGE_PREFIX PROGRAM ARGS...
line_counter() {
  python3 - "$work/sub.ready" "$@" <<'PY'
import os, select, subprocess, sys, time
ready, want, subscribe, confirmed, message = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6]
p = subprocess.Popen(sys.argv[6:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
p.stdin.write(subscribe.encode() + b"\n"); p.stdin.flush()
confirmed, message = confirmed.encode(), message.encode()
# The pipe is read in chunks and split here: a buffered readline would keep
# lines in its own buffer while select waits on the empty pipe.
fd = p.stdout.fileno()
count, first, last, pending, done = 0, None, None, b"", False
while not done:
    r, _, _ = select.select([fd], [], [], 5 if first else 600)
    if not r:
        break
    chunk = os.read(fd, 1 << 20)
    if not chunk:
        break
    now = time.monotonic()
    lines = (pending + chunk).split(b"\n")
    pending = lines.pop()
    for line in lines:
        if line.startswith(confirmed):
            open(ready, "w").close()
        elif line.startswith(message):
            last = now
            first = first or last
            count += 1
            if count == want:
                done = True
                break
p.stdin.write(b"quit\n"); p.stdin.close(); p.kill(); p.wait()
rate = (count - 1) / (last - first) if count > 1 and last > first else 0
print(count, round(rate))
PY
}
# A vtq_peer subscribed to q1 that counts what arrives without printing it
# (a line of 2 KiB of hex per 1 KiB message would cost the shared cores more
# than the bridge does): prints "<count> <msgs/s>" (first to last arrival)
# once COUNT came or the count stood still for 5 s after the first.
counter() {
  python3 - "$work/sub.ready" "$1" "$BUILD/fakes/vtq/vtq_peer" "$url" <<'PY'
import subprocess, sys, time
ready, want = sys.argv[1], int(sys.argv[2])
p = subprocess.Popen(sys.argv[3:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
def ask(line, answer):
    p.stdin.write(line + "\n"); p.stdin.flush()
    for got in p.stdout:
        if got.startswith(answer):
            return got.split()
    sys.exit("vtq_peer ended")
ask("tally q1", "subscribed")
open(ready, "w").close()
count, rate, seen, still = 0, 0, 0, time.monotonic()
while count < want:
    time.sleep(0.2)
    _, count, rate = ask("tallied", "tallied")
    count, now = int(count), time.monotonic()
    if count != seen:
        seen, still = count, now
    elif now - still > (5 if count else 600):
        break
p.stdin.write("quit\n"); p.stdin.close(); p.wait()
print(count, rate)
PY
}
# A qm_probe listener on "vtq" (a client of the daemon).
probe_counter() {
  line_counter "$1" "listen vtq loud" "listening vtq" "msg vtq" "$BUILD/qmd/qm_probe" 7600 "" "$daemon"
}
wait_ready() {
  for _ in $(seq 600); do [[ -f "$work/sub.ready" ]] && return; sleep 0.1; done
  echo "the vtq_peer subscriber did not start" >&2
  exit 1
}
# Starts the counting side ($1), publishes $N messages of the payload from a
# VTQ peer with the given type and t= field, and reads the count into n and
# rate.
vtq_run() {
  rm -f "$work/sub.ready"
  "$1" "$N" >"$work/count" &
  c=$!
  pids+=("$c")
  wait_ready
  printf 'count %s pub q1 %s d=%s t=%s\nquit\n' "$N" "$2" "$payload" "$3" |
    "$BUILD/fakes/vtq/vtq_peer" "$url" >/dev/null
  wait "$c"
  read -r n rate <"$work/count"
}
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }

parts=${PARTS:-pub vtq reqrep}
has() { [[ " $parts " == *" $1 "* ]]; }
# p50 and p99 of a qm_pubsub reqrep line.
rtt() { sed -n "s/.*rtt_us_p50=\([0-9.]*\) .* p99=\([0-9.]*\) .*/\1 \2/p" <<<"$1"; }

for size in ${SIZES:-128 1024}; do
  plain="" bridged="" tovtq="" direct="" got="" fromvtq="" fromgot=""
  p50plain="" p99plain="" p50vtq="" p99vtq=""
  payload=$(head -c "$size" /dev/zero | tr '\0' 'x')
  for _ in $(seq "$RUNS"); do
    if has vtq || has pub; then
      vtq_run counter Bench x
      direct+=" $rate"
    fi
    if has vtq; then
      vtq_run probe_counter Back vtq
      fromvtq+=" $rate"; fromgot+=" $n"
    fi
    if has reqrep; then
      read -r a b <<<"$(rtt "$("$BUILD/bench/qm_pubsub" reqrep "$N" "$size" "$daemon")")"
      p50plain+=" $a"; p99plain+=" $b"
      coproc answerer { "$BUILD/fakes/vtq/vtq_peer" "$url"; }
      echo "sub q1" >&"${answerer[1]}"
      echo "answer q1 1 Back t=ans" >&"${answerer[1]}"
      while read -r line <&"${answerer[0]}"; do [[ "$line" == answering* ]] && break; done
      r=$(QM_PUBSUB_NO_REPLIER=1 QM_PUBSUB_REQUEST_SUBJECT=bench.ask \
        "$BUILD/bench/qm_pubsub" reqrep "$N" "$size" "$daemon")
      read -r a b <<<"$(rtt "$r")"
      p50vtq+=" $a"; p99vtq+=" $b"
      echo quit >&"${answerer[1]}"
      wait "$answerer_PID" || true
    fi
    has pub || continue
    r=$(QM_PUBSUB_SUBJECT=bench.y "$BUILD/bench/qm_pubsub" pubsub "$N" "$size" "$daemon")
    plain+=" $(field e2e_msgs_per_s "$r")"

    rm -f "$work/sub.ready"
    counter "$N" >"$work/count" &
    c=$!
    pids+=("$c")
    wait_ready
    perf_pid=""
    if [ -n "${PERF:-}" ]; then
      mkdir -p "$PERF"
      perf record -q --call-graph "${PERF_GRAPH:-fp}" -o "$PERF/bridged.$size.data" -p "$qmd_pid" >/dev/null 2>&1 &
      perf_pid=$!
      sleep 1  # perf attaches before the run starts
    fi
    r=$(QM_PUBSUB_SUBJECT=bench.x "$BUILD/bench/qm_pubsub" pubsub "$N" "$size" "$daemon")
    if [ -n "$perf_pid" ]; then kill -INT "$perf_pid" 2>/dev/null || true; wait "$perf_pid" || true; fi
    bridged+=" $(field e2e_msgs_per_s "$r")"
    wait "$c"
    read -r n rate <"$work/count"
    tovtq+=" $rate"; got+=" $n"
  done
  d=$(median <<<"$direct")
  if has pub; then
    p=$(median <<<"$plain") b=$(median <<<"$bridged") v=$(median <<<"$tovtq")
    printf '%5s B  plain %9s  bridged %9s  ratio %s (goal 0.7)\n' "$size" "$p" "$b" "$(ratio "$b" "$p")"
    printf '%5s B  to VTQ %8s  direct  %9s  ratio %s (goal 0.5); copies per run:%s of %s\n' \
      "$size" "$v" "$d" "$(ratio "$v" "$d")" "$got" "$N"
  fi
  if has vtq; then
    f=$(median <<<"$fromvtq")
    printf '%5s B  from VTQ %6s  direct  %9s  ratio %s (goal 0.5); delivered per run:%s of %s\n' \
      "$size" "$f" "$d" "$(ratio "$f" "$d")" "$fromgot" "$N"
  fi
  if has reqrep; then
    a=$(median <<<"$p50vtq") b=$(median <<<"$p50plain")
    printf '%5s B  request/reply p50 %s us (p99 %s) across the bridge, %s us (p99 %s) through qmd: ratio %s (goal at most 3)\n' \
      "$size" "$a" "$(median <<<"$p99vtq")" "$b" "$(median <<<"$p99plain")" "$(ratio "$a" "$b")"
  fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
