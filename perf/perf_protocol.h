// The control protocol of the throughput test programs (qmperfsend and
// qmperflisten): seven kinds of ordinary messages told apart by the U8
// field "t", the names of their fields, their builders and readers, and the
// byte formatting both programs print with.
//
// Every control message carries a reply subject: the sender's inbox on
// Reset, Start and Stop, the listener's inbox on ResetAck, Abort and Report.
// "instance" is the run number; a message of another run is ignored.
//
// Readers check what they read: a field that is missing or of another type
// is "absent", never converted, so a stray program cannot steer a count.
#pragma once

#include <cstddef>

#include "zoxqm/msg.h"
#include "zoxqm/status.h"

namespace perf {

enum Kind : zoxqm_u8 {
  kData = 0,      // sender to listeners: one nameless opaque payload
  kReset = 1,     // sender to listeners, always on the base subject
  kResetAck = 2,  // listener to the Reset's reply subject
  kStart = 3,     // sender to listeners, as data
  kStop = 4,      // sender to listeners, as data
  kAbort = 5,     // listener to the Start's reply subject
  kReport = 6,    // listener to the Stop's reply subject
};

inline constexpr const char* kFieldType = "t";
inline constexpr const char* kFieldInstance = "instance";
inline constexpr const char* kFieldElapsed = "elapsed";
inline constexpr const char* kFieldReceived = "received";
inline constexpr const char* kFieldSlowConsumer = "slowconsumer";
inline constexpr const char* kFieldDataLoss = "dataloss";

// Every byte of a data message's payload.
inline constexpr zoxqm_u8 kPayloadByte = 14;
// The largest payload: the largest frame a daemon link carries, less room
// for the message's header, its subjects and the "t" field.
inline constexpr zoxqm_u32 kMaxPayload = 0x04000000u - 4096u;

// A message of `kind` with "t" and, for every kind but data, "instance"
// (0 until a run sets it). The caller destroys it.
zoxqm_status buildControl(Kind kind, zoxqmMsg* msg);
// A data message: "t" = 0 and `size` payload bytes, sent on `subject`.
zoxqm_status buildData(zoxqm_u32 size, const char* subject, zoxqmMsg* msg);

// "t" when present as a U8; false otherwise.
bool readKind(zoxqmMsg msg, zoxqm_u8* kind);
// Has the message a field of that name at all?
bool hasField(zoxqmMsg msg, const char* name);
// The field as a U32 / F64 of exactly that type; false when missing or of
// another type.
bool readU32(zoxqmMsg msg, const char* name, zoxqm_u32* value);
bool readF64(zoxqmMsg msg, const char* name, zoxqm_f64* value);
// The reply subject, or nullptr when there is none.
const char* replySubject(zoxqmMsg msg);

// `x` bytes as text in `buffer` (at most 64 characters with the NUL): above
// 1024 the value in the largest binary unit it exceeds ("%.1f KiB" up to
// "%.1f PiB"), otherwise `x` with the caller's `format` (one double) and
// the unit "B", e.g. "%.0f %s". Returns buffer.
char* perfFormatBytes(const char* format, char* buffer, std::size_t size, double x);

}  // namespace perf
