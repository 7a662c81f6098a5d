// The member's election: ranking against the peers it knows, the decision
// to prepare and to activate, deactivation, disabling, SYNC phases and the
// member's own timers. Everything here runs under the member's lock.
#include <stdlib.h>
#include <string.h>

#include "libqmft/ft_member.hpp"

namespace zoxqm::ft {
namespace {

bool inWindow(const FtMember* m) { return m->initEndTimer != 0 || m->syncEndTimer != 0; }

void lowerMinActWeight(FtMember* m, zoxqm_u32 weight) {
  if (m->minActWeight == 0 || m->minActWeight > weight) m->minActWeight = weight;
}

// The timer that fired, when it is still the one in `slot`.
bool firedIs(zoxqmEvent ev, zoxqmEvent slot) { return ev != 0 && ev == slot; }

void ftPrepCBTimerCB(zoxqmEvent ev, zoxqmMsg, void* closure) {
  FtMember* m = static_cast<FtMember*>(closure);
  _zoxqmObjectId_Lock(m);
  if (!m->invalid && firedIs(ev, m->prepCBTimer)) {
    m->called_prep_cb = ZOXQM_FALSE;
    ftDestroyEvent(m, &m->prepCBTimer);
  }
  _zoxqmObjectId_Unlock(m);
}

void ftHbTimerCB(zoxqmEvent ev, zoxqmMsg, void* closure) {
  FtMember* m = static_cast<FtMember*>(closure);
  _zoxqmObjectId_Lock(m);
  if (!m->invalid && firedIs(ev, m->hbTimer)) (void)ftSendProtocolMessage(m, "ACTIVE_HB", 0);
  _zoxqmObjectId_Unlock(m);
}

// PREPARE_TO_ACTIVATE, once until it is followed by ACTIVATE or forgotten.
// False when the member was destroyed during the callback.
bool prepare(FtMember* m) {
  if (m->called_prep_cb) return true;
  if (m->prepCBTimer == 0) {
    m->prepCBTimer = ftCreateTimer(m, ftPrepCBTimerCB, m->activateInterval - m->pendingInterval);
    if (m->prepCBTimer == 0) {
      ftDisableMember(m);
      return !m->invalid;
    }
  }
  if (!ftCallUser(m, ZOXQMFT_PREPARE_TO_ACTIVATE)) return false;
  m->called_prep_cb = ZOXQM_TRUE;
  return true;
}

void activate(FtMember* m) {
  m->called_prep_cb = ZOXQM_FALSE;
  ftDestroyEvent(m, &m->prepCBTimer);
  m->hbTimer = ftCreateTimer(m, ftHbTimerCB, m->hbInterval);
  if (m->hbTimer == 0) {
    ftDisableMember(m);
    return;
  }
  if (ftSendProtocolMessage(m, "ACTIVE_START", kNoDisable) != ZOXQM_OK) {
    // Not active after all: no DEACTIVATE follows.
    ftDestroyEvent(m, &m->hbTimer);
    ftDisableMember(m);
    return;
  }
  lowerMinActWeight(m, m->weight);
  m->numActives++;
  (void)ftCallUser(m, ZOXQMFT_ACTIVATE);  // a destroy meanwhile ends nothing here
}

// Ends a START or SYNC phase: the member decides, and when the group
// still lacks actives another SYNC phase asks around.
void endWindow(FtMember* m, bool sync) {
  if (sync) ftRecomputeRanks(m, true);
  ftEvaluate(m, false, !sync);
  if (m->invalid || ftIsActive(m) || m->numActives >= m->maxActives) return;
  if (sync) ftAdvisory(m, "WARN", "TOO_FEW_ACTIVE", nullptr);
  (void)ftStartSync(m);
}

}  // namespace

bool ftIsActive(const FtMember* m) { return m->hbTimer != 0; }

bool ftPeerRanksAbove(const FtMember* m, zoxqm_u16 weight, const char* name) {
  if (weight != m->weight) return weight > m->weight;
  return strcmp(name, m->memberName) > 0;
}

void ftRecomputeRanks(FtMember* m, bool purge) {
  m->numBetter = m->numActives = m->numMembers = m->minActWeight = 0;
  const zoxqm_u32 n = m->members->nU;
  FtPeer** gone = purge && n > 0 ? static_cast<FtPeer**>(malloc(sizeof(FtPeer*) * n)) : nullptr;
  zoxqm_u32 numGone = 0;
  const char* key = nullptr;
  void* value = nullptr;
  _zoxqmStringHash_ResetIterator(m->members);
  while (_zoxqmStringHash_Next(m->members, &key, &value)) {
    FtPeer* peer = static_cast<FtPeer*>(value);
    const bool active = peer->actTimer != 0;
    if (active) {
      m->numActives++;
      lowerMinActWeight(m, peer->weight);
    }
    if (ftPeerRanksAbove(m, peer->weight, peer->name)) m->numBetter++;
    if (active || peer->responding)
      m->numMembers++;
    else if (gone != nullptr)  // without memory the purge waits for the next phase
      gone[numGone++] = peer;
  }
  for (zoxqm_u32 i = 0; i < numGone; ++i) {
    // A purged peer was neither active nor counted; it may still rank
    // above this member.
    if (ftPeerRanksAbove(m, gone[i]->weight, gone[i]->name)) m->numBetter--;
    ftPeerDestroy(gone[i]);
  }
  free(gone);
  m->numMembers++;
  if (ftIsActive(m)) {
    m->numActives++;
    lowerMinActWeight(m, m->weight);
  }
}

void ftEvaluate(FtMember* m, bool prepareOnly, bool skipPrepare) {
  if (ftIsActive(m)) return;
  const long long goal = m->maxActives;
  const long long losing = m->numLosing;
  const long long better = m->numBetter;
  bool onlyPrepareInSync = false;
  if (inWindow(m)) {
    if (!prepareOnly) return;
    onlyPrepareInSync = better - losing >= goal;
  } else if (better - losing >= goal) {
    return;
  }
  if (!onlyPrepareInSync) {
    const zoxqm_u32 w = m->weight;
    const zoxqm_u32 minAct = m->minActWeight;
    if (w > minAct || static_cast<long long>(m->numActives) - losing < goal) {
      if (!skipPrepare && m->pendingInterval != 0 && !prepare(m)) return;
      if (prepareOnly) return;
      if (m->numBetter >= m->maxActives) return;
      if (w <= minAct && m->numActives >= m->maxActives) return;
      activate(m);
      return;
    }
    if (!prepareOnly) return;
  }
  // Inside a SYNC phase a standby prepares when too few of those above it
  // answered.
  if (m->syncEndTimer == 0) return;
  zoxqm_u32 responding = 0;
  void* value = nullptr;
  _zoxqmStringHash_ResetIterator(m->members);
  while (_zoxqmStringHash_Next(m->members, nullptr, &value)) {
    const FtPeer* peer = static_cast<const FtPeer*>(value);
    if (peer->responding && ftPeerRanksAbove(m, peer->weight, peer->name)) responding++;
  }
  m->numBetterResponding = responding;
  if (responding < m->maxActives && m->pendingInterval != 0 && !skipPrepare) (void)prepare(m);
}

void ftDeactivate(FtMember* m) {
  ftDestroyEvent(m, &m->hbTimer);
  m->numActives--;
  if (m->weight == m->minActWeight) ftRecomputeRanks(m, false);
  (void)ftSendProtocolMessage(m, "ACTIVE_STOP", 0);  // peers' timers catch a lost stop
  (void)ftCallUser(m, ZOXQMFT_DEACTIVATE);
}

void ftDisableMember(FtMember* m) {
  if (m->disabling) return;
  m->disabling = true;
  m->weight = 0;
  m->numBetter = m->numMembers - 1;
  if (ftIsActive(m)) ftDeactivate(m);
  if (!m->invalid) ftAdvisory(m, "ERROR", "DISABLING_MEMBER", nullptr);
  m->disabling = false;
}

bool ftStartSync(FtMember* m) {
  if (m->invalid || ftIsActive(m) || inWindow(m)) return false;
  void* value = nullptr;
  _zoxqmStringHash_ResetIterator(m->members);
  while (_zoxqmStringHash_Next(m->members, nullptr, &value))
    static_cast<FtPeer*>(value)->responding = false;
  if (m->pendingInterval != 0) {
    m->syncPrepTimer = ftCreateTimer(m, ftSyncPrepTimerCB, m->pendingInterval);
    if (m->syncPrepTimer == 0) {
      ftDisableMember(m);
      return false;
    }
  }
  m->syncEndTimer = ftCreateTimer(m, ftSyncEndTimerCB, m->activateInterval);
  if (m->syncEndTimer == 0) {
    ftDestroyEvent(m, &m->syncPrepTimer);
    ftDisableMember(m);
    return false;
  }
  (void)ftSendProtocolMessage(m, "SYNC", kWithParams);  // a lost SYNC only costs answers
  return true;
}

void ftInitPrepTimerCB(zoxqmEvent ev, zoxqmMsg, void* closure) {
  FtMember* m = static_cast<FtMember*>(closure);
  _zoxqmObjectId_Lock(m);
  if (!m->invalid && firedIs(ev, m->initPrepTimer)) {
    ftDestroyEvent(m, &m->initPrepTimer);
    ftEvaluate(m, true, false);
  }
  _zoxqmObjectId_Unlock(m);
}

void ftSyncPrepTimerCB(zoxqmEvent ev, zoxqmMsg, void* closure) {
  FtMember* m = static_cast<FtMember*>(closure);
  _zoxqmObjectId_Lock(m);
  if (!m->invalid && firedIs(ev, m->syncPrepTimer)) {
    ftDestroyEvent(m, &m->syncPrepTimer);
    ftEvaluate(m, true, false);
  }
  _zoxqmObjectId_Unlock(m);
}

void ftInitEndTimerCB(zoxqmEvent ev, zoxqmMsg, void* closure) {
  FtMember* m = static_cast<FtMember*>(closure);
  _zoxqmObjectId_Lock(m);
  if (!m->invalid && firedIs(ev, m->initEndTimer)) {
    ftDestroyEvent(m, &m->initEndTimer);
    endWindow(m, false);
  }
  _zoxqmObjectId_Unlock(m);
}

void ftSyncEndTimerCB(zoxqmEvent ev, zoxqmMsg, void* closure) {
  FtMember* m = static_cast<FtMember*>(closure);
  _zoxqmObjectId_Lock(m);
  if (!m->invalid && firedIs(ev, m->syncEndTimer)) {
    ftDestroyEvent(m, &m->syncEndTimer);
    endWindow(m, true);
  }
  _zoxqmObjectId_Unlock(m);
}

}  // namespace zoxqm::ft
