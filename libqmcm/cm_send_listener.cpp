// The publisher's side of the agreement with its listeners: registration,
// cancel, confirmation, requests to send again and their pacing, the
// periodic check of listeners that stopped confirming, what an announcement
// of a listener changes, and the application's listener management.
//
// Everything a listener says is outside input: names must be names,
// numbers are read with their types checked, an ACK names at most what was
// sent, and an ACK, ACC or NAK from an address the listener did not
// register from is answered with RUN and changes nothing, so a stray or
// forged message cannot release what the real listener never got.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/trace.h"
#include "libqmcm/cm_ledger.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_relay.h"
#include "libqmcm/cm_sender.h"
#include "libqmcm/cm_sides.h"
#include "zoxqm/transport.h"

namespace {

using CmRef = zoxqm::rt::ObjectRef<_zoxqmcmTransport, ZOXQM_OBJ_CM_TRANSPORT>;

// The base period of checkListeners. A listener that makes no progress gets the count 1 at the
// first check that finds it behind and 6, the first value above kMaxNotResponding, at the sixth,
// so five periods lie between the two.
constexpr zoxqm_f64 kCheckSeconds = 120;
// A NAK answered at once per listener and this many seconds: further ones
// in between only move the range, and the listener's ACCs carry on.
constexpr zoxqm_f64 kNakAnswerSeconds = 1;
// Confirmations missed in a row after which a listener's address is
// dropped.
constexpr zoxqm_u8 kMaxNotResponding = 5;

// Paces the NAK answers. CLOCK_MONOTONIC is used since a step of the wall clock would otherwise
// stretch or cut short the pause between two answers.
zoxqm_f64 monotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<zoxqm_f64>(ts.tv_sec) + static_cast<zoxqm_f64>(ts.tv_nsec) / 1e9;
}

// Sends here are best effort: a failure is traced and goes no further, so callers wrap the sending
// call itself in the argument. ZOXQM_OK leaves no trace line.
void traceFailure(const char* what, const char* name, zoxqm_status s) {
  if (s != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "%s for \"%s\" not sent: status %u", what, ZOXQM_TRACE_STR(name),
                static_cast<unsigned>(s));
}

// Reads an optional U32 of the body: true with 0 when absent, false for a
// field of another type.
bool optionalU32(zoxqmMsg msg, const char* name, zoxqm_u32* out) {
  zoxqmMsgField f;
  *out = 0;
  // Whatever keeps the field from being read counts as absent; just a readable field of another
  // type makes the caller drop the message.
  if (zoxqmMsg_GetFieldEx(msg, name, &f, 0) != ZOXQM_OK) return true;
  if (f.type != ZOXQMMSG_TYPE_U32) return false;
  *out = f.data.u32;
  return true;
}

// A control message of the publisher side with its extra fields, to dest.
template <typename Fill>
zoxqm_status sendControl(__zoxqmcmTransport* cm, zoxqm_u32 type, const char* dest,
                         const zoxqm_u8* wire, Fill fill) {
  // The message belongs to this function: fill only adds fields to it, and it is destroyed below
  // whether or not it was sent. If fill fails, nothing goes out, so a listener does not see a
  // message with half its fields.
  zoxqmMsg m = nullptr;
  zoxqm_status s =
      _zoxqmcm_BuildControlMessage(cm, type, cm->cmName, dest, wire, cm->inbox, ZOXQM_TRUE, &m);
  if (s != ZOXQM_OK) return s;
  s = fill(m);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(cm->transport, m);
  zoxqmMsg_Destroy(m);
  return s;
}

// RUN tells the listener to register again. Without an address there is nobody to tell.
void sendRegUnknown(__zoxqmcmTransport* cm, const char* reply, const zoxqm_u8* wire,
                    const char* name) {
  if (reply == nullptr) return;
  traceFailure("RUN", name,
               _zoxqmcm_SendSimpleControlMessage(cm, pmtRegUnknown, reply, wire, ZOXQM_TRUE));
}

// Sends stored number n again, or DUN for the gap up to the next stored
// number (at most `last`). Returns the last number it answered.
zoxqm_u64 resendOrUnavailable(_zoxqmcmSendSubject ss, __zoxqmcmSendListener* sl, zoxqm_u64 n,
                              zoxqm_u64 last) {
  const char* inbox = sl->peer->inbox;
  // One lookup serves both cases: the first stored number at or above n is either n itself or the
  // end of the gap that starts at n.
  auto it = ss->activeSet.lower_bound(n);
  if (it != ss->activeSet.end() && it->first == n) {
    // A failed send is traced and n still counts as answered, so the caller's position moves on.
    // The counters take in successful sends only.
    const zoxqm_status s = _zoxqmcmSentMsg_SendPTP(ss->cm, &it->second, inbox);
    if (s == ZOXQM_OK) {
      ++sl->messagesSent;
      sl->bytesSent += it->second.msgSize;
    } else {
      traceFailure("retransmission", sl->peer->name, s);
    }
    return n;
  }
  // With 5 and 9 stored, n = 6 and last = 20, the DUN covers 6 to 8 and 8 is returned. With
  // nothing stored above 6 it covers 6 to 20. The range holds at least n as long as the caller
  // passes last >= n.
  zoxqm_u64 end = last;
  if (it != ss->activeSet.end() && it->first - 1 < end) end = it->first - 1;
  traceFailure("DUN", sl->peer->name, _zoxqmcm_SendUnavailable(ss, inbox, n, end));
  return end;
}

// hiNakSeqno == 0 is the mark for "no retransmission in progress" that the ACK, ACC and NAK paths
// test, so both bounds go back to 0 together with the counters of the run.
void endRetransmission(__zoxqmcmSendListener* sl) {
  sl->nakSeqno = sl->hiNakSeqno = 0;
  sl->messagesAccepted = sl->bytesAccepted = sl->messagesSent = sl->bytesSent = 0;
}

