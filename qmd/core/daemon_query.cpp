// Daemon queries and their replies.
#include "qmd/core/daemon_query.h"

#include <arpa/inet.h>
#include <string.h>

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "libqm/transport/transport.h"
#include "qmd/core/distribution.h"
#include "qmd/core/host_status.h"
#include "qmd/core/service.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"

namespace {

// Turns a query message that arrived on a service's daemon inbox into a point-to-point reply or a
// broadcast host status. handleDaemonQuery locks the service, checks subject and op, and passes a
// "get" on to answerDaemonQuery, which picks the function that fills the reply. Client and
// interest data come from the installed directory, copied out under its own mutex before use. A
// step that fails leaves a status that skips the later adds, so an incomplete reply is logged and
// destroyed instead of sent.
std::mutex gDirectoryMutex;
QueryDirectory gDirectory = {};  // under gDirectoryMutex

// Returns a copy, so gDirectoryMutex is already released when the directory's functions run. With
// nothing installed both pointers are null, which is why callers test each before calling it.
QueryDirectory directory() {
  std::lock_guard<std::mutex> hold(gDirectoryMutex);
  return gDirectory;
}

// The querying daemon from the reply subject's second element: hex, 1 to
// 0xFFFFFFFE.
bool replyDaemon(const char* reply, zoxqm_ipaddr32* out) {
  // With "_INBOX.0A010209.5.1" the element after the first dot is 8 characters long and gives
  // 0x0A010209, that is 10.1.2.9. The limit of 8 digits keeps the value within 32 bits.
  const char* dot = strchr(reply, '.');
  if (dot == nullptr) return false;
  const char* p = dot + 1;
  zoxqm_u32 value = 0;
  if (!parseHexWord(p, strcspn(p, "."), 8, &value)) return false;
  // As IPv4 addresses these are "any" and the limited broadcast, neither of which names a single
  // host to reply to.
  if (value == 0 || value == 0xFFFFFFFFu) return false;
  *out = htonl(value);
  return true;
}

bool hasPrefix(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Subjects that are the daemons' and the libraries' own are never listed.
bool reportable(const char* subject) {
  // "_QM" is compared whole while the others are prefixes: a prefix test would also hide "_QM.X",
  // which has to be listed.
  return !hasPrefix(subject, "_INBOX") && !hasPrefix(subject, "_DIRECT") &&
         strcmp(subject, "_QM") != 0 && !hasPrefix(subject, "_QMRD") &&
         !hasPrefix(subject, "_LOCAL");
}

// The service's own name goes in first, even without a directory. Clients with link version 6 or
// later are not listed one by one; that name stands for them, and addSubscriptions accepts it as a
// session to select them.
zoxqm_status addSessions(DaemonService* service, zoxqmMsg reply) {
  zoxqm_status s = zoxqmMsg_AddStringEx(reply, nullptr, service->name->name.c_str(), 0);
  const QueryDirectory d = directory();
  if (s != ZOXQM_OK || d.forEachClient == nullptr) return s;
  struct Walk {
    zoxqmMsg reply;
    zoxqm_status status;
  } walk{reply, ZOXQM_OK};
  // The visitor is a lambda without captures, as a plain function pointer requires, so its state
  // travels through closure. It cannot stop the walk; after a failure the remaining visits do
  // nothing.
  d.forEachClient(
      service,
      [](const QueryClient& c, void* closure) {
        Walk* w = static_cast<Walk*>(closure);
        if (w->status == ZOXQM_OK && c.linkMajor <= 5 && c.sessionId != nullptr &&
            c.sessionId[0] != '\0')
          w->status = zoxqmMsg_AddStringEx(w->reply, nullptr, c.sessionId, 0);
      },
      &walk);
  return walk.status;
}

// The query's SUBJECT fields as wire forms; 45 for any other field that is
// not one of the query's own.
zoxqm_status readFilter(zoxqmMsg query, std::vector<const zoxqm_u8*>* filter) {
  for (zoxqm_u32 i = 0;; ++i) {
    zoxqmMsgField f;
    // Running past the last field is the normal way out, so a query without SUBJECT fields gives
    // an empty filter, which lets every subject through.
    if (zoxqmMsg_GetFieldByIndex(query, &f, i) != ZOXQM_OK) return ZOXQM_OK;
    if (f.name != nullptr && (strcmp(f.name, "op") == 0 || strcmp(f.name, "what") == 0 ||
                              strcmp(f.name, "session") == 0 || strcmp(f.name, "locl") == 0))
      continue;
    if (f.type != ZOXQMMSG_TYPE_SUBJECT || f.size < 3) return ZOXQM_CORRUPT_MSG;
    const zoxqm_u8* wire = static_cast<const zoxqm_u8*>(f.data.buf);
    // The first two bytes hold the wire form's length, high byte first: 00 07 means 7, refused if
    // the field has only 5 bytes. This is tested before the validity check, which receives no size
    // of its own.
    if (wire == nullptr || static_cast<zoxqm_u32>(wire[0] << 8 | wire[1]) > f.size ||
        !_zoxqmSubject_IsValidSubject(wire))
      return ZOXQM_CORRUPT_MSG;
    // Pointers are stored, not copies of the subjects, so the query has to outlive the filter.
    filter->push_back(wire);
  }
}

zoxqm_status addSubscriptions(DaemonService* service, zoxqmMsg query, zoxqmMsg reply) {
  std::vector<const zoxqm_u8*> filter;
  zoxqm_status s = readFilter(query, &filter);
  if (s != ZOXQM_OK) return s;
  const char* session = nullptr;
  // A missing or unreadable session counts as none given, which selects every visible client that
  // has a session id.
  if (zoxqmMsg_GetStringEx(query, "session", &session, 0) != ZOXQM_OK) session = nullptr;
  const bool daemonNamed = session != nullptr && service->name->name == session;
  struct Selection {
    const char* session;
    bool daemonNamed;
    std::unordered_set<zoxqm_u32> clients;
    std::string user;
  } sel{session, daemonNamed, {}, ""};
  const QueryDirectory d = directory();
  if (d.forEachClient != nullptr) {
    d.forEachClient(
        service,
        [](const QueryClient& c, void* closure) {
          Selection* x = static_cast<Selection*>(closure);
          // Hidden clients never enter the set, so a subject that interests nobody else is not
          // reported.
          if (c.hidden) return;
          const bool hasSession = c.sessionId != nullptr && c.sessionId[0] != '\0';
          bool take;
          if (x->session == nullptr)
            take = hasSession;
          else if (x->daemonNamed)
            take = c.linkMajor >= 6;
          else
            take = hasSession && c.linkMajor <= 5 && strcmp(c.sessionId, x->session) == 0;
          if (!take) return;
          x->clients.insert(c.clientId);
          // With several clients taken, the last one that has a user name wins.
          if (c.user != nullptr) x->user = c.user;
        },
        &sel);
  }
  // The daemon's own user answers for the whole service or its newer clients. A named session
  // gives its client's user, or "" when no client was taken.
  const char* user = session == nullptr || daemonNamed
                         ? (gDaemon.userName != nullptr ? gDaemon.userName : "")
                         : sel.user.c_str();
  s = zoxqmMsg_AddStringEx(reply, "user", user, 0);
  if (s == ZOXQM_OK && d.forEachInterest != nullptr && service->listenNetwork != nullptr) {
    struct Walk {
      zoxqmMsg reply;
      const std::vector<const zoxqm_u8*>* filter;
      const std::unordered_set<zoxqm_u32>* clients;
      zoxqm_status status;
    } walk{reply, &filter, &sel.clients, ZOXQM_OK};
    d.forEachInterest(
        service->listenNetwork,
        [](const char* subject, const zoxqm_u32* ids, size_t count, void* closure) {
          Walk* w = static_cast<Walk*>(closure);
          if (w->status != ZOXQM_OK || !reportable(subject)) return;
          bool interested = false;
          // One selected client is enough. If clients 1 and 2 are selected, a subject with ids {2,
          // 4} is listed and one with {4} is not.
          for (size_t i = 0; i < count && !interested; ++i) interested = w->clients->count(ids[i]);
          if (!interested) return;
          if (!w->filter->empty()) {
            zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH];
            // The filter holds wire forms, so the subject is converted before comparing; one that
            // cannot be converted is left out without failing the reply.
            if (_zoxqmSubject_InitFromString(wire, sizeof wire, subject) < 0) return;
            bool matched = false;
            for (const zoxqm_u8* f : *w->filter)
              matched = matched || _zoxqmSubject_IsContainedBy(wire, f) == 1;
            if (!matched) return;
          }
          w->status = zoxqmMsg_AddStringAsSubjectEx(w->reply, nullptr, subject, 0);
        },
        &walk);
    s = walk.status;
  }
  // Added last and only on success, so it follows every subject in a finished reply.
  if (s == ZOXQM_OK) s = zoxqmMsg_AddI32Ex(reply, "end", 1, 0);
  return s;
}

zoxqm_status addHost(zoxqmMsg reply, zoxqm_ipaddr32 address, zoxqm_u16 cid) {
  zoxqmMsg host = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&host);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddIPAddr32Ex(host, "addr", address, 0);
  // This daemon's own setting decides whether "cid" appears, for other hosts' entries too. The
  // value is kept in network order and sent in host order.
  if (s == ZOXQM_OK && gDaemonOptions.reusePort != 0)
    s = zoxqmMsg_AddU16Ex(host, "cid", ntohs(cid), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddMsgEx(reply, "host", host, 0);
  if (host != nullptr) zoxqmMsg_Destroy(host);
  return s;
}

zoxqm_status addHostList(DaemonService* service, zoxqmMsg reply) {
  // This daemon is not taken from the hosts table, so it is added first and the list has an entry
  // even when no other host is known.
  zoxqm_status s = addHost(reply, service->interfaceAddress, gDaemonOptions.reusePort);
  for (const auto& e : service->hosts) {
    if (s != ZOXQM_OK) break;
    s = addHost(reply, e.second->info.address, e.second->info.cid);
  }
  return s;
}

}  // namespace

