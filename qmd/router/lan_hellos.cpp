/*
 * Turns the hellos that routers on a local network send each other into a list of live peers, and
 * acts on the changes in that list. An arriving hello is checked by localNetworkHello and applied
 * by localPeerHello, which makes or updates the LocalPeer, rearms its loss timer and, on news,
 * starts an election and sends link, source and topic tables. A silent peer leaves through
 * localPeerLost; one whose host lost data is started over by peerRestartTimer. LocalNetwork owns
 * the peers, while timers hold raw pointers to them, so the timers must be stopped before a peer
 * is erased.
 */
#include "qmd/router/lan_hellos.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qmd/router/designated_router.h"
#include "qmd/router/lan_link_state.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/subscriptions.h"
#include "qmd/router/topic_lists.h"

namespace {

constexpr zoxqm_u32 kConnectionsFlag = 1;  // logging flag 1: connections

bool logConnections() { return (routerLoggingFlags() & kConnectionsFlag) != 0; }

// The address is put into s_addr unchanged, so it must be in network byte order already. The
// buffer starts empty, so a failed conversion gives an empty text.
std::string dotted(zoxqm_ipaddr32 address) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr a;
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// A field of exactly that type: 1 found, 0 absent, -1 another type.
int typedField(zoxqmMsg message, const char* name, zoxqm_u8 type, zoxqmMsgField* field) {
  // A failure other than "not found" gives -1 as well, so callers can't tell it from a wrong type.
  const zoxqm_status s = zoxqmMsg_GetFieldEx(message, name, field, 0);
  if (s == ZOXQM_NOT_FOUND) return 0;
  if (s != ZOXQM_OK || field->type != type) return -1;
  return 1;
}

// A missing list and one of another type both count as not naming the address.
bool listed(zoxqmMsg message, const char* name, zoxqm_ipaddr32 address) {
  zoxqmMsgField f;
  if (typedField(message, name, ZOXQMMSG_TYPE_U32ARRAY, &f) != 1) return false;
  const auto* values = static_cast<const zoxqm_u32*>(f.data.array);
  for (zoxqm_u32 i = 0; i < f.count; ++i)
    if (values[i] == address) return true;
  return false;
}

// Keeps a text of a peer's hello, cut to a sane length.
void keepText(std::string* kept, const char* text) {
  if (text == nullptr) return;
  // At most 256 characters are read: a text of 300 is kept as its first 256. The compare uses the
  // same cut length, so the same long text in the next hello causes no new assignment.
  const size_t n = strnlen(text, 256);
  if (kept->compare(0, std::string::npos, text, n) != 0) kept->assign(text, n);
}

// Adds `by` (+1 or -1) to the version counters this peer falls under. A 6.5 peer counts in all
// three, a 6.8 peer in olderThan73 and olderThan76, a 7.4 peer in olderThan76 alone. Own entries
// and peers without an applied hello (incarnation 0) are left out, so a -1 must meet the same
// version and a nonzero incarnation as the +1 before it.
void countOldPeer(LocalNetwork* lan, const LocalPeer& p, int by) {
  if (p.self || p.incarnation == 0) return;
  const bool v67 = p.major == 6 && p.minor < 7;
  const bool v73 = p.major < 7 || (p.major == 7 && p.minor < 3);
  const bool v76 = p.major < 7 || (p.major == 7 && p.minor < 6);
  if (v67) lan->olderThan67 += by;
  if (v73) lan->olderThan73 += by;
  if (v76) lan->olderThan76 += by;
}

// The closure is the bare peer pointer, so this timer may not outlive the peer. The instance is
// looked up when the timer fires; without a current one nothing happens.
void onPeerLost(void* closure) {
  RouterManager* m = routerManager();
  if (m == nullptr || m->current == nullptr) return;
  localPeerLost(m->current, static_cast<LocalPeer*>(closure));
}

void onPeerRestart(void* closure) {
  RouterManager* m = routerManager();
  if (m == nullptr || m->current == nullptr) return;
  peerRestartTimer(m->current, static_cast<LocalPeer*>(closure));
}

// What a lost or restarting peer asked for goes in metered steps; a
// restarting peer is live again when that is done.
void queuePeerCleanup(RouterInstance* instance, LocalPeer* peer) {
  // With no id there is no cleanup to wait for, so the flag is cleared at once. Left set, it would
  // make localPeerHello stop early at each later hello of this peer.
  if (peer->peerId == 0) {
    peer->restarting = false;
    return;
  }
  cleanUpLocalPeer(instance, peer->lan->slot, peer);
}

// Takes a peer out for good; this router's own entry stays. The dead mark comes first because
// lanPeerChanged drops a peer from the paths only when it is set, and the version counters are
// lowered while the peer can still be read.
void freePeer(RouterInstance* instance, LocalNetwork* lan, LocalPeer* peer) {
  if (peer->self) return;
  peer->dead = true;
  lanPeerChanged(instance, lan->slot, *peer);
  countOldPeer(lan, *peer, -1);
  releasePeer(instance, peer);
  // Cleared before the erase below, which would otherwise leave this pointer dangling.
  if (lan->designated == peer) lan->designated = nullptr;
  auto it = std::find_if(lan->peers.begin(), lan->peers.end(),
                         [peer](const std::unique_ptr<LocalPeer>& p) { return p.get() == peer; });
  if (it != lan->peers.end()) lan->peers.erase(it);
}

// Checks that a node name starts with its daemon's address as eight hex digits and a slash. A name
// starting with 0A000001/ gives 0x0A000001 and fits an address whose host-order value is the same;
// hex digits of either case will do.
bool hexMatches(const std::string& node, zoxqm_ipaddr32 address) {
  const size_t slash = node.find('/');
  if (slash != 8) return false;
  // strtoul alone would also take leading blanks, a sign or a 0x prefix, so each character is
  // tested first.
  for (size_t i = 0; i < 8; ++i)
    if (!isxdigit(static_cast<unsigned char>(node[i]))) return false;
  const unsigned long value = strtoul(node.substr(0, 8).c_str(), nullptr, 16);
  return value == ntohl(address);
}

// Applies a hello that has passed the checks of localNetworkHello, which also made sure that
// ownPeer is not null. The classification is what the sender thinks of us: 1 the better importer,
// 0 the worse, 2 listed in neither way. A hello without news refreshes the peer and its timer and
// goes unanswered.
void localPeerHello(RouterInstance* instance, zoxqm_u32 slot, LocalNetwork* lan, zoxqmMsg message,
                    const LocalHello& hello, const char* lname, zoxqm_ipaddr32 sid,
                    zoxqm_u32 priority, const char* dr, int classification) {
  const std::string lanName = instance->slots[slot].lanName;
  LocalPeer* peer = nullptr;
  for (auto& p : lan->peers)
    if (p->nodeName == lname) peer = p.get();
  if (peer == nullptr) {
    // The list has room for this router's own entry too, so a newcomer is refused only once the
    // size is above the limit, not when it equals it.
    if (lan->peers.size() > kMaxLocalPeers) {
      complainOncePerMinute(lan, "peers",
                            "Local network %s: more than %zu routers; hello from %s at %s dropped.",
                            lanName.c_str(), kMaxLocalPeers, hello.name, dotted(sid).c_str());
      return;
    }
    auto made = std::make_unique<LocalPeer>();
    made->nodeName = lname;
    made->lan = lan;
    made->address = sid;
    made->peerId = allocateIndex(instance);
    peer = made.get();
    lan->peers.push_back(std::move(made));
  }
  // A peer marked dead is being removed; a hello must not rearm its timer or bring it back into
  // the paths.
  if (peer->dead) return;
  // Incarnation 0 stands for a peer whose first hello has not been applied yet.
  const bool isNew = peer->incarnation == 0;
  const LocalPeer* self = ownPeer(lan);
  if (isNew) {
    if (logConnections()) routerLog("Found %s in %s.", hello.name, lanName.c_str());
    // Node names start with the address in hex, so with digits of one case the text order is the
    // address order. The two sides get opposite answers: 0A000001 sees 0A000002 as greater, and
    // 0A000002 sees 0A000001 as not greater.
    peer->greaterAddress = peer->nodeName.compare(self->nodeName) > 0;
  }
  // The old values are saved before they are overwritten, because the steps below compare against
  // them to find out whether this hello brings news.
  const zoxqm_u32 oldIncarnation = peer->incarnation;
  const zoxqm_u32 oldPriority = peer->priority;
  const bool oldWants = peer->wantsDesignated;
  const bool oldBetter = peer->better;
  peer->routerName.assign(hello.name, strnlen(hello.name, kMaxNodeNameLength));
  zoxqmMsgField f;
  const char* host = nullptr;
  if (typedField(message, "host", ZOXQMMSG_TYPE_STRING, &f) == 1) host = f.data.str;
  // The host pointer is taken out first, as f is reused for the port. The two are stored as a
  // pair: a hello with just one of them leaves the earlier pair alone.
  if (host != nullptr && typedField(message, "port", ZOXQMMSG_TYPE_IPPORT16, &f) == 1) {
    keepText(&peer->httpHost, host);
    peer->httpPort = f.data.ipport16;
  }
  host = nullptr;
  if (typedField(message, "hshost", ZOXQMMSG_TYPE_STRING, &f) == 1) host = f.data.str;
  if (host != nullptr && typedField(message, "hsport", ZOXQMMSG_TYPE_IPPORT16, &f) == 1) {
    keepText(&peer->httpsHost, host);
    peer->httpsPort = f.data.ipport16;
  }
  peer->priority = priority;
  peer->wantsDesignated = dr != nullptr && strcmp(dr, lname) == 0;
  // The old version is counted out before the fields change and the new one counted in after; for
  // a new peer the first call does nothing, its incarnation still being 0.
  countOldPeer(lan, *peer, -1);
  peer->major = hello.major;
  peer->minor = hello.minor;
  peer->update = hello.update;
  peer->incarnation = hello.incarnation;
  countOldPeer(lan, *peer, 1);
  RouterManager* m = routerManager();
  // While the incarnation stays the same the earlier judgment is kept, unless both sides gave the
  // other the same role, as with classification 1 while better is true. The address order then
  // gives one side true and the other false.
  if (!isNew && hello.incarnation == oldIncarnation) {
    // Both sides counting the other as the better importer (or both as the
    // worse) cannot hold: the address order settles it.
    if (classification != 2 && classification == (peer->better ? 1 : 0))
      peer->better = peer->greaterAddress;
  } else {
    // The router that has been up longer is the better one: a peer up for 500 seconds against our
    // 300 gives true.
    peer->better = hello.up > routerNow() - m->startTime;
  }
  // Copies the fields set above into the routing state, so it has to follow them and precede any
  // route computation.
  lanPeerChanged(instance, slot, *peer);
  stopTimer(&peer->lostTimer, __FILE__, __LINE__);
  startTimer(&peer->lostTimer, onPeerLost, peer, __FILE__, __LINE__, kPeerLostSeconds);
  // During a cleanup the hello has refreshed the fields and the loss timer, but starts no election
  // and gets no answer.
  if (peer->restarting) return;
  if (!isNew && hello.incarnation != oldIncarnation) {
    // A peer's restart is its hello's word: a forged one can say so
    // with every message.
    if (logConnections() && routerInputLog(("restarts on " + lanName).c_str(), "Lost %s in %s.",
                                           peer->routerName.c_str(), lanName.c_str()))
      routerLog("Found %s in %s.", peer->routerName.c_str(), lanName.c_str());
    // Set before the cleanup is queued, since queuePeerCleanup may clear it again right away.
    peer->restarting = true;
    queuePeerCleanup(instance, peer);
  } else if (!isNew && priority == oldPriority && peer->wantsDesignated == oldWants) {
    // Returning without sendHello matters: if hellos without news were answered, two routers would
    // keep answering each other.
    if (peer->better != oldBetter) scheduleSubscriptionRecompute(instance);
    return;
  }
  sendHello(instance, slot);
  const bool changed = electDesignatedRouter(instance, slot);
  // The election left this router designated, so it must itself link the peer to the network node,
  // at cost 0, and send the tables the peer may lack.
  if (!changed && isDesignatedRouter(lan)) {
    setNetworkLink(instance, lan, peer->routerName, 0);
    lanSendWholeLinkTable(instance, slot);
    lanAdvertiseNode(instance, lan->networkNode, localNetworkExports(lan));
    lanSendAllSources(instance, slot);
  }
  if (isNew || peer->better != oldBetter) {
    // The peer's own paths count from now on (the recomputation of the
    // subscriptions follows changed routes).
    if (!lanRecomputeRoutes(instance) && peer->better != oldBetter)
      scheduleSubscriptionRecompute(instance);
  }
  sendTopicList(instance, slot, kTopicRequest);
  if (isNew) sendSourceRequest(instance, slot, peer->nodeName);
}

}  // namespace