// Releases up to `count` numbers of the retransmission in progress; a
// number no longer stored gets DUN only as the first of the batch, and
// ends it.
void retransmitNext(_zoxqmcmSendSubject ss, __zoxqmcmSendListener* sl, int count) {
  // The range is kept: it can go on once the listener's address is known again.
  if (sl->peer->inbox == nullptr) return;
  // ss->seqno is the number the next message will get, so the last one sent is one below it.
  const zoxqm_u64 lastSent = ss->seqno - 1;
  const zoxqm_u64 hi = std::min(sl->hiNakSeqno, lastSent);
  // nakSeqno is the last number answered, hi the last one wanted. With nakSeqno 10, hi 15, count
  // 2, and 12 and 13 gone, this call sends 11 and stops at 12; the next one sends DUN for 12 to 13
  // and leaves nakSeqno at 13.
  for (int i = 0; i < count && sl->nakSeqno < hi; ++i) {
    const zoxqm_u64 n = sl->nakSeqno + 1;
    const bool stored = ss->activeSet.count(n) != 0;
    if (!stored && i > 0) break;
    sl->nakSeqno = resendOrUnavailable(ss, sl, n, hi);
    if (!stored) break;
  }
  // Reached after the last number, and also when the position was there before the loop; leaving
  // the range open would make later ACCs look like part of a run.
  if (sl->nakSeqno >= hi) endRetransmission(sl);
}

// Answers the request for low to high in one of two ways. If low is no longer stored, one DUN
// covers the gap it lies in and no message is sent again for this NAK. If low is stored, it is
// sent at once and the rest of the range is left to retransmitNext, driven by the listener's ACCs
// and ACKs.
void handleNak(_zoxqmcmSendSubject ss, __zoxqmcmSendListener* sl, zoxqm_u64 low, zoxqm_u64 high) {
  const char* inbox = sl->peer->inbox;
  const zoxqm_u64 lastSent = ss->seqno - 1;
  if (inbox == nullptr || low > high) return;
  if (ss->activeSet.empty() || low > ss->lastOutstanding) {
    // Numbers not yet sent cannot be missing; a DUN for them would make the listener skip messages
    // still to come.
    if (low >= ss->seqno) return;
    // The whole tail above the last stored number is reported, not just the part asked for: with
    // lastOutstanding 10, seqno 21 and a NAK for 15 to 30, the DUN covers 11 to 20.
    const zoxqm_u64 from = ss->activeSet.empty() ? low : ss->lastOutstanding + 1;
    traceFailure("DUN", sl->peer->name,
                 _zoxqmcm_SendUnavailable(ss, inbox, from, std::min(high, lastSent)));
    return;
  }
  // Nothing is stored below firstOutstanding, so the DUN runs up to it even when high is lower:
  // with firstOutstanding 8, a NAK for 3 to 5 is answered with 3 to 7.
  if (low < ss->firstOutstanding) {
    traceFailure("DUN", sl->peer->name,
                 _zoxqmcm_SendUnavailable(ss, inbox, low, ss->firstOutstanding - 1));
    return;
  }
  const zoxqm_u64 found = ss->activeSet.lower_bound(low)->first;  // low <= lastOutstanding
  // The whole range lies in a hole between stored numbers.
  if (found > high) {
    traceFailure("DUN", sl->peer->name, _zoxqmcm_SendUnavailable(ss, inbox, low, high));
    return;
  }
  // The range starts in a hole and reaches a stored number; the hole alone is reported here.
  if (found > low) {
    traceFailure("DUN", sl->peer->name, _zoxqmcm_SendUnavailable(ss, inbox, low, found - 1));
    return;
  }
  const zoxqm_f64 now = monotonic();
  // Read before the range is set below: otherwise the first NAK of a run would look like a
  // repeated one and could be held back by the time of an earlier answer.
  const bool running = sl->hiNakSeqno != 0;
  if (high > low) {
    sl->hiNakSeqno = std::min(high, lastSent);
    // One below low, so that if the answer is held back below, the next ACC starts with low
    // itself.
    sl->nakSeqno = low - 1;
  } else if (!running) {
    // A single number needs no range. This clears what an earlier run left in the counters;
    // hiNakSeqno stays 0, so no ACC will continue from here.
    endRetransmission(sl);
  }
  // A flood of NAKs gets one answer a second; ACCs pace the rest.
  if (running && now - sl->lastNakAnswer < _zoxqmcm_Period(kNakAnswerSeconds)) return;
  sl->lastNakAnswer = now;
  (void)resendOrUnavailable(ss, sl, low, low);
  // low has just been answered, so the run goes on behind it: after a NAK for 7 to 20 the next ACC
  // releases 8. A range cut down to low by lastSent ends at once.
  if (sl->hiNakSeqno != 0) {
    sl->nakSeqno = low;
    if (sl->nakSeqno >= sl->hiNakSeqno) endRetransmission(sl);
  }
}

