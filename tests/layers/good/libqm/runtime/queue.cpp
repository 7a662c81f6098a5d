// Fixture of the layer check.
#include "libqm/runtime/open_state.h"
#include "libqm/trace.h"
#include "libqm/zoxqm.h"
