// Advisories about the multicast module's error kinds (qmd/mcast/mcast_errors.h),
// made by the daemon core, and the alert snapshot of a service.
#pragma once

#include "libqm/containers/dpa.h"
#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct DaemonService;

// "_QM.<class>.SYSTEM.<name>" of the error table's row for `kind`, with
// "host" (dotted), "lost" (when count is not 0), "scid" (port, host order)
// and "cid" (the reuse port, when set); local-only, from the service's
// interface to its send address. Appended to `list`. ZOXQM_NO_MEMORY when it
// cannot be made ("out of memory issuing ngdp error report for host %s.").
ZOXQM_NODISCARD zoxqm_status buildNgdpErrorAdvisory(DaemonService* service, zoxqm_u32 kind,
                                                    zoxqm_ipaddr32 host, zoxqm_ipport16 port,
                                                    zoxqm_u32 count, _zoxqmDpa list);

struct DaemonNetwork;

// An error of the table reported on a network (the module's timer thread):
// counted on the service, advised at once on the first report of a
// (host, port), summed per second after that. Called without locks.
void reportNgdpError(DaemonNetwork* network, zoxqm_u32 kind, zoxqm_ipaddr32 host,
                     zoxqm_ipport16 port, zoxqm_u32 count);
// The 1 s summing timer: one advisory per (kind, host, port) that was
// reported in the second; stops after a quiet second.
void onNgdpErrorTimer(zoxqmEvent event, zoxqmMsg message, void* closure);

// The alert snapshot: first after 1 s, then every 10 s while the service is
// active. Service locked.
void startSnapshotTimer(DaemonService* service);
void onServiceSnapshotTimer(zoxqmEvent event, zoxqmMsg message, void* closure);
// One snapshot now: alerts for the error kinds whose counter grew, the six
// rates, alerts older than a day dropped. Service locked.
void takeServiceSnapshot(DaemonService* service, zoxqm_i32 now);
