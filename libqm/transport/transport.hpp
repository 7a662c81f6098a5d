// C++ side of the transport record (transport.h).
#pragma once

#include "libqm/runtime/obj_ref.hpp"
#include "libqm/transport/transport.h"

namespace zoxqm::transport {

// A transport held by id: a reference, and the transport lock when asked,
// both given back when it goes out of scope. Any failed lookup is
// ZOXQM_INVALID_TRANSPORT to callers.
using TransportRef = rt::ObjectRef<_zoxqmTransport, ZOXQM_OBJ_TRANSPORT>;

}  // namespace zoxqm::transport
