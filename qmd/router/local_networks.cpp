/*
 * Connects a router instance to a local network through two transports, one for data and one for
 * the routers' protocol, and passes messages both ways. joinLocalNetwork makes the transports,
 * queue and listeners; startLocalNetwork then enters the router as the first peer and, unless
 * idle, schedules an election and says hello. takeDownLocalNetwork withdraws the router from the
 * routing, and leaveLocalNetwork destroys what was made. Listeners carry only a service port, from
 * which each callback acquires the instance and finds the slot before it hands the message on. The
 * shared state is in the PeerSlot and its LocalNetwork.
 */
#include "qmd/router/local_networks.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "libqm/msg/msg.h"
#include "libqm/runtime/disp.h"
#include "libqm/transport/transport.h"
#include "qmd/client/client_session.h"
#include "qmd/client/client_table.h"
#include "qmd/client/internal_client.h"
#include "qmd/core/host_status.h"
#include "qmd/core/service.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/router/border_state.h"
#include "qmd/router/designated_router.h"
#include "qmd/router/lan_hellos.h"
#include "qmd/router/lan_link_state.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/session_monitor.h"
#include "qmd/router/topic_lists.h"
#include "zoxqm/event.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

// Atomic, so that it can be set while another thread is sending; null means nobody observes.
std::atomic<LocalSendObserver> gObserver{nullptr};

// The entry of a listener: the closure is the service port (network
// order). The in-process kind is dispatched inside the drain's entry; the
// outside kind on the work queue, which enters here.
template <typename Handler>
void enterFromListener(void* closure, Handler handle) {
  // Undoes the widening done where the listener was created. The closure holds a number and no
  // pointer, so a late callback cannot reach a LocalNetwork that has been freed.
  const auto port = static_cast<zoxqm_ipport16>(reinterpret_cast<uintptr_t>(closure));
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, port, nullptr, __FILE__, __LINE__)) return;
  // The slot is looked up again for each message. If the port is gone, or its slot is no longer a
  // local network, the message is dropped and the instance is still released below.
  auto it = instance->servicePorts.find(port);
  if (it != instance->servicePorts.end() && localNetworkOf(instance, it->second) != nullptr)
    handle(instance, it->second);
  releaseInstance(__FILE__, __LINE__);
}

void onProtocol(zoxqmEvent, zoxqmMsg message, void* closure) {
  enterFromListener(closure, [message](RouterInstance* instance, zoxqm_u32 slot) {
    receiveFromLocalNetwork(instance, slot, message);
  });
}

// The listeners use wildcards, so the actual subject has to be read from the message;
// advisoryFromLocalNetwork sorts by it.
void onAdvisory(zoxqmEvent, zoxqmMsg message, void* closure) {
  enterFromListener(closure, [message](RouterInstance* instance, zoxqm_u32 slot) {
    const char* subject = nullptr;
    if (zoxqmMsg_GetSendSubject(message, &subject) == ZOXQM_OK && subject != nullptr)
      advisoryFromLocalNetwork(instance, slot, subject, message);
  });
}

void onData(zoxqmEvent, zoxqmMsg message, void* closure) {
  enterFromListener(closure, [message](RouterInstance* instance, zoxqm_u32 slot) {
    receiveLocalData(instance, slot, message);
  });
}

// Answers to the status query sent at the end of joinTransports arrive here and go to smAdvisory,
// which also gets the LISTEN, SESSION and HOST advisories.
void onMonitorReply(zoxqmEvent, zoxqmMsg message, void* closure) {
  enterFromListener(closure, [message](RouterInstance* instance, zoxqm_u32 slot) {
    const char* subject = nullptr;
    if (zoxqmMsg_GetSendSubject(message, &subject) == ZOXQM_OK && subject != nullptr)
      smAdvisory(instance, slot, subject, message);
  });
}

