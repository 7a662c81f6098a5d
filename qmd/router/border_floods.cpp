// Router floods that a border peer hands on cross into this router's other
// zones once: each flood id is relayed at most once while it can still
// circulate, and a flood that has travelled the hop limit stops.
#include <string.h>

#include "qmd/router/border_state.h"
#include "qmd/router/router_floods.h"
#include "qmd/router/router_timers.h"
#include "zoxqm/msg.h"

namespace {

size_t gRelayedBound = kMaxRelayedFloods;

// The first field of that name as U8 / U32.
bool u8Field(zoxqmMsg m, const char* name, zoxqm_u8* out) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(m, name, &f, 0) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_U8) return false;
  *out = f.data.u8;
  return true;
}
bool u32Field(zoxqmMsg m, const char* name, zoxqm_u32* out) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(m, name, &f, 0) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_U32) return false;
  *out = f.data.u32;
  return true;
}

zoxqm_status removeAll(zoxqmMsg m, const char* name) {
  zoxqm_status s = ZOXQM_OK;
  while ((s = zoxqmMsg_RemoveFieldEx(m, name, 0)) == ZOXQM_OK) {
  }
  return s == ZOXQM_NOT_FOUND ? ZOXQM_OK : s;
}

// Ids older than the router's own flood-id memory go; with `room`, so do
// the oldest while the bound is reached, with a line.
void forgetOldIds(BorderState* b, zoxqm_f64 now, bool room) {
  while (!b->relayedFloodOrder.empty()) {
    auto it = b->relayedFloods.find(b->relayedFloodOrder.front());
    const bool live = it != b->relayedFloods.end() && now - it->second <= kFloodIdSeconds;
    if (live && !(room && b->relayedFloods.size() >= gRelayedBound)) break;
    if (live)
      routerInputLog("border relayed floods", "Relayed flood ids beyond %zu: the oldest forgotten.",
                     gRelayedBound);
    if (it != b->relayedFloods.end()) b->relayedFloods.erase(it);
    b->relayedFloodOrder.pop_front();
  }
}

}  // namespace

void setRelayedFloodBound(size_t bound) { gRelayedBound = bound != 0 ? bound : kMaxRelayedFloods; }

void brRelayFlood(BorderZone* from, zoxqmMsg message) {
  BorderState* b = borderState();
  zoxqm_u8 hop = 0;
  zoxqm_u32 rid = 0;
  if (b == nullptr || !u8Field(message, "hop", &hop) || !u32Field(message, "rid", &rid)) return;
  if (hop >= kFloodHopLimit) {
    ++b->floodsDroppedAtHopLimit;
    return;
  }
  const zoxqm_f64 now = routerNow();
  forgetOldIds(b, now, false);
  if (b->relayedFloods.count(rid) != 0) return;
  forgetOldIds(b, now, true);
  b->relayedFloods[rid] = now;
  b->relayedFloodOrder.push_back(rid);
  // The copy goes out on each peer's own stream: the sender's stream
  // fields go, and the flood's hop (the first "hop") is counted. Of the
  // "guid" fields only the stream's (the last) goes: an identity flood
  // carries its origin's guid, by which that router knows its own flood
  // come back through another zone and does not take its names for a
  // duplicate.
  zoxqmMsg copy = nullptr;
  zoxqm_status s = zoxqmMsg_CreateCopy(message, &copy);
  for (const char* name : {"hop", "cid", "seqno", "dname", "rcid"})
    if (s == ZOXQM_OK) s = removeAll(copy, name);
  if (s == ZOXQM_OK) {
    const int guids = guidFieldCount(copy);
    if (guids > 0) s = zoxqmMsg_RemoveFieldInstance(copy, "guid", static_cast<zoxqm_u32>(guids));
  }
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU8Ex(copy, "hop", static_cast<zoxqm_u8>(hop + 1), 0);
  if (s != ZOXQM_OK) {
    routerInputLog("border flood copies", "%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
    if (copy != nullptr) zoxqmMsg_Destroy(copy);
    return;
  }
  for (auto& zone : b->zones) {
    if (zone.get() == from || zone->down) continue;
    for (auto& e : zone->peersByName) {
      if (e.second->down) continue;
      // brSend adds this peer's stream fields to the copy: a fresh one
      // each time.
      zoxqmMsg out = nullptr;
      if (zoxqmMsg_CreateCopy(copy, &out) != ZOXQM_OK) continue;
      brSend(e.second.get(), out, false);
      zoxqmMsg_Destroy(out);
    }
  }
  zoxqmMsg_Destroy(copy);
}
