// Fixture of the layer check.
#pragma once
#include "libqm/platform/sd_thread.h"
