// libFuzzer target: what listeners send a publisher is outside input. Each
// input becomes a message at the inbox of a certified transport that holds
// messages on "fuzz.s" for two pre-registered listeners, and goes through
// the inbox dispatcher to the publisher side. No input may crash, read
// outside the bytes or leak, and afterwards every send subject must hold
// together: its first and last stored numbers bound what is stored (both 0
// when nothing is), its byte count is the stored sizes added up, and no
// stored message waits for more confirmations than there are listeners.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_frame.hpp"
#include "libqm/msg/msg.h"
#include "libqm/runtime/zoxqmid.h"
#include "libqmcm/cm_sender.h"
#include "zoxqm/library.h"
#include "zoxqm/transport.h"

namespace {

_zoxqmcmTransport gCm = nullptr;
zoxqmcmTransport gId = 0;

void sendSome(int n) {
  for (int i = 0; i < n; ++i) {
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) abort();
    (void)zoxqmMsg_SetSendSubject(m, "fuzz.s");
    (void)zoxqmMsg_AddStringEx(m, "text", "stored", 0);
    if (zoxqmcmTransport_Send(gId, m) != ZOXQM_OK) abort();
    zoxqmMsg_Destroy(m);
  }
}

_zoxqmcmTransport setUp() {
  if (zoxqm_Open() != ZOXQM_OK) abort();
  if (zoxqmcmTransport_Create(&gId, ZOXQM_PROCESS_TRANSPORT, "fuzz.pub", ZOXQM_FALSE, nullptr,
                              ZOXQM_FALSE, nullptr) != ZOXQM_OK)
    abort();
  for (const char* name : {"fuzz.l1", "fuzz.l2"})
    if (zoxqmcmTransport_AddListener(gId, name, "fuzz.s") != ZOXQM_OK) abort();
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(gId, ZOXQM_OBJ_CM_TRANSPORT, &p, ZOXQM_FALSE, 0) != ZOXQM_OK) abort();
  return static_cast<_zoxqmcmTransport>(p);  // the reference stays for the whole run
}

void checkInvariants() {
  for (_zoxqmcmSendSubject ss : _zoxqmcm_AllSendSubjects(gCm)) {
    if (ss->activeSet.empty()) {
      if (ss->firstOutstanding != 0 || ss->lastOutstanding != 0) abort();
      continue;
    }
    if (ss->firstOutstanding > ss->lastOutstanding ||
        ss->firstOutstanding != ss->activeSet.begin()->first ||
        ss->lastOutstanding != ss->activeSet.rbegin()->first)
      abort();
    zoxqm_u64 bytes = 0;
    for (const auto& [n, m] : ss->activeSet) {
      bytes += m.msgSize;
      if (m.acksPending > ss->registeredSet.size()) abort();
    }
    if (bytes != ss->activeBytes) abort();
    if (ss->numActiveListeners > ss->registeredSet.size()) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (gCm == nullptr) gCm = setUp();
  if (size < 8 || size > (1u << 16)) return 0;
  std::vector<std::uint8_t> bytes = qmtest::fuzzFrame(data, size);
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_CreateFromBytes(&m, bytes.data()) != ZOXQM_OK) return 0;
  (void)_zoxqmMsg_ConvertEnvelopeToData(m);  // a message without envelope stays as it is
  _zoxqmcm_Callback(0, m, gCm);
  zoxqmMsg_Destroy(m);
  _zoxqmObjectId_Lock(gCm);
  checkInvariants();
  // Keep a few messages held, and never too many.
  size_t held = 0;
  for (_zoxqmcmSendSubject s : _zoxqmcm_AllSendSubjects(gCm)) held += s->activeSet.size();
  _zoxqmObjectId_Unlock(gCm);
  if (held > 64) (void)zoxqmcmTransport_ExpireMessages(gId, "fuzz.s", ~0ull);
  if (held < 4) sendSome(4);
  return 0;
}
