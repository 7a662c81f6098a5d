// Virtual circuits: a transport that joins exactly two parties over a
// parent transport (the process transport, or network transports through
// a daemon), with numbered, ordered messages.
//
// Design: each side listens on the parent, on the work queue (4), on two
// inboxes of its own: the control inbox, where every numbered circuit
// message arrives ("vctd" data, "vcth" heartbeat, "vctb" bye), and the
// completion inbox, which serves once to connect ("vctc" from the
// connecting side to the accepting side's completion inbox, "vcta" back).
// A user message sent on the circuit travels as the "data" of a "vctd"
// envelope to the peer's control inbox and is delivered there to the
// circuit's own listeners under its own send and reply subjects. Numbers
// start at 1 on each side; a receiver that meets any other number than the
// next ends the circuit ("data loss"), and so does the sender once the
// receiver's bye, which skips a number for it, arrives. A monitor on the
// timer queue (3) sends a heartbeat every third tick and ends a circuit
// whose peer said nothing for more than ten ticks, at the first tick that
// finds it so ("remote timeout"); on a network parent the daemon's
// UNREACHABLE.TRANSPORT advisory of the peer's session ends it at once.
//
// Locks: the circuit's transport lock guards its fields; circuit callbacks
// hold it and may take the parent's locks under it, never the reverse.
// vcSendLock, taken under the transport lock or alone, serialises the
// numbered messages: a number is taken and the parent send made under it,
// and used up only when the parent took the message, so several threads
// sending on one circuit put their numbers on the wire in order and a
// failed send can be retried with the same number. Waiters wait on
// vcStateConditional, which releases the transport lock.
#include "libqm/transport/vtport.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqm/msg/msg.h"
#include "libqm/msg/msg_internal.hpp"
#include "libqm/platform/derror.h"
#include "libqm/platform/mono_wait.hpp"
#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/evm.h"
#include "libqm/runtime/open_state.h"
#include "libqm/subject/subject.hpp"
#include "libqm/trace.h"
#include "libqm/transport/tnet.h"
#include "libqm/transport/transport.hpp"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace sj = zoxqm::subject;
using zoxqm::transport::TransportRef;

