// Border peers: the other BRs of a zone, found in the zone's link-state
// database, and the sequenced stream over routed inboxes that every border
// message travels on.
//
// Each side numbers the messages it sends to a peer within a connection
// id ("cid", "seqno"); a bhello with sequence number 1 starts a stream and
// is answered with the starter's id ("rcid"). A peer that breaks the rules
// is taken down (a fresh record of the same name replaces it) and found
// again by its next bhello.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "libqm/msg/msg.h"
#include "libqm/platform/sd_rand.h"
#include "qmd/process/daemon_state.h"
#include "qmd/router/border_data.h"
#include "qmd/router/border_inboxes.h"
#include "qmd/router/border_state.h"
#include "qmd/router/border_subscriptions.h"
#include "qmd/router/data_forwarding.h"
#include "qmd/router/data_paths.h"
#include "qmd/router/link_state.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/routed_inbox.h"
#include "qmd/router/router_timers.h"
#include "zoxqm/msg.h"

namespace {

// Five hello intervals: a peer is given up only after 75 s without a bhello that receiveBhello()
// accepts. Other messages do not restart the timer.
constexpr zoxqm_f64 kPeerDownSeconds = 75;
constexpr zoxqm_f64 kHelloSeconds = 15;

// While this is NULL, brSend() uses routedInboxSend(). A function set here gets the message with
// its stream fields already added.
BorderSendFn gBorderSend = nullptr;

// A field of the right name but another type counts as absent, so a mistyped field and a missing
// one take the same path in the callers.
bool fieldOf(zoxqmMsg message, const char* name, zoxqm_u8 type, zoxqmMsgField* out) {
  return zoxqmMsg_GetFieldEx(message, name, out, 0) == ZOXQM_OK && out->type == type;
}

// On false *out keeps its value. Callers of these readers preset a default and may then ignore the
// result. The same holds for u32Of() and u8Of().
bool u64Of(zoxqmMsg message, const char* name, zoxqm_u64* out) {
  zoxqmMsgField f;
  if (!fieldOf(message, name, ZOXQMMSG_TYPE_U64, &f)) return false;
  *out = f.data.u64;
  return true;
}

bool u32Of(zoxqmMsg message, const char* name, zoxqm_u32* out) {
  zoxqmMsgField f;
  if (!fieldOf(message, name, ZOXQMMSG_TYPE_U32, &f)) return false;
  *out = f.data.u32;
  return true;
}

// The byte is widened to 32 bits, so that counts and slots compare directly with the fields of the
// zone and peer records.
bool u8Of(zoxqmMsg message, const char* name, zoxqm_u32* out) {
  zoxqmMsgField f;
  if (!fieldOf(message, name, ZOXQMMSG_TYPE_U8, &f)) return false;
  *out = f.data.u8;
  return true;
}

// A STRING that is not empty.
const char* textOf(zoxqmMsg message, const char* name) {
  zoxqmMsgField f;
  if (!fieldOf(message, name, ZOXQMMSG_TYPE_STRING, &f) || f.data.str == nullptr) return nullptr;
  return f.data.str[0] != '\0' ? f.data.str : nullptr;
}

// The sender's guid: the last "guid" field, since the stream fields
// follow the body and a name path carries its origin's guid as well.
bool guidOf(zoxqmMsg message, BorderGuid* out) {
  zoxqmMsgField f;
  // Exactly two elements are required before the array is read as the high and low halves.
  if (!lastGuidField(message, &f) || f.type != ZOXQMMSG_TYPE_U64ARRAY || f.count != 2 ||
      f.data.array == nullptr)
    return false;
  const zoxqm_u64* halves = static_cast<const zoxqm_u64*>(f.data.array);
  out->high = halves[0];
  out->low = halves[1];
  return true;
}

// The BR name after its "/": the peer's internal interface name.
std::string internalOf(const std::string& brName) {
  // For example "0A000009/br:x" gives "br:x". A name without a slash is returned whole.
  const size_t slash = brName.find('/');
  return slash == std::string::npos ? brName : brName.substr(slash + 1);
}

// The closure is a raw pointer, while brPeerDown() needs the owning shared pointer, so the record
// is looked up again by name. The pointer comparison keeps a newer record of the same name from
// being taken down in its place.
void onPeerDownTimer(void* closure) {
  BorderPeer* peer = static_cast<BorderPeer*>(closure);
  stopTimer(&peer->downTimer, __FILE__, __LINE__);
  if (peer->down || peer->zone == nullptr) return;
  auto it = peer->zone->peersByName.find(peer->name);
  if (it != peer->zone->peersByName.end() && it->second.get() == peer)
    brPeerDown(it->second, kBrDownSilent);
}

// Takes over from the first delay that brStartZone() chose and repeats every 15 s. A NULL target
// sends to each peer that is not down, with no stream id to answer.
void onHelloTimer(void* closure) {
  BorderZone* zone = static_cast<BorderZone*>(closure);
  resetTimer(zone->helloTimer, kHelloSeconds);
  brSendHello(zone, nullptr, 0);
}

// The routed-inbox send through the zone's first instance.
void routedInboxSend(BorderZone* zone, BorderPeer* peer, zoxqmMsg message) {
  // Needs a zone with at least one instance; brSend() checks that before it calls.
  RouterInstance* first = zone->instances.front();
  RouterManager* m = routerManager();
  // The manager's current instance is shared state. It is put back below whether or not the
  // message could be encoded, so the caller goes on under its own instance.
  RouterInstance* saved = m->current;
  m->current = first;
  // The forwarding hands messages to the links as they came from one: in
  // their wire form, which a message made here has only once encoded.
  zoxqmMsg wire = wireCopy(message);
  if (wire == nullptr) {
    routerInputLog("border sends", "Zone %s: a border message could not be encoded: dropped.",
                   zone->name.c_str());
  } else {
    (void)_zoxqmMsg_ConvertEnvelopeToData(wire);
    LocalNetwork* internal = localNetworkOf(first, 1);
    if (internal != nullptr && !internal->networkNode.empty())
      (void)stampSource(wire, internal->networkNode.c_str());
    forwardRoutedInbox(first, 1, internalOf(peer->name), wire, true);
    // Only the encoded copy is given up here. The message itself still belongs to whoever called
    // brSend().
    _zoxqmMsg_Release(wire);
  }
  m->current = saved;
}

// Adds what brDispatch() on the other side demands. These fields must follow the body, because
// guidOf() takes the last "guid" as the sender's. The sequence number is written as one more than
// mySeq but not counted here: brSend() counts it once all fields are in, so a failure leaves no
// gap in the stream.
zoxqm_status addStreamFields(BorderZone* zone, BorderPeer* peer, zoxqmMsg message) {
  const zoxqm_u64 guid[2] = {zone->self->guid.high, zone->self->guid.low};
  zoxqm_status s = zoxqmMsg_SetSendSubject(message, peer->destination.c_str());
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU64ArrayEx(message, "guid", guid, 2, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(message, "cid", peer->myCid, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(message, "seqno", peer->mySeq + 1, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(message, "dname", peer->name.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU8Ex(message, "hop", 1, 0);
  return s;
}

// Builds one bhello for one peer, since the assigned slot and the preference differ from peer to
// peer. The caller destroys the result; NULL means that it could not be built. Optional fields are
// left out rather than sent as zero, and receiveBhello() reads their absence as "none".
zoxqmMsg newBhello(BorderZone* zone, BorderPeer* to, zoxqm_u64 rcid) {
  BorderState* b = borderState();
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  BorderPeer* self = zone->self.get();
  const zoxqm_f64 up = routerNow() - b->startTime;
  zoxqm_status s = zoxqmMsg_AddStringEx(m, "rtype", "bhello", 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "name", self->name.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "vmaj", 8, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "vmin", 4, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "prio", self->priority, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "zone", zone->name.c_str(), 0);
  // A clock behind the start time would give a negative uptime, so it is clamped to 0 before the
  // cast to unsigned.
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "up", up > 0 ? static_cast<zoxqm_u32>(up) : 0, 0);
  if (s == ZOXQM_OK && zone->dr != nullptr)
    s = zoxqmMsg_AddStringEx(m, "dr", zone->dr->name.c_str(), 0);
  if (s == ZOXQM_OK && self->slot != kNoBorderSlot)
    s = zoxqmMsg_AddU8Ex(m, "slt", static_cast<zoxqm_u8>(self->slot), 0);
  // Bit 0 says that the zone is going down; the receiver then takes this BR down at once and reads
  // nothing more of the bhello.
  if (s == ZOXQM_OK && zone->down) s = zoxqmMsg_AddU32Ex(m, "flgs", 1, 0);
  if (s == ZOXQM_OK && rcid != 0) s = zoxqmMsg_AddU64Ex(m, "rcid", rcid, 0);
  // Only the designated router hands out slots, and only to a peer that has one. The receiver
  // applies the numbers only if it holds the sender for its designated router too.
  if (s == ZOXQM_OK && zone->dr == zone->self && to->assignedSlot != kNoBorderSlot) {
    s = zoxqmMsg_AddU8Ex(m, "brcnt", static_cast<zoxqm_u8>(zone->brCount), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU8Ex(m, "aslt", static_cast<zoxqm_u8>(to->assignedSlot), 0);
  }
  // Of two BRs, the one with the greater name decides which is preferred and tells the other. It
  // sends "pref" as long as it does not prefer the peer, and leaves it out once it does. The peer
  // copies that answer, so the two sides settle on the same BR.
  if (s == ZOXQM_OK && !to->compareByName && !to->preferred) s = zoxqmMsg_AddU8Ex(m, "pref", 1, 0);
  if (s != ZOXQM_OK) {
    routerLog("%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
    zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}

// A bhello from a peer whose record is up.
void receiveBhello(BorderZone* zone, const std::shared_ptr<BorderPeer>& peer, zoxqmMsg message) {
  zoxqm_u32 flags = 0;
  if (u32Of(message, "flgs", &flags) && (flags & 1u) != 0) {
    brPeerDown(peer, kBrDownZoneDown);
    return;
  }
  // The slot is preset to "none", so a bhello without "slt" clears a slot the peer had before.
  zoxqm_u32 count = 0, assigned = 0, slot = kNoBorderSlot, priority = 0, up = 0, pref = 0;
  const bool hasCount = u8Of(message, "brcnt", &count);
  const bool hasAssigned = u8Of(message, "aslt", &assigned);
  // Only the zone's designated router numbers the others, and only within
  // a count whose BD subjects can be formed.
  const bool fromDr = zone->dr == peer;
  if (fromDr && hasCount && count > kMaxBorderRouters) {
    routerInputLog(("bhellos from " + peer->name).c_str(),
                   "Zone %s: BR %s counts %u border routers: ignored.", zone->name.c_str(),
                   peer->name.c_str(), count);
    return;
  }
  // Comes after the count check on purpose to note: a designated router whose bhellos are all
  // refused above does not keep itself alive and runs into the 75 s limit.
  if (peer->downTimer != nullptr) resetTimer(peer->downTimer, kPeerDownSeconds);
  const char* dr = textOf(message, "dr");
  const char* zoneName = textOf(message, "zone");
  (void)u8Of(message, "slt", &slot);
  (void)u32Of(message, "prio", &priority);
  const bool hasUp = u32Of(message, "up", &up);
  const bool hasPref = u8Of(message, "pref", &pref);
  BorderPeer* self = zone->self.get();
  // A peer claims to be the designated router by naming itself in "dr"; naming another BR is no
  // claim.
  const bool claims = dr != nullptr && peer->name == dr;
  bool changed = claims != peer->claimsDr || priority != peer->priority;
  const bool zoneChanged = (zoneName != nullptr ? zoneName : "") != peer->zoneName;
  peer->claimsDr = claims;
  peer->priority = priority;
  peer->zoneName = zoneName != nullptr ? zoneName : "";
  peer->slot = slot;
  // A count of 0 changes nothing. The assigned slot must lie in 1 to count: with a count of 3,
  // slot 4 is not taken, though the count of 3 still is.
  if (fromDr && hasCount && count != 0) {
    if (hasAssigned && assigned >= 1 && assigned <= count && assigned != self->assignedSlot) {
      self->assignedSlot = assigned;
      changed = true;
    }
    if (count != zone->brCount) {
      zone->brCount = count;
      changed = true;
    }
  }
  const bool wasPreferred = peer->preferred;
  // With the lesser name on our side the peer's "pref" decides, and its absence means no.
  // Otherwise the start times decide, once per record: a peer with uptime 100 at time 1000 started
  // at 900, and is preferred if we started at 950. An equal start leaves it not preferred.
  if (peer->compareByName) {
    peer->preferred = hasPref && pref != 0;
  } else if (!peer->startKnown && hasUp) {
    const zoxqm_f64 now = routerNow();
    peer->startKnown = true;
    peer->peerStart = now - up;
    peer->preferred = peer->peerStart < borderState()->startTime;
  }
  if (changed || wasPreferred != peer->preferred || (zoneChanged && claims))
    brScheduleDrCheck(zone, 5);
  // The importer choice follows the preference now, not after the DR
  // check, during which no check runs.
  if (wasPreferred != peer->preferred) brImporterRecheck(zone);
}

// Where a border message for this zone lands: the zone and the own BR it
// names, or NULL.
bool namesOwnBr(BorderZone* zone, const char* dname) {
  // This process can own BRs in several zones. A name that is ours but belongs to another zone is
  // refused as well.
  BorderState* b = borderState();
  auto it = b->byBrName.find(dname);
  return it != b->byBrName.end() && it->second->zone == zone;
}

// The unacknowledged count an "fctp" names: bsub and bcan share one.
zoxqm_u32* unackedOf(BorderPeer* peer, const char* type) {
  // Returning the address of the counter lets receiveFcack() lower it in place and recognise both
  // subscription types by one pointer comparison. NULL means a type without flow control.
  if (strcmp(type, "bsub") == 0 || strcmp(type, "bcan") == 0) return &peer->unackedSubscriptions;
  if (strcmp(type, "npth") == 0) return &peer->unackedNamePaths;
  if (strcmp(type, "gpth") == 0) return &peer->unackedGuidPaths;
  return nullptr;
}

// An "fcack" gives back at most what is outstanding of its type: a count
// that wrapped would stop that type's sends to the peer for good.
void receiveFcack(BorderZone* zone, BorderPeer* peer, zoxqmMsg message) {
  const char* type = textOf(message, "fctp");
  if (type == nullptr) {
    routerInputLog(("fcacks from " + peer->name).c_str(), "%s:%d: %s.", __FILE__, __LINE__,
                   "fcack without fctp");
    return;
  }
  zoxqm_u32* count = unackedOf(peer, type);
  if (count == nullptr) return;
  // Without "fctk" no tokens come back, but the queues below are still given a chance to send.
  zoxqm_u32 tokens = 0;
  (void)u32Of(message, "fctk", &tokens);
  if (tokens > *count)
    routerInputLog(("fcacks from " + peer->name).c_str(),
                   "Zone %s: BR %s returned %u %s tokens of %u outstanding: the excess ignored.",
                   zone->name.c_str(), peer->name.c_str(), tokens, type, *count);
  *count -= tokens > *count ? *count : tokens;
  // The count is lowered first, so the queues find the room just freed. With 64 outstanding and 70
  // path messages queued in all, an "fcack" of 64 lets the last 6 go.
  if (strcmp(type, "npth") == 0) brPathTokensBack(peer, kNamePath);
  if (strcmp(type, "gpth") == 0) brPathTokensBack(peer, kGuidPath);
  if (count == &peer->unackedSubscriptions) brSubTokensBack(peer);
}

// A message that carries "fcep" or "fctk" is answered with an "fcack" of
// its type: with "fcep" it returns that and no tokens.
void answerFlowControl(BorderPeer* peer, const char* rtype, zoxqmMsg message) {
  zoxqm_u32 fcep = 0, fctk = 0;
  const bool hasFcep = u32Of(message, "fcep", &fcep);
  const bool hasFctk = u32Of(message, "fctk", &fctk);
  // Handling the message may have taken the peer down; then there is no stream left to answer on.
  if ((!hasFcep && !hasFctk) || peer->down) return;
  zoxqmMsg ack = nullptr;
  if (zoxqmMsg_Create(&ack) != ZOXQM_OK) return;
  zoxqm_status s = zoxqmMsg_AddStringEx(ack, "rtype", "fcack", 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(ack, "fctp", rtype, 0);
  if (s == ZOXQM_OK && hasFcep && fcep != 0) s = zoxqmMsg_AddU32Ex(ack, "fcep", fcep, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(ack, "fctk", hasFcep ? 0 : fctk, 0);
  if (s == ZOXQM_OK)
    brSend(peer, ack, false);
  else
    routerLog("%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
  zoxqmMsg_Destroy(ack);
}

}  // namespace

void setBorderSend(BorderSendFn send) { gBorderSend = send; }

// Makes a record and files it under its name, replacing an entry already there. It has no down
// timer until a stream starts, and is not in peersByGuid until the peer's guid is known.
std::shared_ptr<BorderPeer> brNewPeer(BorderZone* zone, const std::string& name) {
  BorderState* b = borderState();
  auto peer = std::make_shared<BorderPeer>();
  peer->zone = zone;
  peer->name = name;
  peer->myCid = b->connectionCounter++;
  // Provisional preference: the greater name wins until a bhello tells more. Between "i:/br:p" and
  // "i:/br:q", p starts out preferring q, and q does not prefer p, so the two sides agree from the
  // start.
  peer->compareByName = peer->preferred = name > zone->self->name;
  const std::string internal = internalOf(name);
  char destination[512];
  snprintf(destination, sizeof destination, "_INBOX.%08lX.ROUTED.%u.%s._INBOX.1.BPROTO",
           static_cast<unsigned long>(ntohl(gDaemon.hostAddress)), nameElements(internal),
           internal.c_str());
  peer->destination = destination;
  zone->peersByName[name] = peer;
  return peer;
}

// Adds the stream fields to the caller's message and sends it; the caller still destroys it.
// Nothing goes to a peer that is down or from a zone without instances.
void brSend(BorderPeer* peer, zoxqmMsg message, bool hello) {
  BorderZone* zone = peer->zone;
  if (peer->down || zone == nullptr || zone->instances.empty()) return;
  // Remembered because a new stream start after data was sent means that the peer lost its state;
  // after bhellos alone it is harmless.
  if (!hello) peer->sentData = true;
  // Until the peer has been heard, every send opens a new stream, since only a bhello with number
  // 1 can start one. From connection id 7, three bhellos go out as 8, 9 and 10, each with sequence
  // number 1.
  if (!peer->guidKnown) {
    ++peer->myCid;
    peer->mySeq = 0;
  }
  const zoxqm_status s = addStreamFields(zone, peer, message);
  if (s != ZOXQM_OK) {
    routerLog("%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
    return;
  }
  ++peer->mySeq;
  if (gBorderSend != nullptr)
    gBorderSend(zone, peer, message);
  else
    routedInboxSend(zone, peer, message);
}

// With a target, its current record is looked up by name, as the one passed in may have been
// replaced. The targets are collected first, so sending does not depend on the map staying
// unchanged.
void brSendHello(BorderZone* zone, BorderPeer* to, zoxqm_u64 rcid) {
  std::vector<std::shared_ptr<BorderPeer>> targets;
  if (to != nullptr) {
    auto it = zone->peersByName.find(to->name);
    if (it != zone->peersByName.end()) targets.push_back(it->second);
  } else {
    for (auto& e : zone->peersByName)
      if (!e.second->down) targets.push_back(e.second);
  }
  for (auto& peer : targets) {
    zoxqmMsg hello = newBhello(zone, peer.get(), to != nullptr ? rcid : 0);
    if (hello == nullptr) continue;
    brSend(peer.get(), hello, true);
    zoxqmMsg_Destroy(hello);
  }
}

// Ends a record and returns the fresh one that replaces it; a caller that goes on must use the
// result. The pointer is taken by value, so the old record survives its removal from the maps even
// when the argument was a reference into them.
std::shared_ptr<BorderPeer> brPeerDown(std::shared_ptr<BorderPeer> peer, int reason) {
  BorderZone* zone = peer->zone;
  if (borderConnectionLogging())
    routerLog("Zone %s: BR down: %s: %d.", zone->name.c_str(), peer->name.c_str(), reason);
  stopTimer(&peer->downTimer, __FILE__, __LINE__);
  peer->down = true;
  // What it announced lives as long as its record.
  brForgetPeerPaths(peer.get());
  brForgetPeerSubscriptions(peer.get());
  // Both maps are cleared only of this very record; an entry of the same name or guid that belongs
  // to another record stays.
  auto named = zone->peersByName.find(peer->name);
  if (named != zone->peersByName.end() && named->second == peer) zone->peersByName.erase(named);
  if (peer->guidKnown) {
    auto byGuid = zone->peersByGuid.find(peer->guidText);
    if (byGuid != zone->peersByGuid.end() && byGuid->second == peer)
      zone->peersByGuid.erase(byGuid);
  }
  brScheduleDrCheck(zone, 6);
  return brNewPeer(zone, peer->name);
}

// Unlike brPeerDown() this makes no replacement records and schedules no DR check. The local list
// keeps the records alive until both maps are empty.
void brTakeAllPeersDown(BorderZone* zone, int reason) {
  std::vector<std::shared_ptr<BorderPeer>> all;
  for (auto& e : zone->peersByName) all.push_back(e.second);
  for (auto& peer : all) {
    if (borderConnectionLogging() && peer->guidKnown)
      routerLog("Zone %s: BR down: %s: %d.", zone->name.c_str(), peer->name.c_str(), reason);
    stopTimer(&peer->downTimer, __FILE__, __LINE__);
    peer->down = true;
    brForgetPeerPaths(peer.get());
    brForgetPeerSubscriptions(peer.get());
  }
  zone->peersByName.clear();
  zone->peersByGuid.clear();
}

// Brings the peer records in line with the link-state database: new reachable BRs get a record,
// known ones that became unreachable go down, and the zone's set of connected own BRs is built
// anew.
void brDiscoverPeers(BorderZone* zone) {
  BorderState* b = borderState();
  if (zone->down || zone->instances.empty()) return;
  RouterInstance* first = zone->instances.front();
  LinkStateDb& db = linkState(first);
  zone->connected.clear();
  for (size_t node = 0; node < db.nodeNames.size(); ++node) {
    const std::string& name = db.nodeNames[node];
    if (name.find("/br:") == std::string::npos) continue;
    const bool reachable =
        node < db.routes.size() && db.routes[node].slot >= 0 && db.routes[node].cost < kCostDown;
    // A BR of this same process is not a peer. It is only noted as connected, if it is reachable
    // and not the zone's own.
    if (b->byBrName.count(name) != 0) {
      if (name != zone->self->name && reachable) zone->connected.insert(name);
      continue;
    }
    auto known = zone->peersByName.find(name);
    if (known != zone->peersByName.end()) {
      // Only a peer that has been heard is taken down. The fresh record that replaces it has no
      // guid yet, so the next pass leaves it alone instead of replacing it again.
      if (!reachable && known->second->guidKnown) brPeerDown(known->second, kBrDownUnreachable);
    } else if (reachable) {
      brNewPeer(zone, name);
    }
  }
}

void brStartZone(BorderZone* zone) {
  // The first bhello comes after 20 to 34 whole seconds: a random 123456 gives 123, modulo 15 is
  // 3, so 23 s. From then on onHelloTimer() keeps the regular interval.
  const zoxqm_u32 r = static_cast<zoxqm_u32>(_zoxqm_Rand());
  const zoxqm_f64 first = 20 + static_cast<zoxqm_f64>((r / 1000) % 15);
  startBorderTimer(&zone->helloTimer, onHelloTimer, zone, first, __FILE__, __LINE__);
  brScheduleDrCheck(zone, 0);
  brDiscoverPeers(zone);
}

// Finds the down timers through peersByName, so it must run before that map is emptied. The
// caller's current instance is restored at the end.
void brStopZoneTimers(BorderZone* zone) {
  BorderState* b = borderState();
  RouterManager* m = routerManager();
  RouterInstance* saved = m->current;
  m->current = b->borderInstance;
  stopTimer(&zone->helloTimer, __FILE__, __LINE__);
  stopTimer(&zone->drTimer, __FILE__, __LINE__);
  stopTimer(&zone->drRepeatTimer, __FILE__, __LINE__);
  for (auto& e : zone->peersByName) stopTimer(&e.second->downTimer, __FILE__, __LINE__);
  m->current = saved;
}

// Sorts an incoming message: routed to another BR, it is passed on; an inbox reply crossing
// borders goes to brData(); a border message is matched to a peer, checked against its stream and
// handed to the handler of its type. What fits none of these is dropped.
void brDispatch(RouterInstance* instance, const char* subject, zoxqmMsg message) {
  BorderZone* zone = borderZoneOf(instance);
  if (zone == nullptr || zone->down || subject == nullptr) return;
  RoutedInbox routed;
  const RoutedForm form = parseRoutedInbox(subject, &routed);
  if (form == RoutedForm::kBad) return;
  std::string_view inner = subject;
  if (form == RoutedForm::kRouted) {
    BorderState* b = borderState();
    bool ours = false;
    // The destination may be the internal interface of any instance in the zone, not just of the
    // one the message came in on.
    for (RouterInstance* member : zone->instances) {
      BorderInterface* iface = borderInterfaceOf(member);
      if (iface != nullptr && routed.destination == iface->internalName) ours = true;
    }
    if (!ours) {
      brPassOn(zone, routed.destination, message);
      return;
    }
    (void)b;
    inner = routed.subject;
  }
  // A reply on its way back across the borders: border data.
  if (!borderInboxZone(inner).empty()) {
    // The view need not end in a NUL, and brData() is given a C string, so the text is copied.
    const std::string data(inner);
    brData(instance, data.c_str(), message);
    return;
  }
  // "_INBOX.<any>.BPROTO": a border message.
  if (inner.size() < 14 || inner.substr(0, 7) != "_INBOX." ||
      inner.substr(inner.size() - 7) != ".BPROTO" ||
      inner.substr(7, inner.size() - 14).find('.') != std::string_view::npos)
    return;
  BorderGuid guid;
  zoxqm_u64 cid = 0, seqno = 0;
  const char* dname = textOf(message, "dname");
  const char* rtype = textOf(message, "rtype");
  // A message that lacks one of these fields is dropped before any peer is looked up, so it cannot
  // disturb a running stream.
  if (!guidOf(message, &guid) || !u64Of(message, "cid", &cid) || !u64Of(message, "seqno", &seqno) ||
      dname == nullptr || rtype == nullptr || !namesOwnBr(zone, dname))
    return;
  const bool hello = strcmp(rtype, "bhello") == 0;
  const std::string guidText = ::guidText(guid);
  std::shared_ptr<BorderPeer> peer;
  auto byGuid = zone->peersByGuid.find(guidText);
  if (byGuid != zone->peersByGuid.end()) {
    peer = byGuid->second;
  } else {
    const char* name = textOf(message, "name");
    // An unknown guid is accepted only with a bhello whose name brDiscoverPeers() has already
    // filed; a peer record is not made from a message alone.
    if (!hello || name == nullptr) return;
    auto byName = zone->peersByName.find(name);
    if (byName == zone->peersByName.end()) return;
    peer = byName->second;
  }
  // The start of a stream takes three bhellos. A sends number 1 without "rcid"; B answers with its
  // own number 1 and A's id as "rcid"; A answers that with number 2 and B's id, which B handles as
  // an ordinary bhello.
  if (seqno == 1 && hello) {
    zoxqm_u64 rcid = 0;
    (void)u64Of(message, "rcid", &rcid);
    // A peer that speaks under another guid is a new process.
    const bool otherGuid = peer->guidKnown && peer->guidText != guidText;
    if (rcid == 0) {
      // A start after data went either way, or from another guid, means a restart: the old record
      // goes and the work continues on the fresh one. If only bhellos were exchanged, the record
      // stays and our numbering begins again at 1.
      if (peer->sentData || peer->receivedData || otherGuid)
        peer = brPeerDown(peer, kBrDownRestarted);
      else
        peer->mySeq = 0;
    } else {
      // The peer answers a start of ours. After data was sent the record is replaced; otherwise an
      // "rcid" other than our current id answers an earlier start and is ignored.
      if (peer->sentData || otherGuid)
        peer = brPeerDown(peer, kBrDownStreamRestart);
      else if (rcid != peer->myCid)
        return;
    }
    if (borderConnectionLogging())
      routerLog("Zone %s: BR up: %s.", zone->name.c_str(), peer->name.c_str());
    // The guid must be stored before the bhello below is sent. Otherwise brSend() would open yet
    // another stream, and the answer would not belong to the id the peer knows.
    if (!peer->guidKnown) {
      peer->guidKnown = true;
      peer->guid = guid;
      peer->guidText = guidText;
      zone->peersByGuid[guidText] = peer;
    }
    brSendHello(zone, peer.get(), cid);
    if (peer->downTimer == nullptr)
      startBorderTimer(&peer->downTimer, onPeerDownTimer, peer.get(), kPeerDownSeconds, __FILE__,
                       __LINE__);
    brScheduleDrCheck(zone, 7);
    peer->peerCid = cid;
    // Zero makes the common sequence check below accept this very bhello as number 1.
    peer->peerSeq = 0;
  } else if (seqno == 1) {
    return;
  } else if (!peer->guidKnown || cid < peer->peerCid) {
    // A lower connection id belongs to a stream already replaced, so a late message of it does no
    // harm to the present one.
    return;
  } else if (cid > peer->peerCid) {
    // A higher id means that the peer has begun a stream whose first bhello did not arrive here.
    // The record goes down and waits for a new start.
    brPeerDown(peer, kBrDownStreamError);
    return;
  }
  // With 5 received last, a repeated 5 is dropped, 6 is taken, and 8 takes the peer down because 6
  // and 7 are lost.
  if (seqno <= peer->peerSeq) return;
  if (seqno != peer->peerSeq + 1) {
    brPeerDown(peer, kBrDownStreamError);
    return;
  }
  peer->peerSeq = seqno;
  // Returns before receivedData is set, so bhellos alone do not make a later stream start look
  // like a restart.
  if (hello) {
    receiveBhello(zone, peer, message);
    return;
  }
  peer->receivedData = true;
  if (strcmp(rtype, "fcack") == 0)
    receiveFcack(zone, peer.get(), message);
  else if (strncmp(rtype, "f_", 2) == 0)
    brRelayFlood(zone, message);
  else if (strcmp(rtype, "gpth") == 0)
    brReceiveGuidPaths(zone, peer, message);
  else if (strcmp(rtype, "npth") == 0)
    brReceiveNamePaths(zone, peer, message);
  else if (strcmp(rtype, "bsub") == 0 || strcmp(rtype, "bcan") == 0)
    brReceiveSubscriptions(zone, peer, message, rtype[1] == 's');
  // An "fcack" carries "fctk" itself but is never answered: two BRs
  // would acknowledge each other's acknowledgements for ever.
  if (strcmp(rtype, "fcack") != 0) answerFlowControl(peer.get(), rtype, message);
}

// Sends a routed message on through the instance of the zone with the cheapest route to the
// destination. Starting from kCostDown keeps unreachable routes out; of equal costs the first
// wins, so 30, 20, 20 picks the second instance.
void brPassOn(BorderZone* zone, std::string_view destination, zoxqmMsg message) {
  RouterInstance* best = nullptr;
  zoxqm_u32 bestCost = kCostDown;
  for (RouterInstance* member : zone->instances) {
    LinkStateDb& db = linkState(member);
    auto it = db.lanIndex.find(destination);
    if (it == db.lanIndex.end() || static_cast<size_t>(it->second) >= db.lanRoutes.size()) continue;
    const LanRoute& route = db.lanRoutes[static_cast<size_t>(it->second)];
    if (route.slot <= 1 || route.cost >= bestCost) continue;
    best = member;
    bestCost = route.cost;
  }
  // Without a usable route the message is dropped silently.
  if (best == nullptr) return;
  RouterManager* m = routerManager();
  RouterInstance* saved = m->current;
  m->current = best;
  forwardRoutedInbox(best, 1, destination, message, true);
  m->current = saved;
}
