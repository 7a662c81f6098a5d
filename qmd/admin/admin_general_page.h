// The General Information page, "index.html": who and where this daemon
// is, in the general layout.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"

ZOXQM_NODISCARD zoxqm_status adminGeneralPageCreate();
void adminGeneralPageFree();
// The page handler (on the page thread).
void onAdminGeneralPage(zoxqmEvent event, zoxqmMsg request, void* closure);
