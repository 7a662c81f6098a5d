// Fixture of the layer check.
#include "qmd/client/client_table.h"
#include "qmd/core/network.h"
