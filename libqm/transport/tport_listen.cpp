// Listeners and delivery: adding and removing listener events, delivery
// to the listeners of a transport (process sends and distribution), and
// the interest queries.
//
// A listener is an event whose record sits in its transport's subscription
// tree (which holds a reference to it). Delivery matches the subject under
// the transport lock, copies out (event, queue) pairs, and posts with the
// lock released: each listener gets a shell copy of the message (the same
// bytes), posted in batches of up to 128 per queue.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/queue.h"
#include "libqm/subject/subject.hpp"
#include "libqm/trace.h"
#include "libqm/transport/hooks.h"
#include "libqm/transport/send_gate.hpp"
#include "libqm/transport/transport.h"
#include "libqm/transport/transport.hpp"
#include "zoxqm/msg.h"

namespace sj = zoxqm::subject;
using zoxqm::transport::TransportRef;

namespace {

constexpr zoxqm_i32 kListenSubjectLimit = 200;
constexpr zoxqm_u32 kPostBatch = 128;

bool TokenIs(sj::Token t, const char* text) {
  const size_t n = strlen(text);
  return t.Chars() == n && memcmp(t.Text(), text, n) == 0;
}

bool IsInboxSubject(const zoxqm_u8* s) {
  return sj::Count(s) >= 1 && TokenIs(sj::First(s), "_INBOX");
}

// Whether an inbox subject may be listened to on this transport; *own is
// false for a foreign inbox (a daemon's or a routed one).
bool InboxAllowed(_zoxqmTransport t, const zoxqm_u8* s, const char* text, bool* own) {
  *own = true;
  const zoxqm_u32 n = sj::Count(s);
  if (_zoxqmSubject_HasWildCards(s) && !t->allowWildcardedInboxes) return false;
  switch (t->type) {
    case ZOXQM_TRANSPORT_PROCESS:
      return n == 2;
    case ZOXQM_TRANSPORT_NETWORK: {
      if (n < 3) return false;
      const sj::Token third = sj::First(s).Next().Next();
      if (TokenIs(third, "DAEMON") || TokenIs(third, "ROUTED") ||
          (n >= 4 && TokenIs(third.Next(), "ROUTED"))) {
        *own = false;
        return true;
      }
      return strncmp(text, t->inboxPrefix, t->inboxPrefixLen) == 0;
    }
    default:
      return strncmp(text, t->inboxPrefix, t->inboxPrefixLen) == 0;
  }
}

// Fills the listener part of a new event, puts it into the tree and gives
// it an id. Transport locked. *count receives the subject's listeners.
zoxqm_status Subscribe(_zoxqmTransport t, _zoxqmEvent ev, const zoxqm_u8* subj, const char* text,
                       bool inbox, zoxqm_u32* count, zoxqmEvent* out) {
  // The event keeps its queue's record referenced (given back when the
  // event is freed), so delivery posts to it without an id lookup.
  void* qp = nullptr;
  if (_zoxqmObjectId_GetEx(ev->queue, ZOXQM_OBJ_QUEUE, &qp, ZOXQM_FALSE, 0) != ZOXQM_OK) {
    _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
    return ZOXQM_INVALID_QUEUE;
  }
  ev->spec.listener.queueRec = static_cast<_zoxqmQueue>(qp);
  ev->spec.listener.subject = strdup(text);
  ev->spec.listener.isInbox = inbox ? 1 : 0;
  _zoxqmListener_SetTransport(&ev->spec.listener, t->obj.id);
  if (ev->spec.listener.subject == nullptr) {
    _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
    return ZOXQM_NO_MEMORY;
  }
  zoxqmId id = 0;
  {
    // Sends that find the event read its id: it gets one before they can.
    const zoxqm::transport::WriteSection change(t);
    __zoxqmSublistNode* node = nullptr;
    if (!_zoxqmSublist_InsertEx(t->subs, subj, ev, &node)) {
      _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
      return ZOXQM_NO_MEMORY;
    }
    if (count != nullptr) *count = _zoxqmSublist_SameSubjectCount(node);
    if (_zoxqmObjectId_Set(ev, &id) != ZOXQM_OK) {
      _zoxqmSublist_Remove(t->subs, subj, ev);
      _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
      return ZOXQM_NO_MEMORY;
    }
  }
  // The registry keeps the creation reference (the event's destroy drops
  // it); the tree holds its own.
  _zoxqmObjectId_Retain(ev);
  *out = id;
  return ZOXQM_OK;
}

zoxqm_status AddListenerImpl(zoxqmEvent* out, zoxqmQueue queue, void* callback,
                             zoxqmTransport transport, const char* subject, const void* closure,
                             zoxqmEventCallbackType kind, const void* groupId) {
  if (subject == nullptr) return ZOXQM_INVALID_SUBJECT;
  if (_zoxqmObjectId_Verify(queue, ZOXQM_OBJ_QUEUE) != ZOXQM_OK) return ZOXQM_INVALID_QUEUE;
  TransportRef t(transport, true);
  if (!t) return ZOXQM_INVALID_TRANSPORT;
  if (t->destroyPending || (t->type == ZOXQM_TRANSPORT_NETWORK && t->connection == nullptr))
    return ZOXQM_INVALID_TRANSPORT;
  zoxqm_u8 subj[ZOXQM_SUBJECT_MAX_LENGTH];
  const zoxqm_i32 len = _zoxqmSubject_InitFromString(subj, sizeof subj, subject);
  if (len < 0 || len > kListenSubjectLimit) return ZOXQM_INVALID_SUBJECT;
  const bool inbox = IsInboxSubject(subj);
  bool own = false;
  if (inbox && !InboxAllowed(t.get(), subj, subject, &own)) return ZOXQM_INVALID_SUBJECT;
  _zoxqmEvent ev = _zoxqmEvent_CreateImpl(ZOXQM_LISTEN_EVENT, queue, callback,
                                          const_cast<void*>(closure), kind, groupId);
  if (ev == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_u32 count = 0;
  const zoxqm_status s = Subscribe(t.get(), ev, subj, subject, inbox, &count, out);
  if (s != ZOXQM_OK) return s;
  const bool tellDaemon = t->type == ZOXQM_TRANSPORT_NETWORK && count == 1 && !own;
  t.unlock();
  const _zoxqmNetworkOps* ops = _zoxqmTransport_NetworkOps();
  if (tellDaemon && ops != nullptr && ops->sendListenStatus != nullptr)
    ops->sendListenStatus(t.get(), subj, "L");  // its result does not fail the listen
  return ZOXQM_OK;
}

zoxqm_status AddListener(zoxqmEvent* event, zoxqmQueue queue, zoxqmEventCallback cb,
                         zoxqmTransport transport, const char* subject, const void* closure) {
  return AddListenerImpl(event, queue, reinterpret_cast<void*>(cb), transport, subject, closure,
                         ZOXQMEVENT_REGULAR, nullptr);
}
zoxqm_status AddVectorListener(zoxqmEvent* event, zoxqmQueue queue, zoxqmEventVectorCallback cb,
                               zoxqmTransport transport, const char* subject, const void* closure,
                               const void* groupId) {
  return AddListenerImpl(event, queue, reinterpret_cast<void*>(cb), transport, subject, closure,
                         ZOXQMEVENT_VECTORED, groupId);
}
zoxqm_status AddPollListener(zoxqmEvent* event, zoxqmQueue queue, zoxqmTransport transport,
                             const char* subject) {
  return AddListenerImpl(event, queue, nullptr, transport, subject, nullptr, ZOXQMEVENT_NOCALLBACK,
                         nullptr);
}
void RemoveListenerOp(_zoxqmEvent ev) {
  const TransportRef t(_zoxqmListener_Transport(&ev->spec.listener), false);
  if (!t) {
    _zoxqmObjectId_Lock(ev);
    _zoxqmTransport_DeleteListener(ev);
    _zoxqmObjectId_Unlock(ev);
    return;
  }
  (void)_zoxqmTransport_RemoveListener(t.get(), ev);  // a transport gone took its tree along
}

// A listener batch through its transport's delivery hooks, for dispatch.
// The transport stays locked around the run (the hooks unlock it while
// they call out). A replaced message takes the old one's place in the
// batch, so that it is the one released afterwards.
zoxqm_u32 RunDeliveryHooks(zoxqmTransport transport, zoxqmMsg* msgs, zoxqm_u32 n,
                           zoxqmMsg* accepted) {
  const TransportRef t(transport, true);
  if (!t) return 0;
  zoxqm_u32 nAccepted = 0;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    const zoxqm_status s = zoxqmTransportHook_RunHooks(t.get(), t->deliveryHooks, &msgs[i]);
    if (s == ZOXQM_OK && msgs[i] != nullptr) accepted[nAccepted++] = msgs[i];
  }
  return nAccepted;
}

const _zoxqmListenerOps kListenerOps = {AddListener, AddVectorListener, AddPollListener,
                                        RemoveListenerOp, RunDeliveryHooks};

struct Target {
  _zoxqmEvent event;  // referenced by the Targets holding it
  _zoxqmQueue queue;  // kept alive by the event
};

// A small array on the stack, on the heap past that. Holds a reference to
// each event, taken while the transport's lock kept it in the listener tree,
// so delivery needs no id lookup per event. Borrowed targets hold none:
// they are found in a read section, whose end every removal from the tree
// waits for, and are referenced (Own) before the section ends if they are
// still needed after it.
class Targets {
 public:
  ~Targets() {
    Clear();
    if (v_ != inline_) free(v_);
  }
  // Targets added from now on until Own are not referenced. Empty only.
  void Borrow() {
    borrowed_ = true;
    firstOwned_ = n_;
  }
  // References the targets from `from` on; those before it are let go
  // without a release.
  void Own(zoxqm_u32 from) {
    for (zoxqm_u32 i = from; i < n_; ++i) _zoxqmObjectId_Retain(v_[i].event);
    borrowed_ = false;
    firstOwned_ = from;
  }
  bool Add(Target t) {
    if (n_ == cap_ && !Grow(cap_ * 2)) return false;
    if (!borrowed_) _zoxqmObjectId_Retain(t.event);
    v_[n_++] = t;
    return true;
  }
  void Clear() {
    if (!borrowed_)
      for (zoxqm_u32 i = firstOwned_; i < n_; ++i)
        _zoxqmObjectId_ReleaseEx(v_[i].event, ZOXQM_FALSE);
    n_ = 0;
    firstOwned_ = 0;
    borrowed_ = false;
  }
  // Hands every reference over to `to`, leaving this empty; false (nothing
  // moved) when `to` cannot grow. Owned targets only.
  bool MoveInto(Targets& to) {
    if (borrowed_ || firstOwned_ != 0) return false;
    if (to.n_ + n_ > to.cap_ && !to.Grow(std::max(to.cap_ * 2, to.n_ + n_))) return false;
    memcpy(to.v_ + to.n_, v_, n_ * sizeof(Target));
    to.n_ += n_;
    n_ = 0;
    return true;
  }
  zoxqm_u32 size() const { return n_; }
  const Target& operator[](zoxqm_u32 i) const { return v_[i]; }

