// Direct inbox traffic of a network transport; see tnet_direct.hpp.
#include "libqm/transport/tnet_direct.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <unordered_set>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/msg/wire.hpp"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_ndb.h"
#include "libqm/ptp/zoxqmtcp.hpp"
#include "libqm/subject/subject.hpp"
#include "libqm/trace.h"
#include "libqm/transport/link.h"
#include "zoxqm/msg.h"

namespace sj = zoxqm::subject;

namespace zoxqm::transport {

namespace {

// The trailing wildcard covers the kind and host tokens that NoteFromLink reads.
constexpr char kHostSubject[] = "_QM.INFO.SYSTEM.HOST.>";
// Daemon hosts remembered at most: one entry per daemon of the service.
constexpr std::size_t kMaxKnownHosts = 4096;
// In seconds; Refuse turns it into a chrono duration.
constexpr double kLogInterval = 60.0;
// Passed through htonl before each comparison, because host addresses are held in network order
// here.
constexpr zoxqm_ipaddr32 kLoopback = 0x7F000001u;  // host order

// Reached from both the connection record and the transport's ptpEngine. The engine's callbacks
// capture this object by raw pointer, so CloseDirect has to come before FreeDirect.
struct Direct {
  _zoxqmTransport t = nullptr;
  std::unique_ptr<ptp::Engine> engine;
  zoxqm_ipaddr32 own = 0;                    // the session's host address, network order
  std::mutex mu;                             // guards known and lastLog
  std::unordered_set<zoxqm_ipaddr32> known;  // network order
  std::chrono::steady_clock::time_point lastLog{};
  // Guarded by mu as well. It lets the first refusal be logged whatever the clock reads, since a
  // default lastLog is just the clock's epoch.
  bool logged = false;
  std::atomic<std::uint64_t> refused{0};
};

// NULL means no record or no engine; the functions below take that as having no direct traffic.
Direct* Of(_zoxqmNetwork net) {
  return net != nullptr ? static_cast<Direct*>(net->direct) : nullptr;
}

// Comparing lengths first keeps a mere prefix from matching: "HOS" is not "HOST".
bool TokenIs(sj::Token t, const char* text) {
  const std::size_t n = strlen(text);
  return t.Chars() == n && memcmp(t.Text(), text, n) == 0;
}

// Between minDigits and maxDigits hex digits, nothing else, into *out.
bool ParseHex(const char* text, zoxqm_u32 n, zoxqm_u32 minDigits, zoxqm_u32 maxDigits,
              zoxqm_u32* out) {
  // The callers' upper limits of 8 and 4 digits keep the value within 32 bits, so the shifts below
  // lose nothing.
  if (n < minDigits || n > maxDigits) return false;
  zoxqm_u32 v = 0;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    const char c = text[i];
    zoxqm_u32 d;
    if (c >= '0' && c <= '9')
      d = static_cast<zoxqm_u32>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<zoxqm_u32>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<zoxqm_u32>(c - 'A' + 10);
    else
      return false;
    // "1F40" builds up as 0x1, 0x1F, 0x1F4, 0x1F40, which is 8000.
    v = v << 4 | d;
  }
  *out = v;
  return true;
}

// The transport's own host and loopback need no table entry and no lock, as own is set once before
// the engine opens. The table is changed by NoteFromLink, so reading it takes mu.
bool Known(Direct* d, zoxqm_ipaddr32 host) {
  if (host == d->own || host == htonl(kLoopback)) return true;
  std::lock_guard<std::mutex> g(d->mu);
  return d->known.count(host) != 0;
}

// Counts a refused input, with a trace line each time and a log line at
// most once a minute.
void Refuse(Direct* d, zoxqm_u32 peer, const char* what, const char* subject) {
  // fetch_add returns the count before this refusal, hence the 1 added.
  const std::uint64_t n = d->refused.fetch_add(1, std::memory_order_relaxed) + 1;
  char from[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer, from, sizeof from);
  ZOXQM_TRACE(ZOXQM_TRACE_TPORT, "point-to-point input from %s dropped: %s [%s]", from, what,
              subject != nullptr ? subject : "");
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock covers only the rate decision and is released before the log call. Refusals that
    // return here are still counted, so the next line logged shows the full total.
    std::lock_guard<std::mutex> g(d->mu);
    if (d->logged && now - d->lastLog < std::chrono::duration<double>(kLogInterval)) return;
    d->logged = true;
    d->lastLog = now;
  }
  _zoxqm_derror("point-to-point input from %s dropped (%s); %llu dropped so far.", from, what,
                static_cast<unsigned long long>(n));
}

