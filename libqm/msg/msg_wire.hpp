// Walking the fields of a message's wire bytes.
//
// A message is an 8-byte header (u32 length, magic 99 55 EE AA) followed by
// fields back to back: nameLength NL, the name with its NUL (NL bytes, or
// NL - 2 followed by a u16 identifier), the type byte, a size encoding and the
// data. There is no field count; a reader finds the fields by walking them,
// and this walk is the one place that decides whether the bytes are well
// formed. Everything it accepts can be read without looking outside the
// message: the codecs then only check what lies inside a field's data.
#pragma once

#include <cstdint>

#include "libqm/msg/msgdata.hpp"
#include "libqm/msg/wire.hpp"
#include "zoxqm/status.h"

namespace zoxqm::msgwire {

constexpr std::uint32_t kMagic = 0x9955EEAAu;
constexpr std::uint32_t kHeaderSize = 8;

// One field as the walk found it; offsets are from the start of the bytes
// given to walk_field.
struct Field {
  std::uint32_t start;      // the nameLength byte
  std::uint32_t name_len;   // name bytes including the NUL; 0 for none
  std::uint32_t name_skip;  // the nameLength byte (name_len + 2 with an id)
  std::uint16_t id;         // 0 for none
  std::uint8_t type;        // the type byte
  std::uint32_t type_off;   // offset of the type byte; the size follows it
  std::uint32_t end;        // first byte after the field
};

// Reads the field that starts at pos, which must lie before end (the end of
// the message). ZOXQM_CORRUPT_MSG when the field is malformed or does not fit.
// Inline: the walks that look for a few envelope fields call it for every
// field they pass, on every message a listener takes.
inline zoxqm_status walk_field(const std::uint8_t* bytes, std::uint32_t pos, std::uint32_t end,
                               Field& out) {
  if (pos >= end) return ZOXQM_CORRUPT_MSG;
  const std::uint8_t* p = bytes + pos;
  const std::uint64_t remain = static_cast<std::uint64_t>(end) - pos;
  const std::uint32_t nl = p[0];
  // nameLength, name, type and the first size byte.
  if (remain < static_cast<std::uint64_t>(nl) + 3) return ZOXQM_CORRUPT_MSG;

  out.start = pos;
  out.name_skip = nl;
  out.id = 0;
  if (nl >= 2 && p[nl - 2] == 0) {
    // The name's NUL sits two bytes early: an identifier follows it.
    out.name_len = nl - 2;
    out.id = wire::load_u16(p + nl - 1);
  } else {
    if (p[nl] != 0) return ZOXQM_CORRUPT_MSG;
    out.name_len = nl;
  }
  out.type_off = pos + 1 + nl;
  out.type = bytes[out.type_off];

  const std::uint8_t* size_at = bytes + out.type_off + 1;
  const std::uint64_t after_type = remain - nl - 2;
  msgdata::SizeForm f;
  if (!msgdata::read_sized(size_at, after_type, f)) return ZOXQM_CORRUPT_MSG;
  out.end = out.type_off + 1 + f.prefix + f.size;
  return ZOXQM_OK;
}

// Checks the header of the len bytes at bytes: length word at least 8 and at
// most len, magic present. Returns the length word through msg_len.
zoxqm_status check_header(const std::uint8_t* bytes, std::uint64_t len, std::uint32_t& msg_len);

// Checks a whole message (header and every field, not nested messages) held
// in len bytes. The walk only, no decoding.
zoxqm_status validate(const std::uint8_t* bytes, std::uint64_t len);

}  // namespace zoxqm::msgwire
