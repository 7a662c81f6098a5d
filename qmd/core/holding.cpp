// Held messages of moved senders.
#include "qmd/core/holding.h"

#include <arpa/inet.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "libqm/containers/dpa.h"
#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/core/distribution.h"
#include "qmd/core/network.h"
#include "qmd/core/subject_words.hpp"

namespace {

// Queues messages of moving senders on a network and later hands them to its local clients.
// holdMessageForSender adds a message with one reference and its size; the flushes and
// releaseHeldMessages take messages out and give that reference back. The network's mutex guards
// the queues, flags and byte count but is let go before delivery. flushLock, taken before the
// mutex, lets one flush run at a time, so a later batch cannot overtake an earlier one.
constexpr zoxqm_u64 kDefaultHeldBytesLimit = zoxqm_u64{64} << 20;
std::atomic<zoxqm_u64> gHeldBytesLimit{kDefaultHeldBytesLimit};

// A message that shows no size counts as 64 bytes, so it still moves the total towards the limit.
// The same message must give the same size when queued and when taken out, or heldBytes drifts.
zoxqm_u64 sizeOf(zoxqmMsg m) { return m->mem_used != 0 ? m->mem_used : 64; }

bool isGo(zoxqmMsg m) {
  const zoxqm_u8* subject = _zoxqmMsg_GetSubjectLight(m);
  return subject != nullptr && subjectwords::firstIs(subject, "_GO");
}

// Delivers `taken` (its references) to the network's clients, "_GO"
// markers and messages without subject dropped. The count delivered.
size_t deliverTaken(DaemonNetwork* network, std::deque<zoxqmMsg>& taken) {
  if (taken.empty()) return 0;
  // Without a list nothing is delivered and 0 is returned, but the references are still given back
  // below.
  _zoxqmDpa list = _zoxqmDpa_Create(static_cast<zoxqm_u32>(taken.size()));
  size_t delivered = 0;
  for (zoxqmMsg m : taken) {
    if (list == nullptr || isGo(m) || _zoxqmMsg_GetSubjectLight(m) == nullptr) continue;
    if (_zoxqmDpa_Add(list, m)) ++delivered;
  }
  if (list == nullptr) {
    _zoxqm_derror("out of memory flushing source buffer.");
  } else {
    deliverReleased(network, list);
    _zoxqmDpa_Destroy(list);
  }
  // The list only borrows the messages: the references in `taken` last until delivery has
  // returned, then each is released once, for dropped messages too.
  for (zoxqmMsg m : taken) _zoxqmMsg_Release(m);
  taken.clear();
  return delivered;
}

}  // namespace

zoxqm_u64 heldBytesLimit() { return gHeldBytesLimit.load(); }

void setHeldBytesLimitForTests(zoxqm_u64 bytes) {
  gHeldBytesLimit.store(bytes != 0 ? bytes : kDefaultHeldBytesLimit);
}

bool holdMessageForSender(DaemonNetwork* network, zoxqmMsg message) {
  std::lock_guard<std::recursive_mutex> hold(network->mutex);
  if (!network->holding) return false;
  if (network->holdListedOnly && network->heldSenders.count(message->source) == 0) return false;
  // Another thread lets it go: its references are counted under a lock
  // from now on.
  if (_zoxqmMsg_CreateLock(message) != ZOXQM_OK) {
    _zoxqm_derror("out of memory buffering message (1).");
    // The caller then delivers the message now, ahead of those already queued.
    return false;
  }
  _zoxqmMsg_Retain(message);
  network->heldMessages[message->source].push_back(message);
  network->heldBytes += sizeOf(message);
  // The message that crosses the limit is still kept and only the flag is set. Flushing here would
  // take flushLock under the mutex, the reverse of the flushes' order, and could deadlock;
  // flushWhenOverLimit does it later.
  if (network->heldBytes > gHeldBytesLimit.load()) network->heldOverLimit = true;
  return true;
}

void addHeldSender(DaemonNetwork* network, zoxqm_ipaddr32 address) {
  std::lock_guard<std::recursive_mutex> hold(network->mutex);
  network->heldSenders.insert(address);
}