 private:
  // Moves the targets to a heap array of `cap`; false (unchanged) without
  // memory.
  bool Grow(zoxqm_u32 cap) {
    auto* v = static_cast<Target*>(malloc(cap * sizeof(Target)));
    if (v == nullptr) return false;
    memcpy(v, v_, n_ * sizeof(Target));
    if (v_ != inline_) free(v_);
    v_ = v;
    cap_ = cap;
    return true;
  }

  Target inline_[16];
  Target* v_ = inline_;
  zoxqm_u32 n_ = 0, cap_ = 16;
  zoxqm_u32 firstOwned_ = 0;  // targets before it hold no reference
  bool borrowed_ = false;
};

// A WARN or ERROR advisory ("_QM.WARN..."), or with `info` an INFO one too.
bool IsAdvisory(const zoxqm_u8* s, bool info) {
  if (sj::Count(s) < 2) return false;
  const sj::Token first = sj::First(s);
  const sj::Token second = first.Next();
  return TokenIs(first, "_QM") &&
         (TokenIs(second, "WARN") || TokenIs(second, "ERROR") || (info && TokenIs(second, "INFO")));
}

bool IsUnhandledAdvisory(const zoxqm_u8* s) { return IsAdvisory(s, false); }
// Advisories the ADV trace shows: INFO ones as well.
bool IsTracedAdvisory(const zoxqm_u8* s) { return IsAdvisory(s, true); }

void LogUnhandled(zoxqmMsg msg) {
  const char* text = nullptr;
  if (zoxqmMsg_ConvertToString(msg, &text) == ZOXQM_OK && text != nullptr)
    _zoxqm_derror("ZOX/Velmoranza Error Not Handled by Process:\n%s", text);
}

bool SameSubject(const zoxqm_u8* a, const zoxqm_u8* b) {
  const zoxqm_u32 n = sj::Length(a);
  return n == sj::Length(b) && memcmp(a, b, n) == 0;
}

// Posts gathered for one queue at a time, in the order they were added: a
// post for another queue or the 129th sends what is gathered first.
class PostRun {
 public:
  ~PostRun() { Flush(); }
  void Add(_zoxqmEvent ev, _zoxqmQueue q, zoxqmMsg m) {
    if (n_ > 0 && (q != queue_ || n_ == kPostBatch)) Flush();
    queue_ = q;
    posts_[n_++] = {ev, m};
  }
  // Takes over the references of a subject's targets (leaving them empty)
  // until the posts gathered so far are sent. A post names its event by
  // address, and only those references keep it: a listener destroyed
  // meanwhile would otherwise be freed under the posts of its subject once
  // the run moves on to the next subject.
  void Keep(Targets& targets) {
    if (n_ > 0 && targets.MoveInto(kept_)) return;
    if (n_ > 0) Flush();  // no room to keep them: send what they are for
    targets.Clear();
  }
  void Flush() {
    // A queue destroyed since the lookup drops what it was sent; that is no
    // failure of the send.
    if (n_ > 0) (void)_zoxqmQueue_PostEvents(queue_, posts_, n_);
    n_ = 0;
    kept_.Clear();
  }

