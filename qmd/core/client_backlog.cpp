// The hook through which the diagnostics read the client sessions' backlog.
#include "qmd/core/client_backlog.h"

#include <atomic>

namespace {

std::atomic<ClientBacklogTotals> gClientBacklog{nullptr};

}  // namespace

void installClientBacklogTotals(ClientBacklogTotals totals) { gClientBacklog.store(totals); }

void clientBacklogTotals(zoxqm_u32* buffers, zoxqm_u64* memory, zoxqm_u64* bytes) {
  const ClientBacklogTotals totals = gClientBacklog.load();
  if (totals != nullptr) totals(buffers, memory, bytes);
}
