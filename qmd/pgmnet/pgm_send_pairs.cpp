// The shared raw send pairs: choice, re-binding and sending under one lock.
#include "qmd/pgmnet/pgm_send_pairs.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <cstring>
#include <new>

#include "libqm/platform/derror.h"
#include "qmd/log/log_limit.h"
#include "qmd/pgm/pgm_packet.h"
#include "qmd/process/daemon_thread.h"

namespace {

constexpr int kSendAttempts = 100;

}  // namespace

PgmSendPairs::PgmSendPairs(const PgmPairCalls& calls) : calls_(calls) {}

void PgmSendPairs::install(const std::array<Pair, kPgmSendPairs>& pairs) {
  std::lock_guard<std::mutex> hold(mutex_);
  pairs_ = pairs;
  for (Pair& p : pairs_) {
    p.interfaceAddress = kUnbound;
    p.lastUse = 0;
  }
}

std::array<PgmSendPairs::Pair, kPgmSendPairs> PgmSendPairs::takeAll() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::array<Pair, kPgmSendPairs> taken = pairs_;
  pairs_ = {};
  return taken;
}

PgmSendPairs::Pair* PgmSendPairs::pairFor(zoxqm_ipaddr32 interfaceAddress) {
  Pair* oldest = &pairs_[0];
  for (Pair& p : pairs_) {
    if (p.interfaceAddress == interfaceAddress && interfaceAddress != kUnbound) {
      p.lastUse = ++clock_;
      return &p;
    }
    if (p.lastUse < oldest->lastUse) oldest = &p;
  }
  // Unbound while it changes: a failed binding leaves it so, to be tried
  // again at the next send for an interface no pair serves.
  oldest->interfaceAddress = kUnbound;
  oldest->lastUse = ++clock_;
  ++rebinds_;
  for (int socket : {oldest->plain, oldest->routerAlert}) {
    if (socket < 0) continue;
    const int error = calls_.bindInterface(socket, interfaceAddress);
    if (error != 0) {
      _zoxqm_derror("failed: setsockopt(IP_MULTICAST_IF): %d (%s)", error, strerror(error));
      return nullptr;
    }
  }
  oldest->interfaceAddress = interfaceAddress;
  return oldest;
}

int PgmSendPairs::sendSome(int socket, const PgmOutPacket* packets, zoxqm_u32 count,
                           zoxqm_ipaddr32 destination, zoxqm_u32* sent) {
  if (calls_.sendBatch != nullptr)
    return calls_.sendBatch(socket, packets, count, destination, sent);
  const PgmOutPacket& p = packets[0];
  *sent = 1;
  if (p.payloadLength == 0) return calls_.sendTo(socket, p.header, p.headerLength, destination);
  zoxqm_u8 whole[kPgmFragmentHeader + kPgmBatchLimit];
  if (p.headerLength + p.payloadLength > sizeof whole) return EMSGSIZE;
  std::memcpy(whole, p.header, p.headerLength);
  std::memcpy(whole + p.headerLength, p.payload, p.payloadLength);
  return calls_.sendTo(socket, whole, p.headerLength + p.payloadLength, destination);
}

int PgmSendPairs::sendLocked(int socket, const PgmOutPacket* packets, zoxqm_u32 count,
                             zoxqm_ipaddr32 destination) {
  int last = 0;
  zoxqm_u32 done = 0;
  while (done < count) {
    zoxqm_u32 sent = 0;
    int error = sendSome(socket, packets + done, count - done, destination, &sent);
    if (error == 0) {
      done += sent;
      continue;
    }
    // The first packet was refused: it alone is tried again, and the
    // others follow whatever becomes of it.
    for (int attempt = 1; attempt < kSendAttempts; ++attempt) {
      if (error == EHOSTUNREACH || error == ENETUNREACH) break;
      calls_.pause();
      error = sendSome(socket, packets + done, 1, destination, &sent);
      if (error == 0) break;
    }
    if (error != 0) last = error;
    ++done;
  }
  return last;
}

