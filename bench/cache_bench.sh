#!/bin/bash
# The last-value cache against a replier and against Redis, on one host
# with one qmd (-no-multicast, loopback). Needs a default build with the
# benchmarks (cmake --build --preset default --target qmd qmcache
# qmcache_config qm_probe qm_pubsub) and Debian's redis-server.
#
#   bash bench/cache_bench.sh              # 3 runs
#   RUNS=5 N=20000 bash bench/cache_bench.sh
#
# Per run, alternating, N round trips at one outstanding request:
#   replier    qm_pubsub reqrep: a program that answers with a 200-byte
#              message, through the same qmd;
#   cache-mem  a request on "_SNAP.bench.m" answered by a memory-only
#              qmcache holding a 200-byte message;
#   cache-dr   the same from a qmcache in store mode ("_SNAP.bench.s");
#   redis      redis-benchmark -t get -d 200 -c 1 against redis-server on
#              loopback.
# Then per run, alternating, the update rate: U messages of 200 bytes from
# one publisher (qm_pubsub pubsub) to a plain counting subscriber and to a
# memory-only cache ("bench.u") / a store-mode cache with -sync 5
# ("bench.v"); the cache's rate is U over the time until its snapshot
# answers with the U-th message.
# Then once: the time a wildcard snapshot of WILD learned subjects takes
# to its last reply, and the same cache's update rate of a stream on one
# of its subjects (U/4 messages) while the snapshot runs, against the same
# stream alone.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/default}
RUNS=${RUNS:-3}
N=${N:-20000}
WILD=${WILD:-10000}
U=${U:-200000}
WORK=$(mktemp -d /tmp/cache_bench.XXXXXX)
chmod 1777 "$WORK"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
RPORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
DAEMON=tcp:127.0.0.1:$PORT
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BUILD/qmd/qmd" -foreground -no-multicast -listen "127.0.0.1:$PORT" -http 127.0.0.1:0 \
  -logfile "$WORK/qmd.log" >/dev/null &
pids+=($!)
redis-server --port "$RPORT" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
  >"$WORK/redis.log" 2>&1 &
pids+=($!)
redis_pid=$!
for _ in $(seq 100); do grep -q "Local IPC socket support" "$WORK/qmd.log" 2>/dev/null && break; sleep 0.1; done

# A cache on subject $1 with options $2...
start_cache() {
  local subject=$1
  shift
  printf 'add %s replace\nparams service=7600 network=127.0.0.1 daemon=%s\n' "$subject" "$DAEMON" |
    "$BUILD/qmcache/qmcache_config" "$WORK/$subject.store" >/dev/null 2>&1
  "$BUILD/qmcache/qmcache" -store "$WORK/$subject.store" -no-http "$@" \
    >/dev/null 2>"$WORK/$subject.log" &
  pids+=($!)
  cache_pid=$!
  for _ in $(seq 100); do grep -q "qmcache running" "$WORK/$subject.log" && break; sleep 0.1; done
}
# A process's CPU time so far, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
start_cache bench.m -memory-only
mem_pid=$cache_pid
start_cache bench.s
start_cache 'bench.w.*' -memory-only
start_cache bench.u -memory-only
start_cache bench.v -sync 5

# A 200-byte value for each cache, asked for until it is there.
probe_lines() { "$BUILD/qmd/qm_probe" 7600 127.0.0.1 "$DAEMON"; }
for s in bench.m bench.s; do
  until (echo "send $s 0 1 180"; echo "snapshot $s 2 1"; echo quit) | probe_lines |
    grep -q "snapped 1"; do :; done
done

reqrep() { "$BUILD/bench/qm_pubsub" reqrep "$N" 200 "$DAEMON" | grep -o 'rtt_us_p50=[0-9.]* p90=[0-9.]* p99=[0-9.]*'; }
echo "run variant p50/p90/p99 (us)"
for run in $(seq "$RUNS"); do
  echo "$run replier   $(reqrep)"
  echo "$run cache-mem $(QM_PUBSUB_NO_REPLIER=1 QM_PUBSUB_REQUEST_SUBJECT=_SNAP.bench.m reqrep)"
  echo "$run cache-dr  $(QM_PUBSUB_NO_REPLIER=1 QM_PUBSUB_REQUEST_SUBJECT=_SNAP.bench.s reqrep)"
  echo "$run redis     $(redis-benchmark -p "$RPORT" -t get -d 200 -c 1 -n "$N" --csv |
    awk -F'"' '/^"GET"/ {printf "rtt_us_p50=%.1f p95=%.1f p99=%.1f", $10*1000, $12*1000, $14*1000}')"
done

# What the memory-only cache itself spends on a request: its CPU time over
# one more run of N requests.
before=$(cpu_ticks "$mem_pid")
QM_PUBSUB_NO_REPLIER=1 QM_PUBSUB_REQUEST_SUBJECT=_SNAP.bench.m reqrep >/dev/null
after=$(cpu_ticks "$mem_pid")
echo "memory-only cache CPU a request: $(((after - before) * 1000000 / $(getconf CLK_TCK) / N)) us"
before=$(cpu_ticks "$redis_pid")
redis-benchmark -p "$RPORT" -t get -d 200 -c 1 -n "$N" >/dev/null
after=$(cpu_ticks "$redis_pid")
echo "redis-server CPU a GET: $(((after - before) * 1000000 / $(getconf CLK_TCK) / N)) us"

# The update rate: the subscriber's and the cache's of the same stream.
feed() {
  QM_PUBSUB_SUBJECT=$1 QM_PUBSUB_WATCH_SNAPSHOT=1 "$BUILD/bench/qm_pubsub" pubsub "$2" 200 "$DAEMON" |
    tr '\n' ' ' | grep -o 'cache_msgs_per_s=[0-9]*\|e2e_msgs_per_s=[0-9]*' | tr '\n' ' '
}
echo "run variant update rates (msgs/s)"
for run in $(seq "$RUNS"); do
  echo "$run memory-only $(feed bench.u "$U")"
  echo "$run store-sync5 $(feed bench.v "$U")"
done

# The wildcard snapshot.
{
  for i in $(seq "$WILD"); do echo "publish bench.w.$i x=$i"; done
  echo "snapshot bench.w.$WILD 30 1"
  echo quit
} | probe_lines | grep -c "^published 0" >/dev/null
echo "stream alone: $(feed bench.w.u $((U / 4)))"
start=$(date +%s%N)
feed bench.w.u $((U / 4)) >"$WORK/during" &
feeder=$!
count=$( (echo "snapshot bench.w.* 120 $((WILD + 1))"; echo quit) | probe_lines | grep '^snapped')
end=$(date +%s%N)
wait "$feeder"
echo "wildcard snapshot: $count replies in $(((end - start) / 1000000)) ms (including the client's start)"
echo "stream during the snapshot: $(cat "$WORK/during")"
