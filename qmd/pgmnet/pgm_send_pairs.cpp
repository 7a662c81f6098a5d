// The shared raw send pairs: choice, re-binding and sending under one lock.
#include "qmd/pgmnet/pgm_send_pairs.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstring>

#include "libqm/platform/derror.h"
#include "qmd/log/log_limit.h"
#include "qmd/pgm/pgm_packet.h"

namespace {

// The first try counts as one of these: a packet that keeps failing is sent once and retried 99
// times, with a pause before each retry.
constexpr int kSendAttempts = 100;

}  // namespace

PgmSendPairs::PgmSendPairs(const PgmPairCalls& calls) : calls_(calls) {}

// Clears whatever binding and use order the caller's pairs carry, so the first send for an
// interface always binds its sockets.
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
  // Default pairs hold -1 descriptors, so a later sendMany returns without sending.
  pairs_ = {};
  return taken;
}

// One pass looks for a match and remembers the smallest lastUse. After install all are 0 and the
// strict comparison keeps the first pair; the next interface takes the second, since 0 < 1. With
// five interfaces used once each, a sixth takes the first pair again.
PgmSendPairs::Pair* PgmSendPairs::pairFor(zoxqm_ipaddr32 interfaceAddress) {
  Pair* oldest = &pairs_[0];
  for (Pair& p : pairs_) {
    // An unbound pair must not match an address that equals the marker, or its sockets would be
    // used without binding.
    if (p.interfaceAddress == interfaceAddress && interfaceAddress != kUnbound) {
      p.lastUse = ++clock_;
      return &p;
    }
    if (p.lastUse < oldest->lastUse) oldest = &p;
  }
  // Unbound while it changes: a failed binding leaves it so, to be tried
  // again at the next send for an interface no pair serves.
  oldest->interfaceAddress = kUnbound;
  // Stamped before binding, so a pair that fails moves to the back of the order and the next
  // attempt picks another. The rebind count includes failed attempts.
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
  // Reached only when no present socket refused, so a half-bound pair is never matched.
  oldest->interfaceAddress = interfaceAddress;
  return oldest;
}

int PgmSendPairs::sendSome(int socket, const PgmOutPacket* packets, zoxqm_u32 count,
                           zoxqm_ipaddr32 destination, zoxqm_u32* sent) {
  if (calls_.sendBatch != nullptr)
    return calls_.sendBatch(socket, packets, count, destination, sent);
  // Without sendBatch one call handles only the first packet; sendLocked loops for the rest and
  // guarantees count is at least 1.
  const PgmOutPacket& p = packets[0];
  *sent = 1;
  if (p.payloadLength == 0) return calls_.sendTo(socket, p.header, p.headerLength, destination);
  zoxqm_u8 whole[kPgmFragmentHeader + kPgmBatchLimit];
  if (p.headerLength + p.payloadLength > sizeof whole) return EMSGSIZE;
  std::memcpy(whole, p.header, p.headerLength);
  std::memcpy(whole + p.headerLength, p.payload, p.payloadLength);
  return calls_.sendTo(socket, whole, p.headerLength + p.payloadLength, destination);
}

// Example: of five packets a batch takes three, so done is 3. If the fourth is then refused, it is
// retried alone, done becomes 4 and the fifth follows. A later success does not clear the error
// returned.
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
      // Tested before the pause, so an unreachable destination costs no waiting, even on the first
      // error.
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
  int error = 0;
  {
    // The block ends the lock before any send failure is logged.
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
  // The longest IPv4 text makes 27 characters plus the terminator, which fits the 48 bytes.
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
