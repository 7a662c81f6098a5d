// Advisories about sessions and their subscriptions, distributed on the
// service's send network like a client's publications.
#include "qmd/client/session_advisory.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "libqm/transport/link.h"
#include "libqm/transport/transport.h"
#include "qmd/client/client_trace.h"
#include "qmd/core/distribution.h"
#include "qmd/core/service.h"
#include "qmd/core/subject_words.hpp"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"

// Runs each step only while the status is still good, so the first failure skips the rest, the
// partial message is destroyed and the caller has just null to check for. The order matters:
// `fields` adds to the message before the envelope is prepared and the data is converted into it.
// `fields` is called without a check, so it must not be empty. On success the caller owns the
// message.
zoxqmMsg buildSystemAdvisory(const char* name,
                             const std::function<zoxqm_status(zoxqmMsg)>& fields) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  _zoxqmMsg_SetDaemonMade(m);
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

// Goes straight to one session through sendToSession instead of through distribution, so no port,
// source or destination is set and the data is not converted to the envelope. The message is
// destroyed here whether or not the send worked. It takes no lock of its own while reading the
// session's fields.
void sendClientAdvisory(ClientSession* s, const char* advClass, const char* name, bool withSession,
                        const std::function<zoxqm_status(zoxqmMsg)>& more) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return;
  _zoxqmMsg_SetDaemonMade(m);
  zoxqm_status st = _zoxqmTransport_BuildAdvisory(m, advClass, "SYSTEM", name, nullptr);
  if (st == ZOXQM_OK && withSession) {
    st = zoxqmMsg_AddStringEx(m, "tport", s->session.c_str(), 0);
    if (st == ZOXQM_OK && !s->descr.empty())
      st = zoxqmMsg_AddStringEx(m, "descr", s->descr.c_str(), 0);
  }
  // Unlike `fields` above, `more` may be empty; the advisory then carries only the standard fields
  // and, if asked for, the session's.
  if (st == ZOXQM_OK && more) st = more(m);
  if (st == ZOXQM_OK) st = _zoxqmMsg_PrepareEnvelope(m);
  if (st == ZOXQM_OK) st = _zoxqmMsg_SetMsgType(m, "A");
  if (st == ZOXQM_OK) {
    traceClientMessage(s, "to", m);
    (void)sendToSession(s, m);  // a broken stream ends the session through its peer-gone call
  } else {
    _zoxqm_derror("out of memory sending %s advisory.", name);
  }
  zoxqmMsg_Destroy(m);
}

namespace {

using subjectwords::firstIs;

// A session's advisories leave in chunks of this many; the end of a session
// with many subscriptions does not build one huge batch.
constexpr size_t kAdvisoryChunk = 4096;

}  // namespace

