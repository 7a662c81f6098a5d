// The VTQ client and utility libraries' headers. The build names where
// they are: today the stand-in of fakes/vtq, the only VTQ libraries this
// project builds against.
#pragma once

#include "zox.h"
#include "zoxutil.h"
