// Per-thread callback profiles, the memory report and the diagnostics dump.
#include "qmd/daemon/diagnostics.h"

#include <stdio.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <new>

#include "libqm/containers/buffer.h"
#include "libqm/msg/msg.h"
#include "libqm/net/ipq.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_time.h"
#include "qmd/core/client_backlog.h"
#include "qmd/core/inbound_queue.h"
#include "qmd/core/router_hooks.h"
#include "qmd/daemon/daemon_steps.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/process/daemon_state.h"
#include "qmd/udp/accumulator.h"

namespace {

struct ProfileEntry {
  zoxqm_u32 calls = 0;
  zoxqm_f64 total = 0;  // seconds
};

// Written by its owning thread, while a dump or reset may come from another thread, hence the
// mutex. The depth is the number of callbacks now open on the owner; start and current mean
// something only while it is above 0.
struct ProfileTable {
  std::mutex mutex;
  // Under the mutex:
  std::map<const void*, ProfileEntry> entries;
  int depth = 0;
  const void* current = nullptr;  // the outermost callback running
  _zoxqmTimeValueRec start = {};
  bool reset = false;
};

// Taken before a table's own mutex wherever both are held, so that a dump and a reset cannot
// deadlock.
std::mutex gProfileMutex;
std::list<ProfileTable*> gProfiles;  // under gProfileMutex
std::atomic<zoxqm_u32> gProfilingFlags{0};

// The thread's table, listed while the thread lives.
struct ThreadProfile {
  ProfileTable* table = nullptr;
  // Unlisting under the list's mutex waits out a dump or reset that is walking the tables, so the
  // delete after it needs no lock. A second call finds null and does nothing; a later profiled
  // callback on the thread makes a new table.
  void release() {
    if (table == nullptr) return;
    {
      std::lock_guard<std::mutex> hold(gProfileMutex);
      gProfiles.remove(table);
    }
    delete table;
    table = nullptr;
  }
  ~ThreadProfile() { release(); }
};
thread_local ThreadProfile tProfile;

// Returns null when memory runs out; the callback then goes unmeasured.
ProfileTable* threadTable() {
  if (tProfile.table != nullptr) return tProfile.table;
  ProfileTable* t = new (std::nothrow) ProfileTable;
  if (t == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(gProfileMutex);
  gProfiles.push_back(t);
  tProfile.table = t;
  return t;
}

// The nanoseconds are converted before subtracting because their difference may be negative: from
// 10 s 900000000 ns to 12 s 100000000 ns gives 2 - 0.8 = 1.2 s.
zoxqm_f64 secondsSince(const _zoxqmTimeValueRec& start) {
  _zoxqmTimeValueRec now;
  _zoxqm_GetCurrentTime(&now);
  return static_cast<zoxqm_f64>(now.sec - start.sec) +
         (static_cast<zoxqm_f64>(now.nsec) - static_cast<zoxqm_f64>(start.nsec)) / 1e9;
}

void dumpProfiles() {
  std::lock_guard<std::mutex> all(gProfileMutex);
  for (ProfileTable* t : gProfiles) {
    std::lock_guard<std::mutex> hold(t->mutex);
    _zoxqm_derror("%32s:\t%10s\t%20s", "Function", "Count", "Consumed");
    for (const auto& e : t->entries) {
      char address[48];
      // The function's address prints as a decimal whole number, so 0x1000 appears as 4096.
      snprintf(address, sizeof address, "%.0f",
               static_cast<double>(reinterpret_cast<uintptr_t>(e.first)));
      _zoxqm_derror("%32s:\t%10d\t%20.6f", address, static_cast<int>(e.second.calls),
                    e.second.total);
    }
  }
  _zoxqm_derror("%s", "");
}

// Narrows a figure to fit the %15u columns; with a 32-bit unsigned, 5 GiB would print as
// 1073741824.
unsigned u(zoxqm_u64 v) { return static_cast<unsigned>(v); }

void dumpMemory() {
  _zoxqm_derror("Memory:");
  struct Pool {
    const char* label;
    zoxqm_u64 (*figures)(zoxqm_u32*, zoxqm_u32*);
  } pools[] = {
      {"Msg pool:", _zoxqmMsg_PoolMemory},
      {"Buffer pool:", _zoxqmBuffer_PoolMemory},
      {"Packet pool:", packetPoolMemory},
      {"Accumulator pool:", accumulatorPoolMemory},
      {"Queue entry pool:",
       [](zoxqm_u32* allocated, zoxqm_u32* available) -> zoxqm_u64 {
         *allocated = inboundPoolFigures(available);
         // This pool reports entry counts only, so its bytes are worked out from the entry size.
         return static_cast<zoxqm_u64>(*allocated) * sizeof(InboundBuffer);
       }},
  };
  for (const Pool& p : pools) {
    zoxqm_u32 allocated = 0, available = 0;
    const zoxqm_u64 bytes = p.figures(&allocated, &available);
    _zoxqm_derror("\t%-18s%15u%15u%15u.", p.label, u(bytes), allocated, available);
  }
  McastModule& module = mcastModule();
  const McastPoolStats net = module.ngdpPoolStats();
  _zoxqm_derror("\t%-18s%15u%15u%15u%15u%15u.", "Net pool:", u(net.figures[0]), u(net.figures[1]),
                u(net.figures[2]), u(net.figures[3]), u(net.figures[4]));
  zoxqm_u32 ipq[8] = {};
  const zoxqm_u64 ipqBytes =
      _zoxqmIPQ_PoolMemory(&ipq[0], &ipq[1], &ipq[2], &ipq[3], &ipq[4], &ipq[5], &ipq[6], &ipq[7]);
  _zoxqm_derror("\t%-18s%15u%15u%15u%15u%15u", "IPQ pools:", u(ipqBytes), ipq[0], ipq[1], ipq[2],
                ipq[3]);
  // Second row of the IPQ figures: the blank label and blank bytes column keep the last four under
  // the first four, and the full stop comes only here.
  _zoxqm_derror("\t%-18s%15s%15u%15u%15u%15u.", "", "", ipq[4], ipq[5], ipq[6], ipq[7]);
  _zoxqm_derror("\t%-18s%15u.", "Multicast send:", u(module.ngdpCountSendPackets()));
  _zoxqm_derror("\t%-18s%15u.", "Multicast receive:", u(module.ngdpCountReceiveBytes()));
  _zoxqm_derror("\t%-18s%15u.", "Unicast send:", u(module.ngdpCountUnicastBytes()));
  _zoxqm_derror("\t%-18s%15u.", "From net:", inboundEntriesInUse());
  zoxqm_u32 buffers = 0;
  zoxqm_u64 memory = 0, bytes = 0;
  clientBacklogTotals(&buffers, &memory, &bytes);
  _zoxqm_derror("\t%-18s%15u%15u%15u.", "To clients:", buffers, u(memory), u(bytes));
  zoxqm_u32 neighborBuffers = 0;
  zoxqm_u64 neighborMessages = 0, neighborBytes = 0;
  const RouterHooks* router = routerHooks();
  // Without a router table the zeros set above are printed, so the report has the same rows in
  // every daemon.
  if (router != nullptr && router->neighborBacklogTotals != nullptr)
    router->neighborBacklogTotals(&neighborBuffers, &neighborMessages, &neighborBytes);
  _zoxqm_derror("\t%-18s%15u%15u%15u.", "To neighbors:", neighborBuffers, u(neighborMessages),
                u(neighborBytes));
  _zoxqm_derror("%s", "");
}

}  // namespace

void setProfilingFlags(zoxqm_u32 flags) { gProfilingFlags.store(flags); }
zoxqm_u32 profilingFlags() { return gProfilingFlags.load(); }

void profileCallback(const void* function, void*) {
  ProfileTable* t = threadTable();
  if (t == nullptr) return;
  std::lock_guard<std::mutex> hold(t->mutex);
  // A reset drops any measurement in progress. If it comes while an outer callback runs, that
  // callback's closing call finds depth 0 and counts nothing, while a callback nested after the
  // reset is measured as outermost.
  if (t->reset) {
    t->reset = false;
    t->depth = 0;
    t->current = nullptr;
    // The rows stay listed with zero figures instead of being erased.
    for (auto& e : t->entries) e.second = ProfileEntry{};
  }
  if (function != nullptr) {
    // A function that has only run nested therefore shows a row with count 0.
    t->entries[function];  // listed from its first call
    if (t->depth++ == 0) {
      t->current = function;
      _zoxqm_GetCurrentTime(&t->start);
    }
    return;
  }
  // A surplus closing call stops at the first test, which keeps the depth from going negative. A
  // nested one, say from depth 2 to 1, returns without counting.
  if (t->depth == 0 || --t->depth != 0) return;
  ProfileEntry& e = t->entries[t->current];
  ++e.calls;
  e.total += secondsSince(t->start);
}

zoxqm_bool profileDispatchedCallback(const void* function, void* closure) {
  // Only the opening call looks at the flag. A closing call goes through even if profiling was
  // switched off meanwhile, so the depth still comes back to 0.
  if (function != nullptr && (profilingFlags() & kProfileCallbacks) == 0) return ZOXQM_FALSE;
  profileCallback(function, closure);
  return ZOXQM_TRUE;
}

void freeThreadProfile() { tProfile.release(); }

void resetProfiles() {
  std::lock_guard<std::mutex> all(gProfileMutex);
  for (ProfileTable* t : gProfiles) {
    std::lock_guard<std::mutex> hold(t->mutex);
    // Only marks the table; a dump made before the owner's next profiled call still shows the old
    // figures.
    t->reset = true;
  }
}

void writeDiagnosticsDump(zoxqm_u32 flags) {
  // The bits are independent: 3 writes the profiles and then the memory report, 0 writes nothing.
  if ((flags & kProfileCallbacks) != 0) dumpProfiles();
  if ((flags & kProfileMemory) != 0) dumpMemory();
}

void logMemoryPools() { writeDiagnosticsDump(kProfileMemory); }

void onStatisticsTimer(zoxqmEvent, zoxqmMsg, void*) { writeDiagnosticsDump(profilingFlags()); }

// Tables of ended threads went with them; the rest go at release.
void freeProfileList() {
  std::lock_guard<std::mutex> all(gProfileMutex);
  // Empties the tables but leaves them listed, since each belongs to its thread's ThreadProfile,
  // which unlists and deletes it.
  for (ProfileTable* t : gProfiles) t->entries.clear();
}