// Null means no advisory to send, for one of three reasons: the subject starts with a word that is
// not announced, its text does not fit the buffer or cannot be made, or building failed. Only the
// last is logged.
zoxqmMsg buildListenAdvisory(ClientSession* s, const char* daemonId, const zoxqm_u8* subject,
                             const char* mode, zoxqm_u32 count, const char* reply) {
  if (firstIs(subject, "_INBOX") || firstIs(subject, "_DIRECT") || firstIs(subject, "_QM"))
    return nullptr;
  char text[1024];
  if (_zoxqmSubject_ToString(text, sizeof text, subject) == nullptr) return nullptr;
  // The id depends on the session's major version: at 5 the advisory carries the session's own
  // name, at 6 the daemon's id.
  const bool old = s->vmaj <= 5;
  const std::string name = std::string("LISTEN.") + mode + "." + text;
  const char* id = old ? s->session.c_str() : daemonId;
  zoxqmMsg m = buildSystemAdvisory(name.c_str(), [&](zoxqmMsg a) {
    zoxqm_status st = zoxqmMsg_AddStringEx(a, "id", id, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(a, "sub", text, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(a, "refcnt", static_cast<zoxqm_i32>(count), 0);
    // A number in host order here, while the init response carries the
    // same port as an IP port in network order.
    if (st == ZOXQM_OK && gDaemonOptions.reusePort != 0)
      st = zoxqmMsg_AddU16Ex(a, "cid", ntohs(gDaemonOptions.reusePort), 0);
    if (st == ZOXQM_OK && reply != nullptr) st = zoxqmMsg_SetReplySubject(a, reply);
    return st;
  });
  if (m == nullptr) {
    _zoxqm_derror("out of memory sending LISTEN.%s message.", mode);
    return nullptr;
  }
  // distributeSessionAdvisories writes these three fields again and adds the client id, but it
  // leaves localOnly alone, so that one has to be right here.
  m->port = s->servicePort;
  m->source = s->hostAddress;
  m->destination = s->sendAddress;
  m->localOnly = firstIs(subject, "_LOCAL") ? 1 : 0;
  return m;
}

// Takes over every message in the vector, which is empty on return: each is either handed to
// distribution or released here, so callers must not touch or release them afterwards.
void distributeSessionAdvisories(ClientSession* session, std::vector<zoxqmMsg>& advisories) {
  zoxqm_ipport16 port = 0;
  {
    // Held only to stamp the messages; the lock is gone before the service is acquired and
    // distribution starts.
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    port = session->servicePort;
    for (zoxqmMsg m : advisories) {
      m->port = port;
      m->source = session->hostAddress;
      m->destination = session->sendAddress;
      m->clientId = session->clientId.load();
    }
  }
  DaemonService* service = nullptr;
  // A session with port 0 has no service to look up; its advisories are then released without a
  // log line.
  const bool found = port != 0 && acquireService(&service, port);
  // With 10,000 advisories the chunks hold 4096, 4096 and 1808. A chunk that cannot be built loses
  // only its own messages, and the loop goes on with the next.
  for (size_t at = 0; at < advisories.size(); at += kAdvisoryChunk) {
    const size_t end = std::min(advisories.size(), at + kAdvisoryChunk);
    _zoxqmDpa chunk = nullptr;
    if (found && service->sendNetwork != nullptr) {
      chunk = _zoxqmDpa_Create(static_cast<zoxqm_u32>(end - at));
      for (size_t i = at; chunk != nullptr && i < end; ++i)
        if (!_zoxqmDpa_Add(chunk, advisories[i])) {
          // Only the array goes here. The messages already added are still in the vector, and the
          // fallback below releases the whole range from `at` to `end`.
          _zoxqmDpa_Destroy(chunk);
          chunk = nullptr;
        }
      if (chunk == nullptr) _zoxqm_derror("out of memory handling client termination.");
    }
    if (chunk != nullptr) {
      distributeMessages(service->sendNetwork, MessageBatch{chunk}, Route::Announce);
      _zoxqmDpa_Destroy(chunk);
    } else {
      for (size_t i = at; i < end; ++i) _zoxqmMsg_Release(advisories[i]);
    }
  }
  advisories.clear();
  // The service stays acquired across all chunks, so this must come after the last use of its send
  // network.
  if (found) unlockService(service);
}

// Copies what it needs under the session's mutex, then builds and distributes without it;
// distributeSessionAdvisories takes the mutex again for the routing fields.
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
  snprintf(name, sizeof name, "SESSION.%s.%s", mode,
           _zoxqm_IPAddrToHexString(host, hex, sizeof hex));
  const bool start = strcmp(mode, "START") == 0;
  zoxqmMsg m = buildSystemAdvisory(name, [&](zoxqmMsg a) {
    zoxqm_status st = zoxqmMsg_AddIPAddr32Ex(a, "hostaddr", host, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(a, "id", id.c_str(), 0);
    // The user id is told only when a session starts, and only if it has one; other modes carry
    // just the host address and id.
    if (st == ZOXQM_OK && start && !userid.empty())
      st = zoxqmMsg_AddStringEx(a, "userid", userid.c_str(), 0);
    return st;
  });
  if (m == nullptr) {
    _zoxqm_derror("out of memory sending %s advisory.", name);
    return;
  }
  std::vector<zoxqmMsg> one{m};
  distributeSessionAdvisories(session, one);
}

// The session's name becomes the tail of the advisory's subject as well as its "tport" field.
// "descr" is added even when empty, whereas sendClientAdvisory leaves an empty one out.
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
  std::vector<zoxqmMsg> one{m};
  distributeSessionAdvisories(session, one);
}