 private:
  _zoxqmQueueEventPostRec posts_[kPostBatch];
  zoxqm_u32 n_ = 0;
  _zoxqmQueue queue_ = nullptr;
  Targets kept_;
};

// Posts copies of msg to targets borrowed in `section`, from inside it as
// long as every queue takes its posts without a lock. The first queue that
// needs its lock, or has a sleeping dispatcher to wake, ends the section:
// the targets not yet served are referenced first (the current one, whose
// event keeps its queue alive, included) and the rest goes the usual way.
zoxqm_status PostFound(Targets& targets, zoxqmMsg msg, zoxqm::transport::ReadSection& section) {
  zoxqm_status result = ZOXQM_OK;
  _zoxqmQueueEventPostRec posts[kPostBatch];
  bool inSection = true;
  for (zoxqm_u32 i = 0; i < targets.size();) {
    const _zoxqmQueue q = targets[i].queue;
    zoxqm_u32 n = 0;
    zoxqm_u32 j = i;
    for (; j < targets.size() && targets[j].queue == q && n < kPostBatch; ++j) {
      zoxqmMsg copy = nullptr;
      if (_zoxqmMsg_CopyForDelivery(&copy, msg) != ZOXQM_OK) {
        result = ZOXQM_NO_MEMORY;
        continue;
      }
      posts[n++] = {targets[j].event, copy};
    }
    if (inSection) {
      zoxqm_u32 wake = 0;
      if (_zoxqmQueue_TryPostEventsUnlocked(q, posts, n, &wake)) {
        if (wake > 0) {
          targets.Own(i);
          section.Leave();
          inSection = false;
          _zoxqmQueue_Wake(q, wake);
        }
        i = j;
        continue;
      }
      targets.Own(i);
      section.Leave();
      inSection = false;
    }
    // A queue destroyed since the lookup drops what it was sent; that is no
    // failure of the send.
    (void)_zoxqmQueue_PostEvents(q, posts, n);
    i = j;
  }
  return result;
}

// Delivers msgs (the caller keeps them) to the matching listeners of t,
// which the caller holds a reference to (or a read section on, for one
// message). A run of messages on the same
// subject is matched once (they came in together, so a listener made
// meanwhile could as well have come after them), and the copies for one
// queue are posted together, each queue's in the order of msgs.
// `distributed`: the messages came in as if from outside, so the
// transport's error-report switch applies. The status of the last message
// that failed, else ZOXQM_OK.
constexpr const char* kOwnAdvisory = "Internally generated advisory";
constexpr const char* kLinkAdvisory = "Process received advisory from network";

// `Msg` is zoxqmMsg, or void* for the entries of a pointer array.
// `advisoryTrace`: the ADV trace's words for an advisory, by where it came
// from.
// What one match found, besides the targets; read from the transport while
// its tree was held still.
struct MatchOutcome {
  bool noListener = true;
  bool full = false;  // out of memory for the targets
  bool dontReport = false;
  bool network = false;
};

struct MatchState {
  Targets* targets;
  bool inbox;
  bool noMultiMatch;
  zoxqm_u8 doHooks;
  MatchOutcome* out;
};

zoxqm_bool CollectTargets(_zoxqmDpa items, void* closure) {
  auto* m = static_cast<MatchState*>(closure);
  for (zoxqm_u32 i = 0; i < items->nU; ++i) {
    auto* ev = static_cast<_zoxqmEvent>(items->a[i]);
    if (ev == nullptr || (ev->spec.listener.isInbox != 0) != m->inbox) continue;
    m->out->noListener = false;
    // Several senders may note it at once, and dispatch reads it.
    std::atomic_ref<zoxqm_u8> doHooks(ev->spec.listener.doHooks);
    if (doHooks.load(std::memory_order_relaxed) != m->doHooks)
      doHooks.store(m->doHooks, std::memory_order_relaxed);
    if (!m->targets->Add({ev, ev->spec.listener.queueRec})) {
      m->out->full = true;
      return ZOXQM_FALSE;
    }
    if (m->noMultiMatch) return ZOXQM_FALSE;
  }
  return ZOXQM_TRUE;
}

// The listeners of subj in t's tree, each referenced into targets. The
// caller holds the tree still: a read section or the transport lock. Reads
// only, so any number run at once.
MatchOutcome MatchTargets(_zoxqmTransport t, const zoxqm_u8* subj, bool inbox, Targets& targets) {
  MatchOutcome out;
  out.dontReport = t->dontReportErrors != 0;
  out.network = t->type == ZOXQM_TRANSPORT_NETWORK;
  const bool doHooks = t->deliveryHooks != nullptr && t->deliveryHooks->nU > 0;
  MatchState st{&targets, inbox, t->noMultiMatch != 0, static_cast<zoxqm_u8>(doHooks ? 1 : 0),
                &out};
  // A transport that may listen to wildcarded inboxes (the routing
  // daemon's hidden ones) matches inboxes as any subject; others hold only
  // literal inboxes, found at once.
  if (inbox && t->allowWildcardedInboxes == 0) {
    _zoxqmDpa found = _zoxqmSublist_GetLiteral(t->subs, subj);
    if (found != nullptr) (void)CollectTargets(found, &st);  // stopping is its own business
  } else {
    (void)_zoxqmSublist_Visit(t->subs, subj, CollectTargets, &st);
  }
  return out;
}

// The last match a thread made for a send, kept for its next send: a
// program publishes on the same few subjects over and over, and between two
// of its sends the tree seldom changes. Taken again only inside a read
// section on the same record with ChangeGeneration() unchanged, when the
// tree, the hooks and the switches MatchTargets reads are as they were; its
// events are then still in the tree, which keeps them (and their queues)
// alive. Holds no references.
struct LastMatch {
  static constexpr zoxqm_u32 kMaxTargets = 8;
  static constexpr zoxqm_u32 kMaxSubject = 96;
  _zoxqmTransport t = nullptr;
  zoxqm_u64 generation = 0;
  MatchOutcome outcome;
  zoxqm_u32 nTargets = 0;
  Target targets[kMaxTargets];
  zoxqm_u32 subjectLength = 0;
  zoxqm_u8 subject[kMaxSubject];
};
thread_local LastMatch tLastMatch;

// MatchTargets for a send inside a read section on t, into borrowed
// targets, through the thread's last match.
ZOXQM_SEND_PATH MatchOutcome MatchInSection(_zoxqmTransport t, const zoxqm_u8* subj, bool inbox,
                                            Targets& targets) {
  LastMatch& last = tLastMatch;
  const zoxqm_u64 generation = zoxqm::transport::ChangeGeneration();
  const zoxqm_u32 len = sj::Length(subj);
  if (last.t == t && last.generation == generation && last.subjectLength == len &&
      memcmp(last.subject, subj, len) == 0) {
    for (zoxqm_u32 i = 0; i < last.nTargets; ++i)
      (void)targets.Add(last.targets[i]);  // within the inline room: cannot fail
    return last.outcome;
  }
  const MatchOutcome o = MatchTargets(t, subj, inbox, targets);
  if (o.full || targets.size() > LastMatch::kMaxTargets || len > LastMatch::kMaxSubject) {
    last.t = nullptr;
    return o;
  }
  last.t = t;
  last.generation = generation;
  last.outcome = o;
  last.nTargets = targets.size();
  for (zoxqm_u32 i = 0; i < last.nTargets; ++i) last.targets[i] = targets[i];
  last.subjectLength = len;
  memcpy(last.subject, subj, len);
  return o;
}

// `Msg` is zoxqmMsg, or void* for the entries of a pointer array.
// `advisoryTrace`: the ADV trace's words for an advisory, by where it came
// from. `outer`: a read section on t that the caller entered (one message,
// no reference to t held); it ends once the match is done, and t is not
// touched after it. `adoptable`: msgs itself when the caller lets go of
// records that are delivered as they are (their entries become NULL): a
// message's last listener then gets the record rather than a copy of it.
// `firstSubject`: msgs[0]'s send subject when the caller has found and
// checked it already.
template <typename Msg>
ZOXQM_SEND_PATH zoxqm_status Deliver(_zoxqmTransport t, const Msg* msgs, zoxqm_u32 count,
                                     bool distributed, const char* advisoryTrace = kOwnAdvisory,
                                     zoxqm::transport::ReadSection* outer = nullptr,
                                     void** adoptable = nullptr,
                                     const zoxqm_u8* firstSubject = nullptr) {
  zoxqm_status result = ZOXQM_OK;
  Targets targets;
  const zoxqm_u8* matched = nullptr;  // the subject targets were found for
  // The subject of a run whose message was adopted: its bytes may go with
  // the record to another thread.
  zoxqm_u8 matchedCopy[ZOXQM_SUBJECT_MAX_LENGTH];
  bool noListener = true;
  PostRun run;
  for (zoxqm_u32 m = 0; m < count; ++m) {
    const auto msg = static_cast<zoxqmMsg>(msgs[m]);
    if (!ZOXQMMSG_VALID(msg)) {
      result = ZOXQM_INVALID_MSG;
      continue;
    }
    const zoxqm_u8* subj = m == 0 ? firstSubject : nullptr;
    zoxqm_status s = subj != nullptr ? ZOXQM_OK : _zoxqmMsg_SendSubject(msg, &subj);
    if (s != ZOXQM_OK) {
      result = s == ZOXQM_NOT_FOUND ? ZOXQM_INVALID_SUBJECT : s;
      continue;
    }
    const bool inbox = IsInboxSubject(subj);
    if (matched == nullptr || !SameSubject(matched, subj)) {
      run.Keep(targets);
      matched = nullptr;
      MatchOutcome o;
      if (outer != nullptr) {
        targets.Borrow();
        o = MatchInSection(t, subj, inbox, targets);
        // The usual case, one message to plain queues, goes out from inside
        // the section: no reference per listener. Anything that logs or
        // traces runs outside it.
        if (!o.full && !o.noListener && !ZOXQM_TRACING()) {
          const zoxqm_status ps = PostFound(targets, msg, *outer);
          targets.Clear();
          return ps;
        }
        targets.Own(0);
        outer->Leave();
        outer = nullptr;
        t = nullptr;  // may be gone from here on
      } else if (zoxqm::transport::ReadSection rs(t); rs.Entered()) {
        o = MatchTargets(t, subj, inbox, targets);
      } else {
        _zoxqmObjectId_Lock(t);
        o = MatchTargets(t, subj, inbox, targets);
        _zoxqmObjectId_Unlock(t);
      }
      noListener = o.noListener;
      if (o.full) {
        targets.Clear();
        result = ZOXQM_NO_MEMORY;
        continue;
      }
      if (noListener && IsUnhandledAdvisory(subj) && !(distributed && o.dontReport && o.network))
        LogUnhandled(msg);
      // An advisory nobody takes is logged for each message: no run.
      if (!noListener || !IsUnhandledAdvisory(subj)) matched = subj;
    }
    if (noListener) continue;
    if (ZOXQM_TRACING() && IsTracedAdvisory(subj))
      _zoxqmTrace_PrintMsg(ZOXQM_TRACE_ADV, msg, "%s", advisoryTrace);
    for (zoxqm_u32 i = 0; i < targets.size(); ++i) {
      zoxqmMsg copy = nullptr;
      if (adoptable != nullptr && i + 1 == targets.size()) {
        const bool ownSubject = matched == subj;
        if (ownSubject) std::memcpy(matchedCopy, subj, sj::Length(subj));
        if (_zoxqmMsg_AdoptForDelivery(msg)) {
          adoptable[m] = nullptr;
          copy = msg;
          if (ownSubject) matched = matchedCopy;
        }
      }
      if (copy == nullptr && _zoxqmMsg_CopyForDelivery(&copy, msg) != ZOXQM_OK) {
        result = ZOXQM_NO_MEMORY;
        continue;
      }
      if (ZOXQM_TRACING())
        _zoxqmTrace_PrintMsg(
            ZOXQM_TRACE_RECV, copy, "Internal message %p added to listener queue for subject %s",
            static_cast<void*>(copy), ZOXQM_TRACE_STR(targets[i].event->spec.listener.subject));
      run.Add(targets[i].event, targets[i].queue, copy);
    }
  }
  run.Flush();
  return result;
}

}  // namespace

