// Inbox subjects: splitting an inbox name into its host, session and the
// reuse port of its daemon, and the inbox monitor. Inbox names mostly come
// from outside (reply subjects of requests), so the host must be the eight
// hexadecimal digits this library writes and no token may be empty or a
// wildcard: a decoded session is used to listen for that owner's
// advisories.
//
// The monitor is three advisory listeners that share one record. The
// record counts one reference for its creator and one per listener being
// destroyed; the last one runs the completion, which so comes after every
// listener callback in progress has returned.

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "zoxqm/event.h"
#include "zoxqm/inbox.h"
#include "zoxqm/msg.h"

namespace {

constexpr std::string_view kInboxToken = "_INBOX";
constexpr size_t kHostDigits = 8;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every token present and none of them a wildcard.
bool TokensSound(std::string_view name) {
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view token =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (token.empty() || token == "*" || token == ">") return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "U<hex port>" with a port of one to four digits; false otherwise.
bool ParseReusePort(std::string_view token, zoxqm_u16* port) {
  if (token.size() < 2 || token.size() > 5) return false;
  unsigned v = 0;
  for (char c : token.substr(1)) {
    if (!IsHex(c)) return false;
    v = v * 16 + static_cast<unsigned>(HexValue(c));
  }
  *port = static_cast<zoxqm_u16>(v);
  return true;
}

bool CopyOut(std::string_view text, char* buf, zoxqm_u32 limit) {
  if (buf == nullptr) return true;
  if (limit < text.size() + 1) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

}  // namespace

extern "C" zoxqm_status zoxqmInbox_Decode(const char* inboxName, char* hostName,
                                          zoxqm_u32 hostNameLimit, char* sessionName,
                                          zoxqm_u32 sessionNameLimit, zoxqm_ipport16* reusePort) {
  if (inboxName == nullptr) return ZOXQM_INVALID_ARG;
  if (reusePort != nullptr) *reusePort = 0;
  const std::string_view name(inboxName);
  if (name.substr(0, kInboxToken.size() + 1) != "_INBOX." || !TokensSound(name))
    return ZOXQM_INVALID_SUBJECT;
  const std::string_view rest = name.substr(kInboxToken.size() + 1);
  const size_t hostEnd = rest.find('.');
  if (hostEnd != kHostDigits) return ZOXQM_INVALID_SUBJECT;
  const std::string_view host = rest.substr(0, hostEnd);
  for (char c : host)
    if (!IsHex(c)) return ZOXQM_INVALID_SUBJECT;
  const size_t lastDot = rest.rfind('.');
  if (lastDot == hostEnd) return ZOXQM_INVALID_SUBJECT;  // no session token
  const std::string_view session = rest.substr(0, lastDot);

  if (!CopyOut(host, hostName, hostNameLimit) || !CopyOut(session, sessionName, sessionNameLimit))
    return ZOXQM_NO_MEMORY;
  if (reusePort == nullptr) return ZOXQM_OK;
  // The first session token; a session token always follows the host, and
  // the last token comes after it.
  const std::string_view afterHost =
      rest.substr(hostEnd + 1, rest.find('.', hostEnd + 1) - hostEnd - 1);
  zoxqm_u16 port = 0;
  if (afterHost.front() == 'U' && !ParseReusePort(afterHost, &port)) return ZOXQM_INVALID_SUBJECT;
  *reusePort = htons(port);
  return ZOXQM_OK;
}

struct __zoxqmInboxMonitor {
  std::mutex lock;  // guards isValid, completeCB and the listener ids
  std::atomic<zoxqm_u32> references{1};
  bool isValid = true;
  zoxqmInboxMonitorOnComplete completeCB = nullptr;
  zoxqmEvent hostListen = 0, sessionListen = 0, noreachListen = 0;
  zoxqmInboxMonitorCallback callback = nullptr;
  void* arg = nullptr;
  std::string hostName, sessionName;
  zoxqm_u16 reusePort = 0;  // host order; 0 none
};

namespace {

// Longest host and session texts a monitor keeps.
constexpr zoxqm_u32 kHostLimit = 25, kSessionLimit = 200;

void dropReference(zoxqmInboxMonitor m) {
  if (m->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const zoxqmInboxMonitorOnComplete done = m->completeCB;
  if (done != nullptr) done(m, m->arg);
  delete m;
}

void onListenerGone(zoxqmEvent, void* closure) {
  dropReference(static_cast<zoxqmInboxMonitor>(closure));
}

// A subject token that is a wildcard.
bool hasWildcard(zoxqmMsg message) {
  const char* subject = nullptr;
  if (zoxqmMsg_GetSendSubject(message, &subject) != ZOXQM_OK || subject == nullptr) return true;
  std::string_view rest(subject);
  for (;;) {
    const size_t dot = rest.find('.');
    const std::string_view token = rest.substr(0, dot);
    if (token == "*" || token == ">") return true;
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}

// The field `name` of `type`: 1 found, 0 absent, -1 of another type.
int typedField(zoxqmMsg message, const char* name, zoxqm_u8 type, zoxqmMsgField* f) {
  if (zoxqmMsg_GetFieldEx(message, name, f, 0) != ZOXQM_OK) return 0;
  return f->type == type ? 1 : -1;
}

bool stringFieldIs(zoxqmMsg message, const char* name, const std::string& want) {
  zoxqmMsgField f;
  if (typedField(message, name, ZOXQMMSG_TYPE_STRING, &f) != 1 || f.data.str == nullptr ||
      f.size == 0)
    return false;
  return std::string_view(f.data.str, strnlen(f.data.str, f.size)) == want;
}

// The owner is gone: the callback, once.
void fire(zoxqmInboxMonitor m) {
  {
    std::lock_guard<std::mutex> hold(m->lock);
    if (!m->isValid) return;
    m->isValid = false;
  }
  m->callback(m, m->arg);
}

}  // namespace

extern "C" {

void zoxqmInboxMonitor_HostCallback(zoxqmEvent, zoxqmMsg message, void* closure) {
  auto m = static_cast<zoxqmInboxMonitor>(closure);
  if (m == nullptr || message == nullptr || hasWildcard(message)) return;
  zoxqmMsgField f;
  const int cid = typedField(message, "cid", ZOXQMMSG_TYPE_U16, &f);
  if (cid < 0) return;
  // Another reuse port's daemon on that host stopped, not this inbox's.
  if (cid == 1 && f.data.u16 != 0 && f.data.u16 != m->reusePort) return;
  fire(m);
}

void zoxqmInboxMonitor_SessionCallback(zoxqmEvent, zoxqmMsg message, void* closure) {
  auto m = static_cast<zoxqmInboxMonitor>(closure);
  if (m == nullptr || message == nullptr || hasWildcard(message)) return;
  if (stringFieldIs(message, "id", m->sessionName)) fire(m);
}

void zoxqmInboxMonitor_TransportCallback(zoxqmEvent, zoxqmMsg message, void* closure) {
  auto m = static_cast<zoxqmInboxMonitor>(closure);
  if (m == nullptr || message == nullptr || hasWildcard(message)) return;
  if (stringFieldIs(message, "tport", m->sessionName)) fire(m);
}

zoxqm_status zoxqmInboxMonitor_Create(zoxqmInboxMonitor* monitor, zoxqmQueue queue,
                                      zoxqmInboxMonitorCallback callback, zoxqmTransport transport,
                                      const char* inbox, void* closure) {
  if (monitor == nullptr || callback == nullptr || inbox == nullptr) return ZOXQM_INVALID_ARG;
  char host[kHostLimit], session[kSessionLimit];
  zoxqm_ipport16 port = 0;
  const zoxqm_status decoded =
      zoxqmInbox_Decode(inbox, host, sizeof host, session, sizeof session, &port);
  if (decoded != ZOXQM_OK) return decoded;
  auto* m = new (std::nothrow) __zoxqmInboxMonitor;
  if (m == nullptr) return ZOXQM_NO_MEMORY;
  m->callback = callback;
  m->arg = closure;
  m->hostName = host;
  m->sessionName = session;
  m->reusePort = ntohs(port);
  char subject[64 + kSessionLimit];
  zoxqm_status result = ZOXQM_OK;
  {
    std::lock_guard<std::mutex> hold(m->lock);
    struct {
      zoxqmEvent* id;
      const char* form;
      const char* text;
      zoxqmEventCallback cb;
    } listeners[] = {
        {&m->hostListen, "_QM.INFO.SYSTEM.HOST.STOP.%s", host, zoxqmInboxMonitor_HostCallback},
        {&m->sessionListen, "_QM.INFO.SYSTEM.SESSION.STOP.%s", host,
         zoxqmInboxMonitor_SessionCallback},
        {&m->noreachListen, "_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT.%s", session,
         zoxqmInboxMonitor_TransportCallback},
    };
    // Every one is tried; the failures' statuses are ORed.
    for (auto& l : listeners) {
      snprintf(subject, sizeof subject, l.form, l.text);
      const zoxqm_status s = zoxqmEvent_CreateListener(l.id, queue, l.cb, transport, subject, m);
      if (s != ZOXQM_OK) {
        *l.id = 0;
        result = static_cast<zoxqm_status>(result | s);
      }
    }
  }
  if (result != ZOXQM_OK) {
    (void)zoxqmInboxMonitor_DestroyEx(m, nullptr);  // a live record: 0
    return result;
  }
  *monitor = m;
  return ZOXQM_OK;
}

zoxqm_status zoxqmInboxMonitor_DestroyEx(zoxqmInboxMonitor monitor,
                                         zoxqmInboxMonitorOnComplete completion) {
  if (monitor == nullptr) return ZOXQM_INVALID_ARG;
  {
    std::lock_guard<std::mutex> hold(monitor->lock);
    monitor->completeCB = completion;
    monitor->isValid = false;
    for (zoxqmEvent* id :
         {&monitor->hostListen, &monitor->sessionListen, &monitor->noreachListen}) {
      if (*id == 0) continue;
      monitor->references.fetch_add(1, std::memory_order_relaxed);
      if (zoxqmEvent_DestroyEx(*id, onListenerGone) != ZOXQM_OK)
        monitor->references.fetch_sub(1, std::memory_order_relaxed);  // gone already
      *id = 0;
    }
  }
  dropReference(monitor);  // the creator's
  return ZOXQM_OK;
}

zoxqm_status zoxqmInboxMonitor_Destroy(zoxqmInboxMonitor monitor) {
  return zoxqmInboxMonitor_DestroyEx(monitor, nullptr);
}

}  // extern "C"
