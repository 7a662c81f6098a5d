/*
 * The publisher side of a certified transport: per subject it sends on, a
 * send subject with the next sequence number, the registered listeners and
 * the messages some registered listener has not confirmed yet.
 *
 * Every call here runs with the owning transport's lock held (public calls
 * take it through the handle, control messages and timers on the control
 * queue). Timers carry the transport as closure and find their send subject
 * by their event id, so a send subject never outlives its timers' callbacks
 * by accident; a walk that releases the lock (the ledger review) holds a
 * reference on the send subject it visits.
 *
 * Stored messages are kept ordered by sequence number, so a range asked for
 * again, a confirmation or an expiry costs the stored messages it touches,
 * never the width of the numbers named.
 */
#ifndef LIBQMCM_CM_SENDER_H
#define LIBQMCM_CM_SENDER_H

#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <new>
#include <vector>

#include "libqm/platform/qm_attr.h"
#include "libqm/subject/subject.h"
#include "libqmcm/cm_peer.h"
#include "libqmcm/cm_transport.h"
#include "zoxqm/msg.h"

struct __zoxqmcmSendSubject;

/* Stored messages' bytes of one send subject, copied one after the other
 * into chunks of kChunk bytes. A held message of a fast stream waits for
 * the listener's next confirmation, a run of about a thousand, so what it
 * keeps is most of the memory the send thread takes while a listener lags:
 * a copy here is its envelope's bytes and 8, where holding the
 * application's buffer keeps that buffer's record (104 bytes) and its whole
 * area (384 for a 128 B message of about 300 bytes), and lets the
 * application's message give both back to the send thread's pool caches at
 * once. Confirmations let copies go in the order they were made, so a chunk
 * empties from the front: an emptied chunk is kept for the next ones (up to
 * kSpare, so a whole run of confirmations finds its room again without the
 * allocator handing out fresh pages), the rest go back to the allocator. A
 * copy larger than kCopyMax is not made here (the caller holds the
 * application's bytes instead). Used with the transport's lock held. */
class _zoxqmcmSentBytes {
 public:
  static constexpr zoxqm_u32 kChunk = 32768;
  static constexpr zoxqm_u32 kCopyMax = 4096;
  static constexpr zoxqm_u32 kSpare = 8;
  _zoxqmcmSentBytes() = default;
  _zoxqmcmSentBytes(const _zoxqmcmSentBytes&) = delete;
  _zoxqmcmSentBytes& operator=(const _zoxqmcmSentBytes&) = delete;
  ~_zoxqmcmSentBytes() {
    free(current_);
    while (spare_ != nullptr) {
      Chunk* next = spare_->next;
      free(spare_);
      spare_ = next;
    }
  }
  /* Room for size bytes (at most kCopyMax, 8-aligned), or NULL without
   * memory. */
  zoxqm_u8* take(zoxqm_u32 size) {
    const zoxqm_u32 need = kHeader + ((size + 7u) & ~7u);
    if (current_ == nullptr || kChunk - current_->used < need) {
      if (!fresh()) return nullptr;
    }
    Chunk* c = current_;
    zoxqm_u8* at = c->bytes() + c->used;
    memcpy(at, &c, sizeof c);
    c->used += need;
    ++c->live;
    return at + kHeader;
  }
  /* Lets a copy that take gave go. */
  void give(const zoxqm_u8* copy) {
    Chunk* c;
    memcpy(&c, copy - kHeader, sizeof c);
    if (--c->live != 0) return;
    if (c == current_) {
      c->used = 0;  // filled again from its start, its lines still cached
      return;
    }
    keep(c);
  }
  /* Chunks in use and spare, for tests. */
  zoxqm_u32 chunks() const { return chunks_; }
  zoxqm_u32 spare() const { return spareCount_; }

