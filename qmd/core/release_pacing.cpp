// The watched client streams and the verdict a releasing receiver waits on.
#include "qmd/core/release_pacing.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "qmd/core/inbound_queue.h"
#include "qmd/core/network.h"
#include "qmd/process/options.h"

namespace {

std::mutex gWatchLock;
// Under gWatchLock; a reference to each stream.
std::vector<_zoxqmIPQ>& watched() {
  static std::vector<_zoxqmIPQ>* list = new std::vector<_zoxqmIPQ>;  // never freed: used at exit
  return *list;
}

}  // namespace

void watchClientStream(_zoxqmIPQ stream) {
  if (stream == nullptr) return;
  _zoxqmIPQ_Retain(stream);
  std::lock_guard<std::mutex> hold(gWatchLock);
  watched().push_back(stream);
}

void unwatchClientStream(_zoxqmIPQ stream) {
  bool found = false;
  {
    std::lock_guard<std::mutex> hold(gWatchLock);
    std::vector<_zoxqmIPQ>& list = watched();
    auto it = std::find(list.begin(), list.end(), stream);
    if (it != list.end()) {
      *it = list.back();
      list.pop_back();
      found = true;
    }
  }
  // Perhaps the last reference: never under the list's lock.
  if (found) _zoxqmIPQ_Release(stream);
}

bool clientStreamsBehind(DaemonNetwork* network) {
  const zoxqm_u64 inbound = network != nullptr ? inboundBytesWaiting(network) : 0;
  std::lock_guard<std::mutex> hold(gWatchLock);
  for (_zoxqmIPQ stream : watched()) {
    zoxqm_u64 pending = 0;
    zoxqm_u32 limit = 0;
    zoxqm_f64 sinceProgress = -1;
    if (_zoxqmIPQ_GetBacklog(stream, &pending, &limit, &sinceProgress) != ZOXQM_OK) continue;
    if (limit == 0) continue;
    // A stream with bytes unsent counts while they move: its writes, or
    // its reader taking from the socket. One that sent everything it was
    // given keeps up, however long it has been idle: a release that starts
    // after a quiet spell (a hole held the traffic) must see it from its
    // first share on, or the shares pass unchecked until the stream's first
    // write, which on a busy machine comes only after the whole run is
    // queued for it.
    if (pending != 0 && (sinceProgress < 0 || sinceProgress > kDrainWindow)) continue;
    // Past half the size limit, or past the bound at which local
    // publishers are paced, whichever comes first: network sources give
    // way to a reading client as early as local ones do.
    zoxqm_u64 gate = limit / 2;
    if (gDaemonOptions.paceConsumerBuffer != 0 && gDaemonOptions.paceConsumerBuffer < gate)
      gate = gDaemonOptions.paceConsumerBuffer;
    if (pending + inbound > gate) return true;
  }
  return false;
}

zoxqm_u64 clientStreamsTaken() {
  zoxqm_u64 total = 0;
  std::lock_guard<std::mutex> hold(gWatchLock);
  for (_zoxqmIPQ stream : watched()) {
    zoxqm_u64 pending = 0, taken = 0;
    zoxqm_u32 limit = 0;
    zoxqm_f64 sinceProgress = -1;
    if (_zoxqmIPQ_GetBacklog(stream, &pending, &limit, &sinceProgress) != ZOXQM_OK || limit == 0)
      continue;
    if (_zoxqmIPQ_GetTaken(stream, &taken) == ZOXQM_OK) total += taken;
  }
  return total;
}
