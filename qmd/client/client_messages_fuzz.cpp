// Feeds arbitrary frames, as one batch from a named link session, into the
// client message handling of a daemon core on this host: publishes, listens,
// cancels, settings and inits in any order and shape. The session's stream
// is a connected local socket pair whose client end is drained, so what the
// daemon delivers back is written and read for real.
//
// Input: frames, each a big-endian u16 length and that many bytes of a
// message's wire form. After each input the session's subscriptions and
// settings are taken back, so nothing grows from run to run; a session that
// an input ended (a refused init) is replaced by a new one.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "libqm/containers/buffer.h"
#include "libqm/msg/msg.h"
#include "libqm/net/ipq.h"
#include "libqm/net/sd_tcp.h"
#include "libqm/runtime/evm.h"
#include "qmd/client/client_end.h"
#include "qmd/client/client_messages.h"
#include "qmd/client/client_steps.h"
#include "qmd/client/client_subscriptions.h"
#include "qmd/client/client_table.h"
#include "qmd/client/link_client.h"
#include "qmd/core/core_harness.hpp"
#include "qmd/core/host_status.h"
#include "qmd/daemon/daemon_steps.h"
#include "zoxqm/msg.h"

namespace {

// The client end of the link: everything the daemon writes is dropped.
_zoxqmIPQ gClientEnd = nullptr;
ClientSession* gSession = nullptr;  // one reference
std::string gDir;

void drain(_zoxqmIPQ, _zoxqmDpa batch, void*) {
  for (zoxqm_u32 i = 0; i < batch->nU; ++i) zoxqmMsg_Destroy(static_cast<zoxqmMsg>(batch->a[i]));
  batch->nU = 0;
}

void ignoreGone(_zoxqmIPQ, void*) {}

zoxqmMsg initMessage(const char* session) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  (void)zoxqmMsg_AddStringEx(m, "mtype", "I", 0);
  if (session != nullptr) (void)zoxqmMsg_AddStringEx(m, "session", session, 0);
  (void)zoxqmMsg_AddStringEx(m, "service", "7500", 0);
  (void)zoxqmMsg_AddStringEx(m, "network", "127.0.0.1", 0);
  (void)zoxqmMsg_AddI32Ex(m, "vmaj", 8, 0);
  return m;
}

