// Fixture of the layer check.
#include "qmd/core/network.h"
#include "qmd/mcast/mcast_module.h"