extern "C" {

void _zoxqmTransport_InstallListenerOps(void) { _zoxqmEvent_SetListenerOps(&kListenerOps); }

void _zoxqmTransport_DeleteListener(_zoxqmEvent ev) {
  // The pending list itself stays until the event is freed: a post that
  // looked the event up before this removal may still hold on to it.
  // Whatever still arrives finds transport 0 and is dropped at dispatch.
  _zoxqmListener_SetTransport(&ev->spec.listener, 0);
  _zoxqmDpq q = ev->spec.listener.msgQ;
  if (q == nullptr) return;
  while (q->nU > 0) {
    auto m = static_cast<zoxqmMsg>(_zoxqmDpq_Pop(q));
    if (m != nullptr) _zoxqmMsg_Release(m);
  }
}

zoxqm_status _zoxqmTransport_RemoveListener(_zoxqmTransport t, _zoxqmEvent ev) {
  if (t == nullptr || ev == nullptr) return ZOXQM_INVALID_ARG;
  zoxqm_u8 subj[ZOXQM_SUBJECT_MAX_LENGTH];
  _zoxqmObjectId_Lock(ev);
  const bool parsed =
      ev->spec.listener.subject != nullptr &&
      _zoxqmSubject_InitFromString(subj, sizeof subj, ev->spec.listener.subject) >= 0;
  _zoxqmTransport_DeleteListener(ev);
  _zoxqmObjectId_Unlock(ev);
  if (!parsed) return ZOXQM_INVALID_SUBJECT;
  _zoxqmObjectId_Lock(t);
  zoxqm_u32 remaining = 0;
  zoxqm_i32 removed = 0;
  {
    const zoxqm::transport::WriteSection change(t);
    removed = _zoxqmSublist_RemoveEx(t->subs, subj, ev, &remaining);
  }
  const bool cancel = removed > 0 && remaining == 0 && t->type == ZOXQM_TRANSPORT_NETWORK &&
                      t->connection != nullptr && !IsInboxSubject(subj);
  _zoxqmObjectId_Unlock(t);
  if (removed > 0) _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);  // the tree's
  const _zoxqmNetworkOps* ops = _zoxqmTransport_NetworkOps();
  if (cancel && ops != nullptr && ops->sendListenStatus != nullptr)
    ops->sendListenStatus(t, subj, "C");
  return ZOXQM_OK;
}

