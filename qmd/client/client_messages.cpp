// The entry of a client's batch.
#include "qmd/client/client_messages.h"

#include <string.h>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/client/client_init.h"
#include "qmd/client/client_trace.h"
#include "zoxqm/msg.h"

namespace {

// The envelope fields the handling needs.
struct Envelope {
  char type = '\0';  // first letter of "mtype"; '\0' when there is none
  bool corrupt = false;
};

// Reads "mtype" and checks "return" and "sub"; "cid" is read where it is
// used. A reply subject must be a text of at most 254 characters whose
// length matches its field; a subject must parse.
Envelope scanEnvelope(zoxqmMsg m) {
  Envelope e;
  const char* type = nullptr;
  if (zoxqmMsg_GetStringEx(m, "mtype", &type, 0) == ZOXQM_OK && type != nullptr) e.type = type[0];
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(m, "return", &f, 0) == ZOXQM_OK) {
    const char* text = f.data.str;
    if (f.type != ZOXQMMSG_TYPE_STRING || text == nullptr || f.size == 0 || f.size > 255 ||
        strnlen(text, f.size) != f.size - 1) {
      _zoxqm_derror("corrupt reply subject found during envelope processing.");
      e.corrupt = true;
      return e;
    }
  }
  if (zoxqmMsg_GetFieldEx(m, "sub", &f, 0) == ZOXQM_OK && _zoxqmMsg_GetSubjectLight(m) == nullptr) {
    _zoxqm_derror("corrupt message subject found during envelope processing.");
    e.corrupt = true;
  }
  return e;
}

}  // namespace

void handleClientMessages(ClientSession* session, _zoxqmDpa batch) {
  std::unique_lock<std::recursive_mutex> lock(session->mutex);
  zoxqm_u32 i = 0;
  if (session->active) {
    retainClient(session);
    for (; i < batch->nU; ++i) {
      zoxqmMsg m = static_cast<zoxqmMsg>(batch->a[i]);
      const Envelope e = scanEnvelope(m);
      bool goOn = true;
      if (e.corrupt) {
        // skipped
      } else if (e.type == '\0') {
        _zoxqm_derror("Invalid msg received from client!");
      } else if (session->session.empty() && e.type != 'I') {
        _zoxqm_derror("Invalid msg from client prior to initialization completion.");
      } else {
        traceClientMessage(session, "from", m);
        m->clientId = session->clientId;
        if (e.type == 'I') goOn = handleClientInit(session, m, lock);
        // Publishing, listening and settings are handled with client
        // publishing and subscriptions.
      }
      zoxqmMsg_Destroy(m);
      batch->a[i] = nullptr;
      if (!goOn || !session->active) {
        ++i;
        break;
      }
    }
    lock.unlock();
    releaseClient(session);
  } else {
    lock.unlock();
  }
  for (; i < batch->nU; ++i) {
    if (batch->a[i] != nullptr) zoxqmMsg_Destroy(static_cast<zoxqmMsg>(batch->a[i]));
    batch->a[i] = nullptr;
  }
  batch->nU = 0;
}

void onClientData(_zoxqmIPQ, _zoxqmDpa batch, void* session) {
  handleClientMessages(static_cast<ClientSession*>(session), batch);
}