void installQueryDirectory(const QueryDirectory* d) {
  std::lock_guard<std::mutex> hold(gDirectoryMutex);
  // A query that has already copied the old directory goes on using it, so the old functions must
  // stay callable until such queries end.
  gDirectory = d != nullptr ? *d : QueryDirectory{};
}

void answerDaemonQuery(DaemonService* service, const char* what, zoxqmMsg message) {
  const char* replySubject = nullptr;
  zoxqm_ipaddr32 daemon = 0;
  if (zoxqmMsg_GetReplySubject(message, &replySubject) != ZOXQM_OK || replySubject == nullptr ||
      !replyDaemon(replySubject, &daemon))
    return;
  // One signature for all questions; the two small lambdas drop the query, which only
  // subscriptions reads.
  zoxqm_status (*add)(DaemonService*, zoxqmMsg, zoxqmMsg);
  if (strcmp(what, "sessions") == 0)
    add = [](DaemonService* sv, zoxqmMsg, zoxqmMsg r) { return addSessions(sv, r); };
  else if (strcmp(what, "subscriptions") == 0)
    add = addSubscriptions;
  else if (strcmp(what, "host-list") == 0)
    add = [](DaemonService* sv, zoxqmMsg, zoxqmMsg r) { return addHostList(sv, r); };
  else
    return;  // a question this daemon does not know
  zoxqmMsg reply = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&reply);
  if (s == ZOXQM_OK) _zoxqmMsg_SetDaemonMade(reply);
  if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(reply, replySubject);
  if (s == ZOXQM_OK) s = add(service, message, reply);
  // The same text is logged whichever question failed, for example on a bad filter field. The
  // querying daemon gets no answer.
  if (s != ZOXQM_OK) {
    _zoxqm_derror("unable to send session list: %s.", zoxqmStatus_GetText(s));
    if (reply != nullptr) zoxqmMsg_Destroy(reply);
    return;
  }
  // Stamped once every field is in, since a length taken earlier would not cover fields added
  // later.
  _zoxqmMsg_StampMagicAndLength(reply);
  reply->port = service->port;
  reply->source = service->interfaceAddress;
  // The address comes from the reply subject, but the port is the one the query was sent from.
  reply->destination = daemon;
  reply->dstPort = message->srcPort;
  reply->srcPort = gDaemonOptions.reusePort;
  distributeMessage(service->p2pNetwork, reply, Route::Announce, Cast::PointToPoint);
}