 private:
  static constexpr zoxqm_u32 kHeader = 8; /* the chunk's address */
  struct alignas(16) Chunk {
    Chunk* next;
    zoxqm_u32 used; /* bytes of the data taken, from its start */
    zoxqm_u32 live; /* copies not given back */
    zoxqm_u8* bytes() { return reinterpret_cast<zoxqm_u8*>(this + 1); }
  };
  bool fresh() {
    Chunk* c = spare_;
    if (c != nullptr) {
      spare_ = c->next;
      --spareCount_;
    } else {
      c = static_cast<Chunk*>(malloc(sizeof(Chunk) + kChunk));
      if (c == nullptr) return false;
      ++chunks_;
    }
    c->next = nullptr;
    c->used = 0;
    c->live = 0;
    Chunk* old = current_;
    current_ = c;
    if (old != nullptr && old->live == 0) keep(old);
    return true;
  }
  void keep(Chunk* c) {
    if (spareCount_ >= kSpare) {
      free(c);
      --chunks_;
      return;
    }
    c->next = spare_;
    spare_ = c;
    ++spareCount_;
  }
  Chunk* current_ = nullptr;
  Chunk* spare_ = nullptr;
  zoxqm_u32 spareCount_ = 0;
  zoxqm_u32 chunks_ = 0; /* made and not freed */
};

/* One stored message. Its copy is mostly the sent bytes alone, since a
 * record is only read again for a retransmission or a FAILED advisory (a
 * ledger's record is written from the bytes): copied into the send
 * subject's _zoxqmcmSentBytes (copy). A record (msg) is kept instead for a
 * message larger than those copies (a shell record over the application's
 * buffer), for a whole copy (another layer's fields in the envelope) and
 * for a restored one. Exactly one of the two holds the copy. */
struct __zoxqmcmSentMsg {
  __zoxqmcmSendSubject* ss = nullptr;
  zoxqm_u64 seqno = 0;
  zoxqmMsg msg = nullptr;         /* the stored copy as a record, or NULL */
  const zoxqm_u8* copy = nullptr; /* its envelope's bytes in ss->sentBytes, or NULL */
  zoxqm_u32 msgSize = 0;
  zoxqm_u32 acksPending = 0; /* registered listeners that have not confirmed it */
  zoxqm_f64 expiration = 0;  /* seconds since the epoch; 0 = never */
  zoxqm_u64 ledgerId = 0;
};

/* Whether sent keeps a copy, in either form. */
inline bool _zoxqmcmSentMsg_HasCopy(const __zoxqmcmSentMsg* sent) {
  return sent->msg != nullptr || sent->copy != nullptr;
}

/* One registered listener of a send subject. */
struct __zoxqmcmSendListener {
  __zoxqmcmPeer* peer = nullptr; /* one reference */
  zoxqm_u64 seqno = 0;           /* highest number confirmed */
  zoxqm_u64 lastReviewSeqno = 0; /* seqno at the previous listener check */
  zoxqm_u64 nakSeqno = 0;        /* last number retransmitted; 0 = none */
  zoxqm_u64 hiNakSeqno = 0;      /* end of the retransmission; 0 = none running */
  zoxqm_u32 stamp = 0;
  zoxqm_u64 ledgerId = 0;
  bool resuming = false;
  bool removed = false;
  bool needsWrite = false;
  zoxqm_u32 notResponding = 0;
  bool regAdvDelivered = false;
  bool ackAboveLogged = false; /* an ACK above the last sent number was logged */
  zoxqm_f64 lastNakAnswer = 0; /* monotonic seconds of the last NAK answered at once */
  zoxqm_u64 messagesAccepted = 0, bytesAccepted = 0, messagesSent = 0, bytesSent = 0;
};

/* Spare nodes of a send subject's stored messages: every send makes one
 * and every confirmation frees one, and taking them from here instead of
 * the allocator is a good part of what a stored message costs. A listener
 * confirms a fast stream in runs of about a thousand, all freed at once by
 * the thread that takes the ACK while the sending thread makes the next
 * run's nodes: with room for a whole run, those sends find their nodes
 * here instead of taking them from the allocator as the other thread
 * frees them into it (each a malloc, a free and, at times, a wait on the
 * arena's lock). At most kMax are kept (no more than the subject held at
 * once before), so a larger burst of confirmations returns the rest. Only
 * nodes of one size are kept (the map's); anything else goes to the
 * allocator. */
