// The size encoding of field data, as the codecs and the field walk use it
// internally: bounded reads that never look past the bytes they are given.
//
//   s < 120          one byte s
//   120 <= s < 30000 byte 121, then u16 (s + 2)
//   s >= 30000       byte 122, then u32 (s + 4)
#pragma once

#include <cstddef>
#include <cstdint>

#include "libqm/msg/wire.hpp"

namespace zoxqm::msgdata {

constexpr std::uint8_t kSize16 = 121;
constexpr std::uint8_t kSize32 = 122;
// Largest data size that has a size encoding (u32 (s + 4) must not wrap).
constexpr std::uint64_t kMaxDataSize = 0xFFFFFFFFull - 4;

// Number of bytes the size encoding of s takes: 1, 3 or 5.
constexpr std::uint32_t prefix_len(std::uint64_t s) { return s < 120 ? 1 : (s < 30000 ? 3 : 5); }

// Writes the size encoding of s (at most kMaxDataSize) and returns the
// position after it.
inline std::uint8_t* write_size(std::uint8_t* p, std::uint32_t s) {
  if (s < 120) {
    *p = static_cast<std::uint8_t>(s);
    return p + 1;
  }
  if (s < 30000) {
    p[0] = kSize16;
    wire::store_u16(p + 1, static_cast<std::uint16_t>(s + 2));
    return p + 3;
  }
  p[0] = kSize32;
  wire::store_u32(p + 1, s + 4);
  return p + 5;
}

struct SizeForm {
  std::uint32_t prefix;  // bytes of the encoding: 1, 3 or 5
  std::uint32_t size;    // data bytes that follow the encoding
};

enum class SizeRead { kOk, kInvalid, kTruncated };

// Reads a size encoding from the avail bytes at p. kInvalid for a first byte
// of 120 or above 122 and for a two- or four-byte form below 2 or 4;
// kTruncated when the encoding itself does not fit in avail. The data it
// announces is not checked against avail.
inline SizeRead read_size(const std::uint8_t* p, std::size_t avail, SizeForm& out) {
  if (avail < 1) return SizeRead::kTruncated;
  const std::uint8_t b = p[0];
  if (b < 120) {
    out = {1, b};
    return SizeRead::kOk;
  }
  if (b == kSize16) {
    if (avail < 3) return SizeRead::kTruncated;
    const std::uint16_t v = wire::load_u16(p + 1);
    if (v < 2) return SizeRead::kInvalid;
    out = {3, static_cast<std::uint32_t>(v) - 2};
    return SizeRead::kOk;
  }
  if (b == kSize32) {
    if (avail < 5) return SizeRead::kTruncated;
    const std::uint32_t v = wire::load_u32(p + 1);
    if (v < 4) return SizeRead::kInvalid;
    out = {5, v - 4};
    return SizeRead::kOk;
  }
  return SizeRead::kInvalid;
}

// Reads a size encoding whose data must also lie inside the avail bytes.
inline bool read_sized(const std::uint8_t* p, std::size_t avail, SizeForm& out) {
  return read_size(p, avail, out) == SizeRead::kOk &&
         static_cast<std::uint64_t>(out.prefix) + out.size <= avail;
}

}  // namespace zoxqm::msgdata
