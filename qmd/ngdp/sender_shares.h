// The senders a listen session keeps, by the address each is bound to.
//
// A listen session keeps a bounded number of peers (gNgdpPeerBound), and a
// host on the LAN can make up as many source ids as it likes from its own
// address. So the bound is shared out: one address holds at most a share of
// it (gNgdpAddressShare), and a new sender past the share takes the place
// of that address's longest-silent peer. When the whole table is full, a
// new sender takes the place of the longest-silent peer of the address that
// holds the most. However many ids one host makes up, a daemon on another
// address always gets in, and what one host can push out is its own.
//
// Kept under the session lock, changed only when a peer comes or goes: a
// packet of a known peer costs it nothing.
#pragma once

#include <cstddef>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zoxqm/types.h"

struct NgdpPeer;

class NgdpSenderShares {
 public:
  // Adds / removes a peer (its `address` and `shareSlot`).
  void add(NgdpPeer* p);
  void remove(NgdpPeer* p);
  void clear();

  // Peers bound to `address`.
  zoxqm_u32 heldBy(zoxqm_ipaddr32 address) const;

  // The peer whose place a new sender from `address` takes, with `total`
  // peers kept: the longest silent of `address` once it holds `share`, or,
  // with the table at `bound`, the longest silent of the address that
  // holds the most; NULL while there is room.
  NgdpPeer* victimFor(zoxqm_ipaddr32 address, std::size_t total, zoxqm_u32 bound,
                      zoxqm_u32 share) const;

 private:
  NgdpPeer* longestSilent(zoxqm_ipaddr32 address) const;

  std::unordered_map<zoxqm_ipaddr32, std::vector<NgdpPeer*>> byAddress_;
  // (peers held, address), so the largest holder is the last.
  std::set<std::pair<zoxqm_u32, zoxqm_ipaddr32>> loads_;
};
