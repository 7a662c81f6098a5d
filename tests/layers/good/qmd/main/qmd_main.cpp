// Fixture of the layer check.
#include "qmd/core/service.h"
#include "qmd/ngdp/ngdp_module.h"
