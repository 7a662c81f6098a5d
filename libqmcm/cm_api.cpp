// The certified library's C interface beside creation and destruction: the
// public create, the accessors, the certified-message accessors, the
// version and the period seam of the tests.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "libqm/msg/msg.h"
#include "libqm/platform/test_time_scale.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/trace.h"
#include "libqmcm/cm_ledger.h"
#include "libqmcm/cm_peer.h"
#include "zoxqm/library.h"

namespace {

using CmRef = zoxqm::rt::ObjectRef<_zoxqmcmTransport, ZOXQM_OBJ_CM_TRANSPORT>;

// Multiplies every fixed period; only tests change it.
std::atomic<zoxqm_f64> gPeriodScale{1.0};

// The client library must be 6.7 or later: its version text begins
// "<major>.<minor>".
bool clientLibraryRecentEnough() {
  const char* v = zoxqm_Version();
  int major = 0, minor = 0;
  // The parts are compared as numbers: "6.10" gives 6 and 10 and passes, though as text it would
  // sort before "6.7". A missing version or one without two leading numbers counts as too old.
  if (v == nullptr || sscanf(v, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 7);
}

// An offset of zero marks a message that has no envelope.
zoxqm_bool hasEnvelope(zoxqmMsg msg) { return msg->data_off != 0 ? ZOXQM_TRUE : ZOXQM_FALSE; }

// The envelope field of a certified message: 42 for NULL or no envelope,
// 3 for a NULL out, 35 when absent.
zoxqm_status envelopeField(zoxqmMsg msg, const void* out, const char* name, zoxqmMsgField* f) {
  // The message is tested before out, so a bad message with a null out reports the message. out is
  // only compared with null and never written; the caller stores the value after checking the
  // field's type.
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  if (!hasEnvelope(msg)) return ZOXQM_INVALID_MSG;
  return _zoxqmMsg_GetEnvelopeField(msg, name, f) == ZOXQM_OK ? ZOXQM_OK : ZOXQM_NOT_FOUND;
}

// Accepts the four unsigned widths, each of which fits a 64-bit value without loss. Other types,
// signed integers included, fail and leave *value untouched.
zoxqm_status fieldAsU64(const zoxqmMsgField& f, zoxqm_u64* value) {
  switch (f.type) {
    case ZOXQMMSG_TYPE_U32:
      *value = f.data.u32;
      return ZOXQM_OK;
    case ZOXQMMSG_TYPE_U64:
      *value = f.data.u64;
      return ZOXQM_OK;
    case ZOXQMMSG_TYPE_U16:
      *value = f.data.u16;
      return ZOXQM_OK;
    case ZOXQMMSG_TYPE_U8:
      *value = f.data.u8;
      return ZOXQM_OK;
    default:
      return ZOXQM_CONVERSION_FAILED;
  }
}

}  // namespace

extern "C" {

void _zoxqmcm_SetPeriodScaleForTests(zoxqm_f64 scale) {
  // NaN fails the first test and infinity the second, so a bad scale leaves the former one in
  // force. Relaxed order suffices because the scale is a single number that publishes no other
  // data.
  if (scale > 0 && isfinite(scale)) gPeriodScale.store(scale, std::memory_order_relaxed);
}

// The two factors multiply: if the environment leaves 10 seconds as they are and the test scale is
// 0.1, the result is 1 second. The scale is read on each call, so a change does not reach periods
// already computed.
zoxqm_f64 _zoxqmcm_Period(zoxqm_f64 seconds) {
  // A test program's children take the scale from ZOXQM_TEST_TIME_SCALE.
  return _zoxqm_TestScaled(seconds) * gPeriodScale.load(std::memory_order_relaxed);
}

void __zoxqmcmTransport_Release(void) {}
void __zoxqmcmSub_Release(void) {}

const char* zoxqmcm_Version(void) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcm_Version()");
  // cm_calls_probe.c compares this text exactly, so the two must change together.
  return "8.4.5";
}

zoxqm_status zoxqmcmTransport_Create(zoxqmcmTransport* out, zoxqmTransport transport,
                                     const char* cmName, zoxqm_bool requestOld,
                                     const char* ledgerName, zoxqm_bool syncLedger,
                                     const char* relayAgent) {
  // Comes before every other check, so with too old a client library even a null out reports the
  // version mismatch.
  if (!clientLibraryRecentEnough()) return ZOXQM_VERSION_MISMATCH;
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmcmTransport cm = nullptr;
  zoxqm_status s = _zoxqmcmTransport_Create(&cm, transport, cmName, requestOld, ledgerName,
                                            syncLedger, relayAgent, ZOXQM_FALSE);
  if (s != ZOXQM_OK) return s;
  zoxqmId id = 0;
  // A transport without an id cannot be handed to the caller, so everything made above is undone
  // here and *out stays as it was.
  if (_zoxqmObjectId_Set(cm, &id) != ZOXQM_OK) {
    _zoxqmObjectId_Lock(cm);
    _zoxqmcmTransport_Destroy(cm);
    // The thread pointer is taken and cleared under the lock, so nobody else can find it there and
    // join a second time. The join itself waits until after the unlock, because joining with the
    // lock held could block for good on a thread that wants the same lock.
    _zoxqmThread* thread = cm->cm_thread;
    cm->cm_thread = nullptr;
    _zoxqmObjectId_Unlock(cm);
    if (thread != nullptr) {
      (void)_zoxqmThread_Join(thread);  // ends with the control queue
      (void)_zoxqmThread_Destroy(thread);
    }
    // Must come last, as the steps above still use cm.
    _zoxqmObjectId_ReleaseEx(cm, ZOXQM_FALSE);
    return ZOXQM_NO_MEMORY;
  }
  *out = id;
  // The trace comes after the work, unlike in the accessors, because it prints the new id; a
  // failed create therefore leaves no line here.
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_Create(%u, %u, \"%s\", %u, \"%s\", %u, \"%s\")", id,
              transport, ZOXQM_TRACE_STR(cmName), static_cast<unsigned>(requestOld),
              ZOXQM_TRACE_STR(ledgerName), static_cast<unsigned>(syncLedger),
              ZOXQM_TRACE_STR(relayAgent));
  // Its result is the connection's business: CON waits in the store.
  if (relayAgent != nullptr) (void)zoxqmcmTransport_ConnectToRelayAgent(id);
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_GetTransport(zoxqmcmTransport id, zoxqmTransport* transport) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_GetTransport(%u, %p)", id,
              static_cast<void*>(transport));
  if (transport == nullptr) return ZOXQM_INVALID_ARG;
  const CmRef cm(id, true);
  // The reference tests false when the id does not name a certified transport, and *transport is
  // then left alone. The other accessors follow the same pattern.
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  *transport = cm->transport;
  return ZOXQM_OK;
}