// Takes a cumulative confirmation: everything from the old position up to seql is settled for this
// listener. It moves the position and records it, lowers acksPending on the stored messages in
// between, lets fully confirmed ones go, and then carries on a running retransmission.
void handleAck(_zoxqmcmSendSubject ss, __zoxqmcmSendListener* sl, zoxqm_u64 seql) {
  __zoxqmcmTransport* cm = ss->cm;
  // Repeated or late ACKs change nothing, so the position does not move back and no message is
  // counted down twice for the same listener.
  if (seql <= sl->seqno) return;
  const zoxqm_u64 lastSent = ss->seqno - 1;
  if (seql > lastSent) {
    // Nothing can be confirmed before it is sent.
    if (!sl->ackAboveLogged) {
      // The error is logged once per send listener, so a peer that repeats it cannot fill the log;
      // the trace below still shows every case.
      sl->ackAboveLogged = true;
      _zoxqm_derror(
          "certified listener \"%s\" confirmed %llu on %s, above the last sent %llu; "
          "ignored",
          sl->peer->name, static_cast<unsigned long long>(seql), ss->subject,
          static_cast<unsigned long long>(lastSent));
    }
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "ACK %llu of \"%s\" on %s above the last sent %llu ignored",
                static_cast<unsigned long long>(seql), sl->peer->name, ss->subject,
                static_cast<unsigned long long>(lastSent));
    return;
  }
  // Kept because the walk below and the relay agent's state need the run that starts right after
  // the old position.
  const zoxqm_u64 old = sl->seqno;
  sl->seqno = seql;
  if (sl->peer->hasLedger) {
    // It keeps its own position: the periodic flush is soon enough.
    sl->needsWrite = true;
  } else if (const zoxqm_status w = _zoxqmcmSendListener_WriteRecord(sl, ss); w != ZOXQM_OK) {
    // Taken all the same, and written again by the periodic flush: a
    // record that lags behind only makes a restart send again what was
    // confirmed (the listener drops it), while holding the messages would
    // keep a full disk full, as only their release gives room back.
    sl->needsWrite = true;
    _zoxqmcmLedger_NoteFailure(cm, ZOXQMCM_LEDGER_SEND_LISTENER, w);
  }
  // Reported as "resum" in the next RAC, which tells the listener that it has confirmed something
  // on this subject before.
  sl->resuming = true;
  const bool isAgent = sl == ss->raListener || (cm->ra != nullptr && sl->peer == cm->ra);
  // Null when the agent itself confirms, as the shortcut below settles messages on the agent's
  // behalf and must not count it twice.
  __zoxqmcmSendListener* ra = isAgent ? nullptr : ss->raListener;
  const zoxqm_u64 raBefore = ra != nullptr ? ra->seqno : 0;
  // Collected over the whole walk, so that the active set is updated once afterwards and not while
  // an iterator points into it.
  bool due = false;
  // Whether anyone takes CONFIRM is asked once for the whole run this ACK
  // settles (a thousand numbers a run in a fast stream), not per number.
  const bool confirm = !isAgent && _zoxqmcm_SendDeliveryAdvWanted(ss, ZOXQM_FALSE);
  // Visits the stored numbers above old up to seql: with old 10, seql 14 and 11, 12, 14 and 15
  // stored, these are 11, 12 and 14.
  for (auto it = ss->activeSet.upper_bound(old); it != ss->activeSet.end() && it->first <= seql;
       ++it) {
    if (confirm) {
      const zoxqm_status a =
          _zoxqmcm_RaiseSendDeliveryAdv(ss, ZOXQM_FALSE, sl->peer->name, it->first);
      if (a != ZOXQM_OK) traceFailure("CONFIRM advisory", sl->peer->name, a);
    }
    // Only the relay agent left: it carried the message to its last
    // listener, so it is settled for the agent too.
    if (ra != nullptr && it->second.acksPending == 2 && ra->seqno < it->first) {
      // The two pending confirmations are this listener's and the agent's. Both are cleared
      // together, and the agent's position moves up so that its own later ACK for this number is
      // ignored.
      it->second.acksPending = 0;
      ra->seqno = it->first;
      due = true;
      continue;
    }
    // The test for > 0 keeps the count from wrapping below zero for a message that was already
    // settled.
    if (it->second.acksPending > 0 && --it->second.acksPending == 0) due = true;
  }
  if (due) _zoxqmcmSendSubject_UpdateActiveSet(ss);
  // The agent is told not to wait for what was settled on its behalf: if its position went from 10
  // to 13, the DUN covers 11 to 13.
  if (ra != nullptr && ra->seqno > raBefore && cm->ra->inbox != nullptr) {
    traceFailure("DUN", cm->ra->name,
                 _zoxqmcm_SendUnavailable(ss, cm->ra->inbox, raBefore + 1, ra->seqno));
    if (ra->hiNakSeqno != 0 && ra->seqno >= ra->hiNakSeqno) endRetransmission(ra);
  }
  if (isAgent && ss == cm->raSendSubject) _zoxqmcmRelay_StateConfirmed(cm, old, seql);
  // During a retransmission an ACK also works as a pacing signal. With nakSeqno 8 and hiNakSeqno
  // 12, an ACK of 9 moves the position to 9 and releases 10; an ACK of 7 releases nothing, as 8 is
  // still unconfirmed; an ACK of 12 ends the run.
  if (sl->hiNakSeqno != 0) {
    if (sl->seqno >= sl->hiNakSeqno) {
      endRetransmission(sl);
    } else if (sl->seqno >= sl->nakSeqno) {
      sl->nakSeqno = sl->seqno;
      retransmitNext(ss, sl, 1);
    }
  }
}

