// Framing of the message stream: every frame is one message in its wire
// form, starting with an 8-byte header {big-endian u32 total length
// including the header, magic 99 55 EE AA}. A header-only frame is a ping;
// 8 zero bytes are the close marker. scanFrame classifies the frame at the
// start of the bytes read so far; it never reads past `avail` and never
// allocates, so the reader can run it on every byte a peer sends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoxqm::ipq {

inline constexpr std::uint32_t kHeaderSize = 8;
inline constexpr std::uint8_t kMagic[4] = {0x99, 0x55, 0xEE, 0xAA};
// Inbound frames may be at most this long (the negotiated inbound size).
inline constexpr std::uint32_t kDefaultMaxFrame = 0x04000000;

enum class FrameKind {
  kIncomplete,   // more bytes are needed (length: the whole frame, 0 while
                 // the header itself is incomplete)
  kMessage,      // a whole message of `length` bytes is there
  kPing,         // an 8-byte ping; skip it
  kClose,        // the peer's close marker: answer with ours, end the stream
  kInvalidSize,  // length below 8 or above the inbound limit: end the stream
  kBadMagic,     // neither the magic nor zero: end the stream
};

struct Frame {
  FrameKind kind;
  std::uint32_t length;
};

inline std::uint32_t readLength(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

inline void writeHeader(std::uint8_t* p, std::uint32_t length) {
  p[0] = static_cast<std::uint8_t>(length >> 24);
  p[1] = static_cast<std::uint8_t>(length >> 16);
  p[2] = static_cast<std::uint8_t>(length >> 8);
  p[3] = static_cast<std::uint8_t>(length);
  for (int i = 0; i < 4; i++) p[4 + i] = kMagic[i];
}

// Classifies the frame at `bytes` (avail bytes readable there). A frame
// longer than maxFrame is an invalid size, so a peer cannot make the
// reader allocate more than the inbound limit.
inline Frame scanFrame(const std::uint8_t* bytes, std::size_t avail, std::uint32_t maxFrame) {
  if (avail < kHeaderSize) return {FrameKind::kIncomplete, 0};
  const std::uint8_t* m = bytes + 4;
  if (m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0) return {FrameKind::kClose, kHeaderSize};
  if (m[0] != kMagic[0] || m[1] != kMagic[1] || m[2] != kMagic[2] || m[3] != kMagic[3])
    return {FrameKind::kBadMagic, 0};
  const std::uint32_t length = readLength(bytes);
  if (length < kHeaderSize || length > maxFrame) return {FrameKind::kInvalidSize, length};
  if (length == kHeaderSize) return {FrameKind::kPing, kHeaderSize};
  if (length > avail) return {FrameKind::kIncomplete, length};
  return {FrameKind::kMessage, length};
}

}  // namespace zoxqm::ipq
