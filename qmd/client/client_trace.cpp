/*
 * Writes one client message as a line of debug output, and converts it to text only when the
 * reliability bit is set.
 */
#include "qmd/client/client_trace.h"

#include <arpa/inet.h>

#include "libqm/platform/derror.h"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"

void traceClientMessage(const ClientSession* session, const char* direction, zoxqmMsg message) {
  if (!debugBit(kDebugReliability)) return;
  const char* text = nullptr;
  if (zoxqmMsg_ConvertToString(message, &text) != ZOXQM_OK || text == nullptr)
    text = "{ unable to convert }";
  // A double holds any 32-bit id exactly.
  _zoxqm_derror("[%d, %s client %.0f]: %s.", ntohs(session->servicePort), direction,
                static_cast<double>(session->clientId), text);
}
