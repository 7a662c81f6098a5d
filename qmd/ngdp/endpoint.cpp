// The four endpoint tables and the point-to-point session maps.
#include "qmd/ngdp/endpoint.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "libqm/platform/derror.h"
#include "qmd/mcast/mcast_module.h"

namespace {

// Made with the tables, freed with them.
std::recursive_mutex* gLock = nullptr;
// One hash per endpoint type, indexed by the type number and keyed by ngdpEndpointKey. An entry is
// a calloc'ed NgdpEndpoint that the table owns until it is taken out and passed to freeEndpoint.
_zoxqmU64Hash gTables[NGDP_ENDPOINT_TYPES] = {};

constexpr zoxqm_u32 kInitialSlots = 8;

bool isPointToPoint(int type) {
  return type == NGDP_OUTBOUND_POINT_TO_POINT || type == NGDP_INBOUND_POINT_TO_POINT;
}

// The remote id fills the high 32 bits and the port the low ones, so 0x0A000001 with port 7500
// (0x1D4C) gives 0x0A00000100001D4C. The id is widened before the shift because shifting a 32-bit
// value by 32 is undefined.
zoxqm_u64 peerKey(zoxqm_ipaddr32 remoteId, zoxqm_ipport16 remotePort) {
  return (zoxqm_u64{remoteId} << 32) | remotePort;
}

// Must run before a caller's type is used as an index into gTables; true means the type was
// rejected and the error already printed.
bool unknownType(int type) {
  if (type >= 0 && type < NGDP_ENDPOINT_TYPES) return false;
  _zoxqm_derror("unknown ngdp type.");
  return true;
}

// Frees a point-to-point endpoint's maps, stopping every session in them.
// Called with the endpoint out of its table and the tables unlocked.
void stopPeers(_zoxqmU32Hash peers) {
  _zoxqmU32HashIterator outer;
  _zoxqmU32Hash_IteratorInit(peers, &outer);
  void* value = nullptr;
  while (_zoxqmU32Hash_Next(&outer, nullptr, &value)) {
    auto sessions = static_cast<_zoxqmU64Hash>(value);
    _zoxqmU64HashIterator inner;
    _zoxqmU64Hash_IteratorInit(sessions, &inner);
    void* session = nullptr;
    while (_zoxqmU64Hash_Next(&inner, nullptr, &session)) {
      // The sessions are stopped while their map still exists; the inner map is destroyed only
      // after its walk ends, and the outer one last.
      ngdpStopSession(static_cast<NgdpSessionCommon*>(session));
    }
    _zoxqmU64Hash_Destroy(sessions);
  }
  _zoxqmU32Hash_Destroy(peers);
}

// Expects an endpoint that is already out of its table. The null checks rely on the zeroed
// allocation in ngdpGetEndpoint: an endpoint that never got a session, peers or a pending buffer
// has null there.
void freeEndpoint(NgdpEndpoint* e) {
  if (e->session != nullptr) ngdpStopSession(e->session);
  if (e->peers != nullptr) stopPeers(e->peers);
  if (e->pendingBuffer != nullptr) _zoxqmBuffer_Release(e->pendingBuffer);
  const McastCore& core = mcastCore();
  // Gives back the reference that ngdpGetEndpoint took with retainNetwork.
  if (e->network != nullptr && core.releaseNetwork != nullptr) core.releaseNetwork(e->network);
  std::free(e);
}

// With the tables locked: takes out of `port`'s point-to-point endpoint of
// `type` one session keyed (host, hostPort) that cannot go on with a new
// incarnation of its peer, or NULL when none is left.
NgdpSessionCommon* takePeer(int type, zoxqm_ipport16 port, zoxqm_u64 key) {
  void* value = nullptr;
  if (_zoxqmU64Hash_Get(gTables[type], ngdpEndpointKey(port, 0, type), &value) != ZOXQM_OK) {
    return nullptr;
  }
  auto* e = static_cast<NgdpEndpoint*>(value);
  _zoxqmU32HashIterator it;
  _zoxqmU32Hash_IteratorInit(e->peers, &it);
  void* map = nullptr;
  while (_zoxqmU32Hash_Next(&it, nullptr, &map)) {
    void* session = nullptr;
    // The key names only the remote side, so the same peer can sit under several local ids, at
    // most once in each inner map. Sessions with a peerRestarted handler are passed over;
    // ngdpDropPeerSessions asks those separately.
    if (_zoxqmU64Hash_Get(static_cast<_zoxqmU64Hash>(map), key, &session) == ZOXQM_OK &&
        static_cast<NgdpSessionCommon*>(session)->peerRestarted == nullptr) {
      // Once removed, the session is the caller's to stop. The walk is over the outer map and ends
      // here, so this removal does not disturb it.
      _zoxqmU64Hash_Remove(static_cast<_zoxqmU64Hash>(map), key);
      return static_cast<NgdpSessionCommon*>(session);
    }
  }
  return nullptr;
}

}  // namespace

