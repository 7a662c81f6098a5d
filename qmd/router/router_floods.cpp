#include "qmd/router/router_floods.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/sd_rand.h"
#include "qmd/router/border_state.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_timers.h"

namespace {

// Names of a flood that are printed at most; a larger list is cut short.
constexpr zoxqm_u32 kMaxNamesShown = 64;
// A conflict that this router is the younger side of is reported at most
// once a minute per name.
constexpr zoxqm_f64 kConflictLogSeconds = 60;

void rememberFloodId(RouterInstance* instance, zoxqm_u32 rid, zoxqm_f64 now) {
  // Bounded: a neighbour that floods distinct ids pushes the oldest out.
  while (instance->floodIds.size() >= instance->maxFloodIds && !instance->floodQueue.empty()) {
    const auto oldest = instance->floodQueue.front();
    instance->floodQueue.pop_front();
    auto it = instance->floodIds.find(oldest.first);
    if (it != instance->floodIds.end() && it->second == oldest.second) instance->floodIds.erase(it);
  }
  instance->floodIds[rid] = now;
  instance->floodQueue.emplace_back(rid, now);
}

void onIdentityTimer(void*) {
  RouterManager* m = routerManager();
  if (m != nullptr && m->current != nullptr) sendIdentity(m->current);
}

// Every slot that a flood goes to: connected neighbours and local networks.
bool floodTarget(const RouterInstance* instance, zoxqm_u32 i) {
  return instance->localBits[i] ||
         (instance->slots[i].inUse && instance->slots[i].state == kSlotConnected);
}

// An identity flood that names one of this router's own names: another
// router uses it. The younger of the two is the one to correct.
void checkIdentity(RouterInstance* instance, zoxqmMsg message) {
  // A border router's own flood, come back through another zone.
  if (brIsOwnGuid(message)) return;
  std::vector<std::string> incoming;
  std::string clash;
  zoxqmMsgField f;
  for (zoxqm_u32 k = 1; zoxqmMsg_GetFieldInstance(message, "name", &f, k) == ZOXQM_OK; ++k) {
    if (f.type != ZOXQMMSG_TYPE_STRING || f.data.str == nullptr) continue;
    if (incoming.size() < kMaxNamesShown) incoming.emplace_back(f.data.str);
    if (clash.empty() && std::find(instance->ownNames.begin(), instance->ownNames.end(),
                                   f.data.str) != instance->ownNames.end())
      clash = f.data.str;
  }
  if (clash.empty()) return;
  zoxqm_u32 up = 0;
  if (zoxqmMsg_GetFieldEx(message, "up", &f, 0) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U32)
    up = f.data.u32;
  const zoxqm_f64 now = routerNow();
  const bool younger = now - instance->createdAt < static_cast<zoxqm_f64>(up);
  // Protocol input never ends the process: the younger router says so and
  // keeps running, so that a forged flood cannot stop it, and says so at
  // most once a minute per name, so that forged floods cannot fill the log.
  if (younger) {
    auto logged = instance->nameConflictLogged.find(clash);
    if (logged != instance->nameConflictLogged.end() && now - logged->second < kConflictLogSeconds)
      return;
    instance->nameConflictLogged[clash] = now;
  }
  routerLog("Our names:");
  for (const std::string& n : instance->ownNames) routerLog("\t%s", n.c_str());
  routerLog("Incoming names:");
  for (const std::string& n : incoming) routerLog("\t%s", n.c_str());
  if (younger)
    routerLog("Detected unrecoverable configuration error. Name %s is not unique.", clash.c_str());
  else
    routerLog("Detected severe configuration error. Name %s is not unique.", clash.c_str());
}

}  // namespace

bool floodIdKnown(const RouterInstance* instance, zoxqm_u32 rid) {
  return instance->floodIds.count(rid) != 0;
}

