// Test kit: the records of a certified transport's ledger file, read
// through the record store from a copy and decoded. Test-only; nothing in
// the library includes it.
#pragma once

#include <stdio.h>

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/store/dr.h"
#include "libqm/subject/subject.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_proto.h"
#include "zoxqm/msg.h"

namespace cmtest {

// One record of a ledger as stored, with its decoded message.
struct Stored {
  zoxqm_u64 id = 0;
  zoxqm_u32 type = 0;
  std::vector<zoxqm_u8> bytes;
  std::shared_ptr<std::remove_pointer_t<zoxqmMsg>> msg;

  // The record as xxd shows it, for failure messages.
  std::string dump() const {
    std::string out = "record " + std::to_string(id) + " type " + std::to_string(type) + ":\n";
    char line[128];
    for (size_t off = 0; off < bytes.size(); off += 16) {
      int n = snprintf(line, sizeof line, "%08zx:", off);
      for (size_t i = off; i < off + 16 && i < bytes.size(); i += 2)
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n),
                      i + 1 < bytes.size() ? " %02x%02x" : " %02x", bytes[i],
                      i + 1 < bytes.size() ? bytes[i + 1] : 0);
      out += line;
      out += '\n';
    }
    return out;
  }
  std::string str(const char* name) const {
    const char* s = nullptr;
    return zoxqmMsg_GetStringEx(msg.get(), name, &s, 0) == ZOXQM_OK && s != nullptr ? s : "";
  }
  zoxqm_u64 seqno(const char* name) const {
    zoxqm_u64 v = ~0ull;
    return _zoxqmcm_GetSeqno(msg.get(), name, &v) == ZOXQM_OK ? v : ~0ull;
  }
  zoxqm_u32 u32(const char* name) const {
    zoxqm_u32 v = ~0u;
    return zoxqmMsg_GetU32Ex(msg.get(), name, &v, 0) == ZOXQM_OK ? v : ~0u;
  }
  bool has(const char* name) const {
    zoxqmMsgField f;
    return zoxqmMsg_GetFieldEx(msg.get(), name, &f, 0) == ZOXQM_OK;
  }
  // A BOOL field: 0 false, 1 true, -1 absent.
  int flag(const char* name) const {
    zoxqm_bool b = ZOXQM_FALSE;
    if (zoxqmMsg_GetBoolEx(msg.get(), name, &b, 0) != ZOXQM_OK) return -1;
    return b ? 1 : 0;
  }
  std::string subject(const char* name) const {
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    if (!_zoxqmcm_BodySubject(msg.get(), name, wire) ||
        _zoxqmSubject_ToString(text, sizeof text, wire) == nullptr)
      return "";
    return text;
  }
};

// Every live record of the ledger file, read from a copy: the transport
// may hold the file, and a store's close cuts the free tail of the file it
// opened.
inline std::vector<Stored> readLedger(const std::string& path) {
  std::vector<Stored> out;
  const std::string copy = path + ".read";
  std::error_code ec;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return out;
  _zoxqmDr dr = nullptr;
  if (_zoxqmDr_Open(&dr, copy.c_str(), 0) != ZOXQM_OK) return out;
  struct Walk {
    std::vector<Stored>* out;
  } w{&out};
  (void)_zoxqmDr_Scan(
      dr,
      [](_zoxqmDr d, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* c) -> void* {
        Stored s;
        s.id = id;
        s.type = type;
        s.bytes.resize(size);
        if (_zoxqmDr_Get(d, id, s.bytes.data(), size) != ZOXQM_OK) return nullptr;
        // A record may say it holds more than it does (a test's cut one).
        const zoxqm_u32 length = size < 4
                                     ? 0
                                     : (static_cast<zoxqm_u32>(s.bytes[0]) << 24) |
                                           (static_cast<zoxqm_u32>(s.bytes[1]) << 16) |
                                           (static_cast<zoxqm_u32>(s.bytes[2]) << 8) | s.bytes[3];
        zoxqmMsg m = nullptr;
        if (length >= 8 && length <= size &&
            zoxqmMsg_CreateFromBytes(&m, s.bytes.data()) == ZOXQM_OK)
          s.msg.reset(m, [](zoxqmMsg x) { zoxqmMsg_Destroy(x); });
        static_cast<Walk*>(c)->out->push_back(std::move(s));
        return nullptr;
      },
      &w);
  (void)_zoxqmDr_Close(dr);
  std::filesystem::remove(copy, ec);
  return out;
}

inline std::vector<Stored> ofType(const std::vector<Stored>& all, zoxqm_u32 type) {
  std::vector<Stored> out;
  for (const Stored& s : all)
    if (s.type == type) out.push_back(s);
  return out;
}

}  // namespace cmtest