// Registration request: RAC with the range the listener will receive.
void handleRegRequest(_zoxqmcmSendSubject ss, __zoxqmcmPeer* peer, const char* reply,
                      zoxqmMsg msg) {
  // Sorts the requester into one of five cases: refused, removed earlier, relay agent, known
  // listener or new one. The last three end in a RAC that names the first number the listener will
  // get and the last one sent so far.
  __zoxqmcmTransport* cm = ss->cm;
  zoxqmMsgField flg;
  if (zoxqmMsg_GetFieldEx(msg, "cmflg", &flg, 0) != ZOXQM_OK || flg.type != ZOXQMMSG_TYPE_U32)
    return;
  zoxqm_u32 lcrt = 0, linc = 0, crt = 0, inc = 0;
  // An absent field reads as 0 and is fine; one of the wrong type drops the request before any
  // state of the peer or listener is touched below.
  if (!optionalU32(msg, "lcrt", &lcrt) || !optionalU32(msg, "linc", &linc) ||
      !optionalU32(msg, "crt", &crt) || !optionalU32(msg, "inc", &inc))
    return;
  (void)_zoxqmcmPeer_UpdateInstance(peer, lcrt, linc);  // true: unchanged
  if (!peer->isAllowedToRegister) {
    traceFailure("CAN", peer->name, _zoxqmcm_SendRegCancel(cm, reply, ss->wire, ZOXQM_FALSE));
    return;
  }
  const zoxqm_u64 lastSent = ss->seqno - 1;
  // The default for a new listener is an empty range: with ss->seqno 21 the RAC says 21 to 20, so
  // it starts with the next message.
  zoxqm_u64 start = ss->seqno;
  __zoxqmcmSendListener* sl = _zoxqmcmSendSubject_FindSendListener(ss, peer->name);
  // The removal was made while the relay agent was away, so its CAN is delivered now, in answer to
  // the registration.
  if (sl != nullptr && sl->removed) {
    traceFailure("CAN", peer->name, _zoxqmcm_SendRegCancel(cm, reply, ss->wire, ZOXQM_TRUE));
    // A number other than 0 means that zoxqmcmTransport_AddListener took the name in again after
    // the removal. The mark is cleared then, and the next registration is accepted; otherwise the
    // entry has done its work and goes.
    if (sl->seqno != 0)
      sl->removed = false;
    else
      _zoxqmcmSendSubject_DestroySendListener(ss, sl);
    return;
  }
  const bool isAgent = cm->ra != nullptr && peer == cm->ra;
  if (sl != nullptr && isAgent) {
    // The relay agent gets every stored message again.
    const zoxqm_u64 before = sl->seqno;
    if (!ss->activeSet.empty()) {
      // Messages up to its old position were already counted down for the agent, so they get that
      // confirmation back; those above still count it. With 5 to 9 stored and the agent at 7, the
      // counts of 5, 6 and 7 rise by one, the position becomes 4 and the RAC starts at 5.
      sl->seqno = ss->firstOutstanding - 1;
      for (auto it = ss->activeSet.begin(); it != ss->activeSet.end() && it->first <= before; ++it)
        ++it->second.acksPending;
    } else {
      // Nothing is stored, so there is nothing to send again and the agent is level with the last
      // number sent.
      sl->seqno = lastSent;
    }
    start = sl->seqno + 1;
  } else if (sl != nullptr) {
    if ((flg.data.u32 & ZOXQMCM_FLAG_REQUEST_OLD) != 0) {
      // What it has not confirmed is still held for it, so it resumes right behind its position:
      // confirmed 12, starts at 13.
      start = sl->seqno + 1;
    } else {
      // Starting afresh: what it did not confirm is no longer held for it.
      removeListenerArg arg{};
      // With clearRegistered, advise and cancel left at zero the entry stays, its position moves
      // to the last number sent, and no advisory or CAN goes out. start keeps its default, the
      // next number.
      arg.peer = peer;
      snprintf(arg.name, sizeof arg.name, "%s", peer->name);
      _zoxqmcm_RemoveListener(&arg, ss);
    }
  } else if (_zoxqmcmSendListener_Create(ss, peer->name, reply, &sl) != ZOXQM_OK) {
    // No RAC without an entry: the listener would count on messages that nobody holds for it.
    return;
  }
  // One REQUEST advisory per send listener, however often it registers; a removal that waits for
  // the relay agent sets the flag back.
  if (!sl->regAdvDelivered && !isAgent && ss != cm->raSendSubject) {
    sl->regAdvDelivered = true;
    const zoxqm_status a =
        _zoxqmcm_GenRegAdv1(cm, ss->subject, "REQUEST", "INFO", peer->name, "listener");
    if (a != ZOXQM_OK) traceFailure("REQUEST advisory", peer->name, a);
  }
  // handleAck reads this to decide whether a confirmation must be written at once or may wait for
  // the periodic flush.
  peer->hasLedger = (flg.data.u32 & ZOXQMCM_FLAG_LEDGER) != 0 ? ZOXQM_TRUE : ZOXQM_FALSE;
  const char* dest = peer->inbox != nullptr ? peer->inbox : reply;
  const zoxqm_bool resuming = sl->resuming ? ZOXQM_TRUE : ZOXQM_FALSE;
  traceFailure("RAC", peer->name, sendControl(cm, pmtRegAccept, dest, ss->wire, [&](zoxqmMsg m) {
                 zoxqm_status s = _zoxqmcm_AddSeqno(m, "seql", start);
                 if (s == ZOXQM_OK) s = _zoxqmcm_AddSeqno(m, "seqh", lastSent);
                 if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "resum", resuming ? 1 : 0, 0);
                 // "crt" and "inc" identify this transport, while "rcrt" and "rinc" hand back the
                 // values from the request.
                 if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "crt", cm->creation, 0);
                 if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "inc", cm->incarnation, 0);
                 if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "rcrt", crt, 0);
                 if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "rinc", inc, 0);
                 return s;
               }));
}

// The subject a listener's control message is about: envelope "cmlsub",
// else body "cmsub".
const zoxqm_u8* aboutSubject(zoxqmMsg msg) {
  // The result points to data of the message, not to a copy, so the caller has to copy it before
  // the message changes or goes.
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(msg, "cmlsub", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_SUBJECT)
    return static_cast<const zoxqm_u8*>(f.data.buf);
  if (zoxqmMsg_GetFieldEx(msg, "cmsub", &f, 0) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_SUBJECT)
    return static_cast<const zoxqm_u8*>(f.data.buf);
  return nullptr;
}

// The four management calls' name rule; cm resolved by the caller.
bool validListenerName(const char* name) {
  return name != nullptr && name[0] != '\0' && _zoxqmcm_IsValidName(name);
}

// Applies one removal to every send subject of the transport. The name is copied into arg because
// the lookups go by name while the entries that lead to the peer are being destroyed.
void removeEverywhere(__zoxqmcmTransport* cm, __zoxqmcmPeer* peer, bool clear, bool advise,
                      bool cancel) {
  removeListenerArg arg{};
  arg.peer = peer;
  snprintf(arg.name, sizeof arg.name, "%s", peer->name);
  arg.clearRegistered = clear ? ZOXQM_TRUE : ZOXQM_FALSE;
  arg.advise = advise ? ZOXQM_TRUE : ZOXQM_FALSE;
  arg.cancel = cancel ? ZOXQM_TRUE : ZOXQM_FALSE;
  _zoxqmcmPeer_Retain(peer);  // the last send listener may hold the last reference
  for (_zoxqmcmSendSubject ss : _zoxqmcm_AllSendSubjects(cm)) _zoxqmcm_RemoveListener(&arg, ss);
  _zoxqmcmPeer_Release(peer);
}

// One listener check (cm locked).
void checkListeners(__zoxqmcmTransport* cm) {
  // Peers to follow up, each once even if it is behind on several subjects. The advisory, the
  // question and the dropping of the address wait until the walk over the registered sets is done.
  std::vector<__zoxqmcmPeer*> noted;
  for (_zoxqmcmSendSubject ss : _zoxqmcm_AllSendSubjects(cm)) {
    // With nothing stored there is no confirmation to wait for.
    if (ss->activeSet.empty() || ss->registeredSet.empty()) continue;
    const zoxqm_u64 lastSent = ss->seqno - 1;
    for (__zoxqmcmSendListener* sl : ss->registeredSet) {
      if (sl->removed) continue;
      __zoxqmcmPeer* peer = sl->peer;
      // Level with the last number sent, so earlier misses are forgotten.
      if (sl->seqno >= lastSent) {
        sl->notResponding = 0;
      } else if (sl->seqno == sl->lastReviewSeqno) {
        if (sl->notResponding > 0) {
          if (peer->inbox != nullptr) ++sl->notResponding;
          if (std::find(noted.begin(), noted.end(), peer) == noted.end()) {
            noted.push_back(peer);
            // Reset at the peer's first mention in this check, so that the value becomes the
            // highest count over its subjects now: 3 on one and 6 on another gives 6, and a count
            // from an earlier check does not linger.
            peer->maxNotResponding = 0;
          }
          // maxNotResponding has eight bits: without the limit a count of 300 would be stored as
          // 44 and look harmless.
          const zoxqm_u32 count = std::min<zoxqm_u32>(sl->notResponding, 255);
          if (count > peer->maxNotResponding) peer->maxNotResponding = static_cast<zoxqm_u8>(count);
          if (peer->inbox != nullptr && (!_zoxqmcm_HasRelayAgent(cm) || cm->raConnected))
            traceFailure("RAK", peer->name,
                         sendControl(cm, pmtReqACK, peer->inbox, ss->wire, [&](zoxqmMsg m) {
                           return _zoxqmcm_AddSeqno(m, "seql", lastSent);
                         }));
        } else {
          sl->notResponding = 1;
        }
      } else {
        // Behind, but it has confirmed something since the last check: the count starts again at
        // 1, not 0, so a standstill shows at the very next check.
        sl->notResponding = 1;
      }
      sl->lastReviewSeqno = sl->seqno;
    }
  }
  for (__zoxqmcmPeer* peer : noted) {
    const zoxqm_status a = _zoxqmcm_GenDeliveryNoResponseAdv(cm, peer->name);
    if (a != ZOXQM_OK) traceFailure("NO_RESPONSE advisory", peer->name, a);
    // A peer without an address can only be asked whether it is there; dropping applies to a known
    // address whose count went above the limit.
    if (peer->inbox == nullptr)
      traceFailure("ANR", peer->name, _zoxqmcmPeer_SendAreYouThere(peer));
    else if (peer->maxNotResponding > kMaxNotResponding)
      _zoxqmcmPeer_Gone(peer);
  }
}

}  // namespace

