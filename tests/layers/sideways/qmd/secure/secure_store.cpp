// Fixture of the layer check.
#include "qmd/core/network.h"
#include "qmd/ngdp/ngdp_module.h"
