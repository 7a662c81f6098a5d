// Error advisories of the module's error table.
#include "qmd/core/error_advisories.h"

#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/transport/transport.h"
#include "qmd/core/distribution.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/core/service_text.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/process/options.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"

// Turns error reports from a network into advisories for the service's local clients, and keeps
// the service's alert list. reportNgdpError advises the first report of a (host, port) at once and
// sums repeats in errorCounts; onNgdpErrorTimer turns those sums into advisories and forgets pairs
// that stayed quiet. Separately, takeServiceSnapshot compares the statistics with the copy saved
// last time to make alerts and rates. The tables, timers and alerts belong to the DaemonService
// and are used while it is locked.
zoxqm_status buildNgdpErrorAdvisory(DaemonService* service, zoxqm_u32 kind, zoxqm_ipaddr32 host,
                                    zoxqm_ipport16 port, zoxqm_u32 count, _zoxqmDpa list) {
  const DottedAddress hostDotted(host);
  const char* hostText = hostDotted.text;
  const NgdpErrorText text = ngdpErrorText(kind);
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m);
  if (s == ZOXQM_OK) _zoxqmMsg_SetDaemonMade(m);
  if (s == ZOXQM_OK)
    s = _zoxqmTransport_BuildAdvisory(m, text.errorClass, "SYSTEM", text.name, text.description);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "host", hostText, 0);
  // The field is an I32 on the wire; a count past its range is shown as
  // the largest it holds, never as a negative number.
  if (s == ZOXQM_OK && count != 0)
    s = zoxqmMsg_AddI32Ex(m, "lost", static_cast<zoxqm_i32>(std::min<zoxqm_u32>(count, INT32_MAX)),
                          0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU16Ex(m, "scid", ntohs(port), 0);
  if (s == ZOXQM_OK && gDaemonOptions.reusePort != 0)
    s = zoxqmMsg_AddU16Ex(m, "cid", ntohs(gDaemonOptions.reusePort), 0);
  if (s == ZOXQM_OK) _zoxqmMsg_StampMagicAndLength(m);
  // From here the list's owner releases the message. When the add fails the list does not hold it,
  // so the branch below destroys it.
  if (s == ZOXQM_OK && !_zoxqmDpa_Add(list, m)) s = ZOXQM_NO_MEMORY;
  if (s != ZOXQM_OK) {
    if (m != nullptr) zoxqmMsg_Destroy(m);
    _zoxqm_derror("out of memory issuing ngdp error report for host %s.", hostText);
    return ZOXQM_NO_MEMORY;
  }
  m->port = service->port;
  m->source = service->interfaceAddress;
  m->destination = service->sendAddress;
  m->localOnly = 1;
  return ZOXQM_OK;
}

namespace {

constexpr zoxqm_f64 kSnapshotFirst = 1;
constexpr zoxqm_f64 kSnapshotInterval = 10;
// In seconds and compared with >: an alert aged 86399 stays, one aged 86400, a full day, goes.
constexpr zoxqm_i32 kAlertLifetime = 86399;

// Host in the upper 32 bits, port in the lower 16, both in network order as passed in. The cast
// comes before the shift, which would otherwise overflow 32 bits. The timer takes the key apart
// with >> 32 and & 0xFFFF, so both places must change together.
zoxqm_u64 errorKey(zoxqm_ipaddr32 host, zoxqm_ipport16 port) {
  return static_cast<zoxqm_u64>(host) << 32 | port;
}

// Advisories made for the service go out on its send network: to the
// local clients, not to the wire (they are local-only). Service locked
// once.
void distributeAdvisories(DaemonService* service, _zoxqmDpa list) {
  // Empty after a quiet tick, or when no advisory could be built.
  if (list->nU == 0) return;
  distributeMessages(service->sendNetwork, MessageBatch{list}, Route::AnnounceLocal);
}

}  // namespace

void reportNgdpError(DaemonNetwork* network, zoxqm_u32 kind, zoxqm_ipaddr32 host,
                     zoxqm_ipport16 port, zoxqm_u32 count) {
  // By the port, fixed at creation: the network's mutex comes after the
  // service's in the lock order.
  DaemonService* service = nullptr;
  if (!acquireService(&service, network->port)) return;
  countStatistic(service, network->address[0], static_cast<int>(kind), count);
  // The hosts of the snapshot's alert; kept here, where the service is
  // locked (the inbound threads build advisories without its lock).
  if (host != 0 && kind < STAT_ERROR_KINDS) service->errorHosts[kind].insert(host);
  if (kind >= STAT_ERROR_KINDS) {
    // Not a kind of the table: advised, never summed.
    _zoxqmDpa list = _zoxqmDpa_Create(2);
    if (list != nullptr &&
        buildNgdpErrorAdvisory(service, kind, host, port, count, list) == ZOXQM_OK)
      distributeAdvisories(service, list);
    if (list != nullptr) {
      releaseMessages(list, true);
      _zoxqmDpa_Destroy(list);
    }
    unlockService(service);
    return;
  }
  auto& table = service->errorCounts[kind];
  const zoxqm_u64 key = errorKey(host, port);
  auto it = table.find(key);
  if (it != table.end()) {
    // The sum stops at UINT32_MAX instead of wrapping: with 0xFEFFFFF0 stored only 0x0100000F more
    // fits, so a second 0xFEFFFFF0 gives UINT32_MAX.
    it->second = count > UINT32_MAX - it->second ? UINT32_MAX : it->second + count;
  } else {
    // Starts at 0 because this report's count goes out right now. Ten reports of 1 give an
    // advisory with 1 at once and one with 9 at the next tick; storing the count here would report
    // it twice.
    table.emplace(key, 0);
    _zoxqmDpa list = _zoxqmDpa_Create(2);
    if (list == nullptr) {
      _zoxqm_derror("out of memory reporting NGDP error '%s' from host %s with count %u.",
                    ngdpErrorText(kind).description, DottedAddress(host).text, count);
    } else {
      if (buildNgdpErrorAdvisory(service, kind, host, port, count, list) == ZOXQM_OK)
        distributeAdvisories(service, list);
      releaseMessages(list, true);
      _zoxqmDpa_Destroy(list);
    }
  }
  // Tried on repeats as well as first reports, so a timer that failed to start gets another chance
  // with the next report.
  if (service->active && service->errorTimer == 0 &&
      !startServiceTimer(service, &service->errorTimer, onNgdpErrorTimer, 1.0))
    _zoxqm_derror("out of memory reporting NGDP error '%s' from host %s with count %u.",
                  ngdpErrorText(kind).description, DottedAddress(host).text, count);
  unlockService(service);
}

