// Virtual circuits, the library's side (vtport.cpp).
#pragma once

#include "libqm/transport/transport.h"

namespace zoxqm::transport {

// The monitor's tick in seconds (10 for every program). Tests shorten it,
// before they make circuits, so that heartbeats and time-outs come in
// seconds; a circuit keeps the tick it connected with.
void SetVcMonitorTick(double seconds);
double VcMonitorTick();

// A new transport record of `type` with the parts every kind has, holding
// the creation reference; nullptr without memory (tport.cpp).
_zoxqmTransport NewTransportRecord(_zoxqmTransportType type);

}  // namespace zoxqm::transport
