/*
 * Builds and reads the throughput test's messages and turns byte counts into text. A builder whose
 * later step fails destroys its message and sets the caller's pointer to null, so the caller
 * destroys only what came back with ZOXQM_OK. The typed readers share one lookup and write their
 * output only on success.
 */
#include "perf/perf_protocol.h"

#include <cstdio>
#include <vector>

namespace perf {

zoxqm_status buildControl(Kind kind, zoxqmMsg* msg) {
  zoxqm_status s = zoxqmMsg_Create(msg);
  if (s != ZOXQM_OK) return s;
  s = zoxqmMsg_AddU8Ex(*msg, kFieldType, kind, 0);
  // Data goes without an instance, so nothing in a data message tells its run.
  if (s == ZOXQM_OK && kind != kData) s = zoxqmMsg_AddU32Ex(*msg, kFieldInstance, 0, 0);
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(*msg);
    *msg = nullptr;
  }
  return s;
}

zoxqm_status buildData(zoxqm_u32 size, const char* subject, zoxqmMsg* msg) {
  zoxqm_status s = buildControl(kData, msg);
  if (s != ZOXQM_OK) return s;
  const std::vector<zoxqm_u8> payload(size, kPayloadByte);
  s = zoxqmMsg_AddOpaqueEx(*msg, nullptr, payload.data(), size, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(*msg, subject);
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(*msg);
    *msg = nullptr;
  }
  return s;
}

namespace {

bool fieldOf(zoxqmMsg msg, const char* name, zoxqm_u8 type, zoxqmMsgField* field) {
  // The type is looked at only after a successful lookup, because the callers pass an
  // uninitialised field.
  return zoxqmMsg_GetFieldEx(msg, name, field, 0) == ZOXQM_OK && field->type == type;
}

}  // namespace

bool readKind(zoxqmMsg msg, zoxqm_u8* kind) {
  zoxqmMsgField f;
  if (!fieldOf(msg, kFieldType, ZOXQMMSG_TYPE_U8, &f)) return false;
  *kind = f.data.u8;
  return true;
}

bool hasField(zoxqmMsg msg, const char* name) {
  zoxqmMsgField f;
  return zoxqmMsg_GetFieldEx(msg, name, &f, 0) == ZOXQM_OK;
}

bool readU32(zoxqmMsg msg, const char* name, zoxqm_u32* value) {
  zoxqmMsgField f;
  if (!fieldOf(msg, name, ZOXQMMSG_TYPE_U32, &f)) return false;
  *value = f.data.u32;
  return true;
}

bool readF64(zoxqmMsg msg, const char* name, zoxqm_f64* value) {
  zoxqmMsgField f;
  if (!fieldOf(msg, name, ZOXQMMSG_TYPE_F64, &f)) return false;
  *value = f.data.f64;
  return true;
}

const char* replySubject(zoxqmMsg msg) {
  const char* reply = nullptr;
  if (zoxqmMsg_GetReplySubject(msg, &reply) != ZOXQM_OK) return nullptr;
  // An empty subject counts as none, so callers test for nullptr alone.
  return reply != nullptr && reply[0] != '\0' ? reply : nullptr;
}

char* perfFormatBytes(const char* format, char* buffer, std::size_t size, double x) {
  static constexpr struct {
    double scale;
    const char* unit;
  } kUnits[] = {{1125899906842624.0, "PiB"},
                {1099511627776.0, "TiB"},
                {1073741824.0, "GiB"},
                {1048576.0, "MiB"},
                {1024.0, "KiB"}};
  const std::size_t n = size < 64 ? size : 64;
  for (const auto& u : kUnits) {
    // Largest unit first, with a strict comparison: 1048576 does not exceed the MiB scale, so it
    // falls to KiB and prints as 1024.0 KiB.
    if (x > u.scale) {
      std::snprintf(buffer, n, "%.1f %s", x / u.scale, u.unit);
      return buffer;
    }
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(buffer, n, format, x, "B");
#pragma GCC diagnostic pop
  return buffer;
}

}  // namespace perf
