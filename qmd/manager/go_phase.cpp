// The GO phase of the daemon manager's updates.
#include "qmd/manager/go_phase.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "qmd/client/client_session.h"
#include "qmd/client/suspension.h"
#include "qmd/core/distribution.h"
#include "qmd/core/holding.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/manager/control_channel.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/process/options.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"

namespace {

// "_GO" messages kept before the move began: at most this many (a flood
// cannot grow the daemon; a sender whose "_GO" is dropped is waited for
// until the GO timer).
constexpr size_t kEarlyLimit = 4096;

struct OutGo {
  GoAnnouncement go;
  DaemonNetwork* send;  // one reference
};

struct GoState {
  std::mutex lock;      // the GO lock
  bool active = false;  // between the build and the update's end
  std::set<zoxqm_ipport16> ports;
  std::vector<OutGo> out;
  std::vector<zoxqmMsg> early;  // one reference each
  size_t earlyDropped = 0;
  // The senders awaited: source id -> keys (group << 32 | port).
  std::map<zoxqm_u32, std::set<zoxqm_u64>> awaited;
  zoxqm_u32 version = 0;
  bool waiting = false;
  zoxqmEvent timer = 0;
  // The listen networks that hold (one reference each); the first ones are
  // the old streams of awaited senders, let go first.
  std::vector<DaemonNetwork*> holding;
  std::vector<ClientSession*> suspended;  // one reference each
  size_t deliveredLate = 0;
  std::chrono::steady_clock::time_point moveStart;  // the move's arrival
};

GoState& go() {
  static GoState* s = new GoState;  // outlives late timer callbacks at exit
  return *s;
}

zoxqm_u64 goKey(zoxqm_ipport16 port, zoxqm_ipaddr32 group) { return zoxqm_u64{group} << 32 | port; }

std::string dotted(zoxqm_ipaddr32 address) {
  char text[INET_ADDRSTRLEN] = "?";
  struct in_addr a;
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool isGroupNetwork(const DaemonNetwork* n, zoxqm_ipaddr32 group) {
  for (zoxqm_u32 i = 0; i < n->groupCount && i < kMaxNetworkGroups; ++i)
    if (n->address[i] == group) return true;
  return false;
}

// The holding networks of the port that carry `group` (every one of the
// port for 0: an unmapped port's sender reaches its service's networks).
std::vector<DaemonNetwork*> holdingOf(GoState& s, zoxqm_ipport16 port, zoxqm_ipaddr32 group) {
  std::vector<DaemonNetwork*> found;
  for (DaemonNetwork* n : s.holding)
    if (n->port == port && (group == 0 || isGroupNetwork(n, group))) found.push_back(n);
  return found;
}

size_t flushAll(GoState& s) {
  size_t n = 0;
  for (DaemonNetwork* network : s.holding) n += flushAllHeld(network);
  return n;
}

// Milliseconds since the move arrived: the pause the move caused here.
double sinceMove(const GoState& s) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s.moveStart)
      .count();
}

// Under the GO lock: the move is done (every "_GO" in, or the timer).
void moveSenderDone(GoState& s, const char* why) {
  s.waiting = false;
  if (s.timer != 0) (void)zoxqmEvent_DestroyEx(s.timer, nullptr);
  s.timer = 0;
  s.deliveredLate += flushAll(s);
  _zoxqm_derror(
      "move of senders done (%s) %.1f ms after the move: %zu held messages delivered "
      "late.",
      why, sinceMove(s), s.deliveredLate);
  qmdmQueueMoveDone();
}

void onGoTimer(zoxqmEvent event, zoxqmMsg, void*) {
  GoState& s = go();
  std::lock_guard<std::mutex> hold(s.lock);
  if (event != s.timer) return;
  s.timer = 0;
  if (!s.waiting) return;
  std::string missing;
  for (const auto& a : s.awaited) missing += (missing.empty() ? "" : ", ") + dotted(a.first);
  _zoxqm_derror("GO timer expired, still waiting for %s.",
                missing.empty() ? "none" : missing.c_str());
  moveSenderDone(s, "GO timer");
}

// Under the GO lock: a "_GO" from the network's sender. True when it was
// one that was awaited.
bool processGo(GoState& s, DaemonNetwork* network, zoxqmMsg m) {
  GoAnnouncement a;
  zoxqm_u32 aglv = 0;
  if (!readGoFields(m, &a) || zoxqmMsg_GetU32Ex(m, "aglv", &aglv, 0) != ZOXQM_OK) return false;
  if (aglv != s.version || a.port != m->port || a.source != m->source) return false;
  const zoxqm_ipaddr32 group = a.mapped ? a.group : 0;
  if (a.mapped && a.group != m->destination) return false;
  auto sender = s.awaited.find(a.source);
  if (sender == s.awaited.end() || sender->second.erase(goKey(a.port, group)) == 0) return false;
  // The sender's old stream ends at this "_GO".
  s.deliveredLate += flushHeldSender(network, a.source, false);
  if (sender->second.empty()) {
    s.awaited.erase(sender);
    // Nothing more comes on its old streams: what it sent since (on its
    // new groups too) goes now. It stays held until the move is done.
    for (DaemonNetwork* n : s.holding) s.deliveredLate += flushHeldSender(n, a.source, true);
  }
  return true;
}