void handleDaemonQuery(DaemonService* service, zoxqmMsg message) {
  // Once this succeeds the service is locked, so the code below has to reach unlockService on
  // every path and must not return early.
  if (service == nullptr || !acquireService(&service, service->port)) return;
  const zoxqm_u8* wire = nullptr;
  char subject[256];
  const char* op = nullptr;
  if (_zoxqmTransport_SendSubject(message, &wire) == ZOXQM_OK && wire != nullptr &&
      _zoxqmSubject_ToString(subject, sizeof subject, wire) != nullptr &&
      service->inbox == subject && zoxqmMsg_GetStringEx(message, "op", &op, 0) == ZOXQM_OK &&
      op != nullptr) {
    const char* what = nullptr;
    if (strcmp(op, "get") == 0) {
      if (zoxqmMsg_GetStringEx(message, "what", &what, 0) == ZOXQM_OK && what != nullptr)
        answerDaemonQuery(service, what, message);
    } else if (strcmp(op, "status") == 0) {
      zoxqmMsg status = buildHostStatus(service, false);
      if (status != nullptr && zoxqmMsg_AddU8Ex(status, "slct", 1, 0) == ZOXQM_OK) {
        _zoxqmMsg_StampMagicAndLength(status);
        // Sent on the service's send network to all daemons, so a status query needs no reply
        // subject.
        distributeMessage(service->sendNetwork, status, Route::Announce);
      } else if (status != nullptr) {
        zoxqmMsg_Destroy(status);
      }
    }
  }
  unlockService(service);
}