// The engine's input: data messages on the transport's own inboxes reach
// its listeners, anything else is refused. Runs on the event manager's IO
// thread with no engine lock held, only while the engine is open.
void OnInput(Direct* d, zoxqm_u32 peer, std::vector<std::vector<std::uint8_t>>&& msgs) {
  // One snapshot of the prefix and the destroy flag under the transport lock serves the whole
  // batch; parsing and delivery then run with that lock released.
  _zoxqmTransport t = d->t;
  char prefix[ZOXQM_INBOX_PREFIX_SIZE];
  _zoxqmObjectId_Lock(t);
  const bool gone = t->destroyPending != 0;
  const std::size_t plen = t->inboxPrefixLen;
  memcpy(prefix, t->inboxPrefix, sizeof prefix);
  _zoxqmObjectId_Unlock(t);
  for (auto& bytes : msgs) {
    zoxqmMsg m = nullptr;
    // The first four bytes hold the message's length, big-endian, and must equal the bytes
    // received: 40 bytes claiming 44 are refused. zoxqmMsg_CreateFromBytes is given only a
    // pointer, so this has to be checked before it is called.
    if (bytes.size() < 8 || zoxqm::wire::load_be<std::uint32_t>(bytes.data()) != bytes.size() ||
        zoxqmMsg_CreateFromBytes(&m, bytes.data()) != ZOXQM_OK) {
      Refuse(d, peer, "not a message", nullptr);
      continue;
    }
    const char* mtype = nullptr;
    const zoxqm_u8* subj = nullptr;
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1] = "";
    // The order matters: only a "D" message is converted, and its subject is read after the
    // conversion. subj and text are usable only when the whole chain held.
    const bool data = zoxqmMsg_GetStringEx(m, "mtype", &mtype, 0) == ZOXQM_OK && mtype != nullptr &&
                      strcmp(mtype, "D") == 0 && _zoxqmMsg_ConvertEnvelopeToData(m) == ZOXQM_OK &&
                      _zoxqmMsg_SendSubject(m, &subj) == ZOXQM_OK &&
                      _zoxqmSubject_ToString(text, sizeof text, subj) != nullptr;
    if (!data) {
      Refuse(d, peer, "not a data message", nullptr);
    } else if (gone || plen == 0 || strncmp(text, prefix, plen) != 0 ||
               _zoxqmSubject_HasWildCards(subj)) {
      // An empty prefix has to be refused explicitly, because strncmp over zero characters matches
      // every subject.
      Refuse(d, peer, "not an inbox of this transport", text);
    } else {
      (void)_zoxqmTransport_DeliverIncoming(t, m);  // fails only for NULL
    }
    // Reached by delivered and refused messages alike; only input that never became a message
    // skips it.
    zoxqmMsg_Destroy(m);
  }
}

void OnLoss(Direct* d, ptp::LossDirection dir, const ptp::HostAddr& peer, std::uint32_t bytes) {
  const zoxqmTransport id = _zoxqmObjectId_GetId(d->t);
  if (id == 0) return;  // still being made: nobody listens yet
  // The engine reports the peer in host order while the advisory is given network order, hence the
  // htonl.
  const zoxqm_status s = _zoxqmTransport_SendDataLossAdvisory(
      id, dir == ptp::LossDirection::kInbound ? ZOXQM_TRUE : ZOXQM_FALSE, htonl(peer.ip), bytes);
  if (s != ZOXQM_OK)
    _zoxqm_derror("unable to raise point-to-point data loss advisory: %s", zoxqmStatus_GetText(s));
}

}  // namespace

