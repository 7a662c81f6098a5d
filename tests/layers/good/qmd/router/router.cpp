// Fixture of the layer check.
#include "qmd/process/options.h"
