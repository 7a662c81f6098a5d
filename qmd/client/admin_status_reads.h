// The status pages' reads of the services, their networks and hosts, and
// the client sessions: copies made under the owners' locks.
#pragma once

#include "qmd/admin/admin_status_reads.h"

// The readers of this piece (the daemon manager's stay NULL here; its
// piece fills them in).
AdminStatusReads clientStatusReads();
