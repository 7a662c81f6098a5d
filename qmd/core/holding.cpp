// Held messages of moved senders.
#include "qmd/core/holding.h"

#include "libqm/msg/msg.h"
#include "qmd/core/network.h"

bool holdMessageForSender(DaemonNetwork* network, zoxqmMsg message) {
  std::lock_guard<std::recursive_mutex> hold(network->mutex);
  if (!network->holding) return false;
  if (network->holdListedOnly && network->heldSenders.count(message->source) == 0) return false;
  _zoxqmMsg_Retain(message);
  network->heldMessages[message->source].push_back(message);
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
    held.swap(network->heldMessages);
  }
  for (auto& queue : held)
    for (zoxqmMsg m : queue.second) _zoxqmMsg_Release(m);
}