extern "C" {

// Makes the entry and its ledger record; the caller gets it just when both succeeded. inbox may be
// null, as when the application adds a listener that has not registered yet.
zoxqm_status _zoxqmcmSendListener_Create(_zoxqmcmSendSubject ss, const char* name,
                                         const char* inbox, __zoxqmcmSendListener** out) {
  __zoxqmcmTransport* cm = ss->cm;
  __zoxqmcmPeer* peer = nullptr;
  const zoxqm_status s = _zoxqmcmPeer_UpdateByName(cm, name, inbox, nullptr, &peer);
  if (s != ZOXQM_OK) return s;
  auto* sl = new (std::nothrow) __zoxqmcmSendListener;
  if (sl == nullptr) return ZOXQM_NO_MEMORY;
  _zoxqmcmPeer_Retain(peer);
  sl->peer = peer;
  // The new listener counts as having confirmed all that was sent, as the messages stored now were
  // not counted for it: with ss->seqno 21 it starts at 20 and owes its first confirmation for 21.
  sl->seqno = sl->lastReviewSeqno = ss->seqno - 1;
  sl->stamp = cm->incarnation;
  ss->registeredSet.push_back(sl);
  const zoxqm_status w = _zoxqmcmSendListener_WriteRecord(sl, ss);
  if (w != ZOXQM_OK) {
    // removed together with seqno 0 tells the destroy call that this entry is not part of
    // numActiveListeners, which is raised only further down.
    sl->removed = true;  // never counted
    sl->seqno = 0;
    _zoxqmcmSendSubject_DestroySendListener(ss, sl);
    return w;
  }
  ++ss->numActiveListeners;
  if (out != nullptr) *out = sl;
  return ZOXQM_OK;
}

// Entries marked removed are found too, so callers have to test the mark themselves.
__zoxqmcmSendListener* _zoxqmcmSendSubject_FindSendListener(_zoxqmcmSendSubject ss,
                                                            const char* name) {
  if (ss == nullptr || name == nullptr) return nullptr;
  for (__zoxqmcmSendListener* sl : ss->registeredSet)
    if (strcmp(sl->peer->name, name) == 0) return sl;
  return nullptr;
}

// Afterwards sl is gone and its peer may be as well, which is why callers that still need the peer
// hold a reference of their own.
void _zoxqmcmSendSubject_DestroySendListener(_zoxqmcmSendSubject ss, __zoxqmcmSendListener* sl) {
  auto it = std::find(ss->registeredSet.begin(), ss->registeredSet.end(), sl);
  if (it == ss->registeredSet.end()) return;
  ss->registeredSet.erase(it);
  if (ss->raListener == sl) ss->raListener = nullptr;
  // An entry with removed set and seqno 0 was taken off the count earlier, or was never on it;
  // counting it down here would do it twice.
  if (!(sl->removed && sl->seqno == 0) && ss->numActiveListeners > 0) --ss->numActiveListeners;
  _zoxqmcmLedger_Delete(ss->cm, &sl->ledgerId);
  __zoxqmcmPeer* peer = sl->peer;
  delete sl;
  _zoxqmcmPeer_Release(peer);
  // A peer that was in the table just for this listener does not stay behind.
  if (peer->inTable && _zoxqmcmPeer_IsIdle(peer)) _zoxqmcmPeer_Destroy(peer);
}

// Lets go of everything still held for one listener on ss. With clearRegistered the entry is
// destroyed; without it the listener stays registered, level with the last number sent.
void _zoxqmcm_RemoveListener(const removeListenerArg* arg, _zoxqmcmSendSubject ss) {
  __zoxqmcmTransport* cm = ss->cm;
  __zoxqmcmSendListener* sl = _zoxqmcmSendSubject_FindSendListener(ss, arg->name);
  if (sl == nullptr || sl->removed) return;
  const zoxqm_u64 old = sl->seqno, lastSent = ss->seqno - 1;
  sl->seqno = lastSent;
  // The new position is recorded before any message is released. If that fails, the old one is put
  // back and nothing is released, so ledger and memory still agree on what the listener is owed.
  if (!arg->clearRegistered && _zoxqmcmSendListener_WriteRecord(sl, ss) != ZOXQM_OK) {
    sl->seqno = old;
    return;
  }
  __zoxqmcmPeer* peer = sl->peer;
  if (arg->advise && peer->contactEstablished) {
    const zoxqm_status a =
        _zoxqmcm_GenRegAdv2(cm, ss->subject, "CLOSED", "INFO", peer->name, lastSent, old);
    if (a != ZOXQM_OK) traceFailure("CLOSED advisory", peer->name, a);
  }
  // Sent before the entry is destroyed, as the peer's address and permission are read here.
  if (arg->cancel && peer->inbox != nullptr && (!_zoxqmcm_HasRelayAgent(cm) || cm->raConnected))
    traceFailure("CAN", peer->name,
                 _zoxqmcm_SendRegCancel(cm, peer->inbox, ss->wire, peer->isAllowedToRegister));
  bool due = false;
  // Takes this listener's pending confirmation off each message above its old position: with
  // position 7 and 5, 8 and 9 stored, 8 and 9 are counted down.
  for (auto it = ss->activeSet.upper_bound(old); it != ss->activeSet.end(); ++it)
    if (it->second.acksPending > 0 && --it->second.acksPending == 0) due = true;
  endRetransmission(sl);
  // sl must not be used after this line.
  if (arg->clearRegistered) _zoxqmcmSendSubject_DestroySendListener(ss, sl);
  if (due) _zoxqmcmSendSubject_UpdateActiveSet(ss);
}

zoxqm_status _zoxqmcm_SendRegCancel(__zoxqmcmTransport* cm, const char* destination,
                                    const zoxqm_u8* wireSubject, zoxqm_bool allowed) {
  // "cmalwd" tells the listener whether it may register again (1) or is refused (0).
  return sendControl(cm, pmtRegCancel, destination, wireSubject, [&](zoxqmMsg m) {
    return zoxqmMsg_AddU32Ex(m, "cmalwd", allowed ? 1 : 0, 0);
  });
}

// Both ends belong to the range: low 6 and high 8 report three numbers.
zoxqm_status _zoxqmcm_SendUnavailable(_zoxqmcmSendSubject ss, const char* destination,
                                      zoxqm_u64 low, zoxqm_u64 high) {
  return sendControl(ss->cm, pmtDataUnavailable, destination, ss->wire, [&](zoxqmMsg m) {
    zoxqm_status s = _zoxqmcm_AddSeqno(m, "seql", low);
    if (s == ZOXQM_OK) s = _zoxqmcm_AddSeqno(m, "seqh", high);
    return s;
  });
}

// Checks one message of a listener and hands it to its handler. The peer is brought up to date
// first, then the send subject is found, then the type decides; ACK, ACC and NAK also need a send
// listener that registered from this very address.
void _zoxqmcm_CPCommCB(__zoxqmcmTransport* cm, const char* reply, zoxqm_u32 type, zoxqmMsg msg) {
  // The range test relies on the numeric order of the pmt values from pmtRegRequest to pmtNAK.
  if (type < pmtRegRequest || type > pmtNAK || reply == nullptr) return;
  zoxqmMsgField nam;
  // An empty text reads as NULL.
  if (zoxqmMsg_GetFieldEx(msg, "cmnam", &nam, 0) != ZOXQM_OK || nam.type != ZOXQMMSG_TYPE_STRING ||
      nam.data.str == nullptr)
    return;
  const std::string name = nam.data.str;
  const zoxqm_u8* about = aboutSubject(msg);
  if (about == nullptr || !_zoxqmSubject_IsValidSubject(about) || _zoxqmSubject_HasWildCards(about))
    return;
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  // The first two bytes hold the length, high byte first: 0x00 0x1A means 26 bytes. It comes from
  // the message, so the validity check above has to stay in front of this copy.
  memcpy(wire, about, ((static_cast<size_t>(about[0]) << 8) | about[1]));
  zoxqm_bool moved = ZOXQM_FALSE;
  __zoxqmcmPeer* peer = nullptr;
  if (_zoxqmcmPeer_UpdateByName(cm, name.c_str(), reply, &moved, &peer) != ZOXQM_OK) return;
  _zoxqmcmSendSubject ss = _zoxqmcm_FindSendSubjectWire(cm, wire);
  // Only a registration is told that the subject is unknown; other messages about it have nothing
  // left to change.
  if (ss == nullptr) {
    if (type == pmtRegRequest)
      traceFailure(
          "SUN", name.c_str(),
          _zoxqmcm_SendSimpleControlMessage(cm, pmtSubjectUnknown, reply, wire, ZOXQM_TRUE));
    return;
  }
  if (type == pmtRegRequest) {
    if (moved && _zoxqmcm_HasRelayAgent(cm)) (void)_zoxqmcmPeer_SendAreYouThere(peer);
    handleRegRequest(ss, peer, reply, msg);
    return;
  }
  if (type == pmtRegDisconn) {
    // The relay agent stays every subject's first listener: when it
    // registers again it gets what is stored once more.
    if (peer == cm->ra) return;
    removeListenerArg arg{};
    arg.peer = peer;
    snprintf(arg.name, sizeof arg.name, "%s", name.c_str());
    arg.clearRegistered = ZOXQM_TRUE;
    arg.advise = ZOXQM_TRUE;
    _zoxqmcm_RemoveListener(&arg, ss);
    return;
  }
  if (type != pmtACC && type != pmtACK && type != pmtNAK) return;
  __zoxqmcmSendListener* sl = _zoxqmcmSendSubject_FindSendListener(ss, name.c_str());
  // From an address it did not register from, or unknown: register again.
  if (moved || sl == nullptr || sl->removed) {
    // An ACC only paces a retransmission, so one for an unknown listener goes unanswered unless
    // the address changed as well.
    if (type != pmtACC || moved) sendRegUnknown(cm, reply, wire, name.c_str());
    return;
  }
  if (type == pmtACC) {
    // No retransmission is running, so there is nothing to pace.
    if (sl->hiNakSeqno == 0) return;
    zoxqmMsgField size;
    const bool sized = zoxqmMsg_GetFieldEx(msg, "msgaccsize", &size, 0) == ZOXQM_OK;
    if (sized && size.type != ZOXQMMSG_TYPE_U32) return;
    if (sized) {
      ++sl->messagesAccepted;
      sl->bytesAccepted += size.data.u32;
    }
    // An ACC that names a message size releases up to two further messages, one without it a
    // single message, so the flow speeds up while the listener keeps taking messages.
    if (sl->nakSeqno < sl->hiNakSeqno)
      retransmitNext(ss, sl, sized ? 2 : 1);
    else
      endRetransmission(sl);
    return;
  }
  if (type == pmtACK) {
    zoxqm_u32 lcrt = 0, linc = 0;
    if (!optionalU32(msg, "lcrt", &lcrt) || !optionalU32(msg, "linc", &linc)) return;
    (void)_zoxqmcmPeer_UpdateInstance(peer, lcrt, linc);  // true: unchanged
    zoxqm_u64 seql = 0;
    if (_zoxqmcm_GetSeqno(msg, "seql", &seql) != ZOXQM_OK) return;
    handleAck(ss, sl, seql);
    return;
  }
  zoxqm_u64 low = 0, high = 0;
  if (_zoxqmcm_GetSeqLHFromMsg(msg, &low, &high)) handleNak(ss, sl, low, high);
}

void _zoxqmcmPublisher_Control(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqmMsg msg) {
  const char* reply = nullptr;
  if (zoxqmMsg_GetReplySubject(msg, &reply) != ZOXQM_OK || reply == nullptr) return;
  const std::string from = reply;  // the message's text may move below
  _zoxqmcm_CPCommCB(cm, from.c_str(), type, msg);
}

// One timer per transport: a second call finds the id set and returns. When the timer cannot be
// made the id stays 0, and a later call tries again.
void _zoxqmcm_StartListenerCheck(__zoxqmcmTransport* cm) {
  if (cm->sendTimerId != 0 || cm->cmQueue == 0) return;
  if (zoxqmEvent_CreateTimer(&cm->sendTimerId, cm->cmQueue, _zoxqmcm_CheckSendSubjectsCB,
                             _zoxqmcm_Period(kCheckSeconds), cm) != ZOXQM_OK)
    cm->sendTimerId = 0;
}

void _zoxqmcm_CheckSendSubjectsCB(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* cm = static_cast<__zoxqmcmTransport*>(closure);
  // The timer runs on a queue of its own, so the transport may have been closed meanwhile; that is
  // tested under the lock, as checkListeners needs it held.
  _zoxqmObjectId_Lock(cm);
  if (!_zoxqmObjectId_IsInvalid(cm) && cm->peers != nullptr) checkListeners(cm);
  _zoxqmObjectId_Unlock(cm);
}

void _zoxqmcmPublisher_PeerAnnounced(__zoxqmcmTransport* cm, struct __zoxqmcmPeer* peer,
                                     zoxqm_u32 flags, zoxqm_bool creationChanged) {
  if (cm->activeSndList == nullptr || _zoxqmSublist_Count(cm->activeSndList) == 0 ||
      peer->inbox == nullptr)
    return;
  if (peer == cm->ra) {
    // The connect message, which waited for the agent's inbox.
    _zoxqmcmSendSubject state = cm->raSendSubject;
    // The first stored message on the agent's state subject is the one that connects it.
    if (state != nullptr && !state->activeSet.empty())
      traceFailure("CON", peer->name,
                   _zoxqmcmSentMsg_SendPTP(cm, &state->activeSet.begin()->second, peer->inbox));
    return;
  }
  // A changed creation other than 0 marks a new instance. clear is true, so its entries go without
  // advisory or CAN, and it has to register afresh.
  if (creationChanged && peer->creation != 0 && (flags & ZOXQMCM_FLAG_REQUEST_OLD) == 0) {
    // A new instance that does not want the old messages: let them go.
    removeEverywhere(cm, peer, true, false, false);
    return;
  }
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return;
  zoxqm_status s = zoxqmMsg_AddStringEx(m, "cmtyp", "DAP", 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "cmnam", cm->cmName, 0);
  bool any = false;
  // Adds one "cmsub" per subject the peer listens to. After a failure the loop just runs out, and
  // without a single subject no DAP is sent.
  for (_zoxqmcmSendSubject ss : _zoxqmcm_AllSendSubjects(cm)) {
    __zoxqmcmSendListener* sl = _zoxqmcmSendSubject_FindSendListener(ss, peer->name);
    if (s != ZOXQM_OK || sl == nullptr || sl->removed) continue;
    s = zoxqmMsg_AddSubjectEx(m, "cmsub", ss->key, 0);
    any = true;
  }
  if (s == ZOXQM_OK && any) s = _zoxqmcm_Address(&m, peer->inbox, cm->inbox);
  if (s == ZOXQM_OK && any) s = zoxqmTransport_Send(cm->transport, m);
  traceFailure("DAP", peer->name, s);
  zoxqmMsg_Destroy(m);
}

zoxqm_status zoxqmcmTransport_AddListener(zoxqmcmTransport id, const char* name,
                                          const char* subject) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_AddListener(%u, \"%s\", \"%s\")", id,
              ZOXQM_TRACE_STR(name), ZOXQM_TRACE_STR(subject));
  if (!validListenerName(name) || subject == nullptr) return ZOXQM_INVALID_ARG;
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_ARG;
  if ((cm->flags & ZOXQMCM_FLAG_QUEUE) != 0) return ZOXQM_INVALID_TRANSPORT;
  __zoxqmcmPeer* known = _zoxqmcmPeer_FindByName(cm.get(), name);
  if (known != nullptr && !known->isAllowedToRegister) return ZOXQM_NOT_PERMITTED;
  _zoxqmcmSendSubject ss = nullptr;
  // The send subject is made if missing, so a listener can be added before the first message is
  // sent.
  zoxqm_status s = _zoxqmcm_GetSendSubject(cm.get(), subject, ZOXQM_TRUE, &ss);
  if (s != ZOXQM_OK) return s == ZOXQM_NO_MEMORY ? s : ZOXQM_INVALID_SUBJECT;
  __zoxqmcmSendListener* sl = _zoxqmcmSendSubject_FindSendListener(ss, name);
  if (sl != nullptr) {
    // The removal's CAN has not gone out yet. The entry is counted again and gets a position, but
    // keeps its mark: the listener's next registration is still answered with the CAN, and the one
    // after that is accepted. A seqno other than 0 shows that it was counted already.
    if (sl->removed) {
      if (sl->seqno == 0) ++ss->numActiveListeners;
      sl->seqno = ss->seqno - 1;
      if (_zoxqmcmSendListener_WriteRecord(sl, ss) != ZOXQM_OK) sl->needsWrite = true;
    }
    return ZOXQM_OK;
  }
  // The address is not known yet; the listener's registration will bring it.
  s = _zoxqmcmSendListener_Create(ss, name, nullptr, nullptr);
  return s == ZOXQM_INVALID_SUBJECT ? ZOXQM_INVALID_ARG : s;
}