void releaseState(GoState& s, std::vector<ClientSession*>* resume) {
  if (s.timer != 0) (void)zoxqmEvent_DestroyEx(s.timer, nullptr);
  s.timer = 0;
  for (OutGo& o : s.out) releaseNetwork(o.send);
  s.out.clear();
  for (zoxqmMsg m : s.early) _zoxqmMsg_Release(m);
  s.early.clear();
  s.earlyDropped = 0;
  for (DaemonNetwork* n : s.holding) releaseNetwork(n);
  s.holding.clear();
  s.ports.clear();
  s.awaited.clear();
  s.version = 0;
  s.waiting = false;
  s.active = false;
  s.deliveredLate = 0;
  resume->swap(s.suspended);
}

// Sends the out-GO list with `aglv`, each through its send network to the
// network only. Under the GO lock.
void sendGoList(GoState& s, zoxqm_u32 aglv) {
  for (const OutGo& o : s.out) {
    zoxqmMsg m = nullptr;
    zoxqm_status st = zoxqmMsg_Create(&m);
    if (st == ZOXQM_OK) st = zoxqmMsg_SetSendSubject(m, "_GO");
    if (st == ZOXQM_OK) st = addGoFields(m, o.go, aglv);
    if (st != ZOXQM_OK) {
      _zoxqm_derror("failed to send GO message: %s.", zoxqmStatus_GetText(st));
      if (m != nullptr) zoxqmMsg_Destroy(m);
      continue;
    }
    _zoxqmMsg_StampMagicAndLength(m);
    m->port = o.go.port;
    m->source = o.go.source;
    m->destination = o.go.group;
    m->srcPort = gDaemonOptions.reusePort;
    m->localOnly = 0;
    DaemonService* service = nullptr;
    {
      std::lock_guard<std::recursive_mutex> hold(o.send->mutex);
      service = o.send->service;
    }
    if (service == nullptr) {
      _zoxqmMsg_Release(m);
      continue;
    }
    std::lock_guard<std::recursive_mutex> sv(service->mutex);
    distributeMessage(o.send, m, Route::AnnounceRemote);
  }
}

}  // namespace