namespace {

std::atomic<double> gTick{10.0};

// Silence is measured on the monotonic clock, not in monitor firings: the
// timer keeps a fixed schedule and catches up late firings, so a firing due
// before the last message may run after it, and a late run may fire several
// at once; counted firings would end a circuit before ten ticks of silence.
constexpr double kMaxRecvAge = 10;   // ticks of silence before the end
constexpr zoxqm_u8 kMaxSendAge = 2;  // a heartbeat on the tick after this
constexpr size_t kInboxRoom = ZOXQM_INBOX_PREFIX_SIZE + 24;

void* ClosureOf(zoxqmTransport id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
zoxqmTransport IdOf(void* closure) {
  return static_cast<zoxqmTransport>(reinterpret_cast<uintptr_t>(closure));
}

_zoxqmTransportVcStatus StateOf(_zoxqmTransport t) {
  return __atomic_load_n(&t->vcState, __ATOMIC_ACQUIRE);
}
// Transport locked; waiters are woken by the caller once all is in place.
void SetState(_zoxqmTransport t, _zoxqmTransportVcStatus s) {
  __atomic_store_n(&t->vcState, s, __ATOMIC_RELEASE);
}

void DestroyEvent(zoxqmEvent* ev) {
  if (*ev != 0) (void)zoxqmEvent_Destroy(*ev);  // gone with its transport already: nothing left
  *ev = 0;
}

class SendLock {
 public:
  explicit SendLock(_zoxqmTransport t) : m_(t->vcSendLock) { _zoxqmMutex_Lock(m_); }
  ~SendLock() { _zoxqmMutex_Unlock(m_); }
  SendLock(const SendLock&) = delete;
  SendLock& operator=(const SendLock&) = delete;

 private:
  ___zoxqmMutex* m_;
};

// A circuit message being built in the envelope view: "sub" (to whom),
// "mtype" "D", "vct" (its kind), the kind's own fields, then Finish adds
// "data" last and switches to the data view. Every circuit message has its
// envelope-check flag cleared, so that sends keep its envelope as built.
class Envelope {
 public:
  Envelope(const zoxqm_u8* to, const char* kind, zoxqm_u32 room) {
    s_ = zoxqmMsg_CreateEx(&m_, room + 96 + sj::Length(to));
    if (s_ == ZOXQM_OK) s_ = zoxqmMsg_AddSubjectEx(m_, "sub", to, 0);
    if (s_ == ZOXQM_OK) s_ = zoxqmMsg_AddStringEx(m_, "mtype", "D", 0);
    if (s_ == ZOXQM_OK) s_ = zoxqmMsg_AddStringEx(m_, "vct", kind, 0);
  }
  ~Envelope() {
    if (m_ != nullptr) zoxqmMsg_Destroy(m_);
  }
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  void String(const char* name, const char* value) {
    if (s_ == ZOXQM_OK) s_ = zoxqmMsg_AddStringEx(m_, name, value, 0);
  }
  void Subject(const char* name, const zoxqm_u8* value) {
    if (s_ == ZOXQM_OK) s_ = zoxqmMsg_AddSubjectEx(m_, name, value, 0);
  }
  void U64(const char* name, zoxqm_u64 value) {
    if (s_ == ZOXQM_OK) s_ = zoxqmMsg_AddU64Ex(m_, name, value, 0);
  }
  void Version() {
    if (s_ == ZOXQM_OK) s_ = zoxqmMsg_AddI32Ex(m_, "vmaj", ZOXQM_LINK_LIB_MAJOR, 0);
    if (s_ == ZOXQM_OK) s_ = zoxqmMsg_AddI32Ex(m_, "vmin", ZOXQM_LINK_LIB_MINOR, 0);
  }
  // `data`: the user message (its data part travels), or nullptr for an
  // empty one. The message to send, or nullptr with status().
  zoxqmMsg Finish(zoxqmMsg data) {
    zoxqmMsg empty = nullptr;
    if (s_ == ZOXQM_OK && data == nullptr) s_ = zoxqmMsg_CreateEx(&empty, 16);
    if (s_ == ZOXQM_OK) s_ = zoxqmMsg_AddMsgEx(m_, "data", data != nullptr ? data : empty, 0);
    if (empty != nullptr) zoxqmMsg_Destroy(empty);
    if (s_ == ZOXQM_OK) s_ = _zoxqmMsg_ConvertEnvelopeToData(m_);
    if (s_ != ZOXQM_OK) return nullptr;
    _zoxqmMsg_ClearEnvelopeCheck(m_);
    return m_;
  }
  zoxqm_status status() const { return s_; }

 private:
  zoxqmMsg m_ = nullptr;
  zoxqm_status s_ = ZOXQM_OK;
};

// Sends a built circuit message on the parent; the caller keeps it.
zoxqm_status SendOnParent(_zoxqmTransport t, Envelope& e, zoxqmMsg data) {
  zoxqmMsg m = e.Finish(data);
  if (m == nullptr) return e.status();
  return zoxqmTransport_Send(t->vcParent, m);
}

// One numbered message ("vctd" around `user`, "vcth", "vctb") under the
// send lock. The number is used up only when the parent took the message.
zoxqm_status SendNumbered(_zoxqmTransport t, const char* kind, zoxqmMsg user = nullptr) {
  const SendLock hold(t);
  if (std::strcmp(kind, "vctd") == 0 && StateOf(t) != ZOXQM_VCTRANSPORT_CONNECTED)
    return ZOXQM_VC_NOT_CONNECTED;
  const zoxqm_u64 seq = t->vcSendSeq + 1;
  Envelope e(t->vcRemoteInbox, kind, user != nullptr ? user->mem_used + 64 : 0);
  if (user != nullptr) {
    const zoxqm_u8* bytes = zoxqm::msg::msg_bytes(user);
    if (user->reply_off != 0)
      e.String(t->vcPre82Mode ? "return" : "vcr",
               reinterpret_cast<const char*>(bytes + user->reply_off));
    e.U64("vcq", seq);
    e.Subject("vcs", bytes + user->subj_off);
  } else {
    e.U64("vcq", seq);
  }
  const zoxqm_status s = SendOnParent(t, e, user);
  if (s == ZOXQM_OK) t->vcSendSeq = seq;
  return s;
}

void RaiseDisconnected(_zoxqmTransport t, const char* reason) {
  // Raised for this process's listeners only; nothing to do when it fails.
  (void)zoxqmTransport_SendAdvisory(t->obj.id, reason != nullptr ? "ERROR" : "INFO", "SYSTEM",
                                    "VC.DISCONNECTED", reason);
}

// The end of a circuit (transport locked). tellPeer: send the bye.
void End(_zoxqmTransport t, const char* reason, bool tellPeer) {
  DestroyEvent(&t->vcMonitorEvent);
  DestroyEvent(&t->vcUnreachableEvent);
  SetState(t, ZOXQM_VCTRANSPORT_DISCONNECTED);
  // Without the bye the peer learns of the end at its remote timeout.
  if (tellPeer) (void)SendNumbered(t, "vctb");
  if (!t->destroyPending) RaiseDisconnected(t, reason);
  _zoxqmCondition_Broadcast(t->vcStateConditional);
}

// A field of the envelope view of exactly this type; false when absent or
// of another type.
bool FieldOf(zoxqmMsg env, const char* name, zoxqm_u8 type, zoxqmMsgField* f) {
  return zoxqmMsg_GetFieldEx(env, name, f, 0) == ZOXQM_OK && f->type == type;
}

// A terminated STRING field's text, else nullptr.
const char* StringOf(zoxqmMsg env, const char* name) {
  zoxqmMsgField f;
  if (!FieldOf(env, name, ZOXQMMSG_TYPE_STRING, &f)) return nullptr;
  const char* text = nullptr;
  return zoxqmMsg_GetStringEx(env, name, &text, 0) == ZOXQM_OK ? text : nullptr;
}

// A peer's control inbox ("cmret"): a subject of at least one token and
// without wildcards, which would spread the circuit's traffic to every
// subject they match.
bool UsableRemote(const zoxqm_u8* remote) {
  return remote != nullptr && sj::Count(remote) >= 1 && !_zoxqmSubject_HasWildCards(remote);
}

// A SUBJECT field's valid wire form, else nullptr.
const zoxqm_u8* SubjectOf(zoxqmMsg env, const char* name) {
  zoxqmMsgField f;
  if (!FieldOf(env, name, ZOXQMMSG_TYPE_SUBJECT, &f) || f.data.buf == nullptr) return nullptr;
  const auto* s = static_cast<const zoxqm_u8*>(f.data.buf);
  return _zoxqmSubject_IsValidSubject(s) ? s : nullptr;
}

// A peer whose connect or accept carries no version, or one below 8.2,
// sends and expects the reply subject as "return".
bool OlderThan82(zoxqmMsg env) {
  zoxqm_i32 major = 0, minor = 0;
  const bool hasMajor = zoxqmMsg_GetI32Ex(env, "vmaj", &major, 0) == ZOXQM_OK;
  const bool hasMinor = zoxqmMsg_GetI32Ex(env, "vmin", &minor, 0) == ZOXQM_OK;
  if (!hasMajor && !hasMinor) return true;
  return major < 8 || (major == 8 && minor < 2);
}

// The envelope view of a message handed to a parent listener (a second
// record over the same bytes), which the caller destroys.
zoxqmMsg EnvelopeView(zoxqmMsg msg) {
  zoxqmMsg env = nullptr;
  return zoxqmMsg_GetEnvelope(msg, &env) == ZOXQM_OK ? env : nullptr;
}

void OnData(zoxqmEvent, zoxqmMsg msg, void* closure);
void OnMonitor(zoxqmEvent, zoxqmMsg, void* closure);
void OnUnreachable(zoxqmEvent, zoxqmMsg, void* closure);

// Watches the daemon's advisory that the peer's session ended: the
// session is the remote inbox's tokens between "_INBOX" and its number
// (none for the process transport's two-token inboxes, nor for inboxes
// rewritten by routers).
void WatchPeer(_zoxqmTransport t) {
  const zoxqm_u8* r = t->vcRemoteInbox;
  const zoxqm_u32 n = sj::Count(r);
  if (n <= 2) return;
  sj::Token tok = sj::First(r).Next();
  if (tok.Next().Chars() == 6 && std::memcmp(tok.Next().Text(), "ROUTED", 6) == 0) return;
  char subject[300];
  int len = std::snprintf(subject, sizeof subject, "%s", "_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT");
  for (zoxqm_u32 i = 1; i + 1 < n && len > 0 && static_cast<size_t>(len) < sizeof subject;
       ++i, tok = tok.Next())
    len +=
        std::snprintf(subject + len, sizeof subject - static_cast<size_t>(len), ".%s", tok.Text());
  if (len <= 0 || static_cast<size_t>(len) >= sizeof subject) return;
  const zoxqm_status s =
      zoxqmEvent_CreateListener(&t->vcUnreachableEvent, ZOXQM_WORK_QUEUE, OnUnreachable,
                                t->vcParent, subject, ClosureOf(t->obj.id));
  if (s != ZOXQM_OK) {
    t->vcUnreachableEvent = 0;
    _zoxqm_derror("virtual circuit %u: cannot watch its peer: %s", t->obj.id,
                  zoxqmStatus_GetText(s));
  }
}

// The circuit connects to the peer whose control inbox is `remote`
// (transport locked, circuit pending).
void Connect(_zoxqmTransport t, const zoxqm_u8* remote, bool pre82) {
  const zoxqm_u32 len = sj::Length(remote);
  auto* copy = static_cast<zoxqm_u8*>(malloc(len));
  if (copy == nullptr) return;  // stays pending: the peer times out
  std::memcpy(copy, remote, len);
  DestroyEvent(&t->vcCompleteEvent);
  t->vcRemoteInbox = copy;
  t->vcPre82Mode = pre82 ? ZOXQM_TRUE : ZOXQM_FALSE;
  t->vcTick = gTick.load();
  t->vcRecvAt = zoxqm::mono::Now();
  const zoxqm_status s = zoxqmEvent_CreateTimer(&t->vcMonitorEvent, ZOXQM_EVM_TIMER_QUEUE,
                                                OnMonitor, t->vcTick, ClosureOf(t->obj.id));
  if (s != ZOXQM_OK) {
    t->vcMonitorEvent = 0;
    _zoxqm_derror("virtual circuit %u: no monitor: %s", t->obj.id, zoxqmStatus_GetText(s));
  }
  WatchPeer(t);
  SetState(t, ZOXQM_VCTRANSPORT_CONNECTED);
  (void)zoxqmTransport_SendAdvisory(t->obj.id, "INFO", "SYSTEM", "VC.CONNECTED", nullptr);
  _zoxqmCondition_Broadcast(t->vcStateConditional);
}

// The circuit of a callback's closure, locked, when it is a circuit in
// `state` and not being destroyed.
TransportRef Circuit(void* closure, _zoxqmTransportVcStatus state) {
  TransportRef t(IdOf(closure), true);
  if (t && (t->type != ZOXQM_TRANSPORT_VC || t->destroyPending || StateOf(t.get()) != state))
    t.reset();
  return t;
}

// Accepting side: the connect request. Anything else is ignored.
void OnAcceptComplete(zoxqmEvent, zoxqmMsg msg, void* closure) {
  const TransportRef t = Circuit(closure, ZOXQM_VCTRANSPORT_PENDING);
  if (!t) return;
  zoxqmMsg env = EnvelopeView(msg);
  if (env == nullptr) return;
  const char* kind = StringOf(env, "vct");
  const char* back = StringOf(env, "return");
  const zoxqm_u8* remote = SubjectOf(env, "cmret");
  zoxqm_u8 to[ZOXQM_SUBJECT_MAX_LENGTH];
  if (kind != nullptr && std::strcmp(kind, "vctc") == 0 && back != nullptr &&
      UsableRemote(remote) && _zoxqmSubject_InitFromString(to, sizeof to, back) > 0 &&
      !_zoxqmSubject_HasWildCards(to)) {
    const bool pre82 = OlderThan82(env);
    zoxqm_u8 control[ZOXQM_SUBJECT_MAX_LENGTH];
    char controlText[kInboxRoom];
    // The control inbox is the prefix of the circuit's own inboxes.
    std::snprintf(controlText, sizeof controlText, "%.*s", static_cast<int>(t->inboxPrefixLen - 2),
                  t->inboxPrefix);
    if (_zoxqmSubject_InitFromString(control, sizeof control, controlText) > 0) {
      Envelope e(to, "vcta", 0);
      e.Subject("cmret", control);
      e.Version();
      if (SendOnParent(t.get(), e, nullptr) == ZOXQM_OK) Connect(t.get(), remote, pre82);
    }
  }
  zoxqmMsg_Destroy(env);
}

// Connecting side: the accept.
void OnConnectComplete(zoxqmEvent, zoxqmMsg msg, void* closure) {
  const TransportRef t = Circuit(closure, ZOXQM_VCTRANSPORT_PENDING);
  if (!t) return;
  zoxqmMsg env = EnvelopeView(msg);
  if (env == nullptr) return;
  const char* kind = StringOf(env, "vct");
  const zoxqm_u8* remote = SubjectOf(env, "cmret");
  if (kind != nullptr && std::strcmp(kind, "vcta") == 0 && UsableRemote(remote))
    Connect(t.get(), remote, OlderThan82(env));
  zoxqmMsg_Destroy(env);
}

// The user message of a "vctd" as it is delivered: envelope "sub" = "vcs",
// "return" = the reply subject, "data" = a copy of the carried message.
// nullptr for a malformed one.
zoxqmMsg Unwrap(_zoxqmTransport t, zoxqmMsg msg, zoxqmMsg env) {
  const zoxqm_u8* subject = SubjectOf(env, "vcs");
  zoxqm_u64 at = 0;
  if (subject == nullptr || _zoxqmMsg_GetFieldIndexAndType(env, "data", &at, 0) != ZOXQM_OK ||
      ((at >> 32) & 0xFF) != ZOXQMMSG_TYPE_MSG)
    return nullptr;
  zoxqmMsgField f;
  const char* replyName = t->vcPre82Mode ? "return" : "vcr";
  const char* reply = nullptr;
  if (zoxqmMsg_GetFieldEx(env, replyName, &f, 0) == ZOXQM_OK) {
    reply = StringOf(env, replyName);
    if (reply == nullptr) return nullptr;  // a reply subject that is not text
  }
  // In the data view the record's own fields are the carried message
  // ("data" is last and a message there); a message posted without
  // envelope has its "data" read out.
  const void* bytes = nullptr;
  zoxqmMsg data = nullptr;
  if (msg->data_off != 0)
    bytes = zoxqm::msg::msg_bytes(msg) + msg->data_off;
  else if (zoxqmMsg_GetMsgEx(env, "data", &data, 0) != ZOXQM_OK ||
           zoxqmMsg_GetAsBytes(data, &bytes) != ZOXQM_OK)
    return nullptr;
  zoxqmMsg out = nullptr;
  if (_zoxqmMsg_CreateEnvelopedCopy(&out, subject, reply, bytes) != ZOXQM_OK) return nullptr;
  return out;
}

// Every numbered circuit message (work queue).
void OnData(zoxqmEvent, zoxqmMsg msg, void* closure) {
  TransportRef t = Circuit(closure, ZOXQM_VCTRANSPORT_CONNECTED);
  if (!t) return;
  zoxqmMsg env = EnvelopeView(msg);
  const char* kind = env != nullptr ? StringOf(env, "vct") : nullptr;
  zoxqmMsgField seq;
  if (kind == nullptr || !FieldOf(env, "vcq", ZOXQMMSG_TYPE_U64, &seq)) {
    if (env != nullptr) zoxqmMsg_Destroy(env);
    _zoxqmTransport_VcDisconnect(t.get(), "invalid message");
    return;
  }
  if (seq.data.u64 != t->vcRecvSeq + 1) {
    zoxqmMsg_Destroy(env);
    {
      // The bye skips a number, so that the peer sees the loss too.
      const SendLock hold(t.get());
      ++t->vcSendSeq;
    }
    _zoxqmTransport_VcDisconnect(t.get(), "data loss");
    return;
  }
  ++t->vcRecvSeq;
  t->vcRecvAt = zoxqm::mono::Now();
  if (std::strcmp(kind, "vctd") == 0) {
    zoxqmMsg user = Unwrap(t.get(), msg, env);
    zoxqmMsg_Destroy(env);
    if (user == nullptr) {
      _zoxqmTransport_VcDisconnect(t.get(), "invalid message");
      return;
    }
    // Delivered under the circuit's lock, so that an end raised by another
    // thread comes after every message taken before it.
    void* one[1] = {user};
    (void)_zoxqmTransport_DeliverIncomingRun(t.get(), one, 1);  // no listener: dropped
    if (one[0] != nullptr) _zoxqmMsg_Release(static_cast<zoxqmMsg>(one[0]));
    return;
  }
  const bool bye = std::strcmp(kind, "vctb") == 0;
  const bool heartbeat = std::strcmp(kind, "vcth") == 0;
  zoxqmMsg_Destroy(env);
  if (bye) {
    SetState(t.get(), ZOXQM_VCTRANSPORT_DISCONNECTED);
    _zoxqmTransport_VcDisconnect(t.get(), nullptr);
  } else if (!heartbeat) {
    _zoxqmTransport_VcDisconnect(t.get(), "invalid message");
  }
}

// Every tick (timer queue).
void OnMonitor(zoxqmEvent, zoxqmMsg, void* closure) {
  const TransportRef t = Circuit(closure, ZOXQM_VCTRANSPORT_CONNECTED);
  if (!t) return;
  if (zoxqm::mono::Now() - t->vcRecvAt > kMaxRecvAge * t->vcTick) {
    _zoxqmTransport_VcDisconnect(t.get(), "remote timeout");
    return;
  }
  if (++t->vcSendAge > kMaxSendAge && SendNumbered(t.get(), "vcth") == ZOXQM_OK) t->vcSendAge = 0;
}

// The daemon says the peer's session ended (work queue).
void OnUnreachable(zoxqmEvent, zoxqmMsg, void* closure) {
  const TransportRef t = Circuit(closure, ZOXQM_VCTRANSPORT_CONNECTED);
  if (!t) return;
  SetState(t.get(), ZOXQM_VCTRANSPORT_DISCONNECTED);
  _zoxqmTransport_VcDisconnect(t.get(), nullptr);
}

// The part both sides share: a circuit record with an id, pending, with
// its control listener and a completion listener running `onComplete`.
// *completion receives the completion inbox.
zoxqm_status CreateCommon(zoxqmTransport* out, zoxqmTransport parent, zoxqmEventCallback onComplete,
                          char* completion) {
  {
    const TransportRef p(parent, false);
    if (!p || p->type == ZOXQM_TRANSPORT_VC || p->destroyPending) return ZOXQM_INVALID_TRANSPORT;
  }
  _zoxqmTransport t = zoxqm::transport::NewTransportRecord(ZOXQM_TRANSPORT_VC);
  if (t == nullptr) return ZOXQM_NO_MEMORY;
  t->vcParent = parent;
  t->vcState = ZOXQM_VCTRANSPORT_PENDING;
  zoxqmId id = 0;
  if (_zoxqmCondition_Create(&t->vcStateConditional) != ZOXQM_OK ||
      _zoxqmMutex_Create(&t->vcSendLock) != ZOXQM_OK || _zoxqmObjectId_Set(t, &id) != ZOXQM_OK) {
    _zoxqmObjectId_ReleaseEx(t, ZOXQM_FALSE);
    return ZOXQM_NO_MEMORY;
  }
  // From here on a failure is undone by the circuit's destroy.
  char control[kInboxRoom];
  zoxqm_status s = zoxqmTransport_CreateInbox(parent, control, sizeof control);
  _zoxqmObjectId_Lock(t);
  if (s == ZOXQM_OK)
    s = zoxqmEvent_CreateListener(&t->vcControlEvent, ZOXQM_WORK_QUEUE, OnData, parent, control,
                                  ClosureOf(id));
  if (s == ZOXQM_OK) {
    // Never cut: an inbox made from a cut prefix would reach nobody.
    const int n = std::snprintf(t->inboxPrefix, sizeof t->inboxPrefix, "%s.V", control);
    if (n < 0 || static_cast<size_t>(n) >= sizeof t->inboxPrefix) s = ZOXQM_INVALID_SUBJECT;
    t->inboxPrefixLen = n < 0 ? 0 : static_cast<zoxqm_u32>(n);
  }
  if (s == ZOXQM_OK) s = zoxqmTransport_CreateInbox(parent, completion, kInboxRoom);
  if (s == ZOXQM_OK)
    s = zoxqmEvent_CreateListener(&t->vcCompleteEvent, ZOXQM_WORK_QUEUE, onComplete, parent,
                                  completion, ClosureOf(id));
  _zoxqmObjectId_Unlock(t);
  if (s != ZOXQM_OK) {
    (void)zoxqmTransport_Destroy(id);  // the id is ours: it cannot fail
    return s;
  }
  *out = id;
  return ZOXQM_OK;
}

}  // namespace

namespace zoxqm::transport {

void SetVcMonitorTick(double seconds) { gTick.store(seconds); }
double VcMonitorTick() { return gTick.load(); }

}  // namespace zoxqm::transport

extern "C" {

zoxqm_status _zoxqmTransport_VcSend(_zoxqmTransport t, zoxqmMsg msg) {
  if (StateOf(t) != ZOXQM_VCTRANSPORT_CONNECTED) return ZOXQM_VC_NOT_CONNECTED;
  // Only an envelope's send subject travels ("vcs").
  if (msg->data_off == 0 || msg->subj_off == 0) return ZOXQM_INVALID_SUBJECT;
  return SendNumbered(t, "vctd", msg);
}

void _zoxqmTransport_VcDisconnect(_zoxqmTransport t, const char* reason) {
  End(t, reason, StateOf(t) == ZOXQM_VCTRANSPORT_CONNECTED);
}

void _zoxqmTransport_VcDestroy(_zoxqmTransport t) {
  _zoxqmTransport_VcDisconnect(t, nullptr);
  DestroyEvent(&t->vcControlEvent);
  DestroyEvent(&t->vcCompleteEvent);
}

void _zoxqmTransport_VcFree(_zoxqmTransport t) {
  if (t->vcStateConditional != nullptr) _zoxqmCondition_Destroy(t->vcStateConditional);
  if (t->vcSendLock != nullptr) _zoxqmMutex_Destroy(t->vcSendLock);
  free(t->vcRemoteInbox);
  free(t->vcConnectSubject);
}

zoxqm_status zoxqmTransport_CreateAcceptVc(zoxqmTransport* circuit, const char** connectSubject,
                                           zoxqmTransport parent) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_CreateAcceptVc(%p, %p, %u)",
                    static_cast<void*>(circuit), static_cast<const void*>(connectSubject), parent);
  if (!_zoxqm_IsOpen()) return ZOXQM_NOT_INITIALIZED;
  if (circuit == nullptr || connectSubject == nullptr) return ZOXQM_INVALID_ARG;
  char completion[kInboxRoom];
  zoxqmTransport id = 0;
  zoxqm_status s = CreateCommon(&id, parent, OnAcceptComplete, completion);
  if (s != ZOXQM_OK) return s;
  const TransportRef t(id, true);
  if (!t) return ZOXQM_INVALID_TRANSPORT;  // destroyed by another thread meanwhile
  t->vcConnectSubject = strdup(completion);
  if (t->vcConnectSubject == nullptr) {
    (void)zoxqmTransport_Destroy(id);
    return ZOXQM_NO_MEMORY;
  }
  *circuit = id;
  *connectSubject = t->vcConnectSubject;
  return ZOXQM_OK;
}