// The host a daemon advisory is about: `host` as dotted text, else
// `hostaddr`; 0 when it names none.
zoxqm_ipaddr32 advisoryHost(zoxqmMsg message) {
  const char* text = nullptr;
  if (zoxqmMsg_GetStringEx(message, "host", &text, 0) == ZOXQM_OK && text != nullptr) {
    in_addr a;
    // The result is in network order. Text that is not a dotted address does not end the search:
    // `hostaddr` is tried next.
    if (inet_pton(AF_INET, text, &a) == 1) return a.s_addr;
  }
  zoxqm_ipaddr32 address = 0;
  if (zoxqmMsg_GetIPAddr32Ex(message, "hostaddr", &address, 0) == ZOXQM_OK) return address;
  return 0;
}

bool startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Counts the dots and adds one: "_QM.INFO.SYSTEM.HOST" has 4 tokens, and an empty subject counts
// as 1.
size_t tokenCount(const char* subject) {
  size_t n = 1;
  for (const char* p = subject; *p != '\0'; ++p) n += *p == '.';
  return n;
}

// An event is recorded only when it was created, so leaveLocalNetwork destroys just those that
// exist.
zoxqm_status listen(LocalNetwork* lan, zoxqmQueue queue, zoxqmTransport transport,
                    const char* subject, zoxqmEventCallback callback, zoxqm_ipport16 port) {
  zoxqmEvent event = 0;
  const zoxqm_status s =
      zoxqmEvent_CreateListener(&event, queue, callback, transport, subject,
                                reinterpret_cast<void*>(static_cast<uintptr_t>(port)));
  if (s == ZOXQM_OK) lan->listeners.push_back(event);
  return s;
}

