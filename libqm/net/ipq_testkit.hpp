// Test helpers for the framed stream: a receiver that collects what a
// stream delivers, message builders, and waiting with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libqm/net/ipq.h"
#include "qm_test.hpp"
#include "zoxqm/msg.h"

namespace zoxqm::ipq::testing {

// Collects a stream's messages as (sequence, payload size) and whether the
// peer went away. Callbacks run on the IO thread.
struct Receiver {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<zoxqm_u32, zoxqm_u32>> got;  // seq, payload bytes
  int peerGone = 0;
  int badPayload = 0;
  std::function<void(_zoxqmIPQ)> onGone;  // runs on the IO thread

  static void OnData(_zoxqmIPQ, _zoxqmDpa msgs, void* arg) {
    auto* r = static_cast<Receiver*>(arg);
    std::lock_guard<std::mutex> g(r->mu);
    for (zoxqm_u32 i = 0; i < msgs->nU; i++) {
      auto m = static_cast<zoxqmMsg>(msgs->a[i]);
      zoxqm_u32 seq = 0;
      const void* p = nullptr;
      zoxqm_u32 n = 0;
      if (zoxqmMsg_GetU32Ex(m, "seq", &seq, 0) != ZOXQM_OK ||
          zoxqmMsg_GetOpaqueEx(m, "data", &p, &n, 0) != ZOXQM_OK) {
        r->badPayload++;
      } else {
        const auto* b = static_cast<const unsigned char*>(p);
        for (zoxqm_u32 k = 0; k < n; k++)
          if (b[k] != static_cast<unsigned char>(seq + k)) {
            r->badPayload++;
            break;
          }
        r->got.emplace_back(seq, n);
      }
      zoxqmMsg_Destroy(m);
    }
    r->cv.notify_all();
  }
  static void OnGone(_zoxqmIPQ q, void* arg) {
    auto* r = static_cast<Receiver*>(arg);
    if (r->onGone) r->onGone(q);
    // Notified under the lock: the waiter may destroy the receiver as soon
    // as it can take the lock.
    std::lock_guard<std::mutex> g(r->mu);
    r->peerGone++;
    r->cv.notify_all();
  }
  void Attach(_zoxqmIPQ q) {
    ASSERT_QM_OK(_zoxqmIPQ_SetPeerGoneCB(q, 2, OnGone, this));
    ASSERT_QM_OK(_zoxqmIPQ_SetDataCB(q, 2, OnData, this));
  }
  // Waits up to `seconds` for pred (called under mu).
  bool WaitFor(const std::function<bool()>& pred, double seconds = 10) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::duration<double>(seconds), pred);
  }
  // Waits until `n` messages have arrived, however long a loaded machine
  // takes, as long as they keep coming: fails when none arrived for
  // `stall_seconds`, or when more than `n` did.
  bool WaitForCount(size_t n, double stall_seconds = 30) {
    std::unique_lock<std::mutex> g(mu);
    while (got.size() < n) {
      const size_t seen = got.size();
      if (!cv.wait_for(g, std::chrono::duration<double>(stall_seconds),
                       [&] { return got.size() != seen; }))
        return false;
    }
    return got.size() == n;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return got.size();
  }
};

// A message {seq: U32, data: OPAQUE of `payload` bytes (seq + k)}.
inline zoxqmMsg MakeMsg(zoxqm_u32 seq, zoxqm_u32 payload) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  std::string data(payload, '\0');
  for (zoxqm_u32 k = 0; k < payload; k++) data[k] = static_cast<char>(seq + k);
  zoxqmMsg_AddU32Ex(m, "seq", seq, 0);
  zoxqmMsg_AddOpaqueEx(m, "data", data.data(), payload, 0);
  return m;
}

// Polls pred until it holds or `seconds` pass.
inline bool Eventually(const std::function<bool()>& pred, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace zoxqm::ipq::testing