class _zoxqmcmSentNodes {
 public:
  static constexpr zoxqm_u32 kMax = 1024;
  _zoxqmcmSentNodes() = default;
  _zoxqmcmSentNodes(const _zoxqmcmSentNodes&) = delete;
  _zoxqmcmSentNodes& operator=(const _zoxqmcmSentNodes&) = delete;
  ~_zoxqmcmSentNodes() {
    while (spare_ != nullptr) {
      Spare* next = spare_->next;
      ::operator delete(spare_);
      spare_ = next;
    }
  }
  void* take(size_t bytes) {
    if (bytes == size_ && spare_ != nullptr) {
      Spare* s = spare_;
      spare_ = s->next;
      --count_;
      return s;
    }
    return ::operator new(bytes);
  }
  void give(void* p, size_t bytes) {
    if (size_ == 0 && bytes >= sizeof(Spare)) size_ = bytes;
    if (bytes != size_ || count_ >= kMax) {
      ::operator delete(p);
      return;
    }
    spare_ = new (p) Spare{spare_};
    ++count_;
  }
  zoxqm_u32 spare() const { return count_; }

 private:
  struct Spare {
    Spare* next;
  };
  Spare* spare_ = nullptr;
  size_t size_ = 0;
  zoxqm_u32 count_ = 0;
};

