// Fixture of the layer check.
#include "libqm/zoxqm_open.h"

#include "libqm/trace.h"
#include "libqm/transport/transport.h"
