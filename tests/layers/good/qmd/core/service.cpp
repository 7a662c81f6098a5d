// Fixture of the layer check.
#include "service.h"

#include "libqm/zoxqm_open.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/process/options.h"
#include "zoxqm/types.h"