zoxqm_status _zoxqmTransport_AddInboxListener(_zoxqmTransport t, zoxqmQueue q,
                                              zoxqmEventCallback cb, void* closure, zoxqmEvent* out,
                                              char* inbox, zoxqm_u32 size) {
  const int n = snprintf(inbox, size, "%s%llu", t->inboxPrefix,
                         static_cast<unsigned long long>(t->inbox_seq++));
  if (n < 0 || static_cast<zoxqm_u32>(n) >= size) return ZOXQM_NO_MEMORY;
  zoxqm_u8 subj[ZOXQM_SUBJECT_MAX_LENGTH];
  if (_zoxqmSubject_InitFromString(subj, sizeof subj, inbox) < 0) return ZOXQM_NO_MEMORY;
  _zoxqmEvent ev = _zoxqmEvent_CreateImpl(ZOXQM_LISTEN_EVENT, q, reinterpret_cast<void*>(cb),
                                          closure, ZOXQMEVENT_REGULAR, nullptr);
  if (ev == nullptr) return ZOXQM_NO_MEMORY;
  return Subscribe(t, ev, subj, inbox, true, nullptr, out);
}

zoxqm_status _zoxqmTransport_DeliverIncoming(_zoxqmTransport t, zoxqmMsg msg) {
  if (msg == nullptr) return ZOXQM_INVALID_MSG;
  return Deliver(t, &msg, 1, true, kLinkAdvisory);
}

