// Fixture of the layer check.
#include "libqm/net/ipq_testkit.hpp"
#include "libqm/transport/transport.h"
#include "qm_test.hpp"
