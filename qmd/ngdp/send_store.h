// The packets a broadcast send session keeps for its reliability: the
// multicast senders' store (qmd/mcast/kept_store.h) with NGDP's long header
// in front of every payload.
#pragma once

#include "qmd/mcast/kept_store.h"
#include "qmd/ngdp/packet.h"

using NgdpKeptPacket = McastKeptPacket;

static_assert(kNgdpLongHeader <= McastKeptStore::kMaxHeader);

class NgdpSendStore : public McastKeptStore {
 public:
  NgdpSendStore() : McastKeptStore("ngdp", kNgdpLongHeader, kNgdpMaxFragment) {}
};
