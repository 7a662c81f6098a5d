/*
 * Spreads link and potential-source entries to neighbours and local networks, and merges what
 * those send back. Changes in the database are turned by scheduleKind into per-slot marks on
 * queued entries, which sendKind drains into one message per slot, paced by a timer. Received
 * messages are checked field by field, compared with the stored copies, and may in turn schedule a
 * reply or a further flood. Links and sources follow the same path but have separate send
 * machines, so each has its own queues, slot modes, cycle counter and timer. A running timer means
 * the machine is busy: scheduling then only queues, and otherwise it sends at once.
 */
#include "qmd/router/link_state_floods.h"

#include <string.h>

#include <string>
#include <vector>

#include "libqm/subject/subject.h"
#include "qmd/router/border_state.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_floods.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/shortest_paths.h"

namespace {

// Both hooks are process-wide: every router instance in the process shares them.
LinkStateSend gSend = sendToSlot;
bool (*gTakeFullSourcesNeed)(RouterInstance*, zoxqm_u32) = nullptr;

// The two kinds that the senders know apart.
enum class Kind { kLinks, kSources };

SendMachine& machine(LinkStateDb& db, Kind kind) {
  return kind == Kind::kLinks ? db.linkSender : db.sourceSender;
}

// Grows the per-slot arrays to the slot table's size and never shrinks them. scheduleKind and
// sendKind call it first, because both index these arrays by slot. A new slot starts in update
// mode with no message under construction.
void sizeMachine(RouterInstance* instance, SendMachine& sm) {
  const size_t n = instance->slots.size();
  if (sm.mode.size() < n) {
    sm.mode.resize(n, kSendUpdate);
    sm.outgoing.resize(n, nullptr);
    sm.outgoingSize.resize(n, 0);
  }
}

// The timer is started with a null closure, so the instance to send for is whichever one the
// manager holds as current when it fires. With none, the tick does nothing.
void onLinksTimer(void*) {
  RouterManager* m = routerManager();
  if (m != nullptr && m->current != nullptr) sendLinks(m->current);
}
void onSourcesTimer(void*) {
  RouterManager* m = routerManager();
  if (m != nullptr && m->current != nullptr) sendPotentialSources(m->current);
}

// Clamps instead of wrapping: a stamp ahead of the clock (now 10, stamp 12) gives 0, and an age of
// 5000000000 gives 4294967295.
zoxqm_u32 wireAge(zoxqm_i64 now, zoxqm_i64 stamp) {
  const zoxqm_i64 age = now - stamp;
  if (age < 0) return 0;
  return age > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<zoxqm_u32>(age);
}

// The sub-message of one entry; NULL when it cannot be built (logged).
zoxqmMsg buildSub(RouterInstance* instance, Kind kind, Sendable* item) {
  // The caller owns the returned message and destroys it once it has been added to every target's
  // message. After the first field that fails, the status checks skip the remaining ones.
  LinkStateDb& db = linkState(instance);
  const zoxqm_i64 now = linkStateClock();
  zoxqmMsg sub = nullptr;
  zoxqm_status s = zoxqmMsg_CreateEx(&sub, 128);
  if (s != ZOXQM_OK) {
    protocolFieldFailed(s, __FILE__, __LINE__);
    return nullptr;
  }
  if (kind == Kind::kLinks) {
    const LinkStateEntry* e = static_cast<const LinkStateEntry*>(item);
    // The ends are copied because brMapLinkEnds works through pointers: a border mapping may alter
    // what is sent, while the stored entry keeps its own ends.
    int from = e->from, to = e->to;
    brMapLinkEnds(instance, &from, &to);
    s = zoxqmMsg_AddStringEx(sub, "start", db.nodeNames[static_cast<size_t>(from)].c_str(), 0);
    if (s == ZOXQM_OK)
      s = zoxqmMsg_AddStringEx(sub, "end", db.nodeNames[static_cast<size_t>(to)].c_str(), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(sub, "seqno", e->seqno, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(sub, "age", wireAge(now, e->stamp), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(sub, "cost", e->cost, 0);
  } else {
    const PotentialSource* p = static_cast<const PotentialSource*>(item);
    s = zoxqmMsg_AddStringEx(sub, "name", db.nodeNames[static_cast<size_t>(p->node)].c_str(), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(sub, "seqno", p->seqno, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(sub, "age", wireAge(now, p->stamp), 0);
    // Each exported subject becomes one more "esubj" field in the same sub-message, which is why
    // potentialSourcesReceived walks the fields by index.
    for (const std::string& pattern : db.nodeExports[static_cast<size_t>(p->node)]) {
      if (s != ZOXQM_OK) break;
      s = zoxqmMsg_AddStringAsSubjectEx(sub, "esubj", pattern.c_str(), 0);
    }
  }
  protocolFieldFailed(s, __FILE__, __LINE__);
  return sub;
}

// Works in three steps: pick the target slots, mark entries for them and queue those entries, then
// start the sender if it is idle. Both full modes walk the whole database, while an update takes
// only the changed list.
void scheduleKind(RouterInstance* instance, Kind kind, int slot, int skip, zoxqm_u8 mode) {
  LinkStateDb& db = linkState(instance);
  SendMachine& sm = machine(db, kind);
  sizeMachine(instance, sm);
  std::vector<zoxqm_u32> targets;
  // A named slot is used alone and `skip` is then ignored. If it takes no floods the target list
  // stays empty.
  if (slot >= 0) {
    if (linkStateTarget(instance, static_cast<zoxqm_u32>(slot)))
      targets.push_back(static_cast<zoxqm_u32>(slot));
  } else {
    // Starts at 1 because slot 0 is never a flood target. A skip of -1 matches no slot, so nobody
    // is left out.
    for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i)
      if (static_cast<int>(i) != skip && linkStateTarget(instance, i)) targets.push_back(i);
  }
  // An update leaves the modes alone, so it cannot cancel a full request or reply still pending
  // for a slot. Its entries simply travel in that slot's next message.
  if (mode != kSendUpdate)
    for (zoxqm_u32 t : targets) sm.mode[t] = mode;
  // `pending` counts the slots still owed this entry, so only newly set bits add to it: marking
  // for slots 2 and 3, then for 3 and 4, gives 3, not 4.
  auto mark = [&](Sendable* item) {
    zoxqm_u32 fresh = 0;
    for (zoxqm_u32 t : targets)
      if (item->sendBits.set(t)) ++fresh;
    item->pending += fresh;
    // An entry already queued only gains slots and keeps its single queue place and single
    // reference. One already sent in cycle 7 while cycle 7 is still running goes to nextCycle,
    // which is what limits it to one sending per cycle.
    if (item->pending > 0 && !item->queued) {
      item->queued = true;
      // The queue holds its own reference, given back by sendKind when it takes the entry out.
      ++item->references;
      (item->cycle < sm.cycle ? sm.thisCycle : sm.nextCycle).push_back(item);
    }
  };
  std::vector<Sendable*>& changed = kind == Kind::kLinks ? db.changedLinks : db.changedSources;
  if (mode == kSendUpdate) {
    // The changed list is moved to a local first, so it is empty again before any entry is
    // handled. Each entry on it carries a reference that is released below, whether or not the
    // entry gets marked.
    std::vector<Sendable*> list;
    list.swap(changed);
    for (Sendable* item : list) {
      // The flag is cleared even when there are no targets, so the change is not kept for a slot
      // that connects later; such a slot learns it from a full table.
      if (item->changed) {
        item->changed = false;
        if (!targets.empty()) mark(item);
      }
      releaseSendable(item);
    }
  } else if (!targets.empty()) {
    if (kind == Kind::kLinks) {
      for (auto& l : db.links)
        for (LinkStateEntry* e : l) mark(e);
    } else {
      // Records that are not valid hold nothing learned or announced yet, so they stay out of a
      // full table.
      for (PotentialSource* p : db.sources)
        if (p->valid) mark(p);
    }
  }
  // With a timer running, the queued entries wait for its next tick. Sending here regardless would
  // break the gap between batches and the pause between cycles.
  if (sm.timer == nullptr) {
    if (kind == Kind::kLinks)
      sendLinks(instance);
    else
      sendPotentialSources(instance);
  }
}

// Sends one batch. Entries leave thisCycle until the byte budget is spent, and each is added to
// the message of every slot marked on it. If entries remain, a short timer continues the cycle;
// otherwise the cycle closes and a longer timer opens the next.
void sendKind(RouterInstance* instance, Kind kind) {
  LinkStateDb& db = linkState(instance);
  SendMachine& sm = machine(db, kind);
  sizeMachine(instance, sm);
  // The call may come from scheduleKind or from the timer itself; either way the old timer ends
  // here, and a new one is set only if there is more to do.
  stopTimer(&sm.timer, __FILE__, __LINE__);
  bool modes = false;
  for (zoxqm_u8 m : sm.mode) modes = modes || m != kSendUpdate;
  // A slot in a full mode must get a message even when nothing is queued, so modes alone keep the
  // sender going. Returning here without a timer is what makes the sender idle, so the next
  // schedule sends at once.
  if (sm.thisCycle.empty() && sm.nextCycle.empty() && !modes) return;
  const char* rtype = kind == Kind::kLinks ? "links" : "psrc";
  const char* field = kind == Kind::kLinks ? "link" : "src";
  // Sums the growth of all slots' messages together, so a 100-byte entry going to two slots counts
  // 200. The check comes before each entry: with 160-byte entries for one slot, 24 make 3840 and
  // the loop goes on, the 25th makes 4000 and ends it.
  zoxqm_u32 counted = 0;
  std::vector<bool> sent(sm.outgoing.size(), false);
  while (!sm.thisCycle.empty() && counted <= kBatchBytes) {
    Sendable* item = sm.thisCycle.front();
    sm.thisCycle.pop_front();
    item->queued = false;
    // An entry can reach the front with no slot left to serve; it is then only dequeued and
    // released, and its cycle number stays as it was.
    if (item->pending > 0) {
      zoxqmMsg sub = buildSub(instance, kind, item);
      zoxqm_u32 size = 0;  // when the growth cannot be read
      if (sub != nullptr) (void)zoxqmMsg_GetByteSize(sub, &size);
      item->sendBits.forEach([&](zoxqm_u32 t) {
        // A slot may have stopped taking floods since it was marked. Only that slot is passed
        // over, and the others still get the entry.
        if (sub == nullptr || t >= sm.outgoing.size() || !linkStateTarget(instance, t)) return;
        zoxqmMsg& out = sm.outgoing[t];
        // The message is created with the slot's first entry of the batch, so slots with nothing
        // to receive get none, and `stype` is the slot's mode at that moment.
        if (out == nullptr) {
          out = newProtocolMessage(rtype);
          if (out == nullptr) return;
          protocolFieldFailed(zoxqmMsg_AddU8Ex(out, "stype", sm.mode[t], 0), __FILE__, __LINE__);
        }
        // What the message grew by: the sub-message and its field header.
        zoxqm_u32 before = 0, after = 0;
        (void)zoxqmMsg_GetByteSize(out, &before);
        if (!protocolFieldFailed(zoxqmMsg_AddMsgEx(out, field, sub, 0), __FILE__, __LINE__) &&
            zoxqmMsg_GetByteSize(out, &after) == ZOXQM_OK)
          counted += after > before ? after - before : size;
      });
      if (sub != nullptr) zoxqmMsg_Destroy(sub);
      item->sendBits.clearAll();
      item->pending = 0;
      // Records the sending, so that a new change before this cycle ends is put in nextCycle.
      item->cycle = sm.cycle;
    }
    // Gives back the queue's reference; the entry must not be touched after this.
    releaseSendable(item);
  }
  const bool more = !sm.thisCycle.empty();
  for (size_t t = 0; t < sm.outgoing.size(); ++t) {
    if (sm.outgoing[t] == nullptr) continue;
    // The slot is checked again just before sending, but the message is destroyed in either case,
    // since the sender keeps ownership.
    if (linkStateTarget(instance, static_cast<zoxqm_u32>(t)))
      gSend(instance, static_cast<zoxqm_u32>(t), sm.outgoing[t]);
    zoxqmMsg_Destroy(sm.outgoing[t]);
    sm.outgoing[t] = nullptr;
    sent[t] = true;
    // The last batch returns the slot to updates. Otherwise a full mode moves to its continuation,
    // 1 to 3 or 2 to 4, so the neighbour sees the request only once and does not answer every
    // batch.
    if (!more)
      sm.mode[t] = kSendUpdate;
    else if (sm.mode[t] == kSendFullRequest || sm.mode[t] == kSendFullReply)
      sm.mode[t] = static_cast<zoxqm_u8>(sm.mode[t] + 2);
  }
  if (more) {
    startTimer(&sm.timer, kind == Kind::kLinks ? onLinksTimer : onSourcesTimer, nullptr, __FILE__,
               __LINE__, kBatchGapSeconds);
    return;
  }
  // The cycle ends: a slot still waiting for its table hears that it is
  // (or was) empty.
  for (size_t t = 0; t < sm.mode.size(); ++t) {
    if (sm.mode[t] == kSendUpdate) continue;
    if (!sent[t] && linkStateTarget(instance, static_cast<zoxqm_u32>(t))) {
      // The empty message still carries the mode: with 1 it is what makes the neighbour send its
      // own table, which would otherwise never be asked for.
      zoxqmMsg empty = newProtocolMessage(rtype);
      if (empty != nullptr) {
        protocolFieldFailed(zoxqmMsg_AddU8Ex(empty, "stype", sm.mode[t], 0), __FILE__, __LINE__);
        gSend(instance, static_cast<zoxqm_u32>(t), empty);
        zoxqmMsg_Destroy(empty);
      }
    }
    sm.mode[t] = kSendUpdate;
  }
  // Entries sent in the finished cycle now compare as older and may enter thisCycle again.
  // thisCycle is empty at this point, so the swap brings in the deferred entries and leaves
  // nextCycle empty. They wait for the timer below.
  ++sm.cycle;
  sm.thisCycle.swap(sm.nextCycle);
  startTimer(&sm.timer, kind == Kind::kLinks ? onLinksTimer : onSourcesTimer, nullptr, __FILE__,
             __LINE__, kCycleSeconds);
}

// A field read with its exact type: 1 found, 0 absent, -1 of another type.
int readField(zoxqmMsg message, const char* name, zoxqm_u8 type, zoxqmMsgField* field) {
  const zoxqm_status s = zoxqmMsg_GetFieldEx(message, name, field, 0);
  if (s == ZOXQM_NOT_FOUND) return 0;
  if (s != ZOXQM_OK || field->type != type) return -1;
  return 1;
}

// The `stype` of a message: 0 when absent; false when of another type.
bool readStype(zoxqmMsg message, zoxqm_u8* stype) {
  zoxqmMsgField f;
  const int r = readField(message, "stype", ZOXQMMSG_TYPE_U8, &f);
  *stype = r == 1 ? f.data.u8 : 0;
  return r >= 0;
}

// The dotted text of a subject field; false when the field is not a
// subject of the wire form (the bytes are copied into a padded buffer, so
// a length word that claims more than the field holds reads nothing
// beyond it).
bool subjectText(const zoxqmMsgField& f, char* text, size_t size) {
  zoxqm_u8 wire[2 * ZOXQM_SUBJECT_MAX_LENGTH + 2] = {};
  if (f.type != ZOXQMMSG_TYPE_SUBJECT || f.data.buf == nullptr || f.size < 2 ||
      f.size > ZOXQM_SUBJECT_MAX_LENGTH)
    return false;
  memcpy(wire, f.data.buf, f.size);
  if (!_zoxqmSubject_IsValidSubject(wire)) return false;
  if (_zoxqmSubject_ToString(text, static_cast<zoxqm_i32>(size), wire) == nullptr) return false;
  // A subject that converts to empty text is refused like a malformed one.
  return text[0] != '\0';
}

// `start` and `end` point into the sub-message and are not copies, so they must not be used after
// the message is destroyed.
struct LinkFields {
  const char* start = nullptr;
  const char* end = nullptr;
  zoxqm_u32 seqno = 0, age = 0, cost = 0;
};

// The fields of a `link` sub-message; the name of the first one missing
// or of another type, or NULL.
const char* readLink(zoxqmMsg sub, LinkFields* out) {
  zoxqmMsgField f;
  if (readField(sub, "start", ZOXQMMSG_TYPE_STRING, &f) != 1) return "start";
  out->start = f.data.str;
  if (readField(sub, "end", ZOXQMMSG_TYPE_STRING, &f) != 1) return "end";
  out->end = f.data.str;
  if (readField(sub, "seqno", ZOXQMMSG_TYPE_U32, &f) != 1) return "seqno";
  out->seqno = f.data.u32;
  if (readField(sub, "age", ZOXQMMSG_TYPE_U32, &f) != 1) return "age";
  out->age = f.data.u32;
  if (readField(sub, "cost", ZOXQMMSG_TYPE_U32, &f) != 1) return "cost";
  out->cost = f.data.u32;
  return nullptr;
}

// Calls `f` for every sub-message field of that name; fields of another
// type under the name are dropped with the line.
template <typename F>
void forEachSub(RouterInstance* instance, zoxqmMsg message, const char* name, F f) {
  zoxqmMsgField field;
  // Walks by index because the name repeats, once per entry. An unsuitable field is reported and
  // skipped without ending the walk.
  for (zoxqm_u32 i = 0; zoxqmMsg_GetFieldByIndex(message, &field, i) == ZOXQM_OK; ++i) {
    if (field.name == nullptr || strcmp(field.name, name) != 0) continue;
    if (field.type != ZOXQMMSG_TYPE_MSG || field.data.msg == nullptr) {
      linkStateDropped(instance, "a sub-message of another type", name);
      continue;
    }
    f(field.data.msg);
  }
}

}  // namespace

void setLinkStateSend(LinkStateSend send) { gSend = send != nullptr ? send : sendToSlot; }
void sendThroughLinkState(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  gSend(instance, slot, message);
}

void setFullSourcesNeed(bool (*takeNeed)(RouterInstance* instance, zoxqm_u32 slot)) {
  gTakeFullSourcesNeed = takeNeed;
}

bool linkStateTarget(const RouterInstance* instance, zoxqm_u32 slot) {
  // Slot 0 and numbers beyond the table are refused first, which also keeps the lookups below in
  // range.
  if (slot == 0 || slot >= instance->slots.size()) return false;
  // A local network's slot qualifies whatever its connection state; any other must be both in use
  // and connected.
  return instance->localBits[slot] ||
         (instance->slots[slot].inUse && instance->slots[slot].state == kSlotConnected);
}

void scheduleLinks(RouterInstance* instance, int slot, int skip, zoxqm_u8 mode) {
  scheduleKind(instance, Kind::kLinks, slot, skip, mode);
}
void schedulePotentialSources(RouterInstance* instance, int slot, int skip, zoxqm_u8 mode) {
  scheduleKind(instance, Kind::kSources, slot, skip, mode);
}
void sendLinks(RouterInstance* instance) { sendKind(instance, Kind::kLinks); }
void sendPotentialSources(RouterInstance* instance) { sendKind(instance, Kind::kSources); }

// Merges each link on its own, so a bad one is dropped without losing the rest. The results are
// gathered in flags, and routes, reply and flood are handled once after the last link.
void linksReceived(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  zoxqm_u8 stype = 0;
  if (!readStype(message, &stype)) {
    linkStateDropped(instance, "a links message", "stype of another type");
    return;
  }
  const zoxqm_i64 now = linkStateClock();
  bool graph = false, flood = false, floodAll = false;
  forEachSub(instance, message, "link", [&](zoxqmMsg sub) {
    LinkFields l;
    if (const char* bad = readLink(sub, &l)) {
      linkStateDropped(instance, "a link without a valid field", bad);
      return;
    }
    if (strcmp(l.start, l.end) == 0) {
      linkStateDropped(instance, "a link to itself", l.start);
      return;
    }
    // Declared outside the block because `start` and `end` may point into these strings until
    // updateLinkState has run.
    std::string mappedStart, mappedEnd;
    if (routerManager()->border != nullptr) {
      mappedStart = l.start;
      mappedEnd = l.end;
      if (!brLinkFilter(instance, &mappedStart, &mappedEnd)) return;
      l.start = mappedStart.c_str();
      l.end = mappedEnd.c_str();
    }
    int kind = isOwnNode(instance, l.start) ? kLinkAboutOwn : kLinkReceived;
    if (kind == kLinkAboutOwn &&
        (ownNodeAwaitsElection(instance, l.start) || ownNodeAwaitsElection(instance, l.end))) {
      // A restarted router hears the links it had to and from its local
      // network's node before the restart. Answering them now would flood
      // them down until the election, and every router would find the
      // network unreachable and withdraw its subscriptions toward it for
      // those seconds: the copy stands until the election answers it.
      kind = kLinkReceived;
    }
    // The end is looked up only when the start has an index; a negative index for either drops the
    // link.
    const int from = nodeIndex(instance, l.start);
    const int to = from < 0 ? -1 : nodeIndex(instance, l.end);
    if (from < 0 || to < 0) return;
    // Turns the sender's age into a stamp on the local clock, one unit older than stated: age 7 at
    // clock 100 gives 92, so passing it on at once states age 8.
    const zoxqm_i64 stamp = now - static_cast<zoxqm_i64>(l.age) - 1;
    switch (updateLinkState(instance, from, to, kind, l.seqno, l.cost, stamp, -1)) {
      // The sender holds a worse copy than ours, so the flood must include it. For a newly learned
      // link it is left out, as it already has it.
      case kLinkOursBetter:
        flood = floodAll = true;
        break;
      case kLinkGraphChanged:
        graph = flood = true;
        break;
      case kLinkEntryChanged:
        flood = true;
        break;
      default:
        break;
    }
  });
  // One route computation covers the whole message, and subscriptions are recomputed only if it
  // reports a change.
  if (graph && computeRoutes(instance)) scheduleSubscriptionRecompute(instance);
  // Only a request is answered. A reply has stype 2 and its continuations 4, so two routers do not
  // keep sending each other full tables.
  if (stype == kSendFullRequest)
    scheduleLinks(instance, static_cast<int>(slot), -1, kSendFullReply);
  if (flood) scheduleLinks(instance, -1, floodAll ? -1 : static_cast<int>(slot), kSendUpdate);
}

// Treats a source in one of three ways: another node's record is taken if it wins the comparison,
// our own node's record is defended with a higher sequence number, and our own record still
// waiting for an election only notes the number heard.
void potentialSourcesReceived(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  zoxqm_u8 stype = 0;
  if (!readStype(message, &stype)) {
    linkStateDropped(instance, "a psrc message", "stype of another type");
    return;
  }
  LinkStateDb& db = linkState(instance);
  const zoxqm_i64 now = linkStateClock();
  bool taken = false, reflood = false, exportsChanged = false;
  forEachSub(instance, message, "src", [&](zoxqmMsg sub) {
    zoxqmMsgField f;
    if (readField(sub, "name", ZOXQMMSG_TYPE_STRING, &f) != 1) {
      linkStateDropped(instance, "a source without a valid field", "name");
      return;
    }
    const std::string name = f.data.str;
    if (readField(sub, "seqno", ZOXQMMSG_TYPE_U32, &f) != 1) {
      linkStateDropped(instance, "a source without a valid field", "seqno");
      return;
    }
    const zoxqm_u32 seqno = f.data.u32;
    if (readField(sub, "age", ZOXQMMSG_TYPE_U32, &f) != 1) {
      linkStateDropped(instance, "a source without a valid field", "age");
      return;
    }
    const zoxqm_i64 age = f.data.u32;
    // All exports are read before any record is touched, so one bad subject drops the source whole
    // instead of leaving it half applied.
    std::vector<std::string> exports;
    bool badSubject = false;
    for (zoxqm_u32 i = 0; zoxqmMsg_GetFieldByIndex(sub, &f, i) == ZOXQM_OK; ++i) {
      if (f.name == nullptr || strcmp(f.name, "esubj") != 0) continue;
      char text[2 * ZOXQM_SUBJECT_MAX_LENGTH + 2];
      if (!subjectText(f, text, sizeof text)) {
        badSubject = true;
        break;
      }
      if (exports.size() > kMaxExportsPerNode) {
        badSubject = true;
        break;
      }
      exports.emplace_back(text);
    }
    if (badSubject) {
      linkStateDropped(instance, "a source with an exported subject not allowed", name);
      return;
    }
    const int node = nodeIndex(instance, name);
    if (node < 0) return;
    PotentialSource* r = db.sources[static_cast<size_t>(node)];
    // Means something only for a valid record; each use below is reached only when `valid` is set.
    const zoxqm_i64 storedAge = now - r->stamp;
    if (!isOwnNode(instance, name)) {
      bool take = false;
      if (r->valid) {
        const int c = compareEntries(r->seqno, seqno, storedAge, age);
        // The sender is behind, so our copy is marked as changed and sent out again, to the sender
        // as well.
        if (c == kCompareOursBetter) {
          markSourceChanged(instance, r);
          reflood = true;
        }
        take = c == kCompareTakeIncoming;
      } else {
        // With nothing valid stored there is nothing to compare with, and only an age of kMaxAge
        // or more keeps the source out.
        take = age < kMaxAge;
      }
      if (take) {
        r->seqno = seqno;
        r->stamp = now - age - 1;
        r->valid = true;
        markSourceChanged(instance, r);
        if (setNodeExports(instance, node, exports)) exportsChanged = true;
        taken = true;
      }
      return;
    }
    if (!r->valid && ownNodeAwaitsElection(instance, name)) {
      // A restarted router hears what it said for its local network before
      // the restart. Its own copy goes out with the election, newer than
      // this one; taking this one over now would flood it without exports
      // and withdraw every subscription toward the network until then.
      if (seqno > r->seqno) r->seqno = seqno;
      return;
    }
    int c = kCompareTakeIncoming;
    if (r->valid) {
      // An older number for our own node means someone still holds an outdated copy, so ours is
      // repeated unchanged.
      if (seqno < r->seqno) {
        markSourceChanged(instance, r);
        reflood = true;
        return;
      }
      const std::set<std::string>& have = db.nodeExports[static_cast<size_t>(node)];
      bool same = have.size() == exports.size();
      for (const std::string& e : exports) same = same && have.count(e) != 0;
      c = compareOwnEntries(r->seqno, seqno, same, storedAge, age);
    }
    if (c == kCompareSame) return;
    // The received exports are never stored for our own node. Only the number is used: hearing 9
    // makes ours 10 with a fresh stamp, so the copy sent out ranks above the one heard. The same
    // is done when our record was not valid yet.
    if (c == kCompareTakeIncoming) {
      requestIdentityFlood(instance);
      r->valid = true;
      r->seqno = seqno + 1;
      r->stamp = now;
    }
    markSourceChanged(instance, r);
    reflood = true;
  });
  // Evaluated before `stype` is looked at, because asking also clears the need; it is thus
  // consumed even when the message requests the full list anyway. The localBits test comes first,
  // so the hook runs only for local networks.
  const bool oldPeer = instance->localBits[slot] && gTakeFullSourcesNeed != nullptr &&
                       gTakeFullSourcesNeed(instance, slot);
  if (stype == kSendFullRequest || oldPeer)
    schedulePotentialSources(instance, static_cast<int>(slot), -1, kSendFullReply);
  // If sources were only taken over, the sender is skipped, since it has them. Once any copy of
  // ours has to be repeated, the one flood goes to every slot, the sender included.
  if (taken)
    schedulePotentialSources(instance, -1, reflood ? -1 : static_cast<int>(slot), kSendUpdate);
  else if (reflood)
    schedulePotentialSources(instance, -1, -1, kSendUpdate);
  if (exportsChanged) scheduleSubscriptionRecompute(instance, true);
}

// --- Neighbours coming up and going down -------------------------------------

void linkStateNeighborUp(RouterInstance* instance, zoxqm_u32 slot, bool fullTable, bool sources) {
  // Records the new link and recomputes routes before scheduling anything, so both the full table
  // and the update already contain it.
  LinkStateDb& db = linkState(instance);
  const PeerSlot& s = instance->slots[slot];
  const int node = nodeIndex(instance, s.name);
  // Index 0 is this router's own end of the link and a negative index means there is none, so only
  // positive ones name a neighbour.
  if (node > 0) {
    db.slotNode[slot] = node;
    (void)setOwnLink(instance, 0, node, s.cost, static_cast<int>(slot));
    (void)computeRoutes(instance);
  }
  if (fullTable) {
    // The new neighbour gets every entry plus a request for its own table, and the others get only
    // what changed. Without `fullTable` the neighbour gets nothing here; its own request is
    // answered in linksReceived.
    scheduleLinks(instance, static_cast<int>(slot), -1, kSendFullRequest);
    scheduleLinks(instance, -1, static_cast<int>(slot), kSendUpdate);
  } else {
    scheduleLinks(instance, -1, static_cast<int>(slot), kSendUpdate);
  }
  if (sources) schedulePotentialSources(instance, static_cast<int>(slot), -1, kSendFullRequest);
}

// Announces the link as down by giving it the cost kCostDown instead of deleting it, so the change
// floods like any other entry.
void linkStateNeighborDown(RouterInstance* instance, zoxqm_u32 slot) {
  LinkStateDb& db = linkState(instance);
  auto it = db.slotNode.find(slot);
  // Prefers the index stored when the neighbour came up, and falls back to looking up the slot's
  // name if none was stored.
  const int node =
      it != db.slotNode.end() ? it->second : findNode(instance, instance->slots[slot].name);
  forgetSlotSends(instance, slot);
  if (node > 0) {
    (void)setOwnLink(instance, 0, node, kCostDown, static_cast<int>(slot));
    // No slot is skipped, since this change was learned here and not from a neighbour.
    scheduleLinks(instance, -1, -1, kSendUpdate);
    (void)computeRoutes(instance);
  }
}