template <typename T>
struct _zoxqmcmSentNodeAllocator {
  using value_type = T;
  _zoxqmcmSentNodes* nodes;
  explicit _zoxqmcmSentNodeAllocator(_zoxqmcmSentNodes* n) noexcept : nodes(n) {}
  template <typename U>
  _zoxqmcmSentNodeAllocator(const _zoxqmcmSentNodeAllocator<U>& o) noexcept : nodes(o.nodes) {}
  T* allocate(size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(nodes->take(sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    nodes->give(p, sizeof(T));
  }
  template <typename U>
  bool operator==(const _zoxqmcmSentNodeAllocator<U>& o) const noexcept {
    return nodes == o.nodes;
  }
};

/* The stored messages of a send subject by number. */
typedef std::map<zoxqm_u64, __zoxqmcmSentMsg, std::less<zoxqm_u64>,
                 _zoxqmcmSentNodeAllocator<std::pair<const zoxqm_u64, __zoxqmcmSentMsg>>>
    _zoxqmcmSentMap;

struct __zoxqmcmSendSubject {
  __zoxqmcmTransport* cm = nullptr;
  zoxqm_u32 references = 1; /* the list's */
  char* subject = nullptr;
  bool isRoutedInboxSubject = false;
  zoxqm_u8 key[ZOXQM_SUBJECT_MAX_LENGTH + 1] = {}; /* wire form listed under */
  /* The wire form control messages to listeners name: the subject itself,
   * so that a routed inbox keeps the form routers take back to the
   * listener's own inbox on its network (the stripped key names nothing
   * a listener knows). */
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1] = {};
  zoxqm_u64 seqno = 1;
  zoxqm_u64 firstUndelivered = 1;
  /* The first and last numbers held (0 when none): kept with every change
   * of activeSet, so that a send finds its place after the last without a
   * look into the map. */
  zoxqm_u64 firstOutstanding = 0, lastOutstanding = 0;
  zoxqm_u32 stamp = 0;
  std::vector<__zoxqmcmSendListener*> registeredSet;
  zoxqm_u32 numActiveListeners = 0;
  _zoxqmcmSentBytes sentBytes; /* the stored messages' copies */
  _zoxqmcmSentNodes sentNodes; /* before activeSet: it outlives the map's nodes */
  _zoxqmcmSentMap activeSet{_zoxqmcmSentMap::allocator_type(&sentNodes)};
  zoxqm_u64 activeBytes = 0;
  zoxqmEvent expireTimerId = 0;
  zoxqm_u64 ledgerId = 0;
  __zoxqmcmSendListener* raListener = nullptr;
  /* Whether a listener in this process matches the subject's CONFIRM and
   * COMPLETE advisories, as found at the transports' change generation
   * advGeneration (0: not asked yet). */
  zoxqm_u64 advGeneration = 0;
  bool confirmAdvWanted = false;
  bool completeAdvWanted = false;
  bool needsWrite = false;
  bool destroyed = false;
};
typedef __zoxqmcmSendSubject* _zoxqmcmSendSubject;

extern "C" {

/* Whether text is a routed inbox ("_INBOX.<x>.ROUTED.<...>", over 14
 * characters); *stripped gets "_INBOX.ROUTED.<...>" in wire form. */
zoxqm_bool _zoxqmcm_IsRoutedInboxSubject(const char* text, zoxqm_u8* stripped, zoxqm_i32 size);
/* The send subject listed under the subject of text (the stripped form for
 * a routed inbox); made when absent and create is set. 35 absent; 20 a
 * subject that does not parse or has wildcards; 19. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GetSendSubject(__zoxqmcmTransport* cm, const char* text,
                                                     zoxqm_bool create, _zoxqmcmSendSubject* out);
/* The send subject of a wire subject from a control message; NULL when
 * none. */
_zoxqmcmSendSubject _zoxqmcm_FindSendSubjectWire(__zoxqmcmTransport* cm, const zoxqm_u8* wire);

void _zoxqmcmSendSubject_Retain(_zoxqmcmSendSubject ss);
void _zoxqmcmSendSubject_Release(_zoxqmcmSendSubject ss);
/* Removes every stored message (with advisories), every listener, the
 * timer, and unlists it. */
void _zoxqmcmSendSubject_Destroy(_zoxqmcmSendSubject ss);
/* Removes what every listener confirmed or what expired, from the first
 * stored message up, and sets the expiry timer for the new first one. */
void _zoxqmcmSendSubject_UpdateActiveSet(_zoxqmcmSendSubject ss);
/* Removes one stored message: advisories when its number is at or above
 * firstUndeliveredBefore. */
void _zoxqmcmSentMsg_Destroy(_zoxqmcmSendSubject ss, zoxqm_u64 seqno,
                             zoxqm_u64 firstUndeliveredBefore);
/* Sends a copy of a stored message point to point to inbox ("cmsub" and
 * "cmssub" the subject it was published on, "cmttl" the seconds left). */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmSentMsg_SendPTP(__zoxqmcmTransport* cm,
                                                     const __zoxqmcmSentMsg* sent,
                                                     const char* inbox);
void _zoxqmcm_DestroyActiveSends(__zoxqmcmTransport* cm);
/* The certified send of a message (cm locked): numbered, stored, and sent
 * on the transport, or with a relay agent to it when connected. Statuses
 * as zoxqmcmTransport_Send. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_SendLocked(__zoxqmcmTransport* cm, zoxqmMsg msg);
/* INV to the peer's inbox. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_SendInvitation(__zoxqmcmTransport* cm, __zoxqmcmPeer* peer);

/* Send listeners. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmSendListener_Create(_zoxqmcmSendSubject ss, const char* name,
                                                         const char* inbox,
                                                         __zoxqmcmSendListener** out);
__zoxqmcmSendListener* _zoxqmcmSendSubject_FindSendListener(_zoxqmcmSendSubject ss,
                                                            const char* name);
void _zoxqmcmSendSubject_DestroySendListener(_zoxqmcmSendSubject ss, __zoxqmcmSendListener* sl);

/* The argument block of a removal. */
typedef struct removeListenerArg {
  __zoxqmcmPeer* peer;
  char name[255];
  zoxqm_bool clearRegistered; /* destroy the send listener */
  zoxqm_bool advise;          /* raise REGISTRATION.CLOSED */
  zoxqm_bool cancel;          /* send CAN */
} removeListenerArg;
void _zoxqmcm_RemoveListener(const removeListenerArg* arg, _zoxqmcmSendSubject ss);
/* CAN to destination with "cmalwd". */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_SendRegCancel(__zoxqmcmTransport* cm, const char* destination,
                                                    const zoxqm_u8* wireSubject,
                                                    zoxqm_bool allowed);
/* DUN for low..high to destination. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_SendUnavailable(_zoxqmcmSendSubject ss,
                                                      const char* destination, zoxqm_u64 low,
                                                      zoxqm_u64 high);
/* The listeners' control messages, types 2 to 8. */
void _zoxqmcm_CPCommCB(__zoxqmcmTransport* cm, const char* reply, zoxqm_u32 type, zoxqmMsg msg);
/* Makes the listener check timer when it does not run. */
void _zoxqmcm_StartListenerCheck(__zoxqmcmTransport* cm);
/* The periodic check of listeners that stopped confirming. */
void _zoxqmcm_CheckSendSubjectsCB(zoxqmEvent event, zoxqmMsg msg, void* closure);
/* DELIVERY.FAILED "<last>": "subject", "seqno", a "listener" per name,
 * and "data" (the message) only when a listener of this process matches
 * the advisory. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GenDeliveryFailedAdv(__zoxqmcmTransport* cm, const char* last,
                                                           const char* subject, zoxqm_u64 seqno,
                                                           const char* const* listeners,
                                                           zoxqm_u32 count, zoxqmMsg data);
/* DELIVERY.COMPLETE (complete set; listener NULL) or DELIVERY.CONFIRM of
 * one of ss's messages, as _zoxqmcm_GenDeliveryAdv, with the question
 * whether anyone listens answered once per change of the listeners. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GenSendDeliveryAdv(_zoxqmcmSendSubject ss,
                                                         zoxqm_bool complete, const char* listener,
                                                         zoxqm_u64 seqno);
/* Whether DELIVERY.COMPLETE (complete) or CONFIRM of ss would be raised
 * (the advisories traced, or someone listens), for a caller that settles a
 * run of numbers and asks once; then _zoxqmcm_RaiseSendDeliveryAdv raises
 * one without asking again. False for a send subject without its subject. */
bool _zoxqmcm_SendDeliveryAdvWanted(_zoxqmcmSendSubject ss, zoxqm_bool complete);
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_RaiseSendDeliveryAdv(_zoxqmcmSendSubject ss,
                                                           zoxqm_bool complete,
                                                           const char* listener, zoxqm_u64 seqno);
/* DELIVERY.NO_RESPONSE "<listener>" with "listener". */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GenDeliveryNoResponseAdv(__zoxqmcmTransport* cm,
                                                               const char* listener);
/* Seconds since the epoch, with the fraction. */
zoxqm_f64 _zoxqmcm_Now(void);

}  // extern "C"

/* Gathers the stored records that are let go while the transport is
 * locked and destroys them after the lock is given back. One confirmation
 * releases everything the listener took since its last one (a quarter of a
 * second of sending, thousands of messages), and the application's send
 * waits on the same lock: a record's buffer and pool returns need no lock.
 * Made and stopped with the transport locked (stop before the unlock); the
 * destructor, after the unlock, destroys what was gathered. A record that
 * cannot be gathered is destroyed at once; copied bytes go back to their
 * send subject at once. */
class _zoxqmcmReleaseLater {
 public:
  explicit _zoxqmcmReleaseLater(__zoxqmcmTransport* cm) : cm_(cm) {
    if (cm_->releaseLater == nullptr)
      cm_->releaseLater = this;
    else
      cm_ = nullptr;  // an outer one gathers
  }
  _zoxqmcmReleaseLater(const _zoxqmcmReleaseLater&) = delete;
  _zoxqmcmReleaseLater& operator=(const _zoxqmcmReleaseLater&) = delete;
  void stop() {
    if (cm_ != nullptr) cm_->releaseLater = nullptr;
    cm_ = nullptr;
  }
  ~_zoxqmcmReleaseLater() {
    stop();  // a missed stop leaves no pointer to this behind
    for (size_t i = 0; i < count_; ++i) (void)zoxqmMsg_Destroy(records_[i]);
    free(records_);
  }
  /* Where a stored message's copy goes once it is out of its send subject;
   * sent is left holding nothing. A copy in the send subject's bytes goes
   * back to them at once (the lock is held, and it costs a count). */
  static void release(__zoxqmcmTransport* cm, __zoxqmcmSentMsg* sent) {
    if (sent->copy != nullptr) {
      sent->ss->sentBytes.give(sent->copy);
      sent->copy = nullptr;
    }
    if (sent->msg == nullptr) return;
    auto* later = static_cast<_zoxqmcmReleaseLater*>(cm->releaseLater);
    if (later == nullptr || !later->keep(sent->msg)) (void)zoxqmMsg_Destroy(sent->msg);
    sent->msg = nullptr;
  }

 private:
  bool keep(zoxqmMsg record) {
    if (count_ == capacity_) {
      const size_t more = capacity_ == 0 ? 256 : capacity_ * 2;
      auto* grown = static_cast<zoxqmMsg*>(realloc(records_, more * sizeof(zoxqmMsg)));
      if (grown == nullptr) return false;
      records_ = grown;
      capacity_ = more;
    }
    records_[count_++] = record;
    return true;
  }
  __zoxqmcmTransport* cm_;
  zoxqmMsg* records_ = nullptr;
  size_t count_ = 0, capacity_ = 0;
};

/* Every listed send subject, in a copy the caller may keep while it
 * changes the list. */
std::vector<_zoxqmcmSendSubject> _zoxqmcm_AllSendSubjects(__zoxqmcmTransport* cm);

#endif /* LIBQMCM_CM_SENDER_H */
