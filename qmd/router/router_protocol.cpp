/*
 * Runs the hello protocol between routers and sorts incoming protocol messages by kind. A timer
 * sends hellos to the slots in use; a hello that comes back passes through routerDispatch to
 * processHello, which checks it and either hands it to the local network code or connects the
 * neighbour's slot. A connected neighbour is watched by a heartbeat timer, and neighborDown undoes
 * the connection on silence, restart or another reason. Connecting and disconnecting both tell the
 * link state and schedule a new subscription computation. The state lives in the instance's slots,
 * and timer callbacks find their instance as the manager's current one.
 */
#include "qmd/router/router_protocol.h"

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "qmd/process/daemon_state.h"
#include "qmd/router/border_state.h"
#include "qmd/router/lan_hellos.h"
#include "qmd/router/link_state.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_floods.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/shortest_paths.h"
#include "qmd/router/subscriptions.h"
#include "qmd/router/topic_lists.h"

namespace {

constexpr int kConnectionsFlag = 1;  // logging flag 1: connections

// A field read with its exact type: 1 found, 0 absent, -1 of another type.
int readField(zoxqmMsg message, const char* name, zoxqm_u8 type, zoxqmMsgField* field) {
  const zoxqm_status s = zoxqmMsg_GetFieldEx(message, name, field, 0);
  if (s == ZOXQM_NOT_FOUND) return 0;
  // A lookup that fails in another way counts as a wrong type, so callers see a damaged field as
  // bad and not as absent.
  if (s != ZOXQM_OK || field->type != type) return -1;
  return 1;
}

// A u32 field, `fallback` when absent; false when it has another type.
bool readU32(zoxqmMsg message, const char* name, zoxqm_u32 fallback, zoxqm_u32* out) {
  zoxqmMsgField f;
  // The fallback is stored for a wrong type too, so the output is set on every path and only the
  // result tells a bad field from a missing one.
  const int r = readField(message, name, ZOXQMMSG_TYPE_U32, &f);
  *out = r == 1 ? f.data.u32 : fallback;
  return r >= 0;
}

// Gives null for an absent field and for one of another type alike, so a malformed host field
// costs the address but not the hello.
const char* optionalString(zoxqmMsg message, const char* name) {
  zoxqmMsgField f;
  return readField(message, name, ZOXQMMSG_TYPE_STRING, &f) == 1 ? f.data.str : nullptr;
}

bool optionalPort(zoxqmMsg message, const char* name, zoxqm_ipport16* out) {
  zoxqmMsgField f;
  if (readField(message, name, ZOXQMMSG_TYPE_IPPORT16, &f) != 1) return false;
  *out = f.data.ipport16;
  return true;
}

// The daemon's administration address in a hello: the listener's own
// address, or the host name when it listens on every interface; nothing
// when there is no such listener.
zoxqm_status addAdminAddress(zoxqmMsg hello, const char* hostField, const char* portField,
                             zoxqm_ipaddr32 address, zoxqm_ipport16 port) {
  if (port == 0) return ZOXQM_OK;
  char text[64];
  if (address != 0) {
    in_addr a;
    a.s_addr = address;
    // An address that cannot be written as text is left out and success returned, so the hello
    // still carries its other fields.
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return ZOXQM_OK;
  } else if (gDaemon.hostName[0] != '\0') {
    snprintf(text, sizeof text, "%s", gDaemon.hostName);
  } else {
    return ZOXQM_OK;
  }
  zoxqm_status st = zoxqmMsg_AddStringEx(hello, hostField, text, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddIPPort16Ex(hello, portField, port, 0);
  return st;
}

void onHelloTimer(void*);
// The closure is unused: the instance is the one the manager has entered, and outside such an
// entry the callback does nothing. The flood and hello timers work the same way.
void onRefreshTimer(void*) {
  RouterManager* m = routerManager();
  if (m != nullptr && m->current != nullptr) refreshLinkState(m->current);
}
void onFloodTimer(void*) {
  RouterManager* m = routerManager();
  if (m != nullptr && m->current != nullptr) floodTimer(m->current);
}

void onHeartbeat(void* closure) {
  RouterManager* m = routerManager();
  if (m == nullptr || m->current == nullptr) return;
  RouterInstance* instance = m->current;
  // The closure is the slot number itself, not a pointer. The slot may have been freed or have
  // changed state since the timer was started, hence the range, use and state checks before
  // anything is counted.
  const zoxqm_u32 slot = static_cast<zoxqm_u32>(reinterpret_cast<uintptr_t>(closure));
  if (slot >= instance->slots.size()) return;
  PeerSlot& s = instance->slots[slot];
  if (!s.inUse || s.state != kSlotConnected || s.ipq == nullptr) return;
  if (_zoxqmIPQ_CheckActiveIncoming(s.ipq)) {
    s.idleChecks = 0;
    return;
  }
  // Counted before it is compared: kMaxIdleChecks quiet checks in a row are tolerated and the next
  // one takes the neighbour down. Input seen at any check starts the count again.
  if (++s.idleChecks > kMaxIdleChecks) neighborDown(instance, slot, kReasonHeartbeat);
}

// Version and compression, once per connection.
void decideCompression(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u32 major, zoxqm_u32 minor,
                       zoxqm_u32 zcpr) {
  PeerSlot& s = instance->slots[slot];
  // Each valid hello comes through here, but the first one settles the matter. neighborDown clears
  // the flag, so a new connection decides afresh.
  if (s.compressionDecided) return;
  // True from 7.1 on: 6.6 and 7.0 give false, 7.1 and 8.0 give true. For the older peers the zcpr
  // value is not looked at.
  const bool above70 = major > 6 && !(major == 7 && minor == 0);
  static const char* kNotConfigured =
      "Warning: Could not use compression because neighbor '%s' is not configured to use "
      "compression";
  if (above70) {
    // The queue is set to 1 only when this side is configured for compression and the peer's zcpr
    // is not 0. Configured here alone, it is set to 2 with a warning; asked for by the peer alone,
    // there is a warning and the queue is left as it is.
    if (s.compression) {
      if (zcpr != 0) {
        setQueueCompression(instance, slot, 1);
      } else {
        routerLog(kNotConfigured, s.name.c_str());
        setQueueCompression(instance, slot, 2);
      }
    } else if (zcpr != 0) {
      routerLog(
          "Warning: Could not use compression. Neighbor '%s' requested using compression while "
          "this router is not configured to use compression.",
          s.name.c_str());
    }
  } else if (s.compression) {
    routerLog(kNotConfigured, s.name.c_str());
    setQueueCompression(instance, slot, 2);
  }
  s.compressionDecided = true;
}

// The limiter's source of a line about input from a slot: its kind and
// the local network or neighbour it came from.
std::string inputSource(const RouterInstance* instance, zoxqm_u32 slot, const char* kind) {
  const PeerSlot& s = instance->slots[slot];
  // For the kind "hellos" this gives "hellos on west" for a slot of local network west and "hellos
  // from nb" for neighbour nb.
  return std::string(kind) + (instance->localBits[slot] ? " on " + s.lanName : " from " + s.name);
}

// The name and the typed fields are checked before the slot changes, so a malformed hello leaves
// its state alone. Local hellos then branch off. A neighbour's hello can connect only a slot that
// is defined or down and whose expected name agrees, or one that takes any name.
void processHello(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  PeerSlot& s = instance->slots[slot];
  const bool local = instance->localBits[slot];
  const char* name = nullptr;
  const zoxqm_status st = zoxqmMsg_GetStringEx(message, "name", &name, 0);
  if (st != ZOXQM_OK || name == nullptr) {
    routerInputLog(inputSource(instance, slot, "malformed hellos").c_str(), "%s:%d: %s.", __FILE__,
                   __LINE__, zoxqmStatus_GetText(st));
    return;
  }
  // Tested ahead of the other fields, so a name clash is reported even when the rest of the hello
  // is malformed. The hello is then dropped and cannot connect the slot.
  if (instance->name == name) {
    const std::string source = inputSource(instance, slot, "hellos with this router's name");
    if (local)
      routerInputLog(
          source.c_str(),
          "Configuration error. Router name '%s' is not globally unique. Check QM Routing daemons "
          "within local network '%s'. This must be corrected immediately to avoid data loss and "
          "possible global network outage.",
          name, s.lanName.c_str());
    else
      routerInputLog(
          source.c_str(),
          "Configuration error. Router name '%s' is not globally unique. Neighbor '%s' claims to "
          "have that name. This must be corrected immediately to avoid data loss and possible "
          "global network outage.",
          name, s.name.c_str());
    requestIdentityFlood(instance);
    return;
  }
  // Without version fields a peer counts as 6.6: no compression, both olderThan marks set, and the
  // old-peer path in neighborConnected. Missing inst, vupd and zcpr count as 0.
  zoxqm_u32 inst = 0, major = 0, minor = 0, update = 0, zcpr = 0;
  // With several bad fields the last one checked is the one named in the log.
  const char* bad = nullptr;
  if (!readU32(message, "inst", 0, &inst)) bad = "inst";
  if (!readU32(message, "vmaj", 6, &major)) bad = "vmaj";
  if (!readU32(message, "vmin", 6, &minor)) bad = "vmin";
  if (!readU32(message, "vupd", 0, &update)) bad = "vupd";
  if (!readU32(message, "zcpr", 0, &zcpr)) bad = "zcpr";
  zoxqmMsgField up;
  const int upFound = readField(message, "up", ZOXQMMSG_TYPE_F64, &up);
  // An absent uptime is accepted and counts as 0.0; a NaN or an infinity is refused like a wrong
  // type.
  if (upFound < 0 || (upFound == 1 && !isfinite(up.data.f64))) bad = "up";
  if (bad != nullptr) {
    // Keyed by the field too: each different fault of a neighbour's hellos
    // shows, and the fields are few, so the lines stay bounded.
    const std::string kind = std::string("hellos with a bad '") + bad + "'";
    routerInputLog(inputSource(instance, slot, kind.c_str()).c_str(),
                   "Ignoring hello from %s: field '%s' is not valid.", s.name.c_str(), bad);
    return;
  }
  decideCompression(instance, slot, major, minor, zcpr);
  if (local) {
    LocalHello hello;
    hello.name = name;
    hello.incarnation = inst;
    hello.major = major;
    hello.minor = minor;
    hello.update = update;
    hello.up = upFound == 1 ? up.data.f64 : 0.0;
    localNetworkHello(instance, slot, message, hello);
    return;
  }
  // Taken only when host and port are both present, and then kept: later hellos do not replace it
  // until neighborDown clears it for a connected slot. The host is cut at 256 bytes.
  if (s.peerHttpHost.empty()) {
    const char* host = optionalString(message, "host");
    zoxqm_ipport16 port = 0;
    if (host != nullptr && optionalPort(message, "port", &port)) {
      s.peerHttpHost.assign(host, strnlen(host, 256));
      s.peerHttpPort = port;
    }
  }
  if (s.peerHttpsHost.empty()) {
    const char* host = optionalString(message, "hshost");
    zoxqm_ipport16 port = 0;
    if (host != nullptr && optionalPort(message, "hsport", &port)) {
      s.peerHttpsHost.assign(host, strnlen(host, 256));
      s.peerHttpsPort = port;
    }
  }
  if (routerDebug(kRouterDebugConnections))
    routerInputLog(inputSource(instance, slot, "hellos").c_str(),
                   "processing hello from %s on ipq %p.", s.name.c_str(),
                   static_cast<void*>(s.ipq));
  if (s.state == kSlotConnected) {
    // On a connected slot a hello serves only to notice a restart. If inst changed, say from 5 to
    // 6, the old connection is taken down and this hello is not used to reconnect; a later one
    // does that.
    if (inst != s.peerIncarnation) neighborDown(instance, slot, kReasonRestarted);
    return;
  }
  if (s.state != kSlotDefined && s.state != kSlotDown) return;
  // A slot that accepts any name takes the peer's, unless another slot in use already holds it;
  // otherwise one neighbour would be connected through two slots.
  if (s.anyName) {
    auto it = instance->neighborsByName.find(name);
    if (it != instance->neighborsByName.end() && it->second != slot &&
        instance->slots[it->second].inUse) {
      routerInputLog(inputSource(instance, slot, "unexpected hellos").c_str(),
                     "Simultaneous validated and any-name connections to the same neighbor are not "
                     "permitted: '%s' through '%s'.",
                     name, s.name.c_str());
      return;
    }
    // Saved before the slot is renamed, so that neighborDown can give it its former name back and
    // the next peer may bring another.
    s.displayName = s.name;
    nameNeighborSlot(instance, slot, name);
  } else if (s.name != name) {
    routerInputLog(
        inputSource(instance, slot, "unexpected hellos").c_str(),
        "Connection with unexpected neighbor '%s' was established and discarded where connection "
        "with '%s' was anticipated.",
        name, s.name.c_str());
    return;
  }
  // A border router's neighbours each get an interface instance.
  if (brNeighborUp(instance, slot, inst, major, minor, update)) return;
  neighborConnected(instance, slot, inst, major, minor, update);
}

void onHelloTimer(void*) {
  RouterManager* m = routerManager();
  if (m == nullptr || m->current == nullptr) return;
  RouterInstance* instance = m->current;
  // The first hello 3 s after creation, then one every hello interval.
  if (!instance->helloIntervalSet && instance->helloTimer != nullptr) {
    resetTimer(instance->helloTimer, static_cast<zoxqm_f64>(m->helloInterval));
    instance->helloIntervalSet = true;
  }
  expireIncomingLinks(instance);
  logHeldRoutingTables(instance);
  // Slot numbers start at 1, and 0 stands for no slot. A neighbour without a connection is
  // included, since sending to it is what asks for one.
  for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i)
    if (instance->localBits[i] || instance->slots[i].inUse) sendHello(instance, i);
}

}  // namespace