// A non-null gLock doubles as the sign that the tables exist, so a repeated call changes nothing
// and still succeeds.
zoxqm_status ngdpCreateEndpointTables() {
  if (gLock != nullptr) return ZOXQM_OK;
  gLock = new (std::nothrow) std::recursive_mutex;
  if (gLock == nullptr) return ZOXQM_NO_MEMORY;
  for (_zoxqmU64Hash& table : gTables) {
    table = _zoxqmU64Hash_Create(kInitialSlots);
    if (table == nullptr) {
      // Rolls back every slot, including those not reached yet, and clears gLock so that a later
      // call starts from scratch.
      for (_zoxqmU64Hash& t : gTables) t = _zoxqmU64Hash_Destroy(t);
      delete gLock;
      gLock = nullptr;
      return ZOXQM_NO_MEMORY;
    }
  }
  return ZOXQM_OK;
}

// Takes one endpoint per pass and frees it with the lock released, so the iterator is set up
// afresh each time. The lock itself is deleted last, so no other thread may still be using the
// tables by then.
void ngdpDestroyEndpointTables() {
  if (gLock == nullptr) return;
  for (int type = 0; type < NGDP_ENDPOINT_TYPES; ++type) {
    for (;;) {
      ngdpLockEndpoints();
      _zoxqmU64HashIterator it;
      _zoxqmU64Hash_IteratorInit(gTables[type], &it);
      void* value = nullptr;
      const bool any = _zoxqmU64Hash_Next(&it, nullptr, &value);
      // Next just returned this entry, so removing it cannot fail.
      if (any) (void)_zoxqmU64Hash_RemoveCurrent(&it);
      ngdpUnlockEndpoints();
      if (!any) break;
      freeEndpoint(static_cast<NgdpEndpoint*>(value));
    }
    gTables[type] = _zoxqmU64Hash_Destroy(gTables[type]);
  }
  delete gLock;
  gLock = nullptr;
}

// The tables must exist, since gLock is used unchecked. The mutex is recursive, so a thread that
// already holds it may call functions here that lock again.
void ngdpLockEndpoints() { gLock->lock(); }
void ngdpUnlockEndpoints() { gLock->unlock(); }

// Point-to-point endpoints are keyed by port alone: port 7500 gives 7500 whatever the group, which
// is why lookups here can pass group 0. For the other types, group 0xE0000001 with that port gives
// 0xE000000100001D4C.
zoxqm_u64 ngdpEndpointKey(zoxqm_ipport16 port, zoxqm_ipaddr32 group, int type) {
  return isPointToPoint(type) ? port : (zoxqm_u64{group} << 32) | port;
}

// Finding nothing is not an error: the result is ZOXQM_OK with a null endpoint, so callers must
// check both. It takes no lock itself, and the pointer stays valid only while the endpoint cannot
// be removed.
zoxqm_status ngdpFindEndpoint(zoxqm_ipport16 port, zoxqm_ipaddr32 group, int type,
                              NgdpEndpoint** endpoint) {
  *endpoint = nullptr;
  if (unknownType(type)) return ZOXQM_INVALID_ARG;
  void* value = nullptr;
  if (_zoxqmU64Hash_Get(gTables[type], ngdpEndpointKey(port, group, type), &value) == ZOXQM_OK) {
    *endpoint = static_cast<NgdpEndpoint*>(value);
  }
  return ZOXQM_OK;
}

