// Fixture of the layer check.
#include "qmd/core/service.h"