// True means failure. The line logged names the caller's place, so pass the caller's own file and
// line.
bool protocolFieldFailed(zoxqm_status status, const char* file, int line) {
  if (status == ZOXQM_OK) return false;
  routerLog("%s:%d: %s.", file, line, zoxqmStatus_GetText(status));
  return true;
}

// The caller owns the result and must destroy it. Null means failure, already logged, with any
// partly built message destroyed. The rtype set here is what routerDispatch selects on at the
// other end.
zoxqmMsg newProtocolMessage(const char* rtype) {
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_CreateEx(&m, 612);
  if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(m, kProtocolSubject);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "rtype", rtype, 0);
  if (s != ZOXQM_OK) {
    protocolFieldFailed(s, __FILE__, __LINE__);
    if (m != nullptr) zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}

// startTimer is not told the instance, so this must run with the instance entered. Under -idle no
// timer is made and the three pointers stay null.
void startRoutingState(RouterInstance* instance) {
  instance->createdAt = routerNow();
  if (!routerIdle())
    routerLog("Neighbor links whose data stays unacknowledged for %u s are closed.",
              neighborUserTimeoutSeconds(instance));
  startTimer(&instance->helloTimer, onHelloTimer, nullptr, __FILE__, __LINE__, 3.0);
  startTimer(&instance->refreshTimer, onRefreshTimer, nullptr, __FILE__, __LINE__, 1800.0);
  startTimer(&instance->floodTimer, onFloodTimer, nullptr, __FILE__, __LINE__, kFloodIdSeconds);
}