zoxqm_status ngdpGetEndpoint(DaemonNetwork* network, zoxqm_ipport16 port, zoxqm_ipaddr32 group,
                             zoxqm_ipaddr32 address, int type, bool perGroup, zoxqm_u32 now,
                             NgdpEndpoint** endpoint) {
  // An endpoint that already exists is returned as it is; the network, address, perGroup and now
  // arguments are then ignored.
  const zoxqm_status s = ngdpFindEndpoint(port, group, type, endpoint);
  if (s != ZOXQM_OK || *endpoint != nullptr) return s;
  // Zeroed memory matters: session, peers and pendingBuffer must read as null until they are set.
  auto* e = static_cast<NgdpEndpoint*>(std::calloc(1, sizeof(NgdpEndpoint)));
  if (e == nullptr) return ZOXQM_NO_MEMORY;
  if (isPointToPoint(type)) {
    e->peers = _zoxqmU32Hash_Create(kInitialSlots);
    if (e->peers == nullptr) {
      std::free(e);
      return ZOXQM_NO_MEMORY;
    }
  }
  e->port = port;
  e->localAddress = address;
  e->instanceId = now;
  e->type = type;
  e->key = ngdpEndpointKey(port, group, type);
  e->perGroup = perGroup;
  // The insertion comes before the network is retained, so this failure path has no network
  // reference to give back.
  if (_zoxqmU64Hash_Set(gTables[type], e->key, e) != ZOXQM_OK) {
    _zoxqmU32Hash_Destroy(e->peers);
    std::free(e);
    return ZOXQM_NO_MEMORY;
  }
  e->network = network;
  const McastNetworkInfo info = mcastNetworkInfo(network);
  e->groupCount = info.groupCount;
  std::copy(std::begin(info.groups), std::end(info.groups), e->groups);
  const McastCore& core = mcastCore();
  if (network != nullptr && core.retainNetwork != nullptr) core.retainNetwork(network);
  *endpoint = e;
  return ZOXQM_OK;
}

void ngdpRemoveEndpoint(zoxqm_ipport16 port, zoxqm_ipaddr32 group, int type) {
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  if (ngdpFindEndpoint(port, group, type, &e) == ZOXQM_OK && e != nullptr) {
    _zoxqmU64Hash_Remove(gTables[type], e->key);
  }
  ngdpUnlockEndpoints();
  // Out of the table nobody else reaches it: its sessions stop and its
  // network goes without the tables' lock, which the core must never wait on.
  if (e != nullptr) freeEndpoint(e);
}

// Sessions are kept in two levels, local id first and then the remote id and port. The endpoint
// must be point-to-point, as only those get a peers map, and the caller does the locking.
zoxqm_status ngdpAddPeerSession(NgdpEndpoint* endpoint, zoxqm_u32 localId, zoxqm_ipaddr32 remoteId,
                                zoxqm_ipport16 remotePort, NgdpSessionCommon* session) {
  void* value = nullptr;
  _zoxqmU64Hash sessions = nullptr;
  if (_zoxqmU32Hash_Get(endpoint->peers, localId, &value) == ZOXQM_OK) {
    sessions = static_cast<_zoxqmU64Hash>(value);
  } else {
    sessions = _zoxqmU64Hash_Create(kInitialSlots);
    if (sessions == nullptr) return ZOXQM_NO_MEMORY;
    if (_zoxqmU32Hash_Set(endpoint->peers, localId, sessions) != ZOXQM_OK) {
      // The new inner map did not get into the outer one, so nothing else would free it.
      _zoxqmU64Hash_Destroy(sessions);
      return ZOXQM_NO_MEMORY;
    }
  }
  return _zoxqmU64Hash_Set(sessions, peerKey(remoteId, remotePort), session) == ZOXQM_OK
             ? ZOXQM_OK
             : ZOXQM_NO_MEMORY;
}

NgdpSessionCommon* ngdpFindPeerSession(const NgdpEndpoint* endpoint, zoxqm_u32 localId,
                                       zoxqm_ipaddr32 remoteId, zoxqm_ipport16 remotePort) {
  void* value = nullptr;
  if (_zoxqmU32Hash_Get(endpoint->peers, localId, &value) != ZOXQM_OK) return nullptr;
  void* session = nullptr;
  if (_zoxqmU64Hash_Get(static_cast<_zoxqmU64Hash>(value), peerKey(remoteId, remotePort),
                        &session) != ZOXQM_OK) {
    return nullptr;
  }
  return static_cast<NgdpSessionCommon*>(session);
}

// Only unlinks the session; on true the caller has to stop it. With a non-null expected, a
// different session that has since taken the same key is left in place and the result is false. An
// inner map that becomes empty stays for reuse until the endpoint is freed.
bool ngdpTakePeerSession(NgdpEndpoint* endpoint, zoxqm_u32 localId, zoxqm_ipaddr32 remoteId,
                         zoxqm_ipport16 remotePort, const NgdpSessionCommon* expected) {
  void* value = nullptr;
  if (endpoint->peers == nullptr ||
      _zoxqmU32Hash_Get(endpoint->peers, localId, &value) != ZOXQM_OK) {
    return false;
  }
  auto sessions = static_cast<_zoxqmU64Hash>(value);
  const zoxqm_u64 key = peerKey(remoteId, remotePort);
  void* session = nullptr;
  if (_zoxqmU64Hash_Get(sessions, key, &session) != ZOXQM_OK) return false;
  if (expected != nullptr && session != expected) return false;
  _zoxqmU64Hash_Remove(sessions, key);
  return true;
}