zoxqm_status zoxqmTransport_CreateConnectVc(zoxqmTransport* circuit, const char* connectSubject,
                                            zoxqmTransport parent) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_CreateConnectVc(%p, \"%s\", %u)",
                    static_cast<void*>(circuit),
                    connectSubject != nullptr ? connectSubject : "<NULL>", parent);
  if (!_zoxqm_IsOpen()) return ZOXQM_NOT_INITIALIZED;
  if (circuit == nullptr) return ZOXQM_INVALID_ARG;
  zoxqm_u8 to[ZOXQM_SUBJECT_MAX_LENGTH];
  if (connectSubject == nullptr ||
      _zoxqmSubject_InitFromString(to, sizeof to, connectSubject) <= 0 ||
      _zoxqmSubject_HasWildCards(to))
    return ZOXQM_INVALID_SUBJECT;
  char completion[kInboxRoom];
  zoxqmTransport id = 0;
  zoxqm_status s = CreateCommon(&id, parent, OnConnectComplete, completion);
  if (s != ZOXQM_OK) return s;
  {
    const TransportRef t(id, true);
    if (!t) return ZOXQM_INVALID_TRANSPORT;
    zoxqm_u8 control[ZOXQM_SUBJECT_MAX_LENGTH];
    char controlText[kInboxRoom];
    std::snprintf(controlText, sizeof controlText, "%.*s", static_cast<int>(t->inboxPrefixLen - 2),
                  t->inboxPrefix);
    s = _zoxqmSubject_InitFromString(control, sizeof control, controlText) > 0
            ? ZOXQM_OK
            : ZOXQM_INVALID_SUBJECT;
    if (s == ZOXQM_OK) {
      Envelope e(to, "vctc", 0);
      e.String("return", completion);
      e.Subject("cmret", control);
      e.Version();
      s = SendOnParent(t.get(), e, nullptr);
    }
  }
  if (s != ZOXQM_OK) {
    (void)zoxqmTransport_Destroy(id);  // nothing is left behind
    return s;
  }
  *circuit = id;
  return ZOXQM_OK;
}

