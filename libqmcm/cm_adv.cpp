// Advisories of certified messaging: "_QM.<class>.QMCM.<group>.<type>.<last>",
// delivered only to this process's listeners on the underlying transport.
#include <stdio.h>
#include <string.h>

#include "libqm/trace.h"
#include "libqm/transport/transport.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_sender.h"
#include "zoxqm/transport.h"

namespace {

// Makes the advisory message, lets `fill` add its fields and delivers it.
template <typename Fill>
zoxqm_status raise(__zoxqmcmTransport* cm, const char* advClass, const char* group,
                   const char* type, const char* last, Fill fill) {
  // Null arguments are refused here, before fill runs, so the lambdas below may use the subject,
  // name or listener they pass as last without testing it. group is not tested: callers must pass
  // a real string, and those below pass literals.
  if (cm == nullptr || advClass == nullptr || type == nullptr || last == nullptr)
    return ZOXQM_INVALID_ARG;
  char name[512];
  // For group DELIVERY, type CONFIRM and last "a.b" the name is "DELIVERY.CONFIRM.a.b", and with
  // class INFO the subject becomes "_QM.INFO.QMCM.DELIVERY.CONFIRM.a.b".
  const int n = snprintf(name, sizeof name, "%s.%s.%s", group, type, last);
  // "_QM." + class + ".QMCM." + name stays within 255 bytes or is not raised.
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) return ZOXQM_INVALID_ARG;
  char subject[512];
  const int len = snprintf(subject, sizeof subject, "_QM.%s.QMCM.%s", advClass, name);
  // snprintf returns the length the whole text would have, so a subject cut short by the buffer
  // also exceeds 255 and is refused. The fixed part "_QM.INFO.QMCM.DELIVERY.CONFIRM." takes 31
  // bytes, which leaves 224 for last. A dot in the class would add an element and shift QMCM from
  // its place in the subject.
  if (len < 0 || len > 255 || strchr(advClass, '.') != nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  // From here s carries the first failure: each later step runs only while s is still ZOXQM_OK, so
  // one test at the end covers the fields, fill and the addressing.
  zoxqm_status s = zoxqmMsg_AddStringEx(m, "ADV_CLASS", advClass, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "ADV_SOURCE", "QMCM", 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "ADV_NAME", name, 0);
  if (s == ZOXQM_OK) s = fill(m);
  // Names are as long as the subjects they come from: the address may need
  // the daemon's 255 bytes rather than an application's 200.
  if (s == ZOXQM_OK) s = _zoxqmcm_Address(&m, subject, nullptr);
  // Nothing is distributed unless every step succeeded; a half-filled message is destroyed here
  // and the first error goes back to the caller.
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return s;
  }
  return zoxqmTransport_Distribute(cm->transport, m);
}

bool adviceTraced() {
  // The table entry is read only when tracing is on at all. A relaxed load is enough because the
  // flag stands alone and no other data is read on the strength of it.
  return ZOXQM_TRACING() && __atomic_load_n(&_zoxqmTraceItemTab[ZOXQM_TRACE_ADV].enabled,
                                            __ATOMIC_RELAXED) != ZOXQM_FALSE;
}

// Whether a listener of the underlying transport matches the delivery
// advisory of this type for subject.
bool deliveryInterest(__zoxqmcmTransport* cm, const char* type, const char* subject) {
  char adv[512];
  // This text must stay the same as the subject raise builds for class INFO and group DELIVERY;
  // otherwise interest would be asked for one subject and the advisory sent on another.
  const int n = snprintf(adv, sizeof adv, "_QM.INFO.QMCM.DELIVERY.%s.%s", type, subject);
  // A subject cut short would ask about a different name, so it counts as no interest.
  if (n < 0 || static_cast<size_t>(n) >= sizeof adv) return false;
  return zoxqmTransport_HasInterest(cm->transport, adv) != ZOXQM_FALSE;
}