// Works in two rounds per type: sessions with a peerRestarted handler are asked whether they carry
// on, then those without one are taken out and stopped. Handlers and stops run with this
// function's lock released.
void ngdpDropPeerSessions(zoxqm_ipport16 port, zoxqm_ipaddr32 host, zoxqm_ipport16 hostPort) {
  if (gLock == nullptr) return;
  const zoxqm_u64 key = peerKey(host, hostPort);
  for (int type : {NGDP_INBOUND_POINT_TO_POINT, NGDP_OUTBOUND_POINT_TO_POINT}) {
    // Those that go on with the new incarnation are asked first, each
    // referenced while the tables are let go.
    std::vector<NgdpSessionCommon*> asked;
    ngdpLockEndpoints();
    void* value = nullptr;
    if (_zoxqmU64Hash_Get(gTables[type], ngdpEndpointKey(port, 0, type), &value) == ZOXQM_OK) {
      auto* e = static_cast<NgdpEndpoint*>(value);
      _zoxqmU32HashIterator it;
      _zoxqmU32Hash_IteratorInit(e->peers, &it);
      void* map = nullptr;
      while (_zoxqmU32Hash_Next(&it, nullptr, &map)) {
        void* session = nullptr;
        if (_zoxqmU64Hash_Get(static_cast<_zoxqmU64Hash>(map), key, &session) != ZOXQM_OK) continue;
        auto* s = static_cast<NgdpSessionCommon*>(session);
        if (s->peerRestarted == nullptr) continue;
        // Keeps the session alive after the unlock, when another thread could take it out and stop
        // it. The matching ngdpReleaseReference ends each turn of the loop below.
        ngdpRetainSession(s);
        asked.push_back(s);
      }
    }
    ngdpUnlockEndpoints();
    for (NgdpSessionCommon* s : asked) {
      bool goesOn = false;
      // A session that cannot be acquired leaves goesOn false and is handled like one that
      // declined.
      if (ngdpAcquire(s)) {
        goesOn = s->peerRestarted(s);
        ngdpReleaseSession(s);
      }
      if (!goesOn) {
        ngdpLockEndpoints();
        void* found = nullptr;
        bool taken = false;
        // The endpoint is looked up again because it may have been removed while the lock was
        // free; the pointer from the first walk can no longer be used.
        if (_zoxqmU64Hash_Get(gTables[type], ngdpEndpointKey(port, 0, type), &found) == ZOXQM_OK)
          taken =
              ngdpTakePeerSession(static_cast<NgdpEndpoint*>(found), s->localId, host, hostPort, s);
        ngdpUnlockEndpoints();
        // Stops the session only if this thread unlinked it; otherwise someone else took it out,
        // and stopping it is theirs to do.
        if (taken) ngdpStopSession(s);
      }
      ngdpReleaseReference(s);
    }
    // Takes one session per turn so that each stop happens unlocked, and ends when takePeer finds
    // no more under this key.
    for (;;) {
      ngdpLockEndpoints();
      NgdpSessionCommon* session = takePeer(type, port, key);
      ngdpUnlockEndpoints();
      if (session == nullptr) break;
      ngdpStopSession(session);
    }
  }
}

// The visitor runs with the tables locked, so a slow one holds up every other thread that needs
// them. It sees an endpoint's own session first, then its peer sessions, and closure is passed
// through untouched.
void ngdpForEachEndpointSession(int type, void (*visit)(NgdpEndpoint*, NgdpSessionCommon*, void*),
                                void* closure) {
  if (gLock == nullptr || unknownType(type)) return;
  ngdpLockEndpoints();
  _zoxqmU64HashIterator it;
  _zoxqmU64Hash_IteratorInit(gTables[type], &it);
  void* value = nullptr;
  while (_zoxqmU64Hash_Next(&it, nullptr, &value)) {
    auto* e = static_cast<NgdpEndpoint*>(value);
    if (e->session != nullptr) visit(e, e->session, closure);
    if (e->peers == nullptr) continue;
    _zoxqmU32HashIterator outer;
    _zoxqmU32Hash_IteratorInit(e->peers, &outer);
    void* map = nullptr;
    while (_zoxqmU32Hash_Next(&outer, nullptr, &map)) {
      _zoxqmU64HashIterator inner;
      _zoxqmU64Hash_IteratorInit(static_cast<_zoxqmU64Hash>(map), &inner);
      void* session = nullptr;
      while (_zoxqmU64Hash_Next(&inner, nullptr, &session))
        visit(e, static_cast<NgdpSessionCommon*>(session), closure);
    }
  }
  ngdpUnlockEndpoints();
}