zoxqm_status _zoxqmTransport_DeliverIncomingRun(_zoxqmTransport t, void** msgs, zoxqm_u32 count) {
  if (msgs == nullptr && count > 0) return ZOXQM_INVALID_MSG;
  return Deliver(t, msgs, count, true, kLinkAdvisory, nullptr, msgs);
}

zoxqm_status _zoxqmProcess_Send(_zoxqmTransport t, zoxqmMsg msg) {
  if (msg == nullptr) return ZOXQM_INVALID_MSG;
  return Deliver(t, &msg, 1, false);
}

zoxqm_status _zoxqmProcess_SendRun(_zoxqmTransport t, const zoxqmMsg* msgs, zoxqm_u32 count) {
  if (msgs == nullptr && count > 0) return ZOXQM_INVALID_MSG;
  return Deliver(t, msgs, count, false);
}

}  // extern "C"

ZOXQM_SEND_PATH zoxqm_status zoxqm::transport::ProcessSendInSection(_zoxqmTransport t, zoxqmMsg msg,
                                                                    ReadSection& section,
                                                                    const zoxqm_u8* subject) {
  if (msg == nullptr) return ZOXQM_INVALID_MSG;
  return Deliver(t, &msg, 1, false, kOwnAdvisory, &section, nullptr, subject);
}