zoxqm_status zoxqmcmTransport_RemoveListener(zoxqmcmTransport id, const char* name,
                                             const char* subject) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_RemoveListener(%u, \"%s\", \"%s\")", id,
              ZOXQM_TRACE_STR(name), ZOXQM_TRACE_STR(subject));
  if (!validListenerName(name) || subject == nullptr) return ZOXQM_INVALID_ARG;
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_ARG;
  if ((cm->flags & ZOXQMCM_FLAG_QUEUE) != 0) return ZOXQM_INVALID_TRANSPORT;
  __zoxqmcmPeer* peer = _zoxqmcmPeer_FindByName(cm.get(), name);
  if (peer != nullptr && !peer->isAllowedToRegister) return ZOXQM_NOT_PERMITTED;
  // Only an existing send subject can hold the name: nothing is made here.
  _zoxqmcmSendSubject ss = nullptr;
  const zoxqm_status s = _zoxqmcm_GetSendSubject(cm.get(), subject, ZOXQM_FALSE, &ss);
  if (s == ZOXQM_INVALID_SUBJECT) return s;
  __zoxqmcmSendListener* sl =
      s == ZOXQM_OK ? _zoxqmcmSendSubject_FindSendListener(ss, name) : nullptr;
  // Unlike a repeated removal, a name that was never a listener here is an error.
  if (sl == nullptr) return ZOXQM_INVALID_ARG;
  if (sl->removed) return ZOXQM_OK;
  if (sl->peer->inbox != nullptr && _zoxqmcm_HasRelayAgent(cm.get()) && !cm->raConnected) {
    // The CAN waits for the relay agent: kept, marked, uncounted.
    bool due = false;
    // The messages are released now, although the CAN has to wait: only the notice depends on the
    // relay agent.
    for (auto it = ss->activeSet.upper_bound(sl->seqno); it != ss->activeSet.end(); ++it)
      if (it->second.acksPending > 0 && --it->second.acksPending == 0) due = true;
    if (ss->numActiveListeners > 0) --ss->numActiveListeners;
    // removed with seqno 0 is the mark that the destroy call, zoxqmcmTransport_AddListener and the
    // registration handler read as "uncounted, CAN still owed".
    sl->removed = true;
    sl->seqno = 0;
    sl->regAdvDelivered = false;
    endRetransmission(sl);
    if (due) _zoxqmcmSendSubject_UpdateActiveSet(ss);
    return ZOXQM_OK;
  }
  removeListenerArg arg{};
  arg.peer = sl->peer;
  snprintf(arg.name, sizeof arg.name, "%s", name);
  arg.clearRegistered = arg.advise = arg.cancel = ZOXQM_TRUE;
  // Destroying the send listener can drop the last reference to its peer, which arg still points
  // to.
  _zoxqmcmPeer_Retain(arg.peer);
  _zoxqmcm_RemoveListener(&arg, ss);
  _zoxqmcmPeer_Release(arg.peer);
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_DisallowListener(zoxqmcmTransport id, const char* name) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_DisallowListener(%u, \"%s\")", id,
              ZOXQM_TRACE_STR(name));
  if (!validListenerName(name)) return ZOXQM_INVALID_ARG;
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_ARG;
  if ((cm->flags & ZOXQMCM_FLAG_QUEUE) != 0) return ZOXQM_INVALID_TRANSPORT;
  __zoxqmcmPeer* peer = nullptr;
  // An unknown name gets a peer here, so a listener can be refused before it ever registers.
  const zoxqm_status s = _zoxqmcmPeer_UpdateByName(cm.get(), name, nullptr, nullptr, &peer);
  if (s != ZOXQM_OK) return s;
  if (!peer->isAllowedToRegister) return ZOXQM_OK;
  peer->isAllowedToRegister = ZOXQM_FALSE;
  // The refusal outlives a restart, or the listener would be let back in.
  const zoxqm_status w = _zoxqmcmPeer_WriteRecord(peer);
  if (w != ZOXQM_OK) {
    // Not recorded means not refused: the flag goes back, and a peer made just for this call is
    // removed again.
    peer->isAllowedToRegister = ZOXQM_TRUE;
    if (_zoxqmcmPeer_IsIdle(peer)) _zoxqmcmPeer_Destroy(peer);
    return w;
  }
  // Comes after the flag was cleared, as the CAN takes its "cmalwd" from it and so tells the
  // listener not to register again.
  removeEverywhere(cm.get(), peer, true, true, true);
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_AllowListener(zoxqmcmTransport id, const char* name) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_AllowListener(%u, \"%s\")", id,
              ZOXQM_TRACE_STR(name));
  if (!validListenerName(name)) return ZOXQM_INVALID_ARG;
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_ARG;
  if ((cm->flags & ZOXQMCM_FLAG_QUEUE) != 0) return ZOXQM_INVALID_TRANSPORT;
  __zoxqmcmPeer* peer = _zoxqmcmPeer_FindByName(cm.get(), name);
  // A name without a peer was not refused, so there is nothing to lift and no peer is made.
  if (peer == nullptr || peer->isAllowedToRegister) return ZOXQM_OK;
  peer->isAllowedToRegister = ZOXQM_TRUE;
  zoxqm_status s = _zoxqmcmPeer_WriteRecord(peer);
  if (s != ZOXQM_OK) {
    peer->isAllowedToRegister = ZOXQM_FALSE;
    return s;
  }
  if (_zoxqmcm_HasRelayAgent(cm.get()) && !cm->raConnected) {
    // The invitation goes when the relay agent connects.
    peer->sendInvitationOnConnect = ZOXQM_TRUE;
    s = _zoxqmcmPeer_WriteRecord(peer);
    if (s != ZOXQM_OK) {
      // Without its record the invitation would be lost at a restart, so the whole call is undone
      // and the listener stays refused.
      peer->sendInvitationOnConnect = ZOXQM_FALSE;
      peer->isAllowedToRegister = ZOXQM_FALSE;
      (void)_zoxqmcmPeer_WriteRecord(peer);  // the refusal as it was
    }
    return s;
  }
  if (peer->inbox != nullptr) s = _zoxqmcm_SendInvitation(cm.get(), peer);
  // Last, since the invitation still needs the peer's address; without the refusal there may be no
  // reason left to keep the peer.
  if (_zoxqmcmPeer_IsIdle(peer)) _zoxqmcmPeer_Destroy(peer);
  return s;
}

// Sends INV to peer->inbox, which the caller has checked is set. m stays null if it cannot be
// made, so the cleanup at the end tests it.
zoxqm_status _zoxqmcm_SendInvitation(__zoxqmcmTransport* cm, __zoxqmcmPeer* peer) {
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&m) == ZOXQM_OK ? ZOXQM_OK : ZOXQM_NO_MEMORY;
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "cmtyp", "INV", 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "cmnam", cm->cmName, 0);
  if (s == ZOXQM_OK) s = _zoxqmcm_Address(&m, peer->inbox, cm->inbox);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(cm->transport, m);
  if (m != nullptr) zoxqmMsg_Destroy(m);
  return s;
}

}  // extern "C"
