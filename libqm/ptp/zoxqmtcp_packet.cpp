/*
 * Converts between packet structs and big-endian wire bytes at fixed offsets. Encoding and parsing
 * share one checksum routine, so a header written here passes the check on the way back in.
 * Parsing copies header fields but leaves message data in place, and the message walker then steps
 * through that data by byte position. Nothing here keeps state between calls.
 */
#include "libqm/ptp/zoxqmtcp_packet.hpp"

#include "libqm/msg/wire.hpp"

namespace zoxqm::ptp {

using wire::load_be;
using wire::store_be;

std::uint16_t Checksum(const std::uint8_t* first16) {
  std::uint32_t sum = 0;
  // Sixteen bytes add up to at most 4080 (0x0FF0), so the smallest result is 0xF00F; all zeros
  // give 0xFFFF.
  for (int i = 0; i < 16; ++i) sum += first16[i];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::size_t EncodeHeader(const Header& h, const FragmentOption* frag, std::uint8_t* out) {
  store_be<std::uint32_t>(out + 0, h.src_inst);
  store_be<std::uint32_t>(out + 4, h.dst_inst);
  store_be<std::uint64_t>(out + 8, h.src_seq);
  store_be<std::uint64_t>(out + 16, h.ack_seq);
  out[24] = h.flag;
  out[25] = h.wnd_shift;
  store_be<std::uint16_t>(out + 26, h.wnd_size);
  out[28] = h.pad;
  out[29] = frag ? static_cast<std::uint8_t>(kFragmentOptionLen) : 0;
  // Reads back bytes 0-15 from the buffer, so both ids and the sequence number must already be
  // stored.
  store_be<std::uint16_t>(out + 30, Checksum(out));
  if (!frag) return kHeaderLen;
  std::uint8_t* o = out + kHeaderLen;
  o[0] = kOptionFragment;
  o[1] = static_cast<std::uint8_t>(kFragmentOptionLen);
  o[2] = 0;
  o[3] = 0;
  store_be<std::uint32_t>(o + 4, frag->tlen);
  store_be<std::uint64_t>(o + 8, frag->first_seq);
  store_be<std::uint32_t>(o + 16, frag->offset);
  return kHeaderLen + kFragmentOptionLen;
}

ParseResult ParsePacket(const std::uint8_t* d, std::size_t len, Packet* out) {
  if (len < kHeaderLen) return ParseResult::kShort;
  Header& h = out->h;
  h.src_inst = load_be<std::uint32_t>(d + 0);
  h.dst_inst = load_be<std::uint32_t>(d + 4);
  h.src_seq = load_be<std::uint64_t>(d + 8);
  h.ack_seq = load_be<std::uint64_t>(d + 16);
  h.flag = d[24];
  h.wnd_shift = d[25];
  h.wnd_size = load_be<std::uint16_t>(d + 26);
  h.pad = d[28];
  h.opt_len = d[29];
  h.csum = load_be<std::uint16_t>(d + 30);
  if (h.csum != Checksum(d)) return ParseResult::kBadChecksum;
  // Keeps the option walk inside the datagram and data_len from wrapping: with opt_len 20, len
  // must be at least 52.
  if (kHeaderLen + h.opt_len > len) return ParseResult::kBadOptions;

  out->has_fragment = false;
  const std::uint8_t* o = d + kHeaderLen;
  std::size_t pos = 0;
  while (pos < h.opt_len) {
    // type and len must both be inside the options, and len covers them.
    if (h.opt_len - pos < 2) return ParseResult::kBadOptions;
    const std::uint8_t type = o[pos];
    const std::uint8_t olen = o[pos + 1];
    // An olen of 0 would leave pos unchanged and loop forever.
    if (olen < 2 || olen > h.opt_len - pos) return ParseResult::kBadOptions;
    if (type == kOptionFragment) {
      if (olen != kFragmentOptionLen) return ParseResult::kBadOptions;
      out->has_fragment = true;
      out->frag.tlen = load_be<std::uint32_t>(o + pos + 4);
      out->frag.first_seq = load_be<std::uint64_t>(o + pos + 8);
      out->frag.offset = load_be<std::uint32_t>(o + pos + 16);
    }
    pos += olen;
  }
  // Borrowed pointer: the datagram buffer must outlive any use of it.
  out->data = d + kHeaderLen + h.opt_len;
  out->data_len = len - kHeaderLen - h.opt_len;
  return ParseResult::kOk;
}

std::uint32_t NextMessage(const std::uint8_t* data, std::size_t len, std::size_t pos) {
  if (pos >= len || len - pos < 8) return 0;
  const std::uint32_t mlen = load_be<std::uint32_t>(data + pos);
  // With len 100 and pos 60, a stated length of 48 exceeds the 40 bytes left and ends the walk.
  if (mlen < 8 || mlen > len - pos) return 0;
  return mlen;
}

}  // namespace zoxqm::ptp