// Stops the identity timer too, although startRoutingState does not start it. A firing that was
// already queued when its timer stopped is ignored.
void stopRoutingState(RouterInstance* instance) {
  stopTimer(&instance->helloTimer, __FILE__, __LINE__);
  stopTimer(&instance->refreshTimer, __FILE__, __LINE__);
  stopTimer(&instance->floodTimer, __FILE__, __LINE__);
  stopTimer(&instance->identityTimer, __FILE__, __LINE__);
  stopSubscriptions(instance);
  stopLinkState(instance);
  if (!routerIdle()) closeIncomingLinks(instance);
}

void sendHello(RouterInstance* instance, zoxqm_u32 slot) {
  RouterManager* m = routerManager();
  PeerSlot& s = instance->slots[slot];
  const bool local = instance->localBits[slot];
  if (routerDebug(kRouterDebugConnections)) {
    if (local)  // answers to peers' hellos as well as the timer's
      routerInputLog(("hellos sent on " + s.lanName).c_str(), "sending hello to %s.",
                     s.name.c_str());
    else if (s.ipq != nullptr)
      routerLog("sending hello to %s on ipq %p.", s.name.c_str(), static_cast<void*>(s.ipq));
    else
      routerLog("hello will cause connection request for %s.", s.name.c_str());
  }
  zoxqmMsg hello = newProtocolMessage("hello");
  if (hello == nullptr) return;
  zoxqm_status st = zoxqmMsg_AddStringEx(hello, "name", instance->name.c_str(), 0);
  // The peer compares this with the value it stored on connecting and takes a change for a
  // restart, so it must hold still while a connection lasts.
  if (st == ZOXQM_OK)
    st = zoxqmMsg_AddU32Ex(hello, "inst", static_cast<zoxqm_u32>(s.incarnation), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(hello, "vmaj", kRouterVersionMajor, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(hello, "vmin", kRouterVersionMinor, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(hello, "vupd", kRouterVersionUpdate, 0);
  // Left out when the slot is not configured for compression; the receiver reads the missing field
  // as 0.
  if (st == ZOXQM_OK && s.compression) st = zoxqmMsg_AddU32Ex(hello, "zcpr", 1, 0);
  if (st == ZOXQM_OK)
    st =
        addAdminAddress(hello, "host", "port", gDaemon.httpAddress.load(), gDaemon.httpPort.load());
  if (st == ZOXQM_OK)
    st = addAdminAddress(hello, "hshost", "hsport", gDaemon.httpsAddress.load(),
                         gDaemon.httpsPort.load());
  if (st == ZOXQM_OK)
    st = zoxqmMsg_AddF64Ex(hello, "up", m != nullptr ? routerNow() - m->startTime : 0.0, 0);
  protocolFieldFailed(st, __FILE__, __LINE__);
  if (local) addLocalHelloFields(instance, slot, hello);
  sendToSlot(instance, slot, hello);
  zoxqmMsg_Destroy(hello);
}

void neighborConnected(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u32 incarnation,
                       zoxqm_u32 major, zoxqm_u32 minor, zoxqm_u32 update) {
  // Answering at once lets the peer finish its side without waiting for the next round of the
  // hello timer.
  sendHello(instance, slot);
  PeerSlot& s = instance->slots[slot];
  s.state = kSlotConnected;
  s.peerIncarnation = incarnation;
  s.peerMajor = major;
  s.peerMinor = minor;
  s.peerUpdate = update;
  // A 6.x or 7.2 peer sets both marks, 7.4 only the second, 7.6 neither.
  s.olderThan73 = major < 7 || (major == 7 && minor < 3);
  s.olderThan76 = major < 7 || (major == 7 && minor < 6);
  s.idleChecks = 0;
  ++s.connectCount;
  if ((routerLoggingFlags() & kConnectionsFlag) != 0) routerLog("Connected to %s.", s.name.c_str());
  if (!instance->localBits[slot]) {
    abandonConnect(instance, slot);
    if (s.ipq != nullptr) (void)_zoxqmIPQ_CheckActiveIncoming(s.ipq);  // from now on
    // Any heartbeat timer the slot still has is stopped first, so that one timer at most counts
    // its quiet checks.
    stopTimer(&s.heartbeatTimer, __FILE__, __LINE__);
    startTimer(&s.heartbeatTimer, onHeartbeat, reinterpret_cast<void*>(uintptr_t{slot}), __FILE__,
               __LINE__, kHeartbeatSeconds);
  }
  // The lower name (or an old peer) asks for the whole link table.
  const bool lower = instance->name.compare(s.name) <= 0;
  // With routers ra and rb both at 7.6, ra takes this branch and passes false, false, while rb
  // falls through and passes true, true. Facing a 6.6 peer, ra falls through as well, because such
  // a peer does not follow the name rule.
  if (lower && (major > 6 || minor > 6)) {
    linkStateNeighborUp(instance, slot, false, false);
    scheduleSubscriptionRecompute(instance);
    return;
  }
  linkStateNeighborUp(instance, slot, !lower || major <= 6, true);
  scheduleSubscriptionRecompute(instance);
}

// May be called in any state: a connected slot is fully undone, another one just loses its queue.
// An unconfigured slot can be freed before this returns, so callers should not go on using the
// slot.
void neighborDown(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u32 reason) {
  PeerSlot& s = instance->slots[slot];
  stopTimer(&s.heartbeatTimer, __FILE__, __LINE__);
  s.disconnectReason = reason;
  if (s.state == kSlotConnected) {
    if ((routerLoggingFlags() & kConnectionsFlag) != 0) {
      if (reason == kReasonHeartbeat)
        routerLog("Disconnected from %s due to absence of heartbeats.", s.name.c_str());
      else if (reason == kReasonBacklog)
        routerLog("Disconnected from %s due to excessive backlog.", s.name.c_str());
      else
        routerLog("Disconnected from %s (%u).", s.name.c_str(), reason);
    }
    s.peerHttpHost.clear();
    s.peerHttpsHost.clear();
    s.peerHttpPort = 0;
    s.peerHttpsPort = 0;
    // Set before the calls below, so that whatever they run already finds the slot disconnected.
    s.state = kSlotDown;
    if (s.anyName && !s.displayName.empty()) {
      // Copied because the field is cleared before the name is given back to the slot.
      const std::string display = s.displayName;
      s.displayName.clear();
      nameNeighborSlot(instance, slot, display);
    }
    s.compressionDecided = false;
    if (!routerIdle()) dropSlotQueue(instance, slot, reason);
    linkStateNeighborDown(instance, slot);
    scheduleSubscriptionRecompute(instance);
  } else {
    if (!routerIdle()) dropSlotQueue(instance, slot, reason);
    if (s.state == kSlotDefined || s.state == kSlotDown) s.compressionDecided = false;
  }
  brNeighborDown(instance, slot);
  if (!instance->slots[slot].configured && instance->slots[slot].inUse) {
    // A freed index is the first to be handed out again, so freeing it during a recomputation
    // could put a new peer under a number still being worked on. The slot is marked for later
    // removal instead.
    if (subscriptionRecomputeRunning(instance))
      instance->slots[slot].pendingRemoval = true;
    else
      freeSlot(instance, slot);
  }
}

// The slot must be a valid index and rtype not null, as neither is checked here. Every kind
// starting with f_ goes to the flood code with its full name.
void routerDispatch(RouterInstance* instance, zoxqm_u32 slot, const char* rtype, zoxqmMsg message) {
  if (strcmp(rtype, "hello") == 0) {
    processHello(instance, slot, message);
  } else if (strncmp(rtype, "f_", 2) == 0) {
    handleFlood(instance, slot, rtype, message);
  } else if (strcmp(rtype, "links") == 0 || strcmp(rtype, "psrc") == 0 ||
             strcmp(rtype, "rsub") == 0 || strcmp(rtype, "rcan") == 0 ||
             strcmp(rtype, "lsub") == 0 || strcmp(rtype, "lcan") == 0) {
    dispatchEngineMessage(instance, slot, rtype, message);
  } else if (strcmp(rtype, "tlst") == 0) {
    // Topic lists and source requests count only from local network peers; from a neighbour they
    // are dropped without a log line.
    if (instance->localBits[slot]) topicListReceived(instance, slot, message);
  } else if (strcmp(rtype, "sreq") == 0) {
    if (instance->localBits[slot]) sourceRequestReceived(instance, slot, message);
  }
  // Other kinds are ignored.
}
