// Fixture of the layer check.
#pragma once
