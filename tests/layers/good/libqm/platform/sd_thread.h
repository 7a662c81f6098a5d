// Fixture of the layer check.
#pragma once
#include "libqm/threads/pthreads/sd_threadp.h"
#include "zoxqm/types.h"