// The transports, queue and listeners of a local network, made outside
// the lock; on failure whatever was made is in the slot for the caller's
// leaveLocalNetwork to undo.
zoxqm_status joinTransports(PeerSlot* slot, LocalNetwork* lan, bool outside) {
  const char* service = slot->service.empty() ? nullptr : slot->service.c_str();
  const char* network = slot->network.empty() ? nullptr : slot->network.c_str();
  zoxqm_status s = ZOXQM_OK;
  // Data comes first and protocol second, in step with kDescriptions. Each handle is written
  // straight into the slot, where leaveLocalNetwork finds it after a failure halfway.
  zoxqmTransport* made[2] = {&slot->dataTransport, &slot->protocolTransport};
  static const char* kDescriptions[2] = {"ZOXCO Velmoranza Gateway (data)",
                                         "ZOXCO Velmoranza Gateway (protocol)"};
  for (int i = 0; i < 2 && s == ZOXQM_OK; ++i) {
    if (outside) {
      // The outside kind has no default daemon: without a spec the join fails before any transport
      // is made.
      if (gDaemonOptions.haDaemonSpec == nullptr) return ZOXQM_INVALID_ARG;
      s = zoxqmTransport_Create(made[i], service, nullptr, gDaemonOptions.haDaemonSpec);
      if (s == ZOXQM_OK) (void)zoxqmTransport_SetBlockingOnExcessiveBacklog(*made[i], ZOXQM_FALSE);
      if (s == ZOXQM_OK) (void)zoxqmTransport_SetDescription(*made[i], kDescriptions[i]);
    } else {
      s = _zoxqmTransport_CreateInternal(made[i], service, network, gDaemonOptions.listenSpec);
    }
    if (s != ZOXQM_OK) break;
    (void)zoxqmTransport_DisableErrorReports(*made[i]);
    if (outside) s = zoxqmTransport_SetEcho(*made[i], ZOXQM_FALSE);
    // Hidden: the daemon keeps the router's subscriptions out of its lists
    // and does not hand back the messages the router marked as its own.
    if (s == ZOXQM_OK) s = zoxqmTransport_SetHidden(*made[i], ZOXQM_TRUE);
  }
  if (s != ZOXQM_OK) return s;
  // The address comes from the daemon the transport really talks to and is in network order.
  // startLocalNetwork makes the node name from it.
  s = _zoxqmTransport_GetSourceId(slot->protocolTransport, &lan->daemonAddress);
  if (s != ZOXQM_OK) return s;
  const char* id = nullptr;
  s = zoxqmTransport_GetDaemonId(slot->protocolTransport, &id);
  if (s == ZOXQM_OK && (id == nullptr || id[0] == '\0')) s = ZOXQM_NOT_INITIALIZED;
  // The text is copied and freed before the status is tested, so an empty id, which counts as a
  // failure, is freed too.
  if (id != nullptr) {
    lan->daemonId = id;
    free(const_cast<char*>(id));
  }
  if (s != ZOXQM_OK) return s;
  char hex[16];
  snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(ntohl(lan->daemonAddress)));
  lan->inboxPart = hex;
  lan->routedInboxPart = hex;
  zoxqm_u16 commId = 0;  // network order; 0 without -reuse-port
  // With a port of 7500, routedInboxPart becomes "0A000002.U1D4C" while inboxPart stays
  // "0A000002". The extra token is why data is listened for under _INBOX with one wildcard and
  // with two.
  if (_zoxqmTransport_GetCommId(slot->protocolTransport, &commId) == ZOXQM_OK && commId != 0) {
    char port[16];
    snprintf(port, sizeof port, ".U%04X", static_cast<unsigned>(ntohs(commId)));
    lan->routedInboxPart += port;
  }

  zoxqmQueue queue = ZOXQM_WORK_QUEUE;
  if (!outside) {
    // Only the in-process kind gets its own queue. A privateQueue of 0 later tells
    // changeDataListener to use the work queue.
    if ((s = zoxqmQueue_Create(&slot->privateQueue)) != ZOXQM_OK) return s;
    queue = slot->privateQueue;
  }
  zoxqm_ipport16 port = slot->servicePort;
  const zoxqmTransport p = slot->protocolTransport;
  const zoxqmTransport d = slot->dataTransport;
  // Has to live until the loop below is done, as the table keeps only a pointer to its characters.
  const std::string monitor = "_INBOX." + lan->inboxPart + ".DAEMON.*.SM.*";
  const struct {
    zoxqmTransport transport;
    const char* subject;
    zoxqmEventCallback callback;
  } listeners[] = {
      {p, "_INBOX.*.ROUTED.>", onData},     {p, "_INBOX.*.*.ROUTED.>", onData},
      {p, "_QMRD.P", onProtocol},           {p, "_QM.QMRD.P", onProtocol},
      {p, "_QM.INFO.SYSTEM.>", onAdvisory}, {p, "_QM.ERROR.SYSTEM.DATALOSS.>", onAdvisory},
      {p, monitor.c_str(), onMonitorReply}, {d, "_QMRD.D.>", onData},
      {d, "_QM.QMRD.D.>", onData},
  };
  for (const auto& l : listeners)
    if ((s = listen(lan, queue, l.transport, l.subject, l.callback, port)) != ZOXQM_OK) return s;
  // All listeners, the one for monitor replies among them, are in place before the status query
  // goes out; otherwise the answer could come with nobody listening.
  if ((s = syncTransport(p)) != ZOXQM_OK) return s;
  if (ClientSession* session = clientOfTransport(p)) {
    {
      // The session name is copied under the client's own mutex. advisoryFromLocalNetwork compares
      // it with "tport"; if there is no client here it stays empty and matches nothing.
      std::lock_guard<std::recursive_mutex> hold(session->mutex);
      lan->protocolSession = session->session;
    }
    releaseClient(session);
  }
  (void)zoxqmTransport_DisableMultipleMatch(d);
  // The daemon's status query: the session monitor reads the answer.
  zoxqmMsg query = nullptr;
  if ((s = zoxqmMsg_Create(&query)) != ZOXQM_OK) return s;
  const std::string to = "_INBOX." + lan->inboxPart + ".DAEMON";
  s = zoxqmMsg_SetSendSubject(query, to.c_str());
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(query, "op", "status", 0);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(p, query);
  zoxqmMsg_Destroy(query);
  return s;
}

}  // namespace

// --- Joining and leaving -------------------------------------------------------

