// Fixture of the layer check.
#include "libqm/transport/transport.h"
