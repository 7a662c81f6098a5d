# Two hosts for the namespace benchmarks, sourced by them: a switch
# namespace ${P}s holding a bridge with multicast snooping off, and hosts
# ${P}a and ${P}b, each joined to it by a veth pair whose host end is eth0
# with 10.<subnet>.0.1 and .2 /24, up, with lo up and a 224.0.0.0/4 route.
# Socket buffer limits are raised to $BUFFER. The caller deletes the
# namespaces ${P}s, ${P}a and ${P}b again.
#
#   netns_pair <subnet>
netns_pair() {
  local subnet=$1 i=1 h
  ip netns add "${P}s"
  ip -n "${P}s" link add "${P}br" type bridge mcast_snooping 0
  ip -n "${P}s" link set "${P}br" up
  for h in a b; do
    ip netns add "$P$h"
    ip -n "${P}s" link add "${P}v$h" type veth peer name "${P}p$h"
    ip -n "${P}s" link set "${P}p$h" netns "$P$h"
    ip -n "${P}s" link set "${P}v$h" master "${P}br"
    ip -n "${P}s" link set "${P}v$h" up
    ip -n "$P$h" link set "${P}p$h" name eth0
    ip -n "$P$h" addr add "10.$subnet.0.$i/24" dev eth0
    ip -n "$P$h" link set eth0 up
    ip -n "$P$h" link set lo up
    ip -n "$P$h" route replace 224.0.0.0/4 dev eth0
    i=$((i + 1))
  done
  sysctl -q -w net.core.rmem_max="$BUFFER" net.core.wmem_max="$BUFFER" || true
}