// Hands out the transport's own string and not a copy, so the caller must not change or free it.
zoxqm_status zoxqmcmTransport_GetName(zoxqmcmTransport id, const char** name) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_GetName(%u, %p)", id, static_cast<void*>(name));
  if (name == nullptr) return ZOXQM_INVALID_ARG;
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  *name = cm->cmName;
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_GetRelayAgent(zoxqmcmTransport id, const char** relayAgent) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_GetRelayAgent(%u, %p)", id,
              static_cast<void*>(relayAgent));
  if (relayAgent == nullptr) return ZOXQM_INVALID_ARG;
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  // Having no relay agent is a conflict and not an empty name; it also keeps the next line from
  // reading through a null ra.
  if (cm->ra == nullptr) return ZOXQM_ARG_CONFLICT;
  *relayAgent = cm->ra->name;
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_GetLedgerName(zoxqmcmTransport id, const char** ledgerName) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_GetLedgerName(%u, %p)", id,
              static_cast<void*>(ledgerName));
  if (ledgerName == nullptr) return ZOXQM_INVALID_ARG;
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  // Without a ledger there is no name to give, and the call fails with *ledgerName unchanged.
  // cm_daemon_itest.cpp relies on this result for a transport created without one.
  if ((cm->flags & ZOXQMCM_FLAG_LEDGER) == 0) return ZOXQM_ARG_CONFLICT;
  *ledgerName = cm->ledgerName;
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_GetSyncLedger(zoxqmcmTransport id, zoxqm_bool* syncLedger) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_GetSyncLedger(%u, %p)", id,
              static_cast<void*>(syncLedger));
  if (syncLedger == nullptr) return ZOXQM_INVALID_ARG;
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  // A transport without a ledger reports a conflict here and not ZOXQM_FALSE, so a caller can tell
  // "not synchronous" from "no ledger".
  if ((cm->flags & ZOXQMCM_FLAG_LEDGER) == 0) return ZOXQM_ARG_CONFLICT;
  *syncLedger = (cm->flags & ZOXQMCM_FLAG_SYNC_LEDGER) != 0 ? ZOXQM_TRUE : ZOXQM_FALSE;
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_GetRequestOld(zoxqmcmTransport id, zoxqm_bool* requestOld) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_GetRequestOld(%u, %p)", id,
              static_cast<void*>(requestOld));
  if (requestOld == nullptr) return ZOXQM_INVALID_ARG;
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  *requestOld = (cm->flags & ZOXQMCM_FLAG_REQUEST_OLD) != 0 ? ZOXQM_TRUE : ZOXQM_FALSE;
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_SyncLedger(zoxqmcmTransport id) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_SyncLedger(%u)", id);
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  // Whether there is a ledger is not tested here; the result of _zoxqmcmLedger_Sync goes back as
  // it is.
  return _zoxqmcmLedger_Sync(cm.get());
}

