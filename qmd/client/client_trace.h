// The client traffic trace of -debug 10.
#pragma once

#include "qmd/client/client_session.h"

// "[<service port>, <direction> client <id>]: <message text>." when debug
// bit 10 is set; "{ unable to convert }" stands for a message without a
// text form. direction: "from" or "to".
void traceClientMessage(const ClientSession* session, const char* direction, zoxqmMsg message);
