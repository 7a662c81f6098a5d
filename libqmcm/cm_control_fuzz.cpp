// libFuzzer target: any message at a certified transport's inbox or on its
// announcement subjects is outside input. Each input becomes a message (its
// envelope, when it has one, read as a received message's is) and goes to
// the inbox dispatcher and to the announcement handler of a transport that
// knows one peer. No input may crash, read outside the bytes or leak; the
// peer table may only ever hold names the transport asked about or that
// publisher records hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_frame.hpp"
#include "libqm/msg/msg.h"
#include "libqm/runtime/zoxqmid.h"
#include "libqmcm/cm_peer.h"
#include "zoxqm/library.h"
#include "zoxqm/transport.h"

namespace {

_zoxqmcmTransport gCm = nullptr;

_zoxqmcmTransport setUp() {
  if (zoxqm_Open() != ZOXQM_OK) abort();
  zoxqmcmTransport id = 0;
  if (zoxqmcmTransport_Create(&id, ZOXQM_PROCESS_TRANSPORT, "fuzz.cm", ZOXQM_FALSE, nullptr,
                              ZOXQM_FALSE, nullptr) != ZOXQM_OK)
    abort();
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_CM_TRANSPORT, &p, ZOXQM_TRUE, 0) != ZOXQM_OK) abort();
  auto* cm = static_cast<_zoxqmcmTransport>(p);
  if (_zoxqmcmPeer_UpdateByName(cm, "pub.known", nullptr, nullptr, nullptr) != ZOXQM_OK) abort();
  _zoxqmObjectId_Unlock(cm);  // the reference stays for the whole run
  return cm;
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
  _zoxqmcm_AnnounceCB(0, m, gCm);
  _zoxqmcm_AnnounceRequestCB(0, m, gCm);
  _zoxqmcmPeer_GoodbyeCB(0, m, gCm);
  zoxqmMsg_Destroy(m);
  _zoxqmObjectId_Lock(gCm);
  const char* key = nullptr;
  void* v = nullptr;
  _zoxqmStringHash_ResetIterator(gCm->peers);
  while (_zoxqmStringHash_Next(gCm->peers, &key, &v))
    // A record nobody asked for; a publisher that named itself in pending
    // data holds one through its publisher records.
    if (std::strcmp(key, "pub.known") != 0 && static_cast<_zoxqmcmPeer>(v)->references <= 1)
      abort();
  _zoxqmObjectId_Unlock(gCm);
  return 0;
}