void PgmSendPairs::send(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
                        const zoxqm_u8* packet, zoxqm_u32 length, bool routerAlert) {
  const PgmOutPacket p{packet, length, nullptr, 0};
  sendMany(interfaceAddress, destination, &p, 1, routerAlert);
}

void PgmSendPairs::sendMany(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
                            const PgmOutPacket* packets, zoxqm_u32 count, bool routerAlert) {
  if (count == 0 || enqueue(interfaceAddress, destination, packets, count, routerAlert)) return;
  sendNow(interfaceAddress, destination, packets, count, routerAlert);
}

void PgmSendPairs::sendNow(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
                           const PgmOutPacket* packets, zoxqm_u32 count, bool routerAlert) {
  int error = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Pair* pair = pairFor(interfaceAddress);
    if (pair == nullptr) return;
    const int socket = routerAlert ? pair->routerAlert : pair->plain;
    if (socket < 0) return;
    error = sendLocked(socket, packets, count, destination);
  }
  if (error == 0) return;
  // A link that is down fails every packet of every session: one line a
  // minute for each destination, with the count of the others.
  static LogLimiter limiter;
  char to[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &destination, to, sizeof to);
  char key[48];
  snprintf(key, sizeof key, "PGM send to %s", to);
  if (error == EAGAIN || error == EINPROGRESS)
    limiter.log(key,
                "System call sendto() failed: Kernel resources exceeded while attempting to send "
                "PGM packet to %s.",
                to);
  else
    limiter.log(key,
                "System call sendto() failed: %d (%s) while attempting to send PGM packet to %s.",
                error, strerror(error), to);
}

bool PgmSendPairs::enqueue(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
                           const PgmOutPacket* packets, zoxqm_u32 count, bool routerAlert) {
  std::lock_guard<std::mutex> producing(producer_);
  if (!queued_) return false;
  zoxqm_u64 tail = tail_.load(std::memory_order_relaxed);
  if (count < kDirectBelow && head_.load(std::memory_order_seq_cst) == tail) {
    // Everything handed over before has left and the thread is idle: a
    // short run (a moderate rate's one message, an SPM, a NAK) goes out
    // from here. Handing it over would cost a wake-up for nothing to
    // overlap with, and push the woken thread ahead of the caller, which
    // on a busy machine then waits its turn for the next message. Other
    // producers wait on producer_ meanwhile, so the order holds.
    sendNow(interfaceAddress, destination, packets, count, routerAlert);
    return true;
  }
  for (zoxqm_u32 i = 0; i < count; ++i) {
    const PgmOutPacket& p = packets[i];
    const zoxqm_u32 length = p.headerLength + p.payloadLength;
    if (length > kPgmSlotBytes) {
      // Never made by the engine: refused as the socket would refuse it.
      _zoxqm_derror("PGM packet of %u bytes not sent: longer than any the daemon makes.", length);
      continue;
    }
    if (tail - head_.load(std::memory_order_acquire) == kRingSlots) {
      // Full: what is copied so far goes out, and this waits for the
      // sending thread to make room.
      tail_.store(tail, std::memory_order_seq_cst);
      std::unique_lock<std::mutex> asleep(sleep_);
      roomWaiters_.fetch_add(1, std::memory_order_seq_cst);
      if (senderWaits_.load(std::memory_order_seq_cst)) work_.notify_one();
      room_.wait(asleep, [&] { return tail - head_.load(std::memory_order_seq_cst) < kRingSlots; });
      roomWaiters_.fetch_sub(1, std::memory_order_relaxed);
    }
    Slot& slot = ring_[tail % kRingSlots];
    slot.interfaceAddress = interfaceAddress;
    slot.destination = destination;
    slot.routerAlert = routerAlert;
    slot.length = length;
    std::memcpy(slot.data, p.header, p.headerLength);
    if (p.payloadLength != 0) std::memcpy(slot.data + p.headerLength, p.payload, p.payloadLength);
    ++tail;
  }
  // Published, then the sending thread is woken only if it sleeps: the
  // store and the load are ordered against its own flag store and load,
  // so either it sees the new tail or this sees it waiting.
  tail_.store(tail, std::memory_order_seq_cst);
  if (senderWaits_.load(std::memory_order_seq_cst)) {
    // Taking the lock once is enough for the thread to be either before
    // its own look at the tail or asleep; woken after it is let go, the
    // thread does not wake only to wait for the lock.
    { std::lock_guard<std::mutex> asleep(sleep_); }
    work_.notify_one();
  }
  return true;
}

