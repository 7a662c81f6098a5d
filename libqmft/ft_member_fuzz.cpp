// Drives one fault-tolerance member with generated sequences of protocol
// messages from up to eight peers and of timer firings, calling its
// handlers and timer callbacks directly (its queue is never dispatched),
// and checks after every step: the active count is the active peers plus
// the member itself when active, the member counts itself, and ACTIVATE and
// DEACTIVATE alternate.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "libqmft/ft_member.hpp"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

using namespace zoxqm::ft;

namespace {

// Last state the member reported through OnAction, kept global because the member is created with
// a null closure.
bool gActive = false;

// Aborting makes the fuzzer keep the input that led here, and unlike assert it still works in a
// build with NDEBUG.
void Check(bool cond, const char* what) {
  if (!cond) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

void OnAction(zoxqmftMember, const char*, zoxqmftAction action, void*) {
  if (action == ZOXQMFT_ACTIVATE) {
    Check(!gActive, "two ACTIVATEs without a DEACTIVATE");
    gActive = true;
  } else if (action == ZOXQMFT_DEACTIVATE) {
    Check(gActive, "DEACTIVATE while not active");
    gActive = false;
  }
}

// The caller holds the member's lock, so the table, timers and counts are compared as one state. A
// nonzero actTimer marks a peer as active, and a nonzero hbTimer marks the member itself.
void CheckMember(FtMember& m) {
  zoxqm_u32 active = 0;
  void* value = nullptr;
  // The walk's position is kept in the table, so without this reset a later check could start
  // where the last one ended and count too few peers.
  _zoxqmStringHash_ResetIterator(m.members);
  while (_zoxqmStringHash_Next(m.members, nullptr, &value))
    active += static_cast<FtPeer*>(value)->actTimer != 0;
  const bool self = m.hbTimer != 0;
  Check(m.numActives == active + (self ? 1 : 0), "numActives");
  Check(m.numMembers >= 1, "numMembers");
  Check(self == gActive, "active without ACTIVATE");
}

// The peer of index k in the member's table, or nullptr.
FtPeer* PeerOf(FtMember& m, unsigned k) {
  void* value = nullptr;
  // Must match the reply subject that Message builds. Index 7 finds nothing, as no message is sent
  // under that name.
  const std::string key = "_INBOX.p" + std::to_string(k);
  return _zoxqmStringHash_Get(m.members, key.c_str(), &value) == ZOXQM_OK
             ? static_cast<FtPeer*>(value)
             : nullptr;
}

// The caller owns the returned message and must destroy it; nullptr means that it could not be
// created. Kinds 0 to 6 go to a group subject, kind 7 to the member's inbox.
zoxqmMsg Message(FtMember& m, unsigned kind, unsigned peer, const uint8_t* b) {
  static const char* const kNames[] = {"START",        "SYNC",        "STATUS", "ACTIVE_HB",
                                       "ACTIVE_START", "ACTIVE_STOP", "STOP"};
  zoxqmMsg msg = nullptr;
  if (zoxqmMsg_Create(&msg) != ZOXQM_OK) return nullptr;
  std::string subject =
      kind < 7 ? std::string("_QMFT.") + kNames[kind] + "." + m.groupName : m.memberName;
  (void)zoxqmMsg_SetSendSubject(msg, subject.c_str());
  // Peer 7 speaks with the member's own inbox: its own message coming back.
  const std::string reply =
      peer == 7 ? std::string(m.memberName) : "_INBOX.p" + std::to_string(peer);
  (void)zoxqmMsg_SetReplySubject(msg, reply.c_str());
  // Weights are 0, 10, 20 or 30, so none equals the member's initial 15; ties arise only after a
  // weight change in Step.
  if ((b[0] & 0x80) == 0) (void)zoxqmMsg_AddU32Ex(msg, "WEIGHT", b[1] % 4 * 10, 0);
  // The intervals are those given at creation, in milliseconds, but the goal and preparation may
  // differ from the member's own, so mismatched parameters are exercised too.
  if ((b[0] & 0x40) != 0) {
    (void)zoxqmMsg_AddU32Ex(msg, "MAX_ACTIVES", 1 + b[1] % 2, 0);
    (void)zoxqmMsg_AddU32Ex(msg, "HB_INTERVAL", 100, 0);
    (void)zoxqmMsg_AddU32Ex(msg, "PEND_INTERVAL", (b[0] & 0x20) != 0 ? 300 : 0, 0);
    (void)zoxqmMsg_AddU32Ex(msg, "ACT_INTERVAL", 1000, 0);
  }
  return msg;
}

// Two bytes make one step: the low four bits of b[0] pick the operation, its high bits the message
// fields, and b[1] the peer and weight. For example, 0x43 0x05 is an ACTIVE_HB from peer 5 with
// weight 10, MAX_ACTIVES 2 and no preparation.
void Step(FtMember& m, const uint8_t* b) {
  const unsigned op = b[0] % 16;
  const unsigned peer = b[1] % 8;
  void* self = &m;
  if (op < 8) {
    zoxqmMsg msg = Message(m, op, peer, b);
    if (msg == nullptr) return;
    switch (op) {
      case 0:
      case 2:
        ftStatusHandler(0, msg, self);
        break;
      case 1:
        ftSyncHandler(0, msg, self);
        break;
      case 3:
      case 4:
        ftActiveHandler(0, msg, self);
        break;
      case 5:
        ftActiveStopHandler(0, msg, self);
        break;
      case 6:
        ftStopHandler(0, msg, self);
        break;
      default:
        ftInboxHandler(0, msg, self);
        break;
    }
    zoxqmMsg_Destroy(msg);
    return;
  }
  // Timer ids are copied under the lock, which is let go before a callback runs. A zero id means
  // the timer is not set, and the step then does nothing.
  _zoxqmObjectId_Lock(&m);
  FtPeer* p = PeerOf(m, peer);
  const zoxqmEvent initPrep = m.initPrepTimer, initEnd = m.initEndTimer;
  const zoxqmEvent syncPrep = m.syncPrepTimer, syncEnd = m.syncEndTimer;
  const zoxqmEvent prepTimer = p != nullptr ? p->prepTimer : 0;
  const zoxqmEvent actTimer = p != nullptr ? p->actTimer : 0;
  _zoxqmObjectId_Unlock(&m);
  switch (op) {
    case 8:
      if (initPrep != 0) ftInitPrepTimerCB(initPrep, nullptr, self);
      break;
    case 9:
      if (initEnd != 0) ftInitEndTimerCB(initEnd, nullptr, self);
      break;
    case 10:
      if (syncPrep != 0) ftSyncPrepTimerCB(syncPrep, nullptr, self);
      break;
    case 11:
      if (syncEnd != 0) ftSyncEndTimerCB(syncEnd, nullptr, self);
      break;
    case 12:
      // Peer timers take the peer as closure, not the member; a nonzero id here implies that p is
      // not null.
      if (prepTimer != 0) ftPeerPrepTimerCB(prepTimer, nullptr, p);
      break;
    case 13:
      if (actTimer != 0) ftPeerActTimerCB(actTimer, nullptr, p);
      break;
    default:
      // A weight change, as its delayed step does it.
      _zoxqmObjectId_Lock(&m);
      m.weight = static_cast<zoxqm_u16>(b[1] % 4 * 10);
      if (ftSendProtocolMessage(&m, "STATUS", kWithParams) == ZOXQM_OK) {
        ftRecomputeRanks(&m, false);
        ftEvaluate(&m, false, false);
      }
      _zoxqmObjectId_Unlock(&m);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool opened = zoxqm_Open() == ZOXQM_OK;
  if (!opened || size < 2) return 0;
  zoxqmQueue q = 0;
  if (zoxqmQueue_Create(&q) != ZOXQM_OK) return 0;
  // An earlier input may have ended with its member active, and destroying a member reports no
  // DEACTIVATE.
  gActive = false;
  zoxqmftMember id = 0;
  // Goal and preparation from the first byte.
  const zoxqm_u16 goal = static_cast<zoxqm_u16>(1 + data[0] % 2);
  const double prep = (data[0] & 0x10) != 0 ? 0.3 : 0;
  if (zoxqmftMember_Create(&id, q, OnAction, ZOXQM_PROCESS_TRANSPORT, "fz", 15, goal, 0.1, prep,
                           1.0, nullptr) == ZOXQM_OK) {
    void* p = nullptr;
    if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_FT_MEMBER, &p, ZOXQM_FALSE, 0) == ZOXQM_OK) {
      FtMember& m = *static_cast<FtMember*>(p);
      // Byte 0 is the setup, then each pair is a step and an odd byte left over is ignored: size 6
      // gives steps at 1 and 3.
      for (size_t i = 1; i + 1 < size; i += 2) {
        Step(m, data + i);
        _zoxqmObjectId_Lock(&m);
        CheckMember(m);
        _zoxqmObjectId_Unlock(&m);
      }
      _zoxqmObjectId_ReleaseEx(p, ZOXQM_FALSE);
    }
    (void)zoxqmftMember_Destroy(id);
  }
  (void)zoxqmQueue_DestroyEx(q, nullptr, nullptr);
  return 0;
}