zoxqm_status addGoFields(zoxqmMsg m, const GoAnnouncement& a, zoxqm_u32 aglv) {
  zoxqm_status st = zoxqmMsg_AddIPPort16Ex(m, "pn", a.port, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddIPAddr32Ex(m, "g", a.group, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddIPAddr32Ex(m, "sid", a.source, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddBoolEx(m, "m", a.mapped ? ZOXQM_TRUE : ZOXQM_FALSE, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddU16Ex(m, "cid", a.cid, 0);
  if (st == ZOXQM_OK && aglv != 0) st = zoxqmMsg_AddU32Ex(m, "aglv", aglv, 0);
  return st;
}

bool readGoFields(zoxqmMsg m, GoAnnouncement* a) {
  zoxqmMsgField f;
  auto typed = [&](const char* name, zoxqm_u8 type) {
    return zoxqmMsg_GetFieldEx(m, name, &f, 0) == ZOXQM_OK && f.type == type && f.count == 1;
  };
  if (!typed("pn", ZOXQMMSG_TYPE_IPPORT16)) return false;
  a->port = f.data.ipport16;
  if (!typed("g", ZOXQMMSG_TYPE_IPADDR32)) return false;
  a->group = f.data.ipaddr32;
  if (!typed("sid", ZOXQMMSG_TYPE_IPADDR32)) return false;
  a->source = f.data.ipaddr32;
  if (!typed("m", ZOXQMMSG_TYPE_BOOL)) return false;
  a->mapped = f.data.boolean != 0;
  if (!typed("cid", ZOXQMMSG_TYPE_U16)) return false;
  a->cid = f.data.u16;
  return true;
}

void qmdmBuildGoLists(const AffectedClients& affected,
                      const std::function<bool(zoxqm_ipport16)>& mapped) {
  qmdmResetGoState();
  GoState& s = go();
  std::vector<ClientSession*> clients;
  std::set<zoxqm_ipport16> ports;
  for (const UpdateRecord& r : affected) {
    if (r.client == nullptr) continue;
    ClientSession* c = r.client;
    if (std::find(clients.begin(), clients.end(), c) != clients.end()) continue;
    // Nothing the client publishes meanwhile overtakes what its daemon
    // announces as in flight.
    if (suspendClient(c) == ZOXQM_OK) {
      retainClient(c);
      clients.push_back(c);
    }
    std::lock_guard<std::recursive_mutex> hold(c->mutex);
    if (c->active && c->updateState != kUpdateDefunct && r.kind != 0) ports.insert(c->servicePort);
  }
  std::lock_guard<std::mutex> hold(s.lock);
  s.suspended = std::move(clients);
  s.active = true;
  s.ports = ports;
  for (zoxqm_ipport16 port : ports) {
    const bool m = mapped(port);
    for (DaemonNetwork* send : networksOfPort(port, NetworkKind::Send)) {
      const zoxqm_ipaddr32 group = send->address[0];
      if (mcastModule().ngdpSendWindowEmpty(port, m ? group : 0)) {
        releaseNetwork(send);
        continue;
      }
      GoAnnouncement a;
      a.port = port;
      a.group = group;
      a.source = send->interfaceAddress;
      a.mapped = m;
      a.cid = gDaemonOptions.reusePort;  // its network-order bytes, read as they lie
      s.out.push_back({a, send});
    }
    for (DaemonNetwork* listen : networksOfPort(port, NetworkKind::Listen)) {
      startHolding(listen);
      s.holding.push_back(listen);
    }
  }
}

zoxqm_status qmdmAddGoList(zoxqmMsg response) {
  GoState& s = go();
  // One element array per port, named "pn" with the port as its field
  // identifier: the form of the aggregate list, so the manager merges the
  // lists as they are. No announcement: an empty list.
  std::map<zoxqm_ipport16, std::vector<zoxqmMsg>> byPort;
  zoxqmMsg gl = nullptr;
  zoxqm_status st = zoxqmMsg_Create(&gl);
  {
    std::lock_guard<std::mutex> hold(s.lock);
    for (const OutGo& o : s.out) {
      if (st != ZOXQM_OK) break;
      zoxqmMsg e = nullptr;
      st = zoxqmMsg_Create(&e);
      if (st == ZOXQM_OK) st = addGoFields(e, o.go, 0);
      if (e != nullptr) byPort[o.go.port].push_back(e);
    }
  }
  for (auto& [port, items] : byPort)
    if (st == ZOXQM_OK)
      st = zoxqmMsg_AddMsgArrayEx(gl, "pn", items.data(), static_cast<zoxqm_u32>(items.size()),
                                  static_cast<zoxqm_u16>(ntohs(port)));
  if (st == ZOXQM_OK) st = zoxqmMsg_AddMsgEx(response, "gl", gl, 0);
  if (st != ZOXQM_OK) _zoxqm_derror("out of memory creating GO list sub-message.");
  for (auto& [port, items] : byPort)
    for (zoxqmMsg e : items) zoxqmMsg_Destroy(e);
  if (gl != nullptr) zoxqmMsg_Destroy(gl);
  return st;
}

bool qmdmStartMove(zoxqmMsg move, const std::string& reply) {
  GoState& s = go();
  zoxqm_u32 aglv = 0;
  zoxqmMsg agl = nullptr;
  const bool versioned = zoxqmMsg_GetU32Ex(move, "aglv", &aglv, 0) == ZOXQM_OK;
  if (zoxqmMsg_GetMsgEx(move, "agl", &agl, 0) != ZOXQM_OK) agl = nullptr;
  std::unique_lock<std::mutex> hold(s.lock);
  s.moveStart = std::chrono::steady_clock::now();
  bool heard = false;  // a sender of the list is heard here
  if (!versioned) {
    // No "_GO" can be matched: the senders' old streams are waited for
    // as long as the GO timer runs, holding everything.
    hold.unlock();
    qmdmSendException(2, reply, "the version is not present in the aggregate go list.");
    hold.lock();
    s.waiting = true;
    s.version = 0;
  } else {
    std::set<DaemonNetwork*> old;
    for (zoxqm_ipport16 port : s.ports) {
      const zoxqmMsg* items = nullptr;
      zoxqm_u32 n = 0;
      if (agl == nullptr || zoxqmMsg_GetMsgArrayEx(agl, "pn", &items, &n,
                                                   static_cast<zoxqm_u16>(ntohs(port))) != ZOXQM_OK)
        continue;
      for (zoxqm_u32 i = 0; i < n; ++i) {
        GoAnnouncement a;
        zoxqmMsgField f;
        if (items[i] == nullptr) continue;
        // An element names the sender; its port is the array's.
        if (zoxqmMsg_GetFieldEx(items[i], "pn", &f, 0) != ZOXQM_OK) {
          zoxqmMsg copy = nullptr;
          if (zoxqmMsg_CreateCopy(items[i], &copy) != ZOXQM_OK) continue;
          const bool ok =
              zoxqmMsg_AddIPPort16Ex(copy, "pn", port, 0) == ZOXQM_OK && readGoFields(copy, &a);
          zoxqmMsg_Destroy(copy);
          if (!ok) continue;
        } else if (!readGoFields(items[i], &a) || a.port != port) {
          continue;
        }
        if (!mcastModule().ngdpHasSource(port, a.group, a.source, a.cid, a.mapped)) continue;
        const zoxqm_ipaddr32 group = a.mapped ? a.group : 0;
        s.awaited[a.source].insert(goKey(port, group));
        heard = true;
        // Its messages are held on every network of the port: on the old
        // group until its "_GO", on the new ones until then as well.
        for (DaemonNetwork* n2 : holdingOf(s, port, 0)) addHeldSender(n2, a.source);
        for (DaemonNetwork* n2 : holdingOf(s, port, group)) old.insert(n2);
      }
    }
    // The old streams first: a flush of everything keeps a sender's old
    // messages ahead of its new ones.
    std::stable_partition(s.holding.begin(), s.holding.end(),
                          [&](DaemonNetwork* n) { return old.count(n) != 0; });
    // Prune: only the awaited senders stay held.
    for (DaemonNetwork* n : s.holding) {
      holdListedOnly(n);
      for (zoxqm_ipaddr32 source : heldSources(n))
        if (s.awaited.count(source) == 0) s.deliveredLate += flushHeldSender(n, source, true);
    }
    s.version = aglv;
    std::vector<zoxqmMsg> early;
    early.swap(s.early);
    for (zoxqmMsg m : early) {
      DaemonNetwork* at = nullptr;
      // The network it came on: the port's holding network of its group.
      for (DaemonNetwork* n : s.holding)
        if (n->port == m->port && (at == nullptr || isGroupNetwork(n, m->destination))) at = n;
      if (at != nullptr) (void)processGo(s, at, m);
      _zoxqmMsg_Release(m);
    }
    if (s.earlyDropped != 0)
      _zoxqm_derror("%zu early GO messages were dropped (limit %zu).", s.earlyDropped, kEarlyLimit);
  }
  sendGoList(s, aglv);
  if (!s.awaited.empty() || !versioned) {
    s.waiting = true;
    const zoxqm_f64 limit = static_cast<zoxqm_f64>(gDaemonOptions.reliability) + 5.0;
    if (s.timer == 0 && zoxqmEvent_CreateTimer(&s.timer, ZOXQM_EVM_TIMER_QUEUE, onGoTimer, limit,
                                               nullptr) != ZOXQM_OK) {
      s.timer = 0;
      _zoxqm_derror("could not start GO timer.");
      moveSenderDone(s, "no GO timer");
    }
    return false;
  }
  s.waiting = false;
  s.deliveredLate += flushAll(s);
  _zoxqm_derror(
      "move of senders done (%s) %.1f ms after the move: %zu held messages delivered "
      "late.",
      heard ? "every GO arrived" : "no sender awaited", sinceMove(s), s.deliveredLate);
  return true;
}

void qmdmHandleGo(DaemonNetwork* network, zoxqmMsg message) {
  GoState& s = go();
  std::lock_guard<std::mutex> hold(s.lock);
  if (!s.active) return;  // no move: nothing to wait for
  if (s.waiting) {
    if (processGo(s, network, message) && s.awaited.empty()) moveSenderDone(s, "every GO arrived");
    return;
  }
  if (s.version != 0) return;  // the move is over
  if (s.early.size() >= kEarlyLimit) {
    ++s.earlyDropped;
    return;
  }
  if (_zoxqmMsg_CreateLock(message) != ZOXQM_OK) {
    _zoxqm_derror("out of memory handling GO message.");
    return;
  }
  _zoxqmMsg_Retain(message);
  s.early.push_back(message);
  _zoxqm_derror("GO message from %s kept until the move.", dotted(message->source).c_str());
}

void qmdmFlushAllSources() {
  GoState& s = go();
  std::lock_guard<std::mutex> hold(s.lock);
  s.deliveredLate += flushAll(s);
}

void qmdmResetGoState() {
  GoState& s = go();
  std::vector<ClientSession*> resume;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    const size_t n = flushAll(s);
    if (n != 0) _zoxqm_derror("update ended: %zu held messages delivered late.", n);
    releaseState(s, &resume);
  }
  for (ClientSession* c : resume) {
    (void)resumeClient(c);  // a session that ended meanwhile has nothing to resume
    releaseClient(c);
  }
}

bool qmdmGoWaiting() {
  std::lock_guard<std::mutex> hold(go().lock);
  return go().waiting;
}

size_t qmdmGoAwaited() {
  std::lock_guard<std::mutex> hold(go().lock);
  return go().awaited.size();
}
