// Hellos on a local network and the local peers they reveal: the fields a
// local-network hello adds, the checks on a peer's hello (co-located
// routing daemons, another name for the local network, a node name that is
// not its daemon's address), peers found, lost after 65 s of silence or at
// once when their daemon stops, and restarted 180 s after their host lost
// data. All run inside an entry of the router manager.
#pragma once

#include "qmd/router/local_networks.h"
#include "qmd/router/router_manager.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

// The fields only local-network hellos carry (prio, dr, lname, sid, bi, wi).
void addLocalHelloFields(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg hello);

// A hello that arrived on a local network, after the checks every hello
// passes (name, versions, up).
struct LocalHello {
  const char* name = nullptr;
  zoxqm_u32 incarnation = 0;
  zoxqm_u32 major = 0, minor = 0, update = 0;
  zoxqm_f64 up = 0;
};
void localNetworkHello(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message,
                       const LocalHello& hello);

void localPeerLost(RouterInstance* instance, LocalPeer* peer);
void peerDataLoss(RouterInstance* instance, LocalPeer* peer);
void peerRestartTimer(RouterInstance* instance, LocalPeer* peer);

// The live peer (not this router) whose daemon has that address, or NULL.
LocalPeer* peerByAddress(LocalNetwork* lan, zoxqm_ipaddr32 address);
// Stops a peer's timers and gives its id back (this router's own entry
// has none).
void releasePeer(RouterInstance* instance, LocalPeer* peer);