zoxqm_status raiseDelivery(__zoxqmcmTransport* cm, const char* subject, const char* type,
                           const char* listener, zoxqm_u64 seqno) {
  // The lambda captures by reference, which holds because raise calls it before returning and does
  // not keep it. A null listener leaves the field out instead of writing an empty one.
  return raise(cm, "INFO", "DELIVERY", type, subject, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddStringEx(m, "subject", subject, 0);
    if (s == ZOXQM_OK && listener != nullptr) s = zoxqmMsg_AddStringEx(m, "listener", listener, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(m, "seqno", seqno, 0);
    return s;
  });
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmcm_GenRegAdv0(__zoxqmcmTransport* cm, const char* subject, const char* type,
                                 const char* advClass, const char* sender, zoxqm_u64 seqnoBegin,
                                 zoxqm_bool resuming) {
  return raise(cm, advClass, "REGISTRATION", type, subject, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddStringEx(m, "subject", subject, 0);
    // The sender field is present even when no sender is known; it is then an empty string.
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "sender", sender != nullptr ? sender : "", 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(m, "seqno_begin", seqnoBegin, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddBoolEx(m, "resuming", resuming, 0);
    return s;
  });
}

zoxqm_status _zoxqmcm_GenRegAdv1(__zoxqmcmTransport* cm, const char* subject, const char* type,
                                 const char* advClass, const char* name, const char* fieldName) {
  return raise(cm, advClass, "REGISTRATION", type, subject, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddStringEx(m, "subject", subject, 0);
    // The caller chooses the name of the second field. A null fieldName drops that field, while a
    // null name with a field name given writes an empty string.
    if (s == ZOXQM_OK && fieldName != nullptr)
      s = zoxqmMsg_AddStringEx(m, fieldName, name != nullptr ? name : "", 0);
    return s;
  });
}

zoxqm_status _zoxqmcm_GenRegAdv2(__zoxqmcmTransport* cm, const char* subject, const char* type,
                                 const char* advClass, const char* listener, zoxqm_u64 lastSent,
                                 zoxqm_u64 lastConfirmed) {
  return raise(cm, advClass, "REGISTRATION", type, subject, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddStringEx(m, "subject", subject, 0);
    if (s == ZOXQM_OK)
      s = zoxqmMsg_AddStringEx(m, "listener", listener != nullptr ? listener : "", 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(m, "seqno_last_sent", lastSent, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(m, "seqno_last_confirmed", lastConfirmed, 0);
    return s;
  });
}

zoxqm_status _zoxqmcm_GenRegAdv3(__zoxqmcmTransport* cm, const char* name, const char* type,
                                 const char* advClass) {
  // The same name ends the advisory subject and fills the "name" field; a null one is refused by
  // raise before the lambda can use it.
  return raise(cm, advClass, "REGISTRATION", type, name,
               [&](zoxqmMsg m) { return zoxqmMsg_AddStringEx(m, "name", name, 0); });
}

zoxqm_status _zoxqmcm_GenRegCollisionAdv(__zoxqmcmTransport* cm, const char* name,
                                         const char* conflictingInbox) {
  return raise(cm, "ERROR", "REGISTRATION", "COLLISION", name, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddStringEx(m, "name", name, 0);
    if (s == ZOXQM_OK)
      s = zoxqmMsg_AddStringEx(m, "confl_inbox",
                               conflictingInbox != nullptr ? conflictingInbox : "", 0);
    zoxqm_ipaddr32 addr = 0;
    // The address is added only when one can be had from the inbox, so a receiver of this advisory
    // must be ready for "confl_addr" to be absent.
    if (s == ZOXQM_OK && _zoxqmcm_InboxAddress(conflictingInbox, &addr))
      s = zoxqmMsg_AddIPAddr32Ex(m, "confl_addr", addr, 0);
    return s;
  });
}

zoxqm_status _zoxqmcm_GenRelayAdv(__zoxqmcmTransport* cm, const char* name, const char* type) {
  return raise(cm, "INFO", "RELAY", type, name,
               [&](zoxqmMsg m) { return zoxqmMsg_AddStringEx(m, "name", name, 0); });
}

zoxqm_status _zoxqmcm_GenDeliveryAdv(__zoxqmcmTransport* cm, const char* subject, const char* type,
                                     const char* listener, zoxqm_u64 seqno) {
  if (cm == nullptr || subject == nullptr || type == nullptr) return ZOXQM_INVALID_ARG;
  // The cheap trace test comes first and spares the interest lookup. An advisory nobody wants is
  // not an error: the caller gets ZOXQM_OK and no message is built.
  if (!adviceTraced() && !deliveryInterest(cm, type, subject)) return ZOXQM_OK;
  return raiseDelivery(cm, subject, type, listener, seqno);
}