void handleFlood(RouterInstance* instance, zoxqm_u32 slot, const char* rtype, zoxqmMsg message) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(message, "hop", &f, 0) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_U8) {
    routerInputLog(("malformed floods from " + instance->slots[slot].name).c_str(),
                   "Ignoring flood '%.32s' from %s: no valid hop.", rtype,
                   instance->slots[slot].name.c_str());
    return;
  }
  const zoxqm_u8 hop = f.data.u8;
  if (hop >= kFloodHopLimit) {
    ++instance->floodDiscards;
    return;
  }
  if (zoxqmMsg_GetFieldEx(message, "rid", &f, 0) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_U32) {
    routerInputLog(("malformed floods from " + instance->slots[slot].name).c_str(),
                   "Ignoring flood '%.32s' from %s: no valid id.", rtype,
                   instance->slots[slot].name.c_str());
    return;
  }
  const zoxqm_u32 rid = f.data.u32;
  if (floodIdKnown(instance, rid)) return;
  rememberFloodId(instance, rid, routerNow());
  if (strcmp(rtype, "f_id") == 0) checkIdentity(instance, message);
  // Sent on as one fresh message with the next hop, encoded once: every
  // link's queue holds a reference to it, not a copy of its own.
  zoxqmMsg copy = nullptr;
  zoxqm_status st = zoxqmMsg_CreateCopy(message, &copy);
  if (st == ZOXQM_OK) st = zoxqmMsg_UpdateU8Ex(copy, "hop", static_cast<zoxqm_u8>(hop + 1), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_SetSendSubject(copy, kProtocolSubject);
  if (!protocolFieldFailed(st, __FILE__, __LINE__)) {
    for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i)
      if (i != slot && floodTarget(instance, i)) sendSharedToSlot(instance, i, copy);
  }
  if (copy != nullptr) _zoxqmMsg_Release(copy);
}

void requestIdentityFlood(RouterInstance* instance) {
  instance->identityPending = true;
  if (instance->identityTimer == nullptr) sendIdentity(instance);
}

void sendIdentity(RouterInstance* instance) {
  stopTimer(&instance->identityTimer, __FILE__, __LINE__);
  if (!instance->identityPending) return;
  zoxqm_u32 rid = 0;
  if (_zoxqm_RandomBytes(&rid, sizeof rid) != ZOXQM_OK || floodIdKnown(instance, rid)) return;
  const zoxqm_f64 now = routerNow();
  rememberFloodId(instance, rid, now);
  instance->identityPending = false;
  zoxqmMsg flood = newProtocolMessage("f_id");
  if (flood != nullptr) {
    zoxqm_status st = zoxqmMsg_AddU8Ex(flood, "hop", 1, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(flood, "rid", rid, 0);
    for (const std::string& n : instance->ownNames)
      if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(flood, "name", n.c_str(), 0);
    const zoxqm_f64 age = now - instance->createdAt;
    if (st == ZOXQM_OK)
      st = zoxqmMsg_AddU32Ex(flood, "up", age > 0 ? static_cast<zoxqm_u32>(age) : 0, 0);
    if (st == ZOXQM_OK) st = brAddGuid(instance, flood);
    protocolFieldFailed(st, __FILE__, __LINE__);
    for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i)
      if (floodTarget(instance, i)) sendSharedToSlot(instance, i, flood);
    _zoxqmMsg_Release(flood);
  }
  // At most one identity flood a second: a request meanwhile waits for
  // the timer.
  startTimer(&instance->identityTimer, onIdentityTimer, nullptr, __FILE__, __LINE__, 1.0);
}

void floodTimer(RouterInstance* instance) {
  if (instance->floodDiscards != 0) {
    routerLog("%u flood discards in past %u secs.", instance->floodDiscards,
              static_cast<zoxqm_u32>(kFloodIdSeconds));
    instance->floodDiscards = 0;
  }
  // An id leaves the map with the queue, so that it is not known forever.
  const zoxqm_f64 now = routerNow();
  while (!instance->floodQueue.empty() &&
         now - instance->floodQueue.front().second > kFloodIdSeconds - 1) {
    const auto oldest = instance->floodQueue.front();
    instance->floodQueue.pop_front();
    auto it = instance->floodIds.find(oldest.first);
    if (it != instance->floodIds.end() && it->second == oldest.second) instance->floodIds.erase(it);
  }
}
