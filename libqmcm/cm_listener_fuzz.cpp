// libFuzzer target: the publisher's messages to one certified listener are
// outside input in any order. Each input is a sequence of steps of ten
// bytes (kind, flags, two numbers) that become data messages for the data
// path (published or point-to-point copies, with creations that differ or
// are missing), accepts, DUN, RAK, CAN, SUN, RUN, INV, DAP, and ticks of
// the green-room drain. After every step the records must hold:
// ackSeqno <= seqno, the green room ordered without duplicates and its size
// the sum of its entries', and the numbers delivered within one
// registration only rising.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libqm/runtime/zoxqmid.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_proto.h"
#include "tests/support/cm_wire.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

constexpr const char* kSubject = "fz.x";
constexpr const char* kPublisher = "fuzz.pub";
constexpr const char* kPublisherInbox = "_INBOX.fuzz.pub";  // nobody listens there

zoxqmcmTransport gCmId = 0;
_zoxqmcmTransport gCm = nullptr;
zoxqmQueue gQueue = 0;
zoxqm_u64 gLast = 0;  // the last certified number delivered in this registration

void onMessage(zoxqmcmEvent, zoxqmMsg m, void*) {
  zoxqm_u64 n = 0;
  // Number 0 is no certified number: such a message comes uncertified.
  if (zoxqmMsg_GetCMSequence(m, &n) != ZOXQM_OK || n == 0) return;
  if (n <= gLast) abort();  // delivered twice or out of order
  gLast = n;
}

void setUp() {
  if (zoxqm_Open() != ZOXQM_OK) abort();
  if (zoxqmcmTransport_Create(&gCmId, ZOXQM_PROCESS_TRANSPORT, "fuzz.lsn", ZOXQM_FALSE, nullptr,
                              ZOXQM_FALSE, nullptr) != ZOXQM_OK)
    abort();
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(gCmId, ZOXQM_OBJ_CM_TRANSPORT, &p, ZOXQM_FALSE, 0) != ZOXQM_OK) abort();
  gCm = static_cast<_zoxqmcmTransport>(p);  // the reference stays for the whole run
  if (zoxqmQueue_Create(&gQueue) != ZOXQM_OK) abort();
  // The advisories are handled (dropped), not printed.
  zoxqmEvent advisories = 0;
  if (zoxqmEvent_CreateListener(
          &advisories, gQueue, [](zoxqmEvent, zoxqmMsg, void*) {}, ZOXQM_PROCESS_TRANSPORT,
          "_QM.*.QMCM.>", nullptr) != ZOXQM_OK)
    abort();
}

_zoxqmcmSub subscription() {
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (_zoxqmSubject_InitFromString(wire, sizeof wire, kSubject) <= 0) abort();
  return _zoxqmcm_FindSubscription(gCm, wire);
}

void checkRecords() {
  _zoxqmObjectId_Lock(gCm);
  if (_zoxqmcmSub sub = subscription(); sub != nullptr) {
    for (_zoxqmcmPub pub : sub->cpSet) {
      if (pub->ackSeqno > pub->seqno) abort();
      zoxqm_u64 sum = 0;
      for (size_t i = 0; i < pub->greenRoom.size(); ++i) {
        if (i > 0 && pub->greenRoom[i - 1].seqno >= pub->greenRoom[i].seqno) abort();
        sum += pub->greenRoom[i].size;
      }
      if (sum != pub->greenRoomSize) abort();
    }
  }
  _zoxqmObjectId_Unlock(gCm);
}

zoxqm_u64 number(const std::uint8_t* b) {
  const zoxqm_u64 v =
      (zoxqm_u64{b[0]} << 24) | (zoxqm_u64{b[1]} << 16) | (zoxqm_u64{b[2]} << 8) | b[3];
  // Mostly small numbers, so that steps meet; now and then far ones.
  return (v & 0x80000000u) != 0 ? (v << 9) : v % 48;
}

std::string cmInbox() {
  _zoxqmObjectId_Lock(gCm);
  std::string inbox = gCm->inbox;
  _zoxqmObjectId_Unlock(gCm);
  return inbox;
}

void control(zoxqm_u32 type, zoxqmMsg m) {
  _zoxqmObjectId_Lock(gCm);
  _zoxqmcm_CLCommCB(gCm, type, m);
  _zoxqmObjectId_Unlock(gCm);
  zoxqmMsg_Destroy(m);
}

