// Fixture of the layer check.
#pragma once
#include "libqm/msg/msg.h"
