// The router fuzz targets read their input as a stream of bytes: choices
// from tables of telling values, and whole messages in their wire form.
#pragma once

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "libqm/msg/msg.h"
#include "zoxqm/msg.h"

template <typename T, size_t N>
T pick(const T (&table)[N], uint8_t b) {
  return table[b % N];
}

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }

  // A two-byte length and that many bytes, made into a message when they
  // are a wire form whose size word fits what was read, as a link hands
  // over a whole frame; NULL otherwise (and the input ends when the length
  // runs past it).
  zoxqmMsg wireMessage() {
    const size_t length = static_cast<size_t>(next()) << 8 | next();
    if (length > size - at) {
      at = size;
      return nullptr;
    }
    std::vector<uint8_t> bytes(data + at, data + at + length);
    at += length;
    uint32_t word = 0;
    if (length >= ZOXQMMSG_HEADER_SIZE) memcpy(&word, bytes.data(), 4);
    zoxqmMsg m = nullptr;
    if (length < ZOXQMMSG_HEADER_SIZE || ntohl(word) > length ||
        zoxqmMsg_CreateFromBytes(&m, bytes.data()) != ZOXQM_OK)
      return nullptr;
    return m;
  }
};
