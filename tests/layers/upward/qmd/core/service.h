// Fixture of the layer check.
#pragma once
#include "qmd/process/options.h"