// Leaves the hello alone when the slot has no local network. After the first failed add the others
// are skipped, so the status reported at the end is that of the first failure.
void addLocalHelloFields(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg hello) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr) return;
  const PeerSlot& s = instance->slots[slot];
  zoxqm_status st = zoxqmMsg_AddU32Ex(hello, "prio", kOwnPriority, 0);
  if (st == ZOXQM_OK && lan->designated != nullptr)
    st = zoxqmMsg_AddStringEx(hello, "dr", lan->designated->nodeName.c_str(), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(hello, "lname", s.name.c_str(), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddIPAddr32Ex(hello, "sid", lan->daemonAddress, 0);
  // The receiver looks for its own address in these two lists to learn how we rank it. Peers not
  // yet heard from have no rank and are left out, and an empty list is not sent.
  std::vector<zoxqm_u32> better, worse;
  for (const auto& p : lan->peers) {
    if (p->self || p->dead || p->incarnation == 0) continue;
    (p->better ? better : worse).push_back(p->address);
  }
  if (st == ZOXQM_OK && !better.empty())
    st = zoxqmMsg_AddU32ArrayEx(hello, "bi", better.data(), static_cast<zoxqm_u32>(better.size()),
                                0);
  if (st == ZOXQM_OK && !worse.empty())
    st = zoxqmMsg_AddU32ArrayEx(hello, "wi", worse.data(), static_cast<zoxqm_u32>(worse.size()), 0);
  protocolFieldFailed(st, __FILE__, __LINE__);
}

// Runs the checks in order and drops the hello at the first that fails; peers are touched only
// after the last one.
void localNetworkHello(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message,
                       const LocalHello& hello) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr || ownPeer(lan) == nullptr) return;
  zoxqmMsgField f;
  // A hello without a usable priority is dropped without a complaint, unlike the failures below.
  if (typedField(message, "prio", ZOXQMMSG_TYPE_U32, &f) != 1) return;
  const zoxqm_u32 priority = f.data.u32;
  const char* lname = nullptr;
  zoxqm_ipaddr32 sid = 0;
  const int hasName = typedField(message, "lname", ZOXQMMSG_TYPE_STRING, &f);
  if (hasName == 1) lname = f.data.str;
  const int hasSid = typedField(message, "sid", ZOXQMMSG_TYPE_IPADDR32, &f);
  if (hasSid == 1) sid = f.data.ipaddr32;
  if (lname == nullptr || hasSid != 1) {
    complainOncePerMinute(
        lan, "fields", "%s:%d: %s.", __FILE__, __LINE__,
        zoxqmStatus_GetText(hasName < 0 || hasSid < 0 ? ZOXQM_INVALID_TYPE : ZOXQM_NOT_FOUND));
    return;
  }
  // Reading one character past the limit is enough: a name of exactly the limit passes, and any
  // longer one measures limit plus one and is refused.
  if (strnlen(lname, kMaxNodeNameLength + 1) > kMaxNodeNameLength) {
    complainOncePerMinute(lan, "length",
                          "Hello from %s at %s dropped: its node name is longer than %zu.",
                          hello.name, dotted(sid).c_str(), kMaxNodeNameLength);
    return;
  }
  const char* dr = nullptr;
  if (typedField(message, "dr", ZOXQMMSG_TYPE_STRING, &f) == 1) dr = f.data.str;
  const int classification = listed(message, "bi", lan->daemonAddress)   ? 1
                             : listed(message, "wi", lan->daemonAddress) ? 0
                                                                         : 2;
  const PeerSlot& s = instance->slots[slot];
  const char* service = s.service.empty() ? "<default>" : s.service.c_str();
  if (sid == lan->daemonAddress) {
    // Another routing daemon on this very daemon. Its hellos never end this
    // process: the younger side says so and ignores them, the older one
    // says so and answers.
#define COLOCATED_TEXT                                                                     \
  "configuration error. For service '%s', detected a co-located QM Routing Daemon at %s. " \
  "Co-located QM Routing daemons cannot establish a local network for the same service."
    // The side that has existed for less time is the younger. If the other has been up 900 seconds
    // and this instance 200, we are the younger and stay silent; with 100 against 200 we answer,
    // so that the other side learns of us.
    const bool younger = hello.up > routerNow() - instance->createdAt;
    if (younger)
      complainOncePerMinute(lan, "colocated-younger", "Detected unrecoverable " COLOCATED_TEXT,
                            service, dotted(sid).c_str());
    else
      complainOncePerMinute(lan, "colocated-older", "Detected severe " COLOCATED_TEXT, service,
                            dotted(sid).c_str());
#undef COLOCATED_TEXT
    if (!younger) sendHello(instance, slot);
    return;
  }
  const char* slash = strchr(lname, '/');
  // A name without a slash counts as an empty network name; hexMatches would refuse it in any
  // case.
  const char* theirs = slash != nullptr ? slash + 1 : "";
  if (s.lanName != theirs) {
    complainOncePerMinute(
        lan, "lan-name",
        "Configuration error. For service '%s', our name for the local network is '%s', while "
        "another QM Routing Daemon at %s claims that, for service '%s', the local network name "
        "is '%s'. Both daemons MUST use the same local network name for a given service.",
        service, s.lanName.c_str(), dotted(sid).c_str(), service, theirs);
    return;
  }
  if (!hexMatches(lname, sid)) {
    const std::string text = "local network node name '" + std::string(lname) +
                             "' is not that of its daemon address " + dotted(sid);
    complainOncePerMinute(lan, "lname-sid", "%s:%d: %s.", __FILE__, __LINE__, text.c_str());
    return;
  }
  localPeerHello(instance, slot, lan, message, hello, lname, sid, priority, dr, classification);
}