void* PgmSendPairs::senderBody(void* self) {
  static_cast<PgmSendPairs*>(self)->senderLoop();
  return nullptr;
}

void PgmSendPairs::senderLoop() {
  pthread_setname_np(pthread_self(), "qmd-pgm-send");
  PgmOutPacket batch[kRingSlots];
  zoxqm_u64 head = head_.load(std::memory_order_relaxed);
  for (;;) {
    zoxqm_u64 tail = tail_.load(std::memory_order_seq_cst);
    if (head == tail) {
      std::unique_lock<std::mutex> asleep(sleep_);
      senderWaits_.store(true, std::memory_order_seq_cst);
      work_.wait(asleep, [&] { return stop_ || tail_.load(std::memory_order_seq_cst) != head; });
      senderWaits_.store(false, std::memory_order_relaxed);
      tail = tail_.load(std::memory_order_seq_cst);
      if (head == tail) return;  // stopped with nothing left
    }
    // Runs of packets for the same interface, destination and socket, each
    // in as few system calls as the socket takes.
    while (head != tail) {
      const Slot& first = ring_[head % kRingSlots];
      zoxqm_u32 n = 0;
      while (head + n != tail) {
        const Slot& slot = ring_[(head + n) % kRingSlots];
        if (slot.interfaceAddress != first.interfaceAddress ||
            slot.destination != first.destination || slot.routerAlert != first.routerAlert)
          break;
        batch[n] = PgmOutPacket{slot.data, slot.length, nullptr, 0};
        ++n;
      }
      sendNow(first.interfaceAddress, first.destination, batch, n, first.routerAlert);
      head += n;
      head_.store(head, std::memory_order_seq_cst);
      if (roomWaiters_.load(std::memory_order_seq_cst) != 0) {
        { std::lock_guard<std::mutex> asleep(sleep_); }
        room_.notify_all();
      }
    }
  }
}

bool PgmSendPairs::startSender() {
  std::lock_guard<std::mutex> producing(producer_);
  if (queued_) return true;
  if (ring_ == nullptr) ring_.reset(new (std::nothrow) Slot[kRingSlots]);
  if (ring_ == nullptr) return false;
  {
    std::lock_guard<std::mutex> asleep(sleep_);
    stop_ = false;
  }
  if (startDaemonThread(&sender_, senderBody, this) != ZOXQM_OK) return false;
  queued_ = true;
  return true;
}

void PgmSendPairs::stopSender() {
  {
    // No producer is inside the ring after this: later sends go directly.
    std::lock_guard<std::mutex> producing(producer_);
    if (!queued_) return;
    queued_ = false;
  }
  {
    std::lock_guard<std::mutex> asleep(sleep_);
    stop_ = true;
    work_.notify_one();
  }
  sender_.join();
}

void PgmSendPairs::drain() {
  const zoxqm_u64 tail = tail_.load(std::memory_order_seq_cst);
  std::unique_lock<std::mutex> asleep(sleep_);
  roomWaiters_.fetch_add(1, std::memory_order_seq_cst);
  room_.wait(asleep, [&] {
    return static_cast<zoxqm_i64>(tail - head_.load(std::memory_order_seq_cst)) <= 0;
  });
  roomWaiters_.fetch_sub(1, std::memory_order_relaxed);
}

PgmSendPairs::~PgmSendPairs() { stopSender(); }

std::array<zoxqm_ipaddr32, kPgmSendPairs> PgmSendPairs::bindings() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::array<zoxqm_ipaddr32, kPgmSendPairs> b{};
  for (int i = 0; i < kPgmSendPairs; ++i) b[i] = pairs_[i].interfaceAddress;
  return b;
}

zoxqm_u64 PgmSendPairs::rebinds() {
  std::lock_guard<std::mutex> hold(mutex_);
  return rebinds_;
}