zoxqm_status joinLocalNetwork(PeerSlot* slot, bool outside) {
  // Attached to the slot before anything is made, so that a join that fails halfway can still be
  // undone from the slot.
  slot->lan = std::make_shared<LocalNetwork>();
  const zoxqm_status s = joinTransports(slot, slot->lan.get(), outside);
  // The caller undoes a failure through leaveLocalNetwork.
  return s;
}

// Takes a slot in any state, whether joined, partly joined or already left: a null lan and zero
// handles are skipped, and all are cleared at the end.
void leaveLocalNetwork(PeerSlot* slot) {
  // This copy keeps the LocalNetwork alive to the end of the function, beyond the reset of the
  // slot's own pointer.
  std::shared_ptr<LocalNetwork> lan = slot->lan;
  if (lan != nullptr) {
    for (auto& l : lan->dataListeners) (void)zoxqmEvent_DestroyEx(l.second.event, nullptr);
    lan->dataListeners.clear();
    RouterManager* m = routerManager();
    // Null when no instance is current; the peers are then dropped without telling the rest of the
    // router.
    RouterInstance* instance = m != nullptr ? m->current : nullptr;
    stopTimer(&lan->electionTimer, __FILE__, __LINE__);
    // releasePeer takes a plain pointer, so it has to run for each peer before the list is
    // cleared, which destroys them.
    for (auto& peer : lan->peers)
      if (instance != nullptr) releasePeer(instance, peer.get());
    if (instance != nullptr && lan->peers.size() > 0) lanForget(instance, lan->slot);
    lan->peers.clear();
    lan->designated = nullptr;
    for (zoxqmEvent e : lan->listeners) (void)zoxqmEvent_DestroyEx(e, nullptr);
    lan->listeners.clear();
  }
  // The transports and the queue go after the listeners that were created on them.
  if (slot->dataTransport != 0) (void)zoxqmTransport_Destroy(slot->dataTransport);
  if (slot->protocolTransport != 0) (void)zoxqmTransport_Destroy(slot->protocolTransport);
  if (slot->privateQueue != 0) (void)zoxqmQueue_Destroy(slot->privateQueue);
  slot->dataTransport = slot->protocolTransport = 0;
  slot->privateQueue = 0;
  slot->lan.reset();
}

// Null means the slot is 0, out of range, not a local network, or has nothing attached; callers
// have to test for it.
LocalNetwork* localNetworkOf(RouterInstance* instance, zoxqm_u32 slot) {
  if (slot == 0 || slot >= instance->slots.size() || !instance->localBits[slot]) return nullptr;
  return instance->slots[slot].lan.get();
}

// Relies on startLocalNetwork putting the router's own entry at the front. Code that sorts the
// peers or inserts before it would make another router pass for this one.
LocalPeer* ownPeer(LocalNetwork* lan) {
  return lan != nullptr && !lan->peers.empty() ? lan->peers.front().get() : nullptr;
}

std::string localNodeName(zoxqm_ipaddr32 address, const std::string& lanName) {
  char hex[16];
  snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(ntohl(address)));
  return std::string(hex) + "/" + lanName;
}