void releaseHeldMessages(DaemonNetwork* network) {
  std::unordered_map<zoxqm_ipaddr32, std::deque<zoxqmMsg>> held;
  {
    std::lock_guard<std::recursive_mutex> hold(network->mutex);
    // Swapped out under the lock and released after it. The holding flag stays as it is.
    held.swap(network->heldMessages);
    network->heldBytes = 0;
  }
  for (auto& queue : held)
    for (zoxqmMsg m : queue.second) _zoxqmMsg_Release(m);
}

void startHolding(DaemonNetwork* network) {
  std::lock_guard<std::recursive_mutex> hold(network->mutex);
  // The queues and heldBytes are not touched: messages still waiting from before keep their place.
  network->heldSenders.clear();
  network->holdListedOnly = false;
  network->heldOverLimit = false;
  network->holding = true;
}

void holdListedOnly(DaemonNetwork* network) {
  std::lock_guard<std::recursive_mutex> hold(network->mutex);
  // Messages already queued from unlisted sources stay there until flushed; heldSources still
  // names them.
  if (network->holding) network->holdListedOnly = true;
}

std::vector<zoxqm_ipaddr32> heldSources(DaemonNetwork* network) {
  std::vector<zoxqm_ipaddr32> sources;
  std::lock_guard<std::recursive_mutex> hold(network->mutex);
  for (const auto& q : network->heldMessages) sources.push_back(q.first);
  return sources;
}

size_t flushHeldSender(DaemonNetwork* network, zoxqm_ipaddr32 source, bool all) {
  std::lock_guard<std::mutex> one(network->flushLock);
  std::deque<zoxqmMsg> taken;
  {
    // The sender stays held: what arrives while these are delivered waits
    // behind them for the next flush.
    std::lock_guard<std::recursive_mutex> hold(network->mutex);
    auto q = network->heldMessages.find(source);
    if (q == network->heldMessages.end()) return 0;
    std::deque<zoxqmMsg>& queue = q->second;
    while (!queue.empty()) {
      zoxqmMsg m = queue.front();
      queue.pop_front();
      network->heldBytes -= sizeOf(m);
      taken.push_back(m);
      // The marker is taken out before this test, so it is gone from the queue. With A, _GO, B
      // queued and `all` false, A is delivered, 1 is returned and B stays. Without a marker the
      // whole queue goes.
      if (!all && isGo(m)) break;
    }
    // An empty queue left behind would still show up in heldSources.
    if (queue.empty()) network->heldMessages.erase(q);
  }
  return deliverTaken(network, taken);
}

size_t flushAllHeld(DaemonNetwork* network) {
  std::lock_guard<std::mutex> one(network->flushLock);
  size_t delivered = 0;
  // Messages that arrive during a round's delivery are still held, so rounds repeat until one
  // finds the map empty. Holding ends under that same lock, so no message can slip in between.
  for (;;) {
    std::unordered_map<zoxqm_ipaddr32, std::deque<zoxqmMsg>> held;
    {
      std::lock_guard<std::recursive_mutex> hold(network->mutex);
      if (network->heldMessages.empty()) {
        // Nothing was taken since the last round: what arrives from now on
        // is delivered as it comes, after everything held before.
        network->holding = false;
        network->holdListedOnly = false;
        network->heldOverLimit = false;
        network->heldSenders.clear();
        network->heldBytes = 0;
        break;
      }
      held.swap(network->heldMessages);
      network->heldBytes = 0;
    }
    // Order is kept within a source; sources follow one another in the map's order.
    for (auto& queue : held) delivered += deliverTaken(network, queue.second);
  }
  return delivered;
}

void flushWhenOverLimit(DaemonNetwork* network) {
  zoxqm_u64 bytes = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(network->mutex);
    if (!network->heldOverLimit || !network->holding) return;
    // Read before the flush, which sets it to 0, so the log can show the size reached.
    bytes = network->heldBytes;
  }
  const size_t n = flushAllHeld(network);
  char group[INET_ADDRSTRLEN] = "?";
  struct in_addr a;
  a.s_addr = network->address[0];
  inet_ntop(AF_INET, &a, group, sizeof group);
  _zoxqm_derror(
      "held messages on service %u group %s reached %llu bytes (limit %llu): %zu delivered now, "
      "not held any longer during this update.",
      static_cast<unsigned>(ntohs(network->port)), group, static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(gHeldBytesLimit.load()), n);
}
