// Advisories about the module's error kinds, made by the daemon core.
#pragma once

#include "libqm/containers/dpa.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct DaemonService;

// "_QM.<class>.SYSTEM.<name>" of the error table's row for `kind`, with
// "host" (dotted), "lost" (when count is not 0), "scid" (port, host order)
// and "cid" (the reuse port, when set); local-only, from the service's
// interface to its send address. Appended to `list`. 19 when it cannot be
// made ("out of memory issuing ngdp error report for host %s.").
zoxqm_status buildNgdpErrorAdvisory(DaemonService* service, zoxqm_u32 kind, zoxqm_ipaddr32 host,
                                    zoxqm_ipport16 port, zoxqm_u32 count, _zoxqmDpa list);
