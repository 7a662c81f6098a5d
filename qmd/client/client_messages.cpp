// The entry of a client's batch.
#include "qmd/client/client_messages.h"

#include <arpa/inet.h>
#include <math.h>
#include <string.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/msg/msg_field.hpp"
#include "libqm/msg/msg_wire.hpp"
#include "libqm/msg/msgdata.hpp"
#include "libqm/msg/wire.hpp"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "libqm/transport/link.h"
#include "qmd/client/client_init.h"
#include "qmd/client/client_subscriptions.h"
#include "qmd/client/client_trace.h"
#include "qmd/client/managed_routing.h"
#include "qmd/client/publisher_pacing.h"
#include "qmd/client/session_advisory.h"
#include "qmd/core/bridge_hooks.h"
#include "qmd/core/distribution.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/core/subject_words.hpp"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"

namespace {

// The envelope fields the handling needs.
struct Envelope {
  char type = '\0';  // first letter of "mtype"; '\0' when there is none
  bool corrupt = false;
  // The send subject (what _zoxqmMsg_GetSubjectLight gives), found in the
  // same pass; NULL when there is none.
  const zoxqm_u8* subject = nullptr;
};

// Where the envelope's fields are: the first field of each name (what a
// look-up by name finds), and whether any "sub" holds a subject that parses
// (what the subject look-up finds). -1: no such field.
struct EnvelopeFields {
  zoxqm_i32 type = -1, reply = -1, subject = -1;
  const zoxqm_u8* validSubject = nullptr;  // the first "sub" that parses
};

// One pass over the field names of the message's index.
bool findEnvelopeFields(zoxqmMsg m, EnvelopeFields* out) {
  zoxqm_u32 n = 0;
  if (zoxqmMsg_GetNumFields(m, &n) != ZOXQM_OK || !m->fields_valid) return false;
  using zoxqm::msg::name_equals;
  // The last field is the user data, whatever its name: not envelope.
  for (zoxqm_u32 i = 0; i + 1 < m->fields_used; ++i) {
    const _fieldSkipRec& f = m->fields[i];
    const auto at = static_cast<zoxqm_i32>(i);
    if (out->type < 0 && name_equals(m, f, "mtype", sizeof "mtype")) {
      out->type = at;
    } else if (out->reply < 0 && name_equals(m, f, "return", sizeof "return")) {
      out->reply = at;
    } else if (name_equals(m, f, "sub", sizeof "sub")) {
      if (out->subject < 0) out->subject = at;
      const zoxqm_u8* type = zoxqm::msg::msg_bytes(m) + zoxqm::msg::type_offset(f);
      if (out->validSubject == nullptr && type[0] == ZOXQMMSG_TYPE_SUBJECT &&
          _zoxqmSubject_IsValidSubjectField(type + 1))
        out->validSubject = type + 2;
    }
  }
  return true;
}

// The common envelope read straight from the wire bytes, without the
// field index that a look-up by name builds (most of a forwarded message's
// cost otherwise): a publication or subscription with a text "mtype", no
// "return" and a "sub" that parses. True with *e filled; false when the
// message is anything else (or does not walk), which the indexed reading
// below then handles, with its checks and log lines.
bool scanCommonEnvelope(zoxqmMsg m, Envelope* e) {
  namespace mw = zoxqm::msgwire;
  if (!ZOXQMMSG_VALID(m) || m->mem_used > m->mem_alloc ||
      zoxqm_u64{m->data_off} + ZOXQMMSG_HEADER_SIZE > m->mem_used)
    return false;
  const zoxqm_u8* base = zoxqm::msg::msg_bytes(m);
  if (zoxqm::wire::load_u32(base + m->data_off + 4) != ZOXQMMSG_MAGIC) return false;
  auto named = [base](const mw::Field& f, const char* name, zoxqm_u32 len) {
    return f.name_len == len && memcmp(base + f.start + 1, name, len) == 0;
  };
  bool typed = false;
  bool subject = false;
  mw::Field f;
  for (zoxqm_u32 pos = m->data_off + ZOXQMMSG_HEADER_SIZE; pos < m->mem_used; pos = f.end) {
    if (mw::walk_field(base, pos, m->mem_used, f) != ZOXQM_OK) return false;
    if (f.end >= m->mem_used) break;  // the last field: the user data
    const zoxqm_u8* value = base + f.type_off + 1;
    if (!typed && named(f, "mtype", sizeof "mtype")) {
      zoxqm::msgdata::SizeForm size;
      if (f.type != ZOXQMMSG_TYPE_STRING ||
          !zoxqm::msgdata::read_sized(value, f.end - f.type_off - 1, size) || size.size == 0)
        return false;
      e->type = static_cast<char>(value[size.prefix]);
      typed = true;
    } else if (named(f, "return", sizeof "return")) {
      return false;
    } else if (named(f, "sub", sizeof "sub")) {
      subject = true;
      if (e->subject == nullptr && f.type == ZOXQMMSG_TYPE_SUBJECT &&
          _zoxqmSubject_IsValidSubjectField(value))
        e->subject = value + 1;
    }
  }
  return !subject || e->subject != nullptr;
}

// Reads "mtype" and checks "return" and "sub" among every field but the
// last, which is the user data (a message of one field has no envelope);
// "cid" is read where it is used. A reply subject must be a text of at most 254 characters whose
// length matches its field; a subject must parse. The names are looked at
// in one pass; only the fields found are decoded, and "sub" only when no
// instance of it parses.
Envelope scanEnvelope(zoxqmMsg m) {
  Envelope e;
  if (scanCommonEnvelope(m, &e)) return e;
  e = Envelope{};
  EnvelopeFields where;
  zoxqmMsgField f;
  if (!findEnvelopeFields(m, &where)) {
    // No index (a message that does not walk): the look-ups by name fail
    // alike, so there is no type and nothing to check.
    return e;
  }
  e.subject = where.validSubject;
  if (where.type >= 0 &&
      zoxqmMsg_GetFieldByIndex(m, &f, static_cast<zoxqm_u32>(where.type)) == ZOXQM_OK) {
    const char* type = nullptr;
    if (f.type == ZOXQMMSG_TYPE_STRING) {
      type = f.size != 0 ? f.data.str : nullptr;
    } else if (zoxqmMsg_GetStringEx(m, "mtype", &type, 0) != ZOXQM_OK) {
      type = nullptr;  // a type that does not convert to text is none
    }
    if (type != nullptr) e.type = type[0];
  }
  if (where.reply >= 0 &&
      zoxqmMsg_GetFieldByIndex(m, &f, static_cast<zoxqm_u32>(where.reply)) == ZOXQM_OK) {
    const char* text = f.data.str;
    if (f.type != ZOXQMMSG_TYPE_STRING || text == nullptr || f.size == 0 || f.size > 255 ||
        strnlen(text, f.size) != f.size - 1) {
      _zoxqm_derror("corrupt reply subject found during envelope processing.");
      e.corrupt = true;
      return e;
    }
  }
  if (where.subject >= 0 && where.validSubject == nullptr &&
      zoxqmMsg_GetFieldByIndex(m, &f, static_cast<zoxqm_u32>(where.subject)) == ZOXQM_OK) {
    _zoxqm_derror("corrupt message subject found during envelope processing.");
    e.corrupt = true;
  }
  return e;
}

using subjectwords::firstIs;
using subjectwords::mayBeReserved;

const SecureSubjectChecks* gSubjectChecks = nullptr;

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

// The last publish permission asked for in a batch: a run of messages on
// one subject is checked once.
struct PublishPermit {
  zoxqm_u8 subject[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  size_t length = 0;  // 0: none yet
  bool allowed = false;
};

bool mayPublish(PublishPermit* last, const zoxqm_u8* subject) {
  const size_t length = (static_cast<size_t>(subject[0]) << 8) | subject[1];
  if (length != 0 && length == last->length && memcmp(last->subject, subject, length) == 0)
    return last->allowed;
  last->allowed = gSubjectChecks->mayPublish(subject);
  last->length = length <= sizeof last->subject ? length : 0;
  if (last->length != 0) memcpy(last->subject, subject, length);
  return last->allowed;
}

// A publish of `subject` (the envelope's, else the field "sub") goes on the
// session's outbound lists; session locked.
void publishClientMessage(ClientSession* s, zoxqmMsg m, const zoxqm_u8* subject,
                          PublishPermit* permit) {
  if (subject == nullptr) subject = _zoxqmMsg_GetSubjectLight(m);
  if (subject == nullptr) {
    _zoxqm_derror("failed to distribute subject-less message.");
    return;
  }
  if (s->service == nullptr) return;  // not attached: nothing to publish on
  const bool reserved = mayBeReserved(subject);
  // Replies to sessions' inboxes need no right; inboxes that routers and
  // daemons answer to are checked like any other subject.
  const bool freeInbox =
      reserved && firstIs(subject, "_INBOX") && !inboxReachesRouterOrDaemon(subject);
  if (gSubjectChecks != nullptr && !s->internal && !freeInbox && !mayPublish(permit, subject)) {
    char text[1024];
    const char* shown = subjectText(subject, text, sizeof text);
    if (shown[0] != '\0')
      _zoxqm_derror("Security: unable to send message with not permitted subject [%s].", shown);
    else
      _zoxqm_derror("Security: unable to send message with not permitted subject.");
    return;
  }
  // Only daemons send "_GO", through their send networks: a client's could
  // end the holding of its daemon's messages elsewhere early.
  if (reserved && firstIs(subject, "_GO")) return;
  // With -no-lead-wc a leading bare wildcard is dropped without a word.
  if (gDaemonOptions.noLeadWildcard && (firstIs(subject, "*") || firstIs(subject, ">"))) return;
  // A reply to a VTQ request ("_INBOX.F..."): the bridge sends it on, and
  // nobody else gets it.
  if (reserved && firstIs(subject, "_INBOX")) {
    const char* second = _zoxqmSubject_FindToken(subject, 2);
    const BridgeHooks* bridge = bridgeHooks();
    if (bridge != nullptr && second != nullptr && strcmp(second, "F") == 0) {
      bridge->send(m, subject, s->servicePort, true);
      return;
    }
  }
  zoxqm_ipaddr32 destination = s->sendAddress;
  zoxqm_ipport16 dstPort = 0;
  const bool direct = reserved && (firstIs(subject, "_INBOX") || firstIs(subject, "_DIRECT"));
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
  if (!direct) s->outboundSubjects.push_back(subject);
  _zoxqmMsg_Retain(m);
  m->port = s->servicePort;
  m->source = s->hostAddress;
  m->destination = destination;
  m->dstPort = dstPort;
  m->srcPort = gDaemonOptions.reusePort;
  m->localOnly = reserved && firstIs(subject, "_LOCAL") ? 1 : 0;
  list.push_back(m);
  s->activeOnce = true;
}

// The service of the port with a reference for the caller, found with no
// session lock held (the service's lock comes before the session's); NULL
// when the session has none or the service has gone.
DaemonService* serviceOf(zoxqm_ipport16 port) {
  DaemonService* service = nullptr;
  if (port == 0 || !acquireService(&service, port)) return nullptr;
  retainService(service);
  unlockService(service);
  return service;
}

// The networks a listen or cancel of `subject` goes to, each with a
// reference: inbox subjects the point-to-point network; others the listen
// network, or on a managed service the networks of the map's groups for the
// subject (made on a listen); "_QM.INFO..." also the point-to-point network.
// No lock held (the managed look-ups take the daemon mutex first).
zoxqm_status subscriptionTargets(DaemonService* service, bool managed, const zoxqm_u8* subject,
                                 bool listen, std::vector<DaemonNetwork*>* targets) {
  const bool inbox = firstIs(subject, "_INBOX");
  zoxqm_status st = ZOXQM_OK;
  if (managed && !inbox) st = managedListenNetworks(service, subject, listen, targets);
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  std::vector<DaemonNetwork*> own;
  if (inbox) {
    own.push_back(service->p2pNetwork);
  } else {
    if (!managed) own.push_back(service->listenNetwork);
    const char* second = _zoxqmSubject_FindToken(subject, 2);
    if (firstIs(subject, "_QM") && second != nullptr && strcmp(second, "INFO") == 0)
      own.push_back(service->p2pNetwork);
  }
  for (DaemonNetwork* n : own) {
    if (n == nullptr) continue;
    retainNetwork(n);
    targets->push_back(n);
  }
  return st;
}

// "L" (listen) or "C" (cancel); session locked (let go while the service is
// asked for its networks, whose lock comes first).
void handleClientSubscription(ClientSession* s, zoxqmMsg m, bool listen,
                              std::unique_lock<std::recursive_mutex>& lock) {
  const zoxqm_u8* subject = _zoxqmMsg_GetSubjectLight(m);
  if (subject == nullptr) {
    _zoxqm_derror("client subscription with no subject.");
    return;
  }
  if (!subjectwords::everyTokenNamed(subject)) {
    char shown[1024];
    if (_zoxqmSubject_ToString(shown, sizeof shown, subject) != nullptr)
      _zoxqm_derror("client subscription with bad subject [%s].", shown);
    else
      _zoxqm_derror("client subscription with bad subject.");
    return;
  }
  if (s->service == nullptr) return;
  if (listen && gSubjectChecks != nullptr && !s->internal && !firstIs(subject, "_INBOX") &&
      !gSubjectChecks->maySubscribe(subject)) {
    char shown[1024];
    if (_zoxqmSubject_ToString(shown, sizeof shown, subject) != nullptr)
      _zoxqm_derror("Security: cannot subscribe message with not permitted subject [%s].", shown);
    else
      _zoxqm_derror("Security: cannot subscribe message with not permitted subject.");
    return;
  }
  const zoxqm_ipport16 port = s->servicePort;
  lock.unlock();
  DaemonService* service = serviceOf(port);
  if (service == nullptr) {
    lock.lock();
    return;
  }
  const bool managed = isManagedPort(port);
  std::vector<DaemonNetwork*> targets;
  std::string daemonId;
  zoxqm_status st = subscriptionTargets(service, managed, subject, listen, &targets);
  {
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    if (service->name != nullptr) daemonId = service->name->name;
  }
  lock.lock();
  if (st != ZOXQM_OK) _zoxqm_derror("failure building subscriptions: %s", zoxqmStatus_GetText(st));
  if (listen) s->activeOnce = true;
  // Clients of major version 5 or lower name the reply subject of their
  // LISTEN advisories.
  const char* reply = nullptr;
  if (s->vmaj <= 5) (void)zoxqmMsg_GetStringEx(m, "return", &reply, 0);  // none: no reply subject
  bool counted = false;
  std::vector<DaemonNetwork*> emptied, listened;
  for (DaemonNetwork* n : targets) {
    bool due = false;
    zoxqm_u32 count = 0;
    st = listen ? addClientSubscription(s, n, subject, &due, &count)
                : removeClientSubscription(s, n, subject, &due, &count);
    if (st == ZOXQM_OK) {
      if (due) {
        zoxqmMsg a = buildListenAdvisory(s, daemonId.c_str(), subject, listen ? "START" : "STOP",
                                         count, reply);
        if (a != nullptr) {
          s->outbound.push_back(a);
          s->outboundSubjects.push_back(nullptr);
        }
      }
      if (listen)
        ++s->subscriptionCount;
      else if (s->subscriptionCount > 0)
        --s->subscriptionCount;
      // A listen on a multicast network counts that network's groups for
      // the session, a cancel takes them back.
      if (!n->isPointToPoint) {
        for (zoxqm_u32 g = 0; g < n->groupCount; ++g) {
          if (listen) {
            ++s->groups[n->address[g]];
          } else {
            auto joined = s->groups.find(n->address[g]);
            if (joined != s->groups.end() && --joined->second == 0) s->groups.erase(joined);
          }
        }
      }
      counted = true;
      if (listen) listened.push_back(n);
      if (!listen && !networkHasSubscriptions(n)) {
        retainNetwork(n);
        emptied.push_back(n);
      }
    } else if (listen) {
      _zoxqm_derror("failure building subscriptions: %s", zoxqmStatus_GetText(st));
    }
  }
  if (managed && counted) (void)countSessionInterest(s, subject, listen);  // cannot fail
  lock.unlock();
  // Groups that a -lazy-join start-up left unjoined wait for the first real
  // subscription of any session on the network (held through `targets`).
  for (DaemonNetwork* n : listened) {
    st = joinGroupsOnSubscription(n, subject);
    if (st != ZOXQM_OK)
      _zoxqm_derror("failure building subscriptions: %s", zoxqmStatus_GetText(st));
  }
  {
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    // A network of the manager's groups that nobody listens on any more
    // lingers; the service's own networks stay.
    for (DaemonNetwork* n : emptied)
      if (n != service->listenNetwork && n != service->p2pNetwork) startNetworkLinger(n);
  }
  for (DaemonNetwork* n : emptied) releaseNetwork(n);
  for (DaemonNetwork* n : targets) releaseNetwork(n);
  releaseService(service);
  lock.lock();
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
  // Our own line: a value of the wrong type is said, not taken as a default.
  auto wrongData = [&] { _zoxqm_derror("invalid data for config subtype '%s'.", control); };
  switch (control[0]) {
    case 'E':
      // Echo without a value turns echo on.
      if (!hasData) {
        s->echo = true;
        return;
      }
      [[fallthrough]];
    case 'C':
      if (!hasData || f.type != ZOXQMMSG_TYPE_BOOL) return wrongData();
      if (control[0] == 'C') {
        s->hidden = s->skipMarked = f.data.boolean != 0;
        noteServiceClientsChange();
      } else {
        s->echo = f.data.boolean != 0;
      }
      return;
    case 'D':
    case 'H':
      if (!hasData || f.type != ZOXQMMSG_TYPE_STRING || f.data.str == nullptr ||
          strnlen(f.data.str, f.size) != f.size - 1)
        return wrongData();
      (control[0] == 'D' ? s->descr : s->http).assign(f.data.str);
      noteServiceClientsChange();  // the clients page shows both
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
// A managed service publishes the outbound list through its subject map.
void distributeOutbound(ClientSession* session, DaemonService* service, zoxqm_u32 clientId,
                        zoxqm_f64 reliability, bool reliabilityChanged,
                        std::vector<zoxqmMsg>& outbound, std::vector<zoxqmMsg>& direct,
                        const std::vector<const zoxqm_u8*>& outboundSubjects) {
  if (!outbound.empty() && isManagedPort(service->port)) publishManaged(session, service, outbound);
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
    for (size_t i = 0; built && i < r.list.size(); ++i)
      built = _zoxqmDpa_Add(batch, r.list[i]) != 0;
    if (!built || r.network == nullptr) {
      if (!built)
        _zoxqm_derror("unable to batch client data: %s", zoxqmStatus_GetText(ZOXQM_NO_MEMORY));
      for (zoxqmMsg m : r.list) _zoxqmMsg_Release(m);
    } else {
      MessageBatch b;
      b.messages = batch;
      b.cast = r.multicast ? Cast::Broadcast : Cast::PointToPoint;
      // The envelopes' subjects serve the delivery of the outbound list.
      if (r.multicast && outboundSubjects.size() == r.list.size())
        b.subjects = outboundSubjects.data();
      distributeMessages(r.network, b, Route::Publish);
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
  PublishPermit permit;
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
            publishClientMessage(session, m, e.subject, &permit);
            break;
          case 'L':
          case 'C':
            handleClientSubscription(session, m, e.type == 'L', lock);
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
    std::vector<const zoxqm_u8*> outboundSubjects;
    outbound.swap(session->outbound);
    direct.swap(session->outboundDirect);
    outboundSubjects.swap(session->outboundSubjects);
    const zoxqm_ipport16 port = session->service != nullptr ? session->servicePort : 0;
    const zoxqm_u32 clientId = session->clientId.load();
    const zoxqm_f64 reliability = session->reliability;
    if (lock.owns_lock()) lock.unlock();
    DaemonService* service = serviceOf(port);
    if (service != nullptr) {
      distributeOutbound(session, service, clientId, reliability, reliabilityChanged, outbound,
                         direct, outboundSubjects);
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
  // The consumers this batch leaves too far behind pause the session's
  // reading at the scope's end.
  PublisherPacingScope pacing(static_cast<ClientSession*>(session));
  handleClientMessages(static_cast<ClientSession*>(session), batch);
}

void installSecureSubjectChecks(const SecureSubjectChecks* checks) { gSubjectChecks = checks; }

// An inbox subject that ends at a router's or a daemon's own machinery
// rather than at a session: the border routers' stream inbox (last element
// "BPROTO", or "_INBOX.<any>.BPROTO..."), or the answers a router's session
// monitor awaits ("_INBOX.<address>.DAEMON.<more>"), also as the inner inbox
// of a routed form. Sessions reply only to sessions' inboxes, so a client
// that publishes here claims to be a router or a daemon: it needs the
// publish right like any other subject. Daemon queries themselves
// ("_INBOX.<address>.DAEMON", nothing after) and replies through routed
// and border-routed forms stay free.
bool inboxReachesRouterOrDaemon(const zoxqm_u8* subject) {
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 2];
  if (_zoxqmSubject_ToString(text, static_cast<zoxqm_i32>(sizeof text), subject) == nullptr)
    return true;  // not shown, not judged: checked as an ordinary subject
  const char* words[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  int count = 0;
  for (char* p = text;;) {
    words[count++] = p;
    char* dot = strchr(p, '.');
    if (dot == nullptr) break;
    *dot = '\0';
    p = dot + 1;
  }
  if (strcmp(words[count - 1], "BPROTO") == 0) return true;
  for (int n = 0; n + 2 < count; ++n) {
    if (strcmp(words[n], "_INBOX") != 0) continue;
    if (strcmp(words[n + 2], "BPROTO") == 0) return true;
    if (strcmp(words[n + 2], "DAEMON") == 0 && n + 3 < count) return true;
  }
  return false;
}
