// The status pages' reads of the daemon manager's maps.
#pragma once

#include "qmd/admin/admin_status_reads.h"

// Fills the manager pages' readers of `reads`.
void addManagerStatusReads(AdminStatusReads* reads);
