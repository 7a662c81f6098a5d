// Which router on a local network imports a subject from one source on
// behalf of the network: the decision on its own (numbers in, verdict
// out), so that a table of cases can drive it.
//
// A peer router is better than this one when it is nearer the source; at
// equal cost the larger import weight wins, and at equal weight the
// election's own order (a peer's `better` mark). Networks with routers
// older than 6.7 decide equal costs by the greater address alone, and
// those with routers older than 7.6 decide equal weights by it.
#pragma once

#include <vector>

#include "zoxqm/types.h"

struct ImporterPeer {
  zoxqm_u32 cost = 0;    // its cost to the source
  zoxqm_u32 weight = 0;  // its import weight for the subject
  bool imports = false;  // it imports the subject
  bool asked = false;    // it sent "lsub" for the subject and source
  bool greaterAddress = false;
  bool better = false;  // the election's order puts it above this router
};

struct ImporterView {
  zoxqm_u32 ownCost = 0;
  zoxqm_u32 ownWeight = 0;
  bool ownImports = false;
  bool sourceExports = false;  // the source exports the subject
  bool clientsWant = false;    // this router's local clients on the network want it
  bool olderThan67 = false, olderThan76 = false;
  // Whether the source may serve the subject at all (a border router's
  // internal interface may not, except for its own zone's border subjects).
  bool borderAgrees = true;
  std::vector<ImporterPeer> peers;  // the other live routers on the network
};

// Whether the peer beats this router for the source.
bool peerIsBetterImporter(const ImporterView& view, const ImporterPeer& peer);
// Whether this router subscribes toward the source for the network.
bool localNetworkWanted(const ImporterView& view);