// The peer is marked dead before the cleanup and the election, and is freed last because the steps
// between still read it. Callers must not use the pointer afterwards.
void localPeerLost(RouterInstance* instance, LocalPeer* peer) {
  LocalNetwork* lan = peer->lan;
  const zoxqm_u32 slot = lan->slot;
  const std::string lanName = instance->slots[slot].lanName;
  if (peer->dead) {
    if (routerDebug(kRouterDebugConnections))
      routerLog("local down: %s through %s ignored, already dying.", peer->routerName.c_str(),
                lanName.c_str());
    return;
  }
  if (logConnections()) routerLog("Lost %s in %s.", peer->routerName.c_str(), lanName.c_str());
  stopTimer(&peer->lostTimer, __FILE__, __LINE__);
  stopTimer(&peer->restartTimer, __FILE__, __LINE__);
  if (forgetTopicsOf(instance, lan, peer->nodeName) && isDesignatedRouter(lan))
    lanAdvertiseNode(instance, lan->networkNode, localNetworkExports(lan));
  peer->dead = true;
  queuePeerCleanup(instance, peer);
  const bool changed = electDesignatedRouter(instance, slot);
  if (!changed && isDesignatedRouter(lan)) {
    // Cost 1000 means down. The link is changed first, then flooded, and the routes are computed
    // from the new state.
    setNetworkLink(instance, lan, peer->routerName, 1000);
    lanFloodLinkChanges(instance);
    (void)lanRecomputeRoutes(instance);
    lanFloodSourceChanges(instance);
  }
  scheduleSubscriptionRecompute(instance);
  freePeer(instance, lan, peer);
}

