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
zoxqm_status walk_field(const std::uint8_t* bytes, std::uint32_t pos, std::uint32_t end,
                        Field& out);

// Checks the header of the len bytes at bytes: length word at least 8 and at
// most len, magic present. Returns the length word through msg_len.
zoxqm_status check_header(const std::uint8_t* bytes, std::uint64_t len, std::uint32_t& msg_len);

// Checks a whole message (header and every field, not nested messages) held
// in len bytes. The walk only, no decoding.
zoxqm_status validate(const std::uint8_t* bytes, std::uint64_t len);

}  // namespace zoxqm::msgwire