void onNgdpErrorTimer(zoxqmEvent event, zoxqmMsg, void* closure) {
  DaemonService* service = static_cast<DaemonService*>(closure);
  if (!acquireService(&service, service->port)) return;
  // A callback of a timer that was stopped or replaced while it waited for the lock must not touch
  // the sums.
  if (service->errorTimer != event) {
    unlockService(service);
    return;
  }
  // Without a list the sums are still set to 0 and the timer goes on, but this tick advises
  // nothing.
  _zoxqmDpa list = _zoxqmDpa_Create(2);
  bool reported = false;
  for (zoxqm_u32 kind = 0; kind < STAT_ERROR_KINDS; ++kind) {
    auto& table = service->errorCounts[kind];
    for (auto it = table.begin(); it != table.end();) {
      if (it->second == 0) {
        // No report since the last tick: the pair is forgotten, and its next report counts as a
        // first one again. The erase gives the next position, so the loop header has no increment.
        it = table.erase(it);
        continue;
      }
      reported = true;
      if (list != nullptr)
        (void)buildNgdpErrorAdvisory(service, kind, static_cast<zoxqm_ipaddr32>(it->first >> 32),
                                     static_cast<zoxqm_ipport16>(it->first & 0xFFFF), it->second,
                                     list);  // its failure is logged there
      it->second = 0;
      ++it;
    }
  }
  // Nothing reported means that every entry was 0 and has been erased, so the tables are empty
  // when the timer stops.
  if (!reported) stopServiceTimer(service, &service->errorTimer);
  if (list != nullptr) {
    distributeAdvisories(service, list);
    releaseMessages(list, true);
    _zoxqmDpa_Destroy(list);
  }
  unlockService(service);
}

void startSnapshotTimer(DaemonService* service) {
  // A running timer is left alone; moving snapshotTime under it would shorten the interval the
  // next rates are divided by.
  if (service->snapshotTimer != 0) return;
  service->snapshotTime = static_cast<zoxqm_i32>(time(nullptr));
  (void)startServiceTimer(service, &service->snapshotTimer, onServiceSnapshotTimer,
                          kSnapshotFirst);  // without it the service only has no alerts
}

void onServiceSnapshotTimer(zoxqmEvent event, zoxqmMsg, void* closure) {
  DaemonService* service = static_cast<DaemonService*>(closure);
  if (!acquireService(&service, service->port)) return;
  if (service->snapshotTimer == event) {
    (void)zoxqmEvent_ResetTimerInterval(event, kSnapshotInterval);  // stays at 1 s otherwise
    takeServiceSnapshot(service, static_cast<zoxqm_i32>(time(nullptr)));
  }
  unlockService(service);
}

void takeServiceSnapshot(DaemonService* service, zoxqm_i32 now) {
  // One copy serves the comparison, the rates and the new base. Other threads may count meanwhile;
  // what they add after this copy falls into the next snapshot instead of being lost.
  zoxqm_u64 current[STAT_COUNT];
  for (int i = 0; i < STAT_COUNT; ++i)
    current[i] = service->statistics[i].load(std::memory_order_relaxed);
  for (int kind = 0; kind < STAT_ERROR_KINDS; ++kind) {
    if (current[kind] <= service->snapshot[kind]) continue;
    const auto& hosts = service->errorHosts[kind];
    // The alert carries the start of the interval, not its end.
    service->alerts.push_back(
        ServiceAlert{service->snapshotTime, static_cast<zoxqm_u32>(kind),
                     std::vector<zoxqm_ipaddr32>(hosts.begin(), hosts.end())});
  }
  // Also cleared for kinds without an alert, so the next alert lists only hosts of its own
  // interval.
  for (auto& hosts : service->errorHosts) hosts.clear();
  const zoxqm_i32 elapsed = now - service->snapshotTime;
  // The time is wall clock: when it stood still or went back, the old rates stay and nothing is
  // divided by 0. Otherwise 100 packets more in 10 seconds give 10.0.
  if (elapsed > 0) {
    for (int k = STAT_PACKETS_RECEIVED; k < STAT_COUNT; ++k)
      service->rates[k - STAT_PACKETS_RECEIVED] =
          static_cast<zoxqm_f64>(current[k] - service->snapshot[k]) / elapsed;
  }
  for (int i = 0; i < STAT_COUNT; ++i) service->snapshot[i] = current[i];
  service->snapshotTime = now;
  // Alerts are appended as time passes, so the oldest is at the front and the loop can stop at the
  // first one young enough.
  while (!service->alerts.empty() && now - service->alerts.front().time > kAlertLifetime)
    service->alerts.pop_front();
}
