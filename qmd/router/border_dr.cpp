// The designated router of a zone and the slots of its BRs.
//
// Every BR elects on its own, 37 s after something changed: a BR that
// claims the role beats one that does not, then the higher priority, then
// the greater guid. The zone settles on one DR after a round of bhellos,
// since the elected one then claims. The DR numbers the BRs with slots;
// each listens on the zone's BD subject with "1" in its own slot's element.
#include <algorithm>

#include "qmd/router/border_state.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/subscriptions.h"

namespace {

constexpr zoxqm_f64 kDrCheckSeconds = 37;
constexpr zoxqm_f64 kDrRepeatStep = 5;
constexpr zoxqm_u32 kDrRepeatMaxMultiplier = 10;

void onDrTimer(void* closure) {
  BorderZone* zone = static_cast<BorderZone*>(closure);
  stopTimer(&zone->drTimer, __FILE__, __LINE__);
  checkDesignatedRouter(zone);
}

void onDrRepeatTimer(void* closure) {
  BorderZone* zone = static_cast<BorderZone*>(closure);
  stopTimer(&zone->drRepeatTimer, __FILE__, __LINE__);
  if (!zone->drPending) {
    zone->drMultiplier = 1;
    return;
  }
  checkDesignatedRouter(zone);
  zone->drMultiplier = std::min(zone->drMultiplier + 1, kDrRepeatMaxMultiplier);
}

// a beats b as designated router.
bool better(const BorderPeer& a, bool aClaims, const BorderPeer& b, bool bClaims) {
  if (aClaims != bClaims) return aClaims;
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.guidText > b.guidText;
}

// The listen subject as a local interest of the internal interface of the
// zone's first instance.
void listen(BorderZone* zone, bool subscribe) {
  if (zone->instances.empty() || zone->listening == subscribe) return;
  RouterManager* m = routerManager();
  RouterInstance* first = zone->instances.front();
  RouterInstance* saved = m->current;
  m->current = first;
  (void)setLocalInterest(first, zone->listenSubject, subscribe, 1, 1, 0);
  m->current = saved;
  zone->listening = subscribe;
}

// The DR numbers the BRs: reported slots that are free are kept.
void assignSlots(BorderZone* zone) {
  std::vector<BorderPeer*> brs{zone->self.get()};
  for (auto& e : zone->peersByName)
    if (!e.second->down && e.second->guidKnown) brs.push_back(e.second.get());
  const zoxqm_u32 count =
      std::min<zoxqm_u32>(static_cast<zoxqm_u32>(brs.size()), kMaxBorderRouters);
  zone->brCount = count;
  std::vector<bool> taken(count + 1, false);
  for (BorderPeer* br : brs) br->assignedSlot = kNoBorderSlot;
  for (BorderPeer* br : brs) {
    if (br->slot >= 1 && br->slot <= count && !taken[br->slot]) {
      br->assignedSlot = br->slot;
      taken[br->slot] = true;
    }
  }
  zoxqm_u32 next = 1;
  for (BorderPeer* br : brs) {
    if (br->assignedSlot != kNoBorderSlot) continue;
    while (next <= count && taken[next]) ++next;
    if (next > count) break;  // beyond the bound: no slot
    br->assignedSlot = next;
    taken[next] = true;
  }
}

}  // namespace

std::string borderSendSubject(zoxqm_u32 count) {
  std::string subject = "_QMRD.BD.1";
  for (zoxqm_u32 i = 0; i < count; ++i) subject += ".0";
  return subject;
}

std::string borderListenSubject(zoxqm_u32 count, zoxqm_u32 ownSlot) {
  std::string subject = "_QMRD.BD.1";
  for (zoxqm_u32 i = 1; i <= count; ++i) subject += i == ownSlot ? ".1" : ".*";
  return subject;
}

void brScheduleDrCheck(BorderZone* zone, int caller) {
  BorderState* b = borderState();
  if (b == nullptr || !b->active || zone->down) return;
  if (routerDebug(kBorderDebugChecks) || routerDebug(kBorderDebugTrace))
    routerLog("scheduling dr check: %d.", caller);
  if (zone->drTimer == nullptr && zone->drRepeatTimer == nullptr)
    startBorderTimer(&zone->drTimer, onDrTimer, zone, kDrCheckSeconds, __FILE__, __LINE__);
  if (!zone->drPending) {
    zone->drPending = true;
    ++b->drChecksPending;
  }
  brUnscheduleAllChecks();
}

void checkDesignatedRouter(BorderZone* zone) {
  BorderState* b = borderState();
  if (zone->down) return;
  if (routerDebug(kBorderDebugTrace)) routerLog("Checking DR for zone %s.", zone->name.c_str());
  ++zone->drChecksRun;
  if (zone->drPending) {
    zone->drPending = false;
    if (b->drChecksPending > 0) --b->drChecksPending;
  }
  std::shared_ptr<BorderPeer> chosen = zone->self;
  bool chosenClaims = false;
  for (auto& e : zone->peersByName) {
    const BorderPeer& peer = *e.second;
    if (peer.down || !peer.guidKnown || peer.zoneName.empty()) continue;
    if (better(peer, peer.claimsDr, *chosen, chosenClaims)) {
      chosen = e.second;
      chosenClaims = peer.claimsDr;
    }
  }
  const bool wasDr = zone->dr == zone->self;
  const bool isDr = chosen == zone->self;
  if (wasDr && !isDr) brAnnouncePaths(zone, false);
  zone->dr = chosen;
  if (!isDr && chosen->zoneName != zone->name) brRenameZone(zone, chosen->zoneName);
  if (routerDebug(kBorderDebugTrace) && isDr != wasDr)
    routerLog(isDr ? "Becoming DR: %s." : "No longer DR: %s.", zone->name.c_str());
  if (isDr && !wasDr) {
    brAnnouncePaths(zone, true);
    // A zone of this name that another DR announces: this one gives way.
    for (auto& e : b->paths.guidOrder)
      if (e.first != zone->self->guidText && !e.second.empty() &&
          e.second.front()->rec->name == zone->name) {
        brRenameZone(zone, brMakeZoneName(zone->text));
        break;
      }
  }
  if (isDr) assignSlots(zone);
  BorderPeer* self = zone->self.get();
  if (zone->brCount != zone->patternSize || self->assignedSlot != self->slot) {
    listen(zone, false);
    zone->patternSize = zone->brCount;
    self->slot = self->assignedSlot;
    zone->sendSubject = borderSendSubject(zone->brCount);
    zone->listenSubject = borderListenSubject(zone->brCount, self->slot);
    listen(zone, true);
  }
  brSendHello(zone, nullptr, 0);
  brScheduleCheck(4, 5);
  if (zone->drRepeatTimer == nullptr)
    startBorderTimer(&zone->drRepeatTimer, onDrRepeatTimer, zone,
                     kDrRepeatStep * zone->drMultiplier, __FILE__, __LINE__);
}