void step(const std::uint8_t* s, const std::string& inbox) {
  using qmtest::cmwire::BuildControl;
  const std::uint8_t flags = s[1];
  const zoxqm_u64 a = number(s + 2), b = number(s + 6);
  const zoxqm_u32 crt = (flags & 3) == 0 ? 1000 : (flags & 3) == 1 ? 2000 : 0;
  switch (s[0] % 10) {
    case 0: {  // data, published or point to point
      qmtest::CmData d;
      d.crt = (flags & 4) != 0 ? std::optional<zoxqm_u32>(crt) : std::optional<zoxqm_u32>(1000);
      d.withSeql = (flags & 8) == 0;
      d.pointToPoint = (flags & 16) != 0;
      d.payloadBytes = (flags & 32) != 0 ? 600 * 1024 : 8;
      zoxqmMsg m =
          qmtest::cmwire::BuildData(kPublisher, kPublisherInbox,
                                    d.pointToPoint ? "_INBOX.fuzz.gr" : kSubject, kSubject, a, d);
      _zoxqmObjectId_Lock(gCm);
      _zoxqmcmSub sub = subscription();
      _zoxqmObjectId_Unlock(gCm);
      if (sub != nullptr) _zoxqmcm_CertifiedDelivery(0, m, sub);
      zoxqmMsg_Destroy(m);
      break;
    }
    case 1: {
      zoxqmMsg m = BuildControl(kPublisher, "RAC", kSubject,
                                {{"crt", crt}, {"inc", 1}, {"seql", a}}, inbox, kPublisherInbox);
      if ((flags & 8) != 0) qmtest::cmwire::AddSeqno(m, "seqh", b);
      if ((flags & 16) != 0) zoxqmMsg_AddU32Ex(m, "resum", (flags >> 5) & 1, 0);
      gLast = 0;  // a new registration may start lower
      control(pmtRegAccept, m);
      break;
    }
    case 2:
      control(pmtDataUnavailable, BuildControl(kPublisher, "DUN", kSubject,
                                               {{"seql", a}, {"seqh", b}}, inbox, kPublisherInbox));
      break;
    case 3:
      control(pmtReqACK,
              BuildControl(kPublisher, "RAK", kSubject, {{"seql", a}}, inbox, kPublisherInbox));
      break;
    case 4:
      gLast = 0;
      control(pmtRegCancel, BuildControl(kPublisher, "CAN", kSubject, {{"cmalwd", flags & 1}},
                                         inbox, kPublisherInbox));
      break;
    case 5:
      control(pmtSubjectUnknown,
              BuildControl(kPublisher, "SUN", kSubject, {}, inbox, kPublisherInbox));
      break;
    case 6:
      control(pmtRegUnknown, BuildControl(kPublisher, "RUN", kSubject, {}, inbox, kPublisherInbox));
      break;
    case 7:
      control(pmtRegInvite, BuildControl(kPublisher, "INV", "", {}, inbox, kPublisherInbox));
      break;
    case 8: {  // one tick of the drain
      _zoxqmObjectId_Lock(gCm);
      _zoxqmcmSub sub = subscription();
      _zoxqmcmPub pub = sub != nullptr ? _zoxqmcmSub_FindPublisher(sub, kPublisher) : nullptr;
      if (pub == nullptr || !_zoxqmcmGreenRoom_DrainOne(pub)) _zoxqmObjectId_Unlock(gCm);
      break;
    }
    default:
      control(pmtDataPending,
              BuildControl(kPublisher, "DAP", kSubject, {}, inbox, kPublisherInbox));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (gCm == nullptr) setUp();
  if (size > 10 * 64) return 0;
  zoxqmcmEvent ev = 0;
  if (zoxqmcmEvent_CreateListener(&ev, gQueue, onMessage, gCmId, kSubject, nullptr) != ZOXQM_OK)
    abort();
  gLast = 0;
  const std::string inbox = cmInbox();
  for (size_t at = 0; at + 10 <= size; at += 10) {
    step(data + at, inbox);
    checkRecords();
  }
  // Every record goes with the listener; nothing is left for the next input.
  (void)zoxqmcmEvent_DestroyEx(ev, ZOXQM_TRUE, nullptr);
  while (zoxqmQueue_TimedDispatch(gQueue, 0.0) == ZOXQM_OK) {
  }
  _zoxqmObjectId_Lock(gCm);
  if (_zoxqmSublist_Count(gCm->activeSubList) != 0) abort();
  _zoxqmObjectId_Unlock(gCm);
  return 0;
}
