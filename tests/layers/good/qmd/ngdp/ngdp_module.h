// Fixture of the layer check.
#pragma once
#include "libqm/msg/msg.h"
#include "qmd/mcast/mcast_module.h"
