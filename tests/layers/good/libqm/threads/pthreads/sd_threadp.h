// Fixture of the layer check.
#pragma once
#include "zoxqm/types.h"
