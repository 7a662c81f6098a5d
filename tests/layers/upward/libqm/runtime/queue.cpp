// Fixture of the layer check.
#include "libqm/zoxqm_open.h"