void startLocalNetwork(RouterInstance* instance, zoxqm_u32 slot) {
  PeerSlot& s = instance->slots[slot];
  if (s.lan == nullptr) {
    // Idle: nothing was joined, but the local network has its own entry.
    s.lan = std::make_shared<LocalNetwork>();
    s.lan->daemonAddress = gDaemon.hostAddress;
  }
  LocalNetwork* lan = s.lan.get();
  lan->slot = slot;
  // The node name is made from the address of the daemon the transports
  // talk to: the one the peers see as this router's sid.
  const std::string node = localNodeName(lan->daemonAddress, s.lanName);
  // The entry in ownNames is found by the old name, so it is replaced before s.name changes. With
  // an unknown address of 0 the old name is kept.
  if (lan->daemonAddress != 0 && node != s.name) {
    std::replace(instance->ownNames.begin(), instance->ownNames.end(), s.name, node);
    s.name = node;
  }
  auto self = std::make_unique<LocalPeer>();
  self->nodeName = s.name;
  self->routerName = instance->name;
  self->address = lan->daemonAddress;
  self->priority = kOwnPriority;
  self->incarnation = static_cast<zoxqm_u32>(s.incarnation);
  self->self = true;
  self->lan = lan;
  self->major = kRouterVersionMajor;
  self->minor = kRouterVersionMinor;
  self->update = kRouterVersionUpdate;
  // Any earlier entries go first, so that the own entry is at the front, where ownPeer looks for
  // it.
  lan->peers.clear();
  lan->peers.push_back(std::move(self));
  smInit(instance, slot);
  // An idle router has its own entry and monitor state, but neither an election timer nor a hello.
  if (routerIdle()) return;
  scheduleFirstElection(instance, slot);
  sendHello(instance, slot);
}

void takeDownLocalNetwork(RouterInstance* instance, zoxqm_u32 slot) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  LocalPeer* self = ownPeer(lan);
  // A null lan gives a null self, so lan is not touched in that case. The leaving flag makes a
  // second call do nothing.
  if (self == nullptr || lan->leaving) return;
  lan->leaving = true;
  // Set before the election below, which thus runs with this router already marked dead.
  self->dead = true;
  smStop(instance, slot);
  if (routerIdle()) return;
  if (isDesignatedRouter(lan)) {
    (void)electDesignatedRouter(instance, slot);
  } else if (!lan->networkNode.empty()) {
    // Not being the designated router, it only raises the cost of its own link to 1000. The link
    // is set first, then flooded, and routes and subscriptions are worked out from the new cost.
    lan->ownLinkCost = 1000;
    lanSetLink(instance, instance->name, lan->networkNode, 1000, slot);
    lanFloodLinkChanges(instance);
    (void)lanRecomputeRoutes(instance);
    scheduleSubscriptionRecompute(instance);
  }
}

// --- Pulling data out of the local network -------------------------------------

bool isLocalOnlySubject(const char* subject) {
  // The character after the prefix decides: "_LOCAL" and "_LOCAL.x" match, "_LOCALS.x" does not.
  return strncmp(subject, "_LOCAL", 6) == 0 && (subject[6] == '\0' || subject[6] == '.');
}

// Keeps one listener per subject and counts who needs it: after two subscribes, the first
// unsubscribe leaves it with a count of 1 and the second destroys it. False comes back only when a
// listener could not be created.
bool changeDataListener(RouterInstance* instance, zoxqm_u32 slot, const std::string& subject,
                        bool subscribe) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr || isLocalOnlySubject(subject.c_str())) return true;
  const PeerSlot& s = instance->slots[slot];
  auto it = lan->dataListeners.find(subject);
  if (!subscribe) {
    // Dropping a subject that was never taken is not an error, and no count goes below zero.
    if (it == lan->dataListeners.end()) return true;
    if (--it->second.sources == 0) {
      if (it->second.event != 0) (void)zoxqmEvent_DestroyEx(it->second.event, nullptr);
      lan->dataListeners.erase(it);
    }
    return true;
  }
  if (it != lan->dataListeners.end()) {
    ++it->second.sources;
    return true;
  }
  LocalNetwork::DataListener l;
  l.sources = 1;
  // Under -idle nothing is joined: the count is kept all the same.
  if (s.dataTransport != 0) {
    // The in-process kind is dispatched by the drain after each delivered
    // batch, the outside kind on the work queue; both enter by the port.
    const zoxqmQueue queue = s.privateQueue != 0 ? s.privateQueue : ZOXQM_WORK_QUEUE;
    const zoxqm_status st =
        zoxqmEvent_CreateListener(&l.event, queue, onData, s.dataTransport, subject.c_str(),
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(s.servicePort)));
    // No entry is stored on failure, so the next subscribe for the subject tries again.
    if (st != ZOXQM_OK) {
      routerLog("User subject %s could not be routed: %s", subject.c_str(),
                zoxqmStatus_GetText(st));
      return false;
    }
  }
  lan->dataListeners.emplace(subject, l);
  return true;
}

