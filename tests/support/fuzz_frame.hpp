// Fuzz input as a message frame: the first 8 bytes become the frame's
// length word (the input's size, so the library copies exactly the input)
// and its magic, so every input reaches the field reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qmtest {

// The caller keeps inputs of fewer than 8 bytes out.
inline std::vector<std::uint8_t> fuzzFrame(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  const auto n = static_cast<std::uint32_t>(size);
  const std::uint8_t head[8] = {static_cast<std::uint8_t>(n >> 24),
                                static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8),
                                static_cast<std::uint8_t>(n),
                                0x99,
                                0x55,
                                0xEE,
                                0xAA};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = head[i];
  return bytes;
}

}  // namespace qmtest
