// The entry of a client's batch.
#include "qmd/client/client_messages.h"

#include <arpa/inet.h>
#include <math.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "libqm/transport/link.h"
#include "libqm/platform/derror.h"
#include "qmd/client/client_init.h"
#include "qmd/client/client_subscriptions.h"
#include "qmd/client/client_trace.h"
#include "qmd/client/session_advisory.h"
#include "qmd/daemon/distribution.h"
#include "qmd/daemon/network.h"
#include "qmd/daemon/options.h"
#include "qmd/daemon/service.h"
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

bool firstIs(const zoxqm_u8* subject, const char* word) {
  const char* t = _zoxqmSubject_FindToken(subject, 1);
  return t != nullptr && strcmp(t, word) == 0;
}

// The subject as text for log lines; "" when it cannot be shown.
const char* subjectText(const zoxqm_u8* subject, char* buffer, size_t size) {
  const char* text = _zoxqmSubject_ToString(buffer, static_cast<zoxqm_i32>(size), subject);
  return text != nullptr ? text : "";
}

void logBadSubject(const zoxqm_u8* subject) {
  char text[1024];
  const char* shown = subjectText(subject, text, sizeof text);
  if (shown[0] != '\0')
    _zoxqm_derror("unable to send message with bad subject [%s].", shown);
  else
    _zoxqm_derror("unable to send message with bad subject.");
}

// A publish goes on the session's outbound lists; session locked.
void publishClientMessage(ClientSession* s, zoxqmMsg m) {
  const zoxqm_u8* subject = _zoxqmMsg_GetSubjectLight(m);
  if (subject == nullptr) {
    _zoxqm_derror("failed to distribute subject-less message.");
    return;
  }
  if (s->service == nullptr) return;  // not attached: nothing to publish on
  // With -no-lead-wc a leading bare wildcard is dropped without a word.
  if (gDaemonOptions.noLeadWildcard && (firstIs(subject, "*") || firstIs(subject, ">"))) return;
  zoxqm_ipaddr32 destination = s->sendAddress;
  zoxqm_ipport16 dstPort = 0;
  const bool direct = firstIs(subject, "_INBOX") || firstIs(subject, "_DIRECT");
  if (direct) {
    const char* host = _zoxqmSubject_FindToken(subject, 2);
    destination = host != nullptr ? _zoxqm_HexStringToIPAddr(host) : 0;
    if (destination == 0 || destination == 0xFFFFFFFFu) {
      logBadSubject(subject);
      return;
    }
    dstPort = s->servicePort;
    const char* third = _zoxqmSubject_FindToken(subject, 3);
    if (third != nullptr && third[0] == 'U' && strlen(third) >= 2) {
      if (!_zoxqm_HexStringToIPPort(third + 1, &dstPort)) {
        _zoxqm_derror("unable to send message with bad _INBOX subject.");
        return;
      }
    } else if (third != nullptr && strcmp(third, "DAEMON") == 0 &&
               _zoxqmSubject_FindToken(subject, 4) == nullptr && firstIs(subject, "_INBOX")) {
      zoxqm_u16 cid = 0;
      if (_zoxqmMsg_GetCommId(m, &cid) == ZOXQM_OK) dstPort = htons(cid);
    }
  }
  std::vector<zoxqmMsg>& list = direct ? s->outboundDirect : s->outbound;
  _zoxqmMsg_Retain(m);
  m->port = s->servicePort;
  m->source = s->hostAddress;
  m->destination = destination;
  m->dstPort = dstPort;
  m->localOnly = firstIs(subject, "_LOCAL") ? 1 : 0;
  list.push_back(m);
  s->activeOnce = true;
}

