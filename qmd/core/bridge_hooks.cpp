/*
 * Shares one hook table across threads by atomic pointer.
 */
#include "qmd/core/bridge_hooks.h"

#include <atomic>

namespace {
std::atomic<const BridgeHooks*> gHooks{nullptr};
}  // namespace

void installBridgeHooks(const BridgeHooks* hooks) { gHooks.store(hooks); }
// Acquire pairs with install's store: the table's entries are visible.
const BridgeHooks* bridgeHooks() { return gHooks.load(std::memory_order_acquire); }
