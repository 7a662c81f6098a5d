# Hosts made of network namespaces for the routing scripts (the demo and
# the routing bench), sourced by them. The caller sets
#   P       a prefix of its own for every namespace name (its pid in it),
#   work    its work folder (stores, logs, the hosts' IPC folders),
#   config  the qmrd_config program,
# and on exit stops the pids that daemon adds to the array pids, then
# calls routing_hosts_cleanup to delete the namespaces made here.
made=()

netns() { ip netns add "$1" && made+=("$1"); }

# routing_hosts_cleanup: the namespaces made here go again.
routing_hosts_cleanup() {
  local ns
  for ns in "${made[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}

# switch NAME SUBNET HOST...: a bridge in namespace $P$NAME and the hosts
# $P$HOST on it, eth0 with 10.SUBNET.0.<1, 2, ...>/24 and a multicast route.
switch() {
  local sw=$P$1 subnet=$2 i=1 h
  shift 2
  netns "$sw"
  ip -n "$sw" link add br0 type bridge mcast_snooping 0
  ip -n "$sw" link set br0 up
  for h in "$@"; do
    netns "$P$h"
    ip -n "$sw" link add "v$h" type veth peer name eth0 netns "$P$h"
    ip -n "$sw" link set "v$h" master br0 up
    ip -n "$P$h" addr add "10.$subnet.0.$i/24" brd + dev eth0
    ip -n "$P$h" link set eth0 up
    ip -n "$P$h" link set lo up
    ip -n "$P$h" route replace 224.0.0.0/4 dev eth0
    # Room for a subscriber of many groups.
    ip netns exec "$P$h" sysctl -q -w net.ipv4.igmp_max_memberships=256
    i=$((i + 1))
  done
}

# wan HOST HOST SUBNET [NAME]: a point-to-point link between two hosts,
# 10.SUBNET.0.1 and .2 /30, named NAME at both ends (wan0 by default; a
# host with several links gives each its own).
wan() {
  local dev=${4:-wan0}
  ip -n "$P$1" link add "$dev" type veth peer name "$dev" netns "$P$2"
  ip -n "$P$1" addr add "10.$3.0.1/30" dev "$dev"
  ip -n "$P$2" addr add "10.$3.0.2/30" dev "$dev"
  ip -n "$P$1" link set "$dev" up
  ip -n "$P$2" link set "$dev" up
}

# wait_log FILE TEXT [SECONDS]: until FILE holds TEXT (120 s by default);
# fails with the file's end when it never does.
wait_log() {
  local end=$((SECONDS + ${3:-120}))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $end ] || {
      echo "no '$2' in $1 within ${3:-120} s" >&2
      tail -20 "$1" >&2 2>/dev/null || true
      return 1
    }
    sleep 0.05
  done
}

# router NAME LINE...: a store for qmrd in $work/NAME.store, prepared by
# the configuration tool.
router() {
  local name=$1
  shift
  printf '%s\n' "$@" | "$config" "$work/$name.store" >"$work/$name.config" 2>&1 ||
    { echo "configuring $name failed:" >&2; cat "$work/$name.config" >&2; return 1; }
  chown 65534:65534 "$work/$name.store"  # the daemon runs as nobody
}

# daemon HOST PROGRAM ARG...: a daemon in the host on TCP 7500 with its
# IPC folder $work/HOST.ipc; its pid in $started and in pids. No
# administration, unless ROUTING_ADMIN is set: then HTTP on the host's 127.0.0.1:7580
# and HTTPS on 7581. ROUTING_CPUS set (a taskset list): the daemon runs on
# those processors only.
daemon() {
  local host=$1 program=$2 admin=(-no-http) pin=()
  shift 2
  [ -z "${ROUTING_ADMIN:-}" ] || admin=(-http 127.0.0.1:7580 -https 127.0.0.1:7581)
  [ -z "${ROUTING_CPUS:-}" ] || pin=(taskset -c "$ROUTING_CPUS")
  mkdir -m 1777 -p "$work/$host.ipc"
  ZOXQM_IPC_DIR=$work/$host.ipc ip netns exec "$P$host" "${pin[@]}" "$program" -foreground \
    "${admin[@]}" -listen 7500 "$@" >/dev/null 2>&1 &
  started=$!
  pids+=("$started")
}

# probe NAME HOST [SERVICE NETWORK]: a qm_probe ($probe) client of the qmd
# in $P<HOST> (service 7600 and $NETWORK unless given), commands through
# the fifo $work/NAME.in, answers in $work/NAME.out.
probe() {
  local name=$1 host=$2
  mkfifo "$work/$name.in"
  ZOXQM_IPC_DIR=$work/$host.ipc ip netns exec "$P$host" "$probe" "${3:-7600}" "${4:-$NETWORK}" \
    tcp:7500 <"$work/$name.in" >"$work/$name.out" 2>&1 &
  pids+=($!)
  exec {fd}>"$work/$name.in"
  eval "fd_$name=$fd"
  wait_log "$work/$name.out" ready 60
}
# ask NAME COMMAND ANSWER: sends the command, prints the first new line
# starting with ANSWER; fails when the probe has answered nothing for
# ${STALL:-120} seconds (through the caller's `fail` function where it has
# one, else showing the run's logs where it has a `stalled` function).
ask() {
  local name=$1 cmd=$2 answer=$3 fd skip size last moved=$SECONDS
  skip=$(wc -l <"$work/$name.out")
  eval "fd=\$fd_$name"
  echo "$cmd" >&"$fd"
  last=$(wc -c <"$work/$name.out")
  until tail -n +$((skip + 1)) "$work/$name.out" | grep -q "^$answer"; do
    size=$(wc -c <"$work/$name.out")
    [ "$size" = "$last" ] || moved=$SECONDS
    last=$size
    if [ $((SECONDS - moved)) -ge "${STALL:-120}" ]; then
      # Said on the errors: the answer is often taken by a substitution.
      ! declare -F fail >/dev/null || fail "$name: no '$answer' after '$cmd'" >&2
      echo "$name: no '$answer' after '$cmd'"
      ! declare -F stalled >/dev/null || stalled
      exit 1
    fi
    sleep 0.02
  done
  tail -n +$((skip + 1)) "$work/$name.out" | grep -m1 "^$answer"
}