// "_INBOX.0a4e0002.P1.x" gives host 0x0A4E0002, stored in network order, and port 1. The outputs
// are written only once every check has passed, so a false result leaves them untouched.
bool DirectInboxTarget(const zoxqm_u8* s, zoxqm_ipaddr32* host, std::uint16_t* port) {
  // Three tokens are needed before Next can be called twice below.
  if (sj::Count(s) < 3) return false;
  const sj::Token first = sj::First(s);
  if (!TokenIs(first, "_INBOX")) return false;
  const sj::Token second = first.Next();
  const sj::Token third = second.Next();
  if (third.Chars() < 2 || third.Text()[0] != 'P') return false;
  zoxqm_u32 h = 0, p = 0;
  if (!ParseHex(second.Text(), second.Chars(), 8, 8, &h) || h == 0xFFFFFFFFu) return false;
  // The digits start after the 'P', so "P1F40" parses "1F40".
  if (!ParseHex(third.Text() + 1, third.Chars() - 1, 1, 4, &p) || p == 0 || p == 0xFFFF)
    return false;
  *host = htonl(h);
  *port = static_cast<std::uint16_t>(p);
  return true;
}

// For "7500:7600:extra" the first part is "7500", the second "7600", and the rest is ignored. A
// true result says only that a port was asked for; *status tells whether it is usable.
bool PeeringPort(const char* service, zoxqm_status* status, std::uint16_t* port) {
  *status = ZOXQM_OK;
  *port = 0;
  const char* colon = service != nullptr ? strchr(service, ':') : nullptr;
  if (colon == nullptr) return false;
  const std::size_t firstLen = static_cast<std::size_t>(colon - service);
  const char* second = colon + 1;
  const std::size_t secondLen = strcspn(second, ":");
  // An empty first part is no clash, so ":7500" gets past this test and yields port 7500.
  if (firstLen > 0 && firstLen == secondLen && strncmp(service, second, firstLen) == 0) {
    *status = ZOXQM_NOT_PERMITTED;
    return true;
  }
  // "7500:" ends here with port 0, which asks for any free port.
  if (secondLen == 0) return true;
  char text[256];
  zoxqm_ipport16 p = 0;
  // A name too long for the buffer fails rather than being cut, since a shortened name could match
  // a different service.
  if (secondLen >= sizeof text) {
    *status = ZOXQM_SERVICE_NOT_FOUND;
    return true;
  }
  memcpy(text, second, secondLen);
  text[secondLen] = '\0';
  // A port number is tried first, then a UDP service name; either way p is in network order.
  if (_zoxqm_DecodeIpPort(text, &p) || _zoxqm_GetServiceByName(text, "udp", &p))
    *port = ntohs(p);
  else
    *status = ZOXQM_SERVICE_NOT_FOUND;
  return true;
}

zoxqm_status OpenDirect(_zoxqmTransport t, zoxqm_ipaddr32 bind, std::uint16_t port) {
  _zoxqmNetwork net = t->connection;
  // An engine that is already open is kept on later calls, and bind and port are then ignored.
  if (Of(net) != nullptr) return ZOXQM_OK;
  auto* d = new (std::nothrow) Direct;
  if (d == nullptr) return ZOXQM_NO_MEMORY;
  // The callbacks read these fields, so they are filled in before the engine is opened.
  d->t = t;
  d->own = bind;
  const zoxqm_status s = ptp::Engine::Open(
      &d->engine, ntohl(bind), port,
      [d](std::uint32_t peer, std::vector<std::vector<std::uint8_t>>&& msgs) {
        OnInput(d, peer, std::move(msgs));
      },
      [d](ptp::LossDirection dir, ptp::HostAddr peer, std::uint32_t bytes) {
        OnLoss(d, dir, peer, bytes);
      });
  if (s != ZOXQM_OK) {
    // Nothing points to the record yet, as it is published only after a successful open.
    delete d;
    return s;
  }
  net->direct = d;
  t->ptpEngine = d;
  // Asks the engine for its port instead of using the argument, which may be 0 for any free port.
  t->peeringPort = htons(d->engine->Port());
  return ZOXQM_OK;
}