zoxqm_status zoxqmcmTransport_SetDefaultCMTimeLimit(zoxqmcmTransport id, zoxqm_f64 seconds) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_SetDefaultCMTimeLimit(%u, %f)", id, seconds);
  if (!(seconds >= 0)) return ZOXQM_INVALID_ARG;  // NaN too
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  // Fractions are dropped: 2.9 is kept as 2 and 0.5 as 0. Values from 4294967295 up, infinity
  // included, become 0xFFFFFFFF. The comparison must precede the cast, since converting a double
  // that does not fit the unsigned type is undefined in C++.
  cm->defaultSendTTL = seconds >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<zoxqm_u32>(seconds);
  return ZOXQM_OK;
}

// Returns the limit as it was stored, in whole seconds, so a limit set as 2.9 reads back as 2.0.
zoxqm_status zoxqmcmTransport_GetDefaultCMTimeLimit(zoxqmcmTransport id, zoxqm_f64* seconds) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_GetDefaultCMTimeLimit(%u, %p)", id,
              static_cast<void*>(seconds));
  if (seconds == nullptr) return ZOXQM_INVALID_ARG;
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  *seconds = cm->defaultSendTTL;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_GetCMSender(zoxqmMsg msg, const char** name) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmMsg_GetCMSender(%p, %p)", static_cast<void*>(msg),
              static_cast<void*>(name));
  zoxqmMsgField f;
  const zoxqm_status s = envelopeField(msg, name, "cmnam", &f);
  if (s != ZOXQM_OK) return s;
  // A "cmnam" field of another type is treated as if there were none, which keeps data.str from
  // being read when it does not hold the value.
  if (f.type != ZOXQMMSG_TYPE_STRING) return ZOXQM_NOT_FOUND;
  *name = f.data.str;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_GetCMSequence(zoxqmMsg msg, zoxqm_u64* sequence) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmMsg_GetCMSequence(%p, %p)", static_cast<void*>(msg),
              static_cast<void*>(sequence));
  zoxqmMsgField f;
  const zoxqm_status s = envelopeField(msg, sequence, "seql", &f);
  if (s != ZOXQM_OK) return s;
  return fieldAsU64(f, sequence);
}

zoxqm_status zoxqmMsg_GetCMTimeLimit(zoxqmMsg msg, zoxqm_f64* seconds) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmMsg_GetCMTimeLimit(%p, %p)", static_cast<void*>(msg),
              static_cast<void*>(seconds));
  zoxqmMsgField f;
  zoxqm_status s = envelopeField(msg, seconds, "uttl", &f);
  // "uttl", the field zoxqmMsg_SetCMTimeLimit writes, wins over "cmttl". Only its absence leads to
  // the second lookup: an invalid message keeps its error, and a "uttl" of an unsuitable type
  // fails in the conversion below without falling back.
  if (s == ZOXQM_NOT_FOUND) s = envelopeField(msg, seconds, "cmttl", &f);
  if (s != ZOXQM_OK) return s;
  zoxqm_u64 v = 0;
  s = fieldAsU64(f, &v);
  if (s == ZOXQM_OK) *seconds = static_cast<zoxqm_f64>(v);
  return s;
}

zoxqm_status zoxqmMsg_SetCMTimeLimit(zoxqmMsg msg, zoxqm_f64 seconds) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmMsg_SetCMTimeLimit(%p, %f)", static_cast<void*>(msg), seconds);
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  // Written as a negated comparison so that NaN is refused along with negative values.
  if (!(seconds >= 0)) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f{};
  f.name = "uttl";
  f.type = ZOXQMMSG_TYPE_U32;
  f.size = 4;
  f.count = 1;
  // Rounds down and caps as the default limit does; cm_calls_probe.c sets 2.9 and expects 2.0
  // back. The type and size above describe this 32-bit member and must change with it.
  f.data.u32 = seconds >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<zoxqm_u32>(seconds);
  // Gives a message without envelope one.
  const zoxqm_status s = _zoxqmMsg_SetEnvelopeField(msg, &f);
  if (s == ZOXQM_OK) _zoxqmMsg_ClearEnvelopeCheck(msg);
  return s;
}

}  // extern "C"
