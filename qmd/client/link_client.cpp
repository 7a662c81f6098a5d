// Link sessions: a negotiated stream becomes a session whose data and
// peer-gone callbacks run on the IO thread.
#include "qmd/client/link_client.h"

#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "qmd/client/client_end.h"
#include "qmd/client/client_messages.h"
#include "qmd/client/client_session.h"
#include "qmd/client/client_table.h"
#include "qmd/client/slow_consumer.h"
#include "zoxqm/status.h"

void createLinkClient(_zoxqmIPQ stream) {
  ClientSession* session = createClient(false);
  if (session == nullptr) {
    (void)_zoxqmIPQ_Destroy(stream, ZOXQM_FALSE);  // nothing was sent on it yet
    return;
  }
  session->link = stream;
  enterLiveSession(session);
  // The stream's reference, given back by its completion.
  retainClient(session);
  zoxqm_status st = _zoxqmIPQ_SetCompletionArg(stream, session);
  if (st == ZOXQM_OK) st = setClientLimits(stream, session);
  if (st == ZOXQM_OK)
    st = _zoxqmIPQ_SetPeerGoneCB(stream, ZOXQM_EVM_IO_QUEUE, onClientPeerGone, session);
  if (st == ZOXQM_OK) st = _zoxqmIPQ_SetDataCB(stream, ZOXQM_EVM_IO_QUEUE, onClientData, session);
  if (st != ZOXQM_OK) {
    _zoxqm_derror("unable to start reading client link: %s.", zoxqmStatus_GetText(st));
    endClientSession(nullptr, session);
  }
  releaseClient(session);  // the creator's
}