// A LISTEN.START/STOP advisory joins the session's outbound list, so it
// leaves with the batch's publications; session locked. Not for inbox,
// direct and system subjects.
void queueListenAdvisory(ClientSession* s, DaemonService* service, zoxqmMsg request,
                         const zoxqm_u8* subject, const char* mode, zoxqm_u32 count) {
  if (firstIs(subject, "_INBOX") || firstIs(subject, "_DIRECT") || firstIs(subject, "_QM")) return;
  char text[1024];
  if (_zoxqmSubject_ToString(text, sizeof text, subject) == nullptr) return;
  const bool old = s->vmaj <= 5;
  const char* reply = nullptr;
  if (old) (void)zoxqmMsg_GetStringEx(request, "return", &reply, 0);  // none: no reply subject
  const std::string name = std::string("LISTEN.") + mode + "." + text;
  const char* id = old ? s->session.c_str() : service->name->name.c_str();
  zoxqmMsg m = buildSystemAdvisory(name.c_str(), [&](zoxqmMsg a) {
    zoxqm_status st = zoxqmMsg_AddStringEx(a, "id", id, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(a, "sub", text, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(a, "refcnt", static_cast<zoxqm_i32>(count), 0);
    if (st == ZOXQM_OK && reply != nullptr) st = zoxqmMsg_SetReplySubject(a, reply);
    return st;
  });
  if (m == nullptr) {
    _zoxqm_derror("out of memory sending LISTEN.%s message.", mode);
    return;
  }
  m->port = s->servicePort;
  m->source = s->hostAddress;
  m->destination = s->sendAddress;
  m->localOnly = firstIs(subject, "_LOCAL") ? 1 : 0;
  s->outbound.push_back(m);
}

// "L" (listen) or "C" (cancel); session locked.
void handleClientSubscription(ClientSession* s, zoxqmMsg m, bool listen) {
  const zoxqm_u8* subject = _zoxqmMsg_GetSubjectLight(m);
  if (subject == nullptr) {
    _zoxqm_derror("client subscription with no subject.");
    return;
  }
  DaemonService* service = s->service;
  if (service == nullptr) return;
  DaemonNetwork* targets[2] = {};
  {
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    if (firstIs(subject, "_INBOX")) {
      targets[0] = service->p2pNetwork;
    } else {
      targets[0] = service->listenNetwork;
      const char* second = _zoxqmSubject_FindToken(subject, 2);
      if (firstIs(subject, "_QM") && second != nullptr && strcmp(second, "INFO") == 0)
        targets[1] = service->p2pNetwork;
    }
    for (DaemonNetwork* n : targets)
      if (n != nullptr) retainNetwork(n);
  }
  if (listen) s->activeOnce = true;
  for (DaemonNetwork* n : targets) {
    if (n == nullptr) continue;
    bool due = false;
    zoxqm_u32 count = 0;
    const zoxqm_status st = listen ? addClientSubscription(s, n, subject, &due, &count)
                                   : removeClientSubscription(s, n, subject, &due, &count);
    if (st == ZOXQM_OK && due)
      queueListenAdvisory(s, service, m, subject, listen ? "START" : "STOP", count);
    if (st == ZOXQM_OK) {
      if (listen)
        ++s->subscriptionCount;
      else if (s->subscriptionCount > 0)
        --s->subscriptionCount;
    } else if (listen) {
      _zoxqm_derror("failure building subscriptions: %s", zoxqmStatus_GetText(st));
    }
    releaseNetwork(n);
  }
}

// "S": a setting of the session; session locked.
void handleClientSetting(ClientSession* s, zoxqmMsg m, bool* reliabilityChanged) {
  const char* control = nullptr;
  if (zoxqmMsg_GetStringEx(m, "control", &control, 0) != ZOXQM_OK || control == nullptr) {
    _zoxqm_derror("failed to process config message, no subtype.");
    return;
  }
  zoxqmMsgField f;
  const bool hasData = zoxqmMsg_GetFieldEx(m, "data", &f, 0) == ZOXQM_OK;
  auto wrongData = [&] {
    _zoxqm_derror("invalid data for config subtype '%s'.", control);
  };
  switch (control[0]) {
    case 'C':
    case 'E':
      if (!hasData || f.type != ZOXQMMSG_TYPE_BOOL) return wrongData();
      if (control[0] == 'C')
        s->hidden = s->skipMarked = f.data.boolean != 0;
      else
        s->echo = f.data.boolean != 0;
      return;
    case 'D':
    case 'H':
      if (!hasData || f.type != ZOXQMMSG_TYPE_STRING || f.data.str == nullptr ||
          strnlen(f.data.str, f.size) != f.size - 1)
        return wrongData();
      (control[0] == 'D' ? s->descr : s->http).assign(f.data.str);
      return;
    case 'R': {
      if (!hasData || f.type != ZOXQMMSG_TYPE_F64) return wrongData();
      const zoxqm_f64 value = f.data.f64;
      // NaN fails both comparisons and is refused with the rest.
      if (!(value > 0 && value <= static_cast<zoxqm_f64>(gDaemonOptions.reliability))) {
        _zoxqm_derror("invalid reliability %f for config subtype '%s'.", value, control);
        return;
      }
      s->reliability = ceil(value);
      s->reliabilitySet = true;
      *reliabilityChanged = true;
      return;
    }
    default:
      _zoxqm_derror("unrecognized config subtype '%s'.", control);
  }
}

// The batch's publications leave: the outbound list on the service's send
// network (to the network and to local clients), the point-to-point list on
// its point-to-point network. Called with no session lock held.
void distributeOutbound(DaemonService* service, zoxqm_u32 clientId, zoxqm_f64 reliability,
                        bool reliabilityChanged, std::vector<zoxqmMsg>& outbound,
                        std::vector<zoxqmMsg>& direct) {
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  if (reliabilityChanged) {
    auto c = service->clients.find(clientId);
    if (c != service->clients.end()) c->second = reliability;
    raiseServiceReliability(service);
  }
  struct Run {
    std::vector<zoxqmMsg>& list;
    DaemonNetwork* network;
    bool multicast;
  } runs[] = {{outbound, service->sendNetwork, true}, {direct, service->p2pNetwork, false}};
  for (Run& r : runs) {
    if (r.list.empty()) continue;
    _zoxqmDpa batch = _zoxqmDpa_Create(static_cast<zoxqm_u32>(r.list.size()));
    bool built = batch != nullptr;
    for (size_t i = 0; built && i < r.list.size(); ++i) built = _zoxqmDpa_Add(batch, r.list[i]) != 0;
    if (!built || r.network == nullptr) {
      if (!built) _zoxqm_derror("unable to batch client data: %s", zoxqmStatus_GetText(ZOXQM_NO_MEMORY));
      for (zoxqmMsg m : r.list) _zoxqmMsg_Release(m);
    } else {
      distributeMessages(r.network, false, batch, nullptr, r.multicast, true, true, false, true);
    }
    if (batch != nullptr) _zoxqmDpa_Destroy(batch);
    r.list.clear();
  }
}

}  // namespace

void handleClientMessages(ClientSession* session, _zoxqmDpa batch) {
  std::unique_lock<std::recursive_mutex> lock(session->mutex);
  zoxqm_u32 i = 0;
  bool reliabilityChanged = false;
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
        switch (e.type) {
          case 'A':  // a client's "A" is a publish like "D"
          case 'D':
            publishClientMessage(session, m);
            break;
          case 'L':
          case 'C':
            handleClientSubscription(session, m, e.type == 'L');
            break;
          case 'S':
            handleClientSetting(session, m, &reliabilityChanged);
            break;
          case 'I':
            goOn = handleClientInit(session, m, lock);
            break;
          default: {
            const char* type = nullptr;
            (void)zoxqmMsg_GetStringEx(m, "mtype", &type, 0);  // read before: the type is there
            _zoxqm_derror("received unexpected message type %s", type != nullptr ? type : "");
          }
        }
      }
      // The batch's reference; a publication keeps its own.
      _zoxqmMsg_Release(m);
      batch->a[i] = nullptr;
      if (!goOn || !session->active) {
        ++i;
        break;
      }
    }
    // The publications leave after the session lock is let go: the
    // service's lock comes before it.
    std::vector<zoxqmMsg> outbound, direct;
    outbound.swap(session->outbound);
    direct.swap(session->outboundDirect);
    DaemonService* service = session->service;
    if (service != nullptr) retainService(service);
    const zoxqm_u32 clientId = session->clientId.load();
    const zoxqm_f64 reliability = session->reliability;
    if (lock.owns_lock()) lock.unlock();
    if (service != nullptr) {
      distributeOutbound(service, clientId, reliability, reliabilityChanged, outbound, direct);
      releaseService(service);
    }
    for (zoxqmMsg m : outbound) _zoxqmMsg_Release(m);
    for (zoxqmMsg m : direct) _zoxqmMsg_Release(m);
    releaseClient(session);
  } else {
    lock.unlock();
  }
  for (; i < batch->nU; ++i) {
    if (batch->a[i] != nullptr) _zoxqmMsg_Release(static_cast<zoxqmMsg>(batch->a[i]));
    batch->a[i] = nullptr;
  }
  batch->nU = 0;
}

void onClientData(_zoxqmIPQ, _zoxqmDpa batch, void* session) {
  handleClientMessages(static_cast<ClientSession*>(session), batch);
}
