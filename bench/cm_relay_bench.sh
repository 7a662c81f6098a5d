#!/usr/bin/env bash
# A certified stream through the relay-agent stand-in against the direct
# certified path, on one qmd over loopback, alternately, RUNS times each.
#
# The stand-in (tests/support/relay_agent) is our own test fixture, not a
# relay agent: the figure measures the transports' relay side and the extra
# hop. Each run streams N messages of 128 B from a cm_probe publisher to a
# cm_probe listener on a fresh subject, after one message that makes the
# registration, and times the send until the listener counted all N, in
# order. The publisher pre-registers the listener by name on each subject
# (the stand-in forwards only to the listeners a message names). Beside the rates it prints the time from the publisher's create
# (its CON) to RELAY.CONNECTED.
#
#   bench/cm_relay_bench.sh            N=100000, 5 runs each
#   QM_BENCH_SMALL=1 ...               small counts, one run: that it works
#
# QM_BUILD_DIR names the build (default build/default; qmd, cm_probe and
# relay_agent must be built). qmd and the programs are stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${QM_BUILD_DIR:-build/default}"
if [[ -n "${QM_BENCH_SMALL:-}" ]]; then
  RUNS="${RUNS:-1}"; N="${N:-2000}"
else
  RUNS="${RUNS:-5}"; N="${N:-100000}"
fi
probe="$bin/tests/support/cm_probe"
agent="$bin/tests/support/relay_agent"
for f in "$probe" "$agent" "$bin/qmd/qmd"; do
  [[ -x "$f" ]] || { echo "missing $f (build the default preset first)" >&2; exit 2; }
done
source bench/bench_kit.sh
source scripts/qmd_start.sh
bench_workdir qm_cm_relay
mkdir -m 1777 "$work/ipc"
export ZOXQM_IPC_DIR="$work/ipc"
start_qmd "$bin/qmd/qmd" "$work/qmd.log" "127.0.0.1:" -no-http
[[ -n "$qmd_pid" ]] || { echo "qmd did not start" >&2; cat "$work/qmd.log" >&2 || true; exit 1; }
pids+=("$qmd_pid")
daemon="tcp:127.0.0.1:$port"

# start NAME PROGRAM [ARGS]: a program reading commands from a fifo held
# open on fd_NAME, its lines in $work/NAME.out.
declare -A fds
start() {
  local name="$1" program="$2"
  shift 2
  mkfifo "$work/$name.in"
  "$program" 7600 127.0.0.1 "$daemon" "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  exec {fd}>"$work/$name.in"
  fds[$name]=$fd
}
say() { echo "$2" >&"${fds[$1]}"; }
# lines NAME PREFIX: how many lines of NAME start with PREFIX.
lines() { grep -c -- "^$2" "$work/$1.out" || true; }
# await NAME PREFIX COUNT [SECONDS]: until COUNT such lines came.
await() {
  local end=$((SECONDS + ${4:-120}))
  until (($(lines "$1" "$2") >= $3)); do
    ((SECONDS < end)) || { echo "$1: no '$2' (x$3) in time" >&2; tail -5 "$work/$1.out" >&2; exit 1; }
    sleep 0.01
  done
}
now() { date +%s.%N; }

start agent "$agent" relay.agent
await agent "ready" 1
say agent quiet
await agent "quiet" 1

# One publisher and one listener per path, both through the agent or both
# direct.
connect_ms=""
for path in relay direct; do
  opt=""
  [[ $path == relay ]] && opt="-relay relay.agent"
  start "lis_$path" "$probe"
  start "pub_$path" "$probe"
  await "lis_$path" "ready" 1
  await "pub_$path" "ready" 1
  say "lis_$path" "create lis.$path old $opt"
  t0=$(now)
  say "pub_$path" "create pub.$path $opt"
  await "pub_$path" "created pub.$path 0" 1
  if [[ $path == relay ]]; then
    await "pub_$path" "advisory _QM.INFO.QMCM.RELAY.CONNECTED" 1
    connect_ms=$(echo "($(now) - $t0) * 1000" | bc -l)
  fi
  await "lis_$path" "created lis.$path 0" 1
done

# delivered LIS: asks the listener for its count; sets delivered, last
# and disorder from the answer.
delivered() {
  local before
  before=$(lines "$1" "count ")
  say "$1" count
  await "$1" "count " $((before + 1)) 600
  read -r _ delivered _ last disorder < <(grep '^count ' "$work/$1.out" | tail -1)
}

# run PATH I: one stream; prints its messages per second.
run() {
  local path="$1" i="$2" subject="e2e.$1.$2"
  local lis="lis_$path" pub="pub_$path"
  say "$lis" "listen $subject quiet"
  await "$lis" "listening $subject 0" 1
  # The stand-in forwards to the listeners a message names: the publisher
  # names the listener before it sends (both paths alike).
  local added
  added=$(lines "$pub" "add ")
  say "$pub" "add lis.$path $subject"
  await "$pub" "add " $((added + 1))
  say "$pub" "send $subject 1 1 128"
  delivered "$lis"
  until ((delivered >= 1)); do sleep 0.01; delivered "$lis"; done
  local start end total=$((N + 1))
  start=$(now)
  say "$pub" "send $subject 2 $N 128"
  delivered "$lis"
  until ((delivered >= total)); do sleep 0.005; delivered "$lis"; done
  end=$(now)
  if ((delivered != total || last != total || disorder != 0)); then
    echo "$path run $i: delivered $delivered, last $last, disorder $disorder of $total" >&2
    exit 1
  fi
  echo "$N / ($end - $start)" | bc -l
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

echo "qmd pid $qmd_pid on 127.0.0.1:$port; $RUNS runs each of $N x 128 B; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
relay="" direct=""
for i in $(seq "$RUNS"); do
  v=$(run relay "$i") || exit 1
  relay+=" $v"
  v=$(run direct "$i") || exit 1
  direct+=" $v"
done
r=$(echo "$relay" | median)
d=$(echo "$direct" | median)
printf "%-44s %14s %14s %8s\n" "measure (median of $RUNS)" "through agent" "direct" "ratio"
printf "%-44s %14.0f %14.0f %8.2f\n" "certified 128 B msgs/s" "$r" "$d" "$(echo "$r / $d" | bc -l)"
printf "%-44s %14.1f\n" "create (CON) to RELAY.CONNECTED, ms" "$connect_ms"
echo "runs through agent:$relay" >&2
echo "runs direct:$direct" >&2
for name in "${!fds[@]}"; do say "$name" quit || true; done
