// Fixture of the layer check.
#include "qmd/ngdp/ngdp_module.h"
#include "qmd/core/network.h"
