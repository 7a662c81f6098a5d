// A message sent on to another subject with fields added, in one edit of
// its bytes (apart from msg.h, which nearly every file of the library
// includes, as only a few senders use it).
#pragma once

#include "libqm/msg/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

// A message in the data view sent on: its send subject becomes
// sendSubject (wire form) and whole fields in wire form (len bytes, none
// when 0) go in front of "data", after a field that waits
// (_zoxqmMsg_DeferEnvelopeU32), which is written too: the bytes that
// zoxqmMsg_SetSendSubject, _zoxqmMsg_WriteDeferredEnvelope and
// _zoxqmMsg_AddCheckedEnvelopeFields leave, in one edit. Shared bytes are
// copied once, laid out anew; private ones are moved where they are. For a
// caller that hands on every message it takes (a scheduler's task to a
// worker's inbox), where each of those switches the views or copies. The
// fields are the caller's own bytes, as for
// _zoxqmMsg_AddCheckedEnvelopeFields. ZOXQM_INVALID_SUBJECT for a subject
// that is not valid or longer than zoxqmMsg_SetSendSubject takes;
// ZOXQM_NOT_FOUND outside the data view or without a send subject;
// ZOXQM_NOT_PERMITTED for a "sub", "mtype" or "data" of another layout
// than this library writes (the caller takes the general way);
// ZOXQM_INVALID_ARG, ZOXQM_NO_MEMORY. On a failure the message is
// unchanged.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_ReaddressEnvelope(zoxqmMsg msg, const zoxqm_u8* sendSubject,
                                                         const void* fields, zoxqm_u32 len);

#ifdef __cplusplus
}
#endif