zoxqm_status zoxqmTransport_WaitForVcConnection(zoxqmTransport circuit, zoxqm_f64 timeout) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_WaitForVcConnection(%u, %f)", circuit,
                    timeout);
  const TransportRef t(circuit, true);
  if (!t || t->type != ZOXQM_TRANSPORT_VC || t->destroyPending) return ZOXQM_INVALID_TRANSPORT;
  // One deadline: a wake-up while still pending waits for what is left.
  const double deadline = zoxqm::mono::Now() + timeout;
  while (StateOf(t.get()) == ZOXQM_VCTRANSPORT_PENDING && !t->destroyPending) {
    if (timeout < 0) {
      (void)_zoxqmObjectId_Wait(t.get(), t->vcStateConditional);  // re-checked above
    } else if (zoxqm::mono::WaitUntil(t->vcStateConditional, t->obj.lock, deadline) ==
                   ZOXQM_TIMEOUT &&
               StateOf(t.get()) == ZOXQM_VCTRANSPORT_PENDING && !t->destroyPending) {
      return ZOXQM_TIMEOUT;
    }
  }
  if (t->destroyPending) return ZOXQM_INVALID_TRANSPORT;
  return StateOf(t.get()) == ZOXQM_VCTRANSPORT_CONNECTED ? ZOXQM_OK : ZOXQM_VC_NOT_CONNECTED;
}

}  // extern "C"