// Tells the local network, in the form of a daemon's advisory, that a subject is wanted or no
// longer wanted: "a.b" gives LISTEN.START.a.b with a refcnt of 1, or LISTEN.STOP.a.b with 0. Each
// step runs only if those before it worked, so a message with fields missing is logged and not
// sent.
void announceDataListen(RouterInstance* instance, zoxqm_u32 slot, const std::string& subject,
                        bool subscribe) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  const LocalPeer* self = ownPeer(lan);
  if (self == nullptr || isLocalOnlySubject(subject.c_str())) return;
  const std::string name = std::string("LISTEN.") + (subscribe ? "START." : "STOP.") + subject;
  zoxqmMsg m = nullptr;
  zoxqm_status st = zoxqmMsg_Create(&m);
  if (st != ZOXQM_OK) return;
  st = _zoxqmTransport_BuildAdvisory(m, "INFO", "SYSTEM", name.c_str(), nullptr);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(m, "id", lan->daemonId.c_str(), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(m, "sub", subject.c_str(), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(m, "refcnt", subscribe ? 1 : 0, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(m, "exptr", self->nodeName.c_str(), 0);
  zoxqm_u16 commId = 0;
  const zoxqmTransport t = instance->slots[slot].protocolTransport;
  // The id is added only if there is one, and in host order, as advisoryFromLocalNetwork reads
  // "cid".
  if (st == ZOXQM_OK && gDaemonOptions.reusePort != 0 && t != 0 &&
      _zoxqmTransport_GetCommId(t, &commId) == ZOXQM_OK && commId != 0)
    st = zoxqmMsg_AddU16Ex(m, "cid", ntohs(commId), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(m, "src", lan->networkNode.c_str(), 0);
  if (st == ZOXQM_OK) st = _zoxqmMsg_SetMsgType(m, "A");
  if (st == ZOXQM_OK)
    sendOnLocalNetwork(instance, slot, m);
  else
    routerLog("User subject %s could not be routed: %s", subject.c_str(), zoxqmStatus_GetText(st));
  zoxqmMsg_Destroy(m);
}

// --- Sending and receiving -------------------------------------------------------

LocalSendObserver localSendObserver() { return gObserver.load(); }

void setLocalSendObserver(LocalSendObserver observer) { gObserver.store(observer); }

void sendOnLocalNetwork(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  PeerSlot& s = instance->slots[slot];
  const char* rtype = nullptr;
  const bool hello = zoxqmMsg_GetStringEx(message, "rtype", &rtype, 0) == ZOXQM_OK &&
                     rtype != nullptr && strcmp(rtype, "hello") == 0;
  if (routerDebug(kRouterDebugMessages) || (hello && routerDebug(kRouterDebugHellos)))
    logRouterMessage(false, instance, static_cast<int>(slot), message);
  // Loaded once, so that the test and the call use the same pointer even if the observer is
  // changed in between.
  const LocalSendObserver observer = gObserver.load();
  if (observer != nullptr) observer(instance, slot, message);
  // When brEnqueue returns true nothing is sent from here, though the log and the observer have
  // already had the message.
  if (brEnqueue(instance, slot, message)) return;
  if (s.protocolTransport == 0) return;
  // The router's own: the daemon does not deliver it to hidden sessions,
  // so this router never hears its own protocol.
  message->marked = 1;
  (void)zoxqmTransport_Send(s.protocolTransport, message);
}

void receiveFromLocalNetwork(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  const char* rtype = nullptr;
  // A message without a text rtype cannot be dispatched and is dropped, before any logging.
  if (zoxqmMsg_GetStringEx(message, "rtype", &rtype, 0) != ZOXQM_OK || rtype == nullptr) return;
  const bool hello = strcmp(rtype, "hello") == 0;
  if (routerDebug(kRouterDebugMessages) || (hello && routerDebug(kRouterDebugHellos)))
    logRouterMessage(true, instance, static_cast<int>(slot), message);
  routerDispatch(instance, slot, rtype, message);
}

void advisoryFromLocalNetwork(RouterInstance* instance, zoxqm_u32 slot, const char* subject,
                              zoxqmMsg message) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr) return;
  const bool restarted = strcmp(subject, "_QM.INFO.SYSTEM.DAEMON.RESTARTED") == 0;
  const bool dataLoss = strcmp(subject, "_QM.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST") == 0;
  const bool hostStop = startsWith(subject, "_QM.INFO.SYSTEM.HOST.STOP.");
  if (restarted || dataLoss || hostStop) {
    const zoxqm_ipaddr32 host = advisoryHost(message);
    // A -reuse-port daemon is one of several on its host: "cid" (host
    // order) says which.
    zoxqm_u16 cid = 0;
    // A failed read counts as 0, the same as an advisory that names no particular daemon.
    if (zoxqmMsg_GetU16Ex(message, "cid", &cid, 0) != ZOXQM_OK) cid = 0;
    if (restarted) {
      smDaemonRestarted(instance, slot, host, cid);
      return;
    }
    // The peer stays null when the advisory names no host or the host is not a known peer.
    LocalPeer* peer = host != 0 ? peerByAddress(lan, host) : nullptr;
    if (hostStop) {
      if (peer != nullptr) localPeerLost(instance, peer);
      return;
    }
    // The monitor is told of the loss even when no peer matches. The peer pointer is not used
    // again after peerDataLoss.
    if (peer != nullptr) peerDataLoss(instance, peer);
    smDataLoss(instance, slot, host, cid);
    return;
  }
  // At least one token must follow the kind: "_QM.INFO.SYSTEM.HOST" has 4 tokens and is ignored.
  // HOST.STOP with a host was already handled above and does not get here.
  if (startsWith(subject, "_QM.INFO.SYSTEM.") && tokenCount(subject) >= 5) {
    const char* kind = subject + strlen("_QM.INFO.SYSTEM.");
    if (startsWith(kind, "LISTEN.") || startsWith(kind, "SESSION.") || startsWith(kind, "HOST.")) {
      smAdvisory(instance, slot, subject, message);
    } else if (startsWith(kind, "CLIENT.")) {
      // This router's own protocol transport came (back): the routers on
      // the local network hear of its daemon at once.
      const char* tport = nullptr;
      if (zoxqmMsg_GetStringEx(message, "tport", &tport, 0) == ZOXQM_OK && tport != nullptr &&
          !lan->protocolSession.empty() && lan->protocolSession == tport)
        publishHostStatus(instance, slot);
    }
  }
}

void publishHostStatus(RouterInstance* instance, zoxqm_u32 slot) {
  DaemonService* service = nullptr;
  if (!acquireService(&service, instance->slots[slot].servicePort)) return;
  zoxqmMsg status = buildHostStatus(service, false);
  // The service is held only while the status is built and is let go before the message is sent.
  unlockService(service);
  if (status == nullptr) return;
  if (!protocolFieldFailed(zoxqmMsg_AddU8Ex(status, "slct", 1, 0), __FILE__, __LINE__))
    sendOnLocalNetwork(instance, slot, status);
  zoxqmMsg_Destroy(status);
}

// The limit holds for each kind on each local network. After a complaint at second 100, one at 159
// is dropped and one at 160 is logged; dropped ones do not move the stored time, so a steady fault
// still shows up once a minute.
void complainOncePerMinute(LocalNetwork* lan, const char* kind, const char* format, ...) {
  const zoxqm_f64 now = routerNow();
  auto it = lan->lastComplaint.find(kind);
  if (it != lan->lastComplaint.end() && now - it->second < 60) return;
  lan->lastComplaint[kind] = now;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Longer text is cut to 1023 characters. It is then logged through "%s", so percent signs in it
  // are not read as a format again.
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  routerLog("%s", text);
}