// The record stays in place after closing; FreeDirect releases it.
void CloseDirect(_zoxqmNetwork net) {
  if (Direct* d = Of(net)) d->engine->Close(true);
}

void FreeDirect(_zoxqmNetwork net) {
  delete Of(net);
  if (net != nullptr) net->direct = nullptr;
}

// True means the message was dealt with here, even if *status holds an error; only false leaves it
// to the daemon link.
bool SendDirect(_zoxqmTransport t, zoxqmMsg msg, zoxqm_status* status) {
  Direct* d = Of(t->connection);
  if (d == nullptr) return false;
  const zoxqm_u8* subj = nullptr;
  if (_zoxqmMsg_SendSubject(msg, &subj) != ZOXQM_OK) return false;
  zoxqm_ipaddr32 host = 0;
  std::uint16_t port = 0;
  if (!DirectInboxTarget(subj, &host, &port) || !Known(d, host)) return false;
  // The transport's own inboxes: its engine cannot be its own peer (both
  // ends of the connection would be one), so they go round the daemon.
  if (port == d->engine->Port() && (host == d->own || host == htonl(kLoopback))) return false;
  _zoxqmBuffer buf = _zoxqmMsg_Buffer(msg);
  const zoxqm_u32 off = msg->wire_off;
  // The offset is compared with the size first, because the unsigned subtraction would wrap if off
  // were larger.
  if (buf == nullptr || off > buf->size || buf->size - off < 8) {
    *status = ZOXQM_INVALID_MSG;
    return true;
  }
  const zoxqm_u32 len = zoxqm::wire::load_be<std::uint32_t>(buf->data + off);
  // The message's own length field must fit the bytes left: with size 100 and offset 20, a length
  // of 81 is refused.
  if (len < 8 || len > buf->size - off) {
    *status = ZOXQM_INVALID_MSG;
    return true;
  }
  // The span refers to the message's buffer without copying it.
  const std::span<const std::uint8_t> one(buf->data + off, len);
  *status = d->engine->Send(ptp::HostAddr{ntohl(host), port}, {&one, 1});
  if (ZOXQM_TRACING())
    _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "point-to-point send to %08X:%u: %d", ntohl(host), port,
                      *status);
  return true;
}

void NoteFromLink(_zoxqmNetwork net, zoxqmMsg msg) {
  Direct* d = Of(net);
  if (d == nullptr) return;
  const zoxqm_u8* s = nullptr;
  // The token count rejects most other subjects before any text is compared, and ensures the Next
  // calls below have tokens to reach.
  if (_zoxqmMsg_SendSubject(msg, &s) != ZOXQM_OK || sj::Count(s) != 6) return;
  // "_QM.INFO.SYSTEM.HOST.<kind>.<8 hex digits>"
  sj::Token t = sj::First(s);
  // Each test moves t on by one token, so the chain depends on left-to-right evaluation and leaves
  // t at "HOST".
  if (!TokenIs(t, "_QM") || !TokenIs(t = t.Next(), "INFO") || !TokenIs(t = t.Next(), "SYSTEM") ||
      !TokenIs(t = t.Next(), "HOST"))
    return;
  const sj::Token kind = t.Next();
  const sj::Token hex = kind.Next();
  zoxqm_u32 h = 0;
  if (!ParseHex(hex.Text(), hex.Chars(), 8, 8, &h) || h == 0 || h == 0xFFFFFFFFu) return;
  const zoxqm_ipaddr32 host = htonl(h);
  std::lock_guard<std::mutex> g(d->mu);
  // STOP is handled apart from the size limit, so a full table can still shrink. A new host that
  // finds it full is not added, and its inboxes keep going through the daemon.
  if (TokenIs(kind, "STOP")) {
    d->known.erase(host);
  } else if ((TokenIs(kind, "START") || TokenIs(kind, "STATUS")) &&
             d->known.size() < kMaxKnownHosts) {
    d->known.insert(host);
  }
}

const char* HostStatusSubject(_zoxqmNetwork net) {
  return Of(net) != nullptr ? kHostSubject : nullptr;
}

}  // namespace zoxqm::transport