extern "C" {

zoxqm_status zoxqmTransport_Distribute(zoxqmTransport transport, zoxqmMsg message) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_Distribute(%u, %p)", transport,
                    static_cast<void*>(message));
  const TransportRef t(transport, false);
  if (!t) {
    if (ZOXQMMSG_VALID(message)) _zoxqmMsg_Release(message);
    return ZOXQM_INVALID_TRANSPORT;
  }
  if (ZOXQMMSG_VALID(message)) {
    // Shared between threads from here on: its count needs a lock.
    if (_zoxqmMsg_CreateLock(message) == ZOXQM_OK) (void)Deliver(t.get(), &message, 1, true);
    _zoxqmMsg_Release(message);
  }
  return ZOXQM_OK;
}

zoxqm_bool zoxqmTransport_HasInterest(zoxqmTransport transport, const char* subject) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_HasInterest(%u, \"%s\")", transport,
                    subject != nullptr ? subject : "<NULL>");
  if (subject == nullptr) return ZOXQM_FALSE;
  zoxqm_u8 subj[ZOXQM_SUBJECT_MAX_LENGTH];
  if (_zoxqmSubject_InitFromString(subj, sizeof subj, subject) < 0) return ZOXQM_FALSE;
  const TransportRef t(transport, true);
  if (!t) return ZOXQM_FALSE;
  _zoxqmDpa found = _zoxqmSublist_Get(t->subs, subj);
  return found != nullptr && found->nU > 0 ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqm_u64 _zoxqmTransport_ChangeGeneration(void) { return zoxqm::transport::ChangeGeneration(); }

zoxqm_bool _zoxqmTransport_FindInterest(zoxqmTransport transport, const zoxqm_u8* subject,
                                        zoxqmEvent* event) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "zoxqmTransport_FindInterest(%u)", transport);
  if (subject == nullptr || !_zoxqmSubject_IsValidSubject(subject)) return ZOXQM_FALSE;
  const TransportRef t(transport, true);
  if (!t) return ZOXQM_FALSE;
  _zoxqmDpa found = _zoxqmSublist_GetLiteral(t->subs, subject);
  if (found == nullptr || found->nU == 0 || found->a[0] == nullptr) return ZOXQM_FALSE;
  if (event != nullptr) *event = static_cast<_zoxqmEvent>(found->a[0])->obj.id;
  return ZOXQM_TRUE;
}

}  // extern "C"
