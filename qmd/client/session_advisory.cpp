// Advisories about sessions and their subscriptions, distributed on the
// service's send network like a client's publications.
#include "qmd/client/session_advisory.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/transport/link.h"
#include "libqm/transport/transport.h"
#include "qmd/daemon/distribution.h"
#include "qmd/daemon/service.h"
#include "zoxqm/msg.h"

zoxqmMsg buildSystemAdvisory(const char* name, const std::function<zoxqm_status(zoxqmMsg)>& fields) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  zoxqm_status st = _zoxqmTransport_BuildAdvisory(m, "INFO", "SYSTEM", name, nullptr);
  if (st == ZOXQM_OK) st = fields(m);
  if (st == ZOXQM_OK) st = _zoxqmMsg_PrepareEnvelope(m);
  if (st == ZOXQM_OK) st = _zoxqmMsg_SetMsgType(m, "A");
  // Distribution reads the subject from the envelope, as for a client's
  // publications.
  if (st == ZOXQM_OK) st = _zoxqmMsg_ConvertDataToEnvelope(m);
  if (st != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}

namespace {

// Sends the advisory of `session` on its service's send network (to the
// network and to the service's local clients); takes the message.
void distributeAdvisory(ClientSession* session, zoxqmMsg m) {
  zoxqm_ipport16 port = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    port = session->servicePort;
    m->port = port;
    m->source = session->hostAddress;
    m->destination = session->sendAddress;
    m->clientId = session->clientId.load();
  }
  DaemonService* service = nullptr;
  if (port == 0 || !acquireService(&service, port)) {
    _zoxqmMsg_Release(m);
    return;
  }
  if (service->sendNetwork != nullptr)
    distributeMessages(service->sendNetwork, false, nullptr, m, true, true, true, true, true);
  else
    _zoxqmMsg_Release(m);
  unlockService(service);
}

}  // namespace

void sendSessionAdvisory(ClientSession* session, const char* mode, bool) {
  std::string id, userid;
  zoxqm_ipaddr32 host = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    id = session->session;
    userid = session->userid;
    host = session->hostAddress;
  }
  char hex[16];
  char name[64];
  snprintf(name, sizeof name, "SESSION.%s.%s", mode, _zoxqm_IPAddrToHexString(host, hex, sizeof hex));
  const bool start = strcmp(mode, "START") == 0;
  zoxqmMsg m = buildSystemAdvisory(name, [&](zoxqmMsg a) {
    zoxqm_status st = zoxqmMsg_AddIPAddr32Ex(a, "hostaddr", host, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(a, "id", id.c_str(), 0);
    if (st == ZOXQM_OK && start && !userid.empty())
      st = zoxqmMsg_AddStringEx(a, "userid", userid.c_str(), 0);
    return st;
  });
  if (m == nullptr) {
    _zoxqm_derror("out of memory sending %s advisory.", name);
    return;
  }
  distributeAdvisory(session, m);
}

void sendUnreachableAdvisory(ClientSession* session) {
  std::string id, descr;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    id = session->session;
    descr = session->descr;
  }
  const std::string name = "UNREACHABLE.TRANSPORT." + id;
  zoxqmMsg m = buildSystemAdvisory(name.c_str(), [&](zoxqmMsg a) {
    zoxqm_status st = zoxqmMsg_AddStringEx(a, "tport", id.c_str(), 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(a, "descr", descr.c_str(), 0);
    return st;
  });
  if (m == nullptr) {
    _zoxqm_derror("out of memory sending %s advisory.", name.c_str());
    return;
  }
  distributeAdvisory(session, m);
}
