// Helpers for tests of the point-to-point engine on real sockets: messages
// in wire form that carry their own number, and an inbox that collects what
// an engine delivers and reports.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "libqm/msg/wire.hpp"
#include "libqm/ptp/zoxqmtcp.hpp"

namespace zoxqm::ptp::testing {

using Bytes = std::vector<std::uint8_t>;

// A message of `len` bytes in wire form (length, magic) tagged with `tag`.
inline Bytes Msg(std::uint32_t len, std::uint32_t tag) {
  Bytes m(len, static_cast<std::uint8_t>(tag));
  zoxqm::wire::store_be<std::uint32_t>(m.data(), len);
  const std::uint8_t magic[4] = {0x99, 0x55, 0xEE, 0xAA};
  std::copy(magic, magic + 4, m.begin() + 4);
  zoxqm::wire::store_be<std::uint32_t>(m.data() + 8, tag);
  return m;
}

// The i-th message of a stream mixing small messages with fragmented
// 5000-byte ones.
inline Bytes StreamMsg(int i) {
  return Msg(i % 50 == 0 ? 5000 : 100 + static_cast<std::uint32_t>(i % 300),
             static_cast<std::uint32_t>(i));
}

struct Inbox {
  std::mutex lock;
  std::vector<Bytes> msgs;
  std::uint32_t last_peer = 0;
  std::atomic<std::size_t> count{0};
  std::vector<std::pair<LossDirection, std::uint32_t>> losses;
  Engine::RecvCallback Recv() {
    return [this](std::uint32_t peer, std::vector<Bytes>&& in) {
      std::lock_guard<std::mutex> g(lock);
      last_peer = peer;
      for (auto& m : in) msgs.push_back(std::move(m));
      count = msgs.size();
    };
  }
  Engine::ErrorCallback Error() {
    return [this](LossDirection d, HostAddr, std::uint32_t bytes) {
      std::lock_guard<std::mutex> g(lock);
      losses.push_back({d, bytes});
    };
  }
};

// Sends messages [from, to) of StreamMsg in batches of 64; the first
// failing status, or ZOXQM_OK.
inline zoxqm_status SendStream(Engine& e, const HostAddr& peer, int from, int to) {
  std::vector<Bytes> batch;
  for (int i = from; i < to; i += 64) {
    batch.clear();
    for (int k = i; k < std::min(to, i + 64); ++k) batch.push_back(StreamMsg(k));
    std::vector<std::span<const std::uint8_t>> spans(batch.begin(), batch.end());
    const zoxqm_status s = e.Send(peer, spans);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

// The index of the first message of `in` that differs from the stream's
// [0, n), or -1 when all n arrived once and in order.
inline long FirstStreamMismatch(Inbox& in, int n) {
  std::lock_guard<std::mutex> g(in.lock);
  for (int i = 0; i < n; ++i)
    if (static_cast<std::size_t>(i) >= in.msgs.size() || in.msgs[i] != StreamMsg(i)) return i;
  return in.msgs.size() == static_cast<std::size_t>(n) ? -1 : n;
}

}  // namespace zoxqm::ptp::testing
