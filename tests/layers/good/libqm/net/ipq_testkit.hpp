// Fixture of the layer check.
#pragma once
#include "libqm/zoxqm_open.h"
#include "qm_test.hpp"
