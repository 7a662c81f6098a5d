// Point-to-point packets: one UDP datagram of at most 1464 bytes, a 32-byte
// big-endian header, options, then whole messages back to back.
//
// Pure code: no sockets, no clock. The engine builds headers with
// EncodeHeader and reads every received datagram through ParsePacket, which
// is the only code that looks at untrusted bytes before the connection logic.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoxqm::ptp {

inline constexpr std::size_t kPacketMax = 1464;  // one datagram
inline constexpr std::size_t kHeaderLen = 32;
inline constexpr std::size_t kBlockMax = 1432;     // unfragmented data block
inline constexpr std::size_t kFragmentLen = 1412;  // data bytes per fragment
inline constexpr std::size_t kFragmentOptionLen = 20;
inline constexpr std::uint16_t kAdvertisedWindow = 8192;

// Bits of the header's flag byte.
inline constexpr std::uint8_t kFin = 1;
inline constexpr std::uint8_t kSyn = 2;
inline constexpr std::uint8_t kRst = 4;
inline constexpr std::uint8_t kClosePending = 8;

inline constexpr std::uint8_t kOptionFragment = 4;

struct Header {
  std::uint32_t src_inst = 0;
  std::uint32_t dst_inst = 0;
  std::uint64_t src_seq = 0;
  std::uint64_t ack_seq = 0;
  std::uint8_t flag = 0;
  std::uint8_t wnd_shift = 0;
  std::uint16_t wnd_size = kAdvertisedWindow;
  std::uint8_t pad = 0;
  std::uint8_t opt_len = 0;
  std::uint16_t csum = 0;
};

// The fragment option's value: where this fragment sits in its block.
struct FragmentOption {
  std::uint32_t tlen = 0;       // length of the whole block
  std::uint64_t first_seq = 0;  // sequence number of the block's first fragment
  std::uint32_t offset = 0;     // byte offset of this fragment in the block
};

// The checksum covers only the first 16 header bytes (both instance ids and
// the sequence number): their sum as unsigned bytes, carries folded back in,
// complemented.
std::uint16_t Checksum(const std::uint8_t* first16);

// Writes the 32-byte header with a freshly computed checksum (h.csum is
// ignored) and, when `frag` is given, the fragment option after it with
// opt_len set to match. Returns the bytes written (32 or 52).
std::size_t EncodeHeader(const Header& h, const FragmentOption* frag, std::uint8_t* out);

enum class ParseResult {
  kOk,
  kShort,  // under 32 bytes
  kBadChecksum,
  kBadOptions,  // opt_len past the datagram, or options that cannot be walked
};

struct Packet {
  Header h;
  bool has_fragment = false;  // a fragment option was present
  FragmentOption frag;
  const std::uint8_t* data = nullptr;  // points into the datagram
  std::size_t data_len = 0;
};

// Reads one datagram. Unknown option types are skipped; a fragment option of
// the wrong length makes the options unwalkable. Dropped datagrams get no
// reply: the caller only looks at `out` on kOk.
ParseResult ParsePacket(const std::uint8_t* dgram, std::size_t len, Packet* out);

// Walks the messages in a packet's data. Each starts with its big-endian u32
// length (header included); a length of 0, a remainder under 8 bytes or a
// length past the end ends the list. Returns the length of the message at
// `pos`, or 0 at the end.
std::uint32_t NextMessage(const std::uint8_t* data, std::size_t len, std::size_t pos);

}  // namespace zoxqm::ptp
