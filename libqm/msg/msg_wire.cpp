// The header check and the whole-message walk (see msg_wire.hpp).

#include "libqm/msg/msg_wire.hpp"

#include "libqm/msg/msgdata.hpp"
#include "libqm/msg/wire.hpp"

namespace zoxqm::msgwire {

// Checks the header first, then steps from field to field up to the length word, so the walk is
// bounded by the message's own length and bytes after it in the buffer are ignored.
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
  // An accepted field takes at least 3 bytes, so pos advances and the loop ends; a bare header
  // (msg_len 8) passes without a turn.
  for (std::uint32_t pos = kHeaderSize; pos < msg_len; pos = f.end) {
    s = walk_field(bytes, pos, msg_len, f);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

}  // namespace zoxqm::msgwire