bool _zoxqmcm_SendDeliveryAdvWanted(__zoxqmcmSendSubject* ss, zoxqm_bool complete) {
  if (ss == nullptr || ss->cm == nullptr || ss->subject == nullptr) return false;
  // While advisories are traced the answer is yes whatever the listeners, and the kept answers are
  // neither read nor changed.
  if (adviceTraced()) return true;
  // Every confirmation and every release asks this; the answer changes
  // only with the process's listeners, so it is kept until they change.
  // The generation is read before asking: a listener added while the
  // question runs makes the kept answer stale at once.
  const zoxqm_u64 generation = _zoxqmTransport_ChangeGeneration();
  // Both answers are refreshed together because they share one generation. If 7 is kept and 8 is
  // current, CONFIRM and COMPLETE are both asked and 8 is stored; the next call for either costs
  // one comparison. Refreshing only the requested one would let the other pass as current while
  // stale.
  if (ss->advGeneration != generation) {
    ss->confirmAdvWanted = deliveryInterest(ss->cm, "CONFIRM", ss->subject);
    ss->completeAdvWanted = deliveryInterest(ss->cm, "COMPLETE", ss->subject);
    ss->advGeneration = generation;
  }
  return complete ? ss->completeAdvWanted : ss->confirmAdvWanted;
}

zoxqm_status _zoxqmcm_RaiseSendDeliveryAdv(__zoxqmcmSendSubject* ss, zoxqm_bool complete,
                                           const char* listener, zoxqm_u64 seqno) {
  // Neither tests ss nor asks for interest: the caller must have a valid ss and normally a yes
  // from _zoxqmcm_SendDeliveryAdvWanted first.
  return raiseDelivery(ss->cm, ss->subject, complete ? "COMPLETE" : "CONFIRM", listener, seqno);
}

zoxqm_status _zoxqmcm_GenSendDeliveryAdv(__zoxqmcmSendSubject* ss, zoxqm_bool complete,
                                         const char* listener, zoxqm_u64 seqno) {
  if (ss == nullptr || ss->cm == nullptr || ss->subject == nullptr) return ZOXQM_INVALID_ARG;
  // Joins the question and the raising for callers that need no step between them. A null part of
  // ss is an error here, whereas the question alone answers it with false.
  if (!_zoxqmcm_SendDeliveryAdvWanted(ss, complete)) return ZOXQM_OK;
  return _zoxqmcm_RaiseSendDeliveryAdv(ss, complete, listener, seqno);
}

zoxqm_status _zoxqmcm_GenDeliveryFailedAdv(__zoxqmcmTransport* cm, const char* last,
                                           const char* subject, zoxqm_u64 seqno,
                                           const char* const* listeners, zoxqm_u32 count,
                                           zoxqmMsg data) {
  // cm is tested here as well as in raise because the interest lookup below reads cm->transport
  // before raise is called.
  if (cm == nullptr || last == nullptr || subject == nullptr) return ZOXQM_INVALID_ARG;
  char adv[512];
  // Interest must be settled before the message is built, so the subject is spelled out here in
  // the form raise will give it. It ends in last, which the caller passes apart from the subject
  // of the failed message.
  const int n = snprintf(adv, sizeof adv, "_QM.ERROR.QMCM.DELIVERY.FAILED.%s", last);
  // The message goes along only to someone who listens for it.
  const bool withData = data != nullptr && n > 0 && static_cast<size_t>(n) < sizeof adv &&
                        zoxqmTransport_HasInterest(cm->transport, adv);
  return raise(cm, "ERROR", "DELIVERY", "FAILED", last, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddStringEx(m, "subject", subject, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(m, "seqno", seqno, 0);
    // Each listener gets its own field, all under the same name "listener". With a count of 0 the
    // array is not read and no such field appears; the loop stops at the first failed add.
    for (zoxqm_u32 i = 0; s == ZOXQM_OK && i < count; ++i)
      s = zoxqmMsg_AddStringEx(m, "listener", listeners[i], 0);
    if (s == ZOXQM_OK && withData) s = zoxqmMsg_AddMsgEx(m, "data", data, 0);
    return s;
  });
}

zoxqm_status _zoxqmcm_GenDeliveryNoResponseAdv(__zoxqmcmTransport* cm, const char* listener) {
  return raise(cm, "WARN", "DELIVERY", "NO_RESPONSE", listener,
               [&](zoxqmMsg m) { return zoxqmMsg_AddStringEx(m, "listener", listener, 0); });
}

zoxqm_status _zoxqmcm_GenUnavailableAdv(__zoxqmcmTransport* cm, const char* subject,
                                        const char* sender, zoxqm_u64 seqnoBegin,
                                        zoxqm_u64 seqnoEnd) {
  return raise(cm, "ERROR", "DELIVERY", "UNAVAILABLE", subject, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddStringEx(m, "subject", subject, 0);
    // A null sender leaves the field out here, unlike _zoxqmcm_GenRegAdv0, which writes an empty
    // string.
    if (s == ZOXQM_OK && sender != nullptr) s = zoxqmMsg_AddStringEx(m, "sender", sender, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(m, "seqno_begin", seqnoBegin, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(m, "seqno_end", seqnoEnd, 0);
    return s;
  });
}

}  // extern "C"