// A connected local pair: the daemon's end becomes a link session, named
// by both inits.
bool newSession() {
  if (gClientEnd != nullptr) (void)_zoxqmIPQ_DestroyEx(gClientEnd, ZOXQM_FALSE, nullptr);
  gClientEnd = nullptr;
  if (gSession != nullptr) {
    endClientSession(nullptr, gSession);
    releaseClient(gSession);
    gSession = nullptr;
  }
  _zoxqmTcpSocket listener = nullptr, client = nullptr, server = nullptr;
  const std::string path = gDir + "/ipc.fuzz";
  unlink(path.c_str());
  bool ok = _zoxqmTcpSocket_CreateListen(&listener, ZOXQMTCPSOCKET_GUILD_NONE, ZOXQM_EVM_IO_QUEUE,
                                         ZOXQM_TRUE) == ZOXQMTCPSOCKET_OK &&
            _zoxqmTcpSocket_CreateConnect(&client, ZOXQMTCPSOCKET_GUILD_NONE, ZOXQM_EVM_IO_QUEUE,
                                          ZOXQM_TRUE) == ZOXQMTCPSOCKET_OK &&
            _zoxqmTcpSocket_BindLocal(listener, path.c_str()) == ZOXQMTCPSOCKET_OK &&
            _zoxqmTcpSocket_Listen(listener) == ZOXQMTCPSOCKET_OK;
  if (ok) {
    const _zoxqmTcpSocketError e = _zoxqmTcpSocket_ConnectLocal(client, path.c_str());
    ok = (e == ZOXQMTCPSOCKET_OK || e == ZOXQMTCPSOCKET_WOULDBLOCK) &&
         _zoxqmTcpSocket_Accept(listener, &server, ZOXQM_EVM_IO_QUEUE) == ZOXQMTCPSOCKET_OK &&
         _zoxqmTcpSocket_WaitForConnectionComplete(client, 5) == ZOXQM_OK;
  }
  _zoxqmTcpSocket_Destroy(listener);
  _zoxqmIPQ daemonEnd = nullptr;
  ok = ok && _zoxqmIPQ_Create(&daemonEnd, nullptr, server) == ZOXQM_OK;
  if (ok) server = nullptr;
  ok = ok && _zoxqmIPQ_Create(&gClientEnd, nullptr, client) == ZOXQM_OK;
  if (ok) client = nullptr;
  ok = ok &&
       _zoxqmIPQ_SetPeerGoneCB(gClientEnd, ZOXQM_EVM_IO_QUEUE, ignoreGone, nullptr) == ZOXQM_OK &&
       _zoxqmIPQ_SetDataCB(gClientEnd, ZOXQM_EVM_IO_QUEUE, drain, nullptr) == ZOXQM_OK;
  _zoxqmTcpSocket_Destroy(client);
  _zoxqmTcpSocket_Destroy(server);
  if (!ok) return false;
  createLinkClient(daemonEnd, 30.0);
  std::vector<ClientSession*> live = liveSessions();
  for (ClientSession* s : live) {
    if (gSession == nullptr)
      gSession = s;
    else
      releaseClient(s);
  }
  if (gSession == nullptr) return false;
  _zoxqmDpa batch = _zoxqmDpa_Create(2);
  if (batch == nullptr) return false;
  if (zoxqmMsg m = initMessage(nullptr)) (void)_zoxqmDpa_Add(batch, m);
  if (zoxqmMsg m = initMessage("7F000001.fuzz")) (void)_zoxqmDpa_Add(batch, m);
  handleClientMessages(gSession, batch);
  _zoxqmDpa_Destroy(batch);
  std::lock_guard<std::recursive_mutex> hold(gSession->mutex);
  return gSession->active && !gSession->session.empty();
}

// What an input left goes: the session's subscriptions and settings, and
// the hosts its host advisories entered in the service's table.
void resetSession() {
  DaemonService* service = nullptr;
  if (acquireService(&service, htons(7500))) {
    dropEveryHostEntry(service);
    unlockService(service);
  }
  std::lock_guard<std::recursive_mutex> hold(gSession->mutex);
  removeClientFromNetworks(gSession->clientId.load(), gSession->hidden, gSession->vmaj <= 5,
                           nullptr, nullptr);
  gSession->subscriptionCount = 0;
  gSession->hidden = gSession->skipMarked = false;
  gSession->echo = true;
  gSession->descr.clear();
  gSession->http.clear();
}

bool setUp() {
  char tmpl[] = "/tmp/zoxqm-client-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  gDir = tmpl;
  // The run's socket folder goes with the process (libFuzzer ends by exit()).
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(gDir, ignored);
  });
  if (openLoopbackListenNetwork(deliverToClientSessions) == nullptr) return false;
  installClientDelivery();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  if (!ready) return 0;
  bool active = false;
  if (gSession != nullptr) {
    std::lock_guard<std::recursive_mutex> hold(gSession->mutex);
    active = gSession->active;
  }
  if (!active && !newSession()) return 0;
  _zoxqmDpa batch = _zoxqmDpa_Create(16);
  if (batch == nullptr) return 0;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (length > size - at) break;
    // As the stream makes them: a message over a buffer of the frame's
    // bytes, refused when its magic or length word is wrong.
    _zoxqmBuffer b = _zoxqmBuffer_Create(static_cast<zoxqm_u32>(length));
    if (b != nullptr) {
      memcpy(b->data, data + at, length);
      zoxqmMsg m = nullptr;
      if (length >= 8 && _zoxqmMsg_CreateFromBuffer(&m, b, 0) == ZOXQM_OK &&
          !_zoxqmDpa_Add(batch, m))
        zoxqmMsg_Destroy(m);
      _zoxqmBuffer_Release(b);
    }
    at += length;
  }
  handleClientMessages(gSession, batch);
  _zoxqmDpa_Destroy(batch);
  resetSession();
  return 0;
}