// A further loss starts the wait again, so the restart comes kPeerRestartSeconds after the last
// report, not the first.
void peerDataLoss(RouterInstance*, LocalPeer* peer) {
  if (peer->dead || peer->self) return;
  stopTimer(&peer->restartTimer, __FILE__, __LINE__);
  startTimer(&peer->restartTimer, onPeerRestart, peer, __FILE__, __LINE__, kPeerRestartSeconds);
}

void peerRestartTimer(RouterInstance* instance, LocalPeer* peer) {
  stopTimer(&peer->restartTimer, __FILE__, __LINE__);
  if (peer->dead) return;
  LocalNetwork* lan = peer->lan;
  const zoxqm_u32 slot = lan->slot;
  peer->restarting = true;
  queuePeerCleanup(instance, peer);
  // The peers will see this router as restarted and start over with it.
  PeerSlot& s = instance->slots[slot];
  // A peer that sees a changed incarnation takes the restart branch of localPeerHello. The own
  // entry must carry the same number as the slot.
  s.incarnation += 1;
  ownPeer(lan)->incarnation = static_cast<zoxqm_u32>(s.incarnation);
  const bool changed = electDesignatedRouter(instance, slot);
  if (!changed && isDesignatedRouter(lan)) {
    sendHello(instance, slot);
    sendTopicList(instance, slot, kTopicRequest);
    lanSendWholeLinkTable(instance, slot);
    lanSendAllSources(instance, slot);
  }
}

LocalPeer* peerByAddress(LocalNetwork* lan, zoxqm_ipaddr32 address) {
  for (auto& p : lan->peers)
    if (!p->self && !p->dead && p->address == address) return p.get();
  return nullptr;
}

// The id is set to 0 once given back, so a second call does not free it again.
void releasePeer(RouterInstance* instance, LocalPeer* peer) {
  stopTimer(&peer->lostTimer, __FILE__, __LINE__);
  stopTimer(&peer->restartTimer, __FILE__, __LINE__);
  if (!peer->self && peer->peerId != 0) freeIndex(instance, peer->peerId);
  peer->peerId = 0;
}
