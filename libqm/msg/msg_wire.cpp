// The field walk (see msg_wire.hpp).

#include "libqm/msg/msg_wire.hpp"

#include "libqm/msg/msgdata.hpp"
#include "libqm/msg/wire.hpp"

namespace zoxqm::msgwire {

zoxqm_status walk_field(const std::uint8_t* bytes, std::uint32_t pos, std::uint32_t end,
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

zoxqm_status check_header(const std::uint8_t* bytes, std::uint64_t len, std::uint32_t& msg_len) {
  if (bytes == nullptr || len < kHeaderSize) return ZOXQM_CORRUPT_MSG;
  msg_len = wire::load_u32(bytes);
  if (msg_len < kHeaderSize || msg_len > len) return ZOXQM_CORRUPT_MSG;
  if (wire::load_u32(bytes + 4) != kMagic) return ZOXQM_CORRUPT_MSG;
  return ZOXQM_OK;
}

zoxqm_status validate(const std::uint8_t* bytes, std::uint64_t len) {
  std::uint32_t msg_len;
  zoxqm_status s = check_header(bytes, len, msg_len);
  if (s != ZOXQM_OK) return s;
  Field f;
  for (std::uint32_t pos = kHeaderSize; pos < msg_len; pos = f.end) {
    s = walk_field(bytes, pos, msg_len, f);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

}  // namespace zoxqm::msgwire
