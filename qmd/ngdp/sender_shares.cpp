// The senders a listen session keeps, by address: fair shares of the bound.
#include "qmd/ngdp/sender_shares.h"

#include "qmd/ngdp/bcast_receiver.h"

void NgdpSenderShares::add(NgdpPeer* p) {
  auto& peers = byAddress_[p->address];
  // The pair is keyed by the count, so the old one must go before the push changes the size: an
  // address growing from 2 to 3 peers trades {2, address} for {3, address}. A first peer has no
  // pair to drop.
  if (!peers.empty()) loads_.erase({static_cast<zoxqm_u32>(peers.size()), p->address});
  p->shareSlot = static_cast<zoxqm_u32>(peers.size());
  peers.push_back(p);
  loads_.insert({static_cast<zoxqm_u32>(peers.size()), p->address});
}

void NgdpSenderShares::remove(NgdpPeer* p) {
  auto it = byAddress_.find(p->address);
  if (it == byAddress_.end()) return;
  auto& peers = it->second;
  loads_.erase({static_cast<zoxqm_u32>(peers.size()), p->address});
  // The last peer fills the freed slot, so one pointer moves and each shareSlot stays its peer's
  // index. When p is itself the last, it is written over itself and then popped.
  NgdpPeer* last = peers.back();
  peers[p->shareSlot] = last;
  last->shareSlot = p->shareSlot;
  peers.pop_back();
  if (peers.empty()) {
    byAddress_.erase(it);
  } else {
    loads_.insert({static_cast<zoxqm_u32>(peers.size()), p->address});
  }
}

void NgdpSenderShares::clear() {
  byAddress_.clear();
  loads_.clear();
}

zoxqm_u32 NgdpSenderShares::heldBy(zoxqm_ipaddr32 address) const {
  auto it = byAddress_.find(address);
  return it != byAddress_.end() ? static_cast<zoxqm_u32>(it->second.size()) : 0;
}

NgdpPeer* NgdpSenderShares::longestSilent(zoxqm_ipaddr32 address) const {
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return nullptr;
  NgdpPeer* oldest = nullptr;
  for (NgdpPeer* p : it->second)
    if (oldest == nullptr || p->lastHeard < oldest->lastHeard) oldest = p;
  return oldest;
}

NgdpPeer* NgdpSenderShares::victimFor(zoxqm_ipaddr32 address, std::size_t total, zoxqm_u32 bound,
                                      zoxqm_u32 share) const {
  if (heldBy(address) >= share) return longestSilent(address);
  if (total < bound || loads_.empty()) return nullptr;
  // Pairs with equal counts are ordered by address, so a tie goes to the highest address value.
  return longestSilent(loads_.rbegin()->second);
}
