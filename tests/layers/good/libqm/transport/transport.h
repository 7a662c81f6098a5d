// Fixture of the layer check.
#pragma once
#include "libqm/runtime/open_state.h"
