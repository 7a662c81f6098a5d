// The distributed queue's subjects, messages and advisories. The certified
// layer's own helpers (sequence-number fields, addressing up to 255 bytes)
// are taken from the process, as the rest of the certified calls.
#include "libqmcm/dq/dq_proto.h"

#include <stdio.h>
#include <string.h>

#include "libqm/msg/msg.h"
#include "libqm/msg/msg_readdress.h"
#include "libqm/subject/subject.h"
#include "libqmcm/cm_proto.h"

namespace {

using Wire = zoxqm_u8[ZOXQM_SUBJECT_MAX_LENGTH + 1];

// Indexed straight by the subject kind, so the order here must follow the enum's values.
// FormatSubject puts the entry between "_QMCMQ." and the queue's name; the last one holds a dot
// itself and so gives its subject one element more than the others.
constexpr const char* kKinds[ZOXQMCMQ_SUBJECT_COUNT] = {
    "ANNOUNCE",       "SCHEDULER_QUERY", "WORKER_STATUS",    "TASK_ACCEPTED",
    "TASK_COMPLETED", "TASK_REJECTED",   "SCHEDULER_STATUS", "REGISTERED",
    "NOT_REGISTERED", "NO_RESPONSE",     "REDIRECT",         "SCHEDULER.UNBLOCKED"};

constexpr const char* kInboxPrefix = "_INBOX.";
// The prefix's length without its NUL. The comparisons and copies below trust this number, so it
// has to change together with the text above.
constexpr size_t kInboxPrefixLen = 7;
// Reply subjects of this many characters or fewer name no worker.
constexpr size_t kShortestKey = 9;

// The position is the reassign code: 0 reads "process unavailable", 3 "process rejected message".
// A new reason goes at the end, or the codes already in use change their meaning.
constexpr const char* kReasons[] = {"process unavailable", "process accept failure",
                                    "process completion timeout", "process rejected message"};
// Indexed by the discard code in the same way as kReasons.
constexpr const char* kDiscards[] = {"no new scheduler asked", "acknowledgement not received",
                                     "hand-over given up"};

// The big-endian length word at the front of a wire subject. It counts the whole form, its own two
// bytes included, so it serves directly as the size of a copy. Bytes 1 and 4 give 1 * 256 + 4 =
// 260.
zoxqm_u32 wireLength(const zoxqm_u8* wire) {
  return (static_cast<zoxqm_u32>(wire[0]) << 8) | wire[1];
}

zoxqm_status addSubject(zoxqmMsg m, const char* name, const zoxqm_u8* wire) {
  return zoxqmMsg_AddSubjectEx(m, name, wire, 0);
}

// Creates the message, lets `fill` add the body, addresses it; the caller
// gets it only when every step worked.
template <typename Fill>
zoxqm_status build(zoxqmMsg* out, const char* send, const char* reply, Fill fill) {
  // A null `reply` is allowed and means a message nobody answers, as with the advisories; a
  // missing send subject is refused before anything is created.
  if (out == nullptr || send == nullptr) return ZOXQM_INVALID_ARG;
  *out = nullptr;
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  zoxqm_status s = fill(m);
  // Addressing comes last, on the finished body. It gets the handle's address, so the message
  // destroyed or handed out below is whichever one `m` holds afterwards.
  if (s == ZOXQM_OK) s = _zoxqmcmq_Address(&m, send, reply);
  if (s != ZOXQM_OK) {
    // A half-built message is never passed on: it is released here, and the caller's pointer stays
    // null from the reset above.
    zoxqmMsg_Destroy(m);
    return s;
  }
  *out = m;
  return ZOXQM_OK;
}

// Puts `subs` into `m` as a message field. Null is written as an empty message, so the field is
// there either way; `update` replaces a field of that name, otherwise one is added.
zoxqm_status addSubsCopy(zoxqmMsg m, const char* field, zoxqmMsg subs, bool update) {
  zoxqmMsg empty = nullptr;
  if (subs == nullptr) {
    if (zoxqmMsg_Create(&empty) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
    subs = empty;
  }
  // Adding a message field copies its bytes.
  const zoxqm_status s =
      update ? zoxqmMsg_UpdateMsgEx(m, field, subs, 0) : zoxqmMsg_AddMsgEx(m, field, subs, 0);
  if (empty != nullptr) zoxqmMsg_Destroy(empty);
  return s;
}

// Parses dotted text into wire form. A result of zero or less from the parser is a refusal, and
// `wire` must not be used then.
bool subjectFromText(const char* text, zoxqm_u8* wire, zoxqm_i32 size) {
  return text != nullptr && _zoxqmSubject_InitFromString(wire, size, text) > 0;
}

struct SubVisit {
  _zoxqmcmqSubVisit visit;
  void* closure;
};

}  // namespace

extern "C" {

// Writes "_QMCMQ.<kind>.<name>" to `buf`; kind 0 with the name Q gives "_QMCMQ.ANNOUNCE.Q". The
// buffer is to be used only on a true result.
zoxqm_bool _zoxqmcmq_FormatSubject(char* buf, zoxqm_u32 size, _zoxqmcmqSubject kind,
                                   const char* name) {
  // The cast to unsigned lets one comparison stop values below zero as well as those past the end
  // of kKinds.
  if (static_cast<zoxqm_u32>(kind) >= ZOXQMCMQ_SUBJECT_COUNT || name == nullptr) return ZOXQM_FALSE;
  // The longest prefix, "_QMCMQ.SCHEDULER.UNBLOCKED.", has 27 characters, so the print cannot be
  // cut short. A longer word in kKinds has to be checked against this size.
  char prefix[64];
  snprintf(prefix, sizeof prefix, "_QMCMQ.%s.", kKinds[kind]);
  // A caller with a larger buffer is held to the common limit, so a subject accepted here also
  // fits the ZOXQMCMQ_SUBJECT_BUF arrays used elsewhere.
  if (size > ZOXQMCMQ_SUBJECT_BUF) size = ZOXQMCMQ_SUBJECT_BUF;
  return _zoxqmcm_FormatSubject(buf, size, prefix, name);
}

// Writes "_QMCMQ.DEACTIVATE.<name>.<id>", for instance "_QMCMQ.DEACTIVATE.Q.7". It is formatted
// apart from the kKinds subjects because the number follows the name.
zoxqm_bool _zoxqmcmq_FormatDeactivate(char* buf, zoxqm_u32 size, const char* name,
                                      zoxqm_u32 queueId) {
  if (buf == nullptr || name == nullptr) return ZOXQM_FALSE;
  if (size > ZOXQMCMQ_SUBJECT_BUF) size = ZOXQMCMQ_SUBJECT_BUF;
  const int n = snprintf(buf, size, "_QMCMQ.DEACTIVATE.%s.%u", name, queueId);
  // snprintf returns the length it wanted without the NUL, so a result equal to `size` already
  // means a lost last character.
  if (n < 0 || static_cast<zoxqm_u32>(n) >= size) return ZOXQM_FALSE;
  // The wire form is thrown away; the parse only proves that the name has made a valid subject.
  Wire wire;
  return _zoxqmSubject_InitFromString(wire, sizeof wire, buf) > 0 ? ZOXQM_TRUE : ZOXQM_FALSE;
}

// A null message, or one whose send subject cannot be read, counts as sent to a wildcard. A false
// result therefore means that a concrete subject was really found.
zoxqm_bool _zoxqmcmq_SentToWildcard(zoxqmMsg msg) {
  const zoxqm_u8* subject = nullptr;
  if (msg == nullptr || _zoxqmMsg_SendSubject(msg, &subject) != ZOXQM_OK || subject == nullptr)
    return ZOXQM_TRUE;
  return _zoxqmSubject_HasWildCards(subject);
}

namespace {

// Only an inbox names a worker: tasks go to "_INBOX.<key>", and any other
// reply subject would have them published to some subject.
const char* keyOfReply(const char* reply) {
  // The length test covers the prefix too: "_INBOX.ab" has 9 characters and names no worker, while
  // "_INBOX.abc" has 10 and yields "abc".
  if (reply == nullptr || strlen(reply) <= kShortestKey ||
      strncmp(reply, kInboxPrefix, kInboxPrefixLen) != 0)
    return nullptr;
  // The key is the tail of the reply text, not a copy, and lasts only as long as that text does.
  return reply + kInboxPrefixLen;
}

}  // namespace

// The worker's key, taken from the message's reply subject. Null stands for a missing message, no
// reply subject, or one that is not an inbox of sufficient length.
const char* _zoxqmcmq_WorkerKey(zoxqmMsg msg) {
  const char* reply = nullptr;
  if (msg == nullptr || zoxqmMsg_GetReplySubject(msg, &reply) != ZOXQM_OK) return nullptr;
  return keyOfReply(reply);
}

const char* _zoxqmcmq_WorkerKeyInPlace(zoxqmMsg msg) {
  if (msg == nullptr) return nullptr;
  const char* reply = _zoxqmMsg_ReplySubjectInPlace(msg);
  // The ordinary getter is asked only when no reply text can be had in place. A text that was
  // found but names no worker gives null without a second try.
  return reply != nullptr ? keyOfReply(reply) : _zoxqmcmq_WorkerKey(msg);
}

// Chooses the figures a member announces. While it is the active scheduler it offers a single slot
// at weight 0, and that slot is free only if nothing occupies its real capacity: with capacity 4,
// four free slots give 1, 0, 1 and three give 1, 0, 0. A capacity of 0 is announced as it is.
_zoxqmcmqStatusFigures _zoxqmcmq_StatusFigures(zoxqm_bool activeScheduler, zoxqm_u32 capacity,
                                               zoxqm_u32 weight, zoxqm_u32 freeSlots) {
  if (activeScheduler && capacity > 0) return {1, 0, freeSlots >= capacity ? 1u : 0u};
  return {capacity, weight, freeSlots};
}

// Starts a status with "max" and "weight" alone and no subjects; FillWorkerStatus brings in the
// rest before a send. The caller owns the message on success and gets null on failure.
zoxqm_status _zoxqmcmq_CreateWorkerStatus(zoxqmMsg* out, zoxqm_u32 max, zoxqm_u32 weight) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  *out = nullptr;
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  zoxqm_status s = zoxqmMsg_AddU32Ex(m, "max", max, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "weight", weight, 0);
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return s;
  }
  *out = m;
  return ZOXQM_OK;
}

// Refreshes a status in place so that one message can be sent again and again. It stops at the
// first failing update, and the fields before that one keep their new values.
zoxqm_status _zoxqmcmq_FillWorkerStatus(zoxqmMsg status, zoxqmMsg subs,
                                        _zoxqmcmqStatusFigures figures) {
  if (status == nullptr) return ZOXQM_INVALID_MSG;
  // Update adds a missing field at the end: a status emptied for a leaving
  // notice, or one before its first send, comes back in the wire order.
  zoxqm_status s = zoxqmMsg_UpdateU32Ex(status, "max", figures.max, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_UpdateU32Ex(status, "weight", figures.weight, 0);
  // With null `subs` this writes an empty "cmsubs", which also clears a list left from an earlier
  // send.
  if (s == ZOXQM_OK) s = addSubsCopy(status, "cmsubs", subs, true);
  if (s == ZOXQM_OK) s = zoxqmMsg_UpdateU32Ex(status, "tasks", figures.tasks, 0);
  return s;
}

zoxqm_status _zoxqmcmq_Address(zoxqmMsg* msg, const char* send, const char* reply) {
  return _zoxqmcm_Address(msg, send, reply);
}

// Decodes a worker's status or its leaving notice. The key, return name and subscription message
// in `out` are taken as the message lends them, with no copy made here, so `out` should not be
// kept beyond `msg`. After an error `out` may be partly filled.
zoxqm_status _zoxqmcmq_ReadWorkerStatus(zoxqmMsg msg, _zoxqmcmqWorkerStatus* out) {
  if (msg == nullptr || out == nullptr) return ZOXQM_INVALID_ARG;
  *out = _zoxqmcmqWorkerStatus{};
  out->key = _zoxqmcmq_WorkerKey(msg);
  // Without a key no task could be sent to the worker, so the status is refused before its body is
  // looked at.
  if (out->key == nullptr) return ZOXQM_INVALID_SUBJECT;
  zoxqm_u32 fields = 0;
  if (zoxqmMsg_GetNumFields(msg, &fields) != ZOXQM_OK) return ZOXQM_INVALID_MSG;
  // A body without fields is the leaving notice. The figures stay zero, and the return name, if
  // there is a non-empty one, comes from the envelope.
  if (fields == 0) {
    out->leaving = ZOXQM_TRUE;
    zoxqmMsgField f{};
    if (_zoxqmMsg_GetEnvelopeField(msg, "FIELD_CM_RETURN_NAME", &f) == ZOXQM_OK &&
        f.type == ZOXQMMSG_TYPE_STRING && f.data.str != nullptr && f.data.str[0] != '\0')
      out->returnName = f.data.str;
    return ZOXQM_OK;
  }
  // Once there is any field, "max" and "weight" are both required; "cmsubs" and "tasks" below are
  // optional.
  if (zoxqmMsg_GetU32Ex(msg, "max", &out->max, 0) != ZOXQM_OK ||
      zoxqmMsg_GetU32Ex(msg, "weight", &out->weight, 0) != ZOXQM_OK)
    return ZOXQM_INVALID_MSG;
  zoxqmMsgField f{};
  if (zoxqmMsg_GetFieldEx(msg, "cmsubs", &f, 0) == ZOXQM_OK) {
    // A missing "cmsubs" leaves `subs` null, but one of another type spoils the whole status.
    if (f.type != ZOXQMMSG_TYPE_MSG) return ZOXQM_INVALID_MSG;
    out->subs = f.data.msg;
  }
  // hasTasks keeps a worker that reports 0 free slots apart from one that does not report the
  // field at all.
  out->hasTasks =
      zoxqmMsg_GetU32Ex(msg, "tasks", &out->tasks, 0) == ZOXQM_OK ? ZOXQM_TRUE : ZOXQM_FALSE;
  return ZOXQM_OK;
}

// Calls `visit` for each usable entry of a "cmsubs" message, whose field names are subjects and
// whose values are states, and returns the number of calls made. Unusable entries are passed over
// rather than ending the walk.
zoxqm_u32 _zoxqmcmq_ForEachSub(zoxqmMsg subs, _zoxqmcmqSubVisit visit, void* closure) {
  if (subs == nullptr || visit == nullptr) return 0;
  zoxqm_u32 visited = 0;
  zoxqmMsgField f{};
  // The first index without a field ends the loop. As the walk goes by index, `visit` should not
  // add fields to `subs` or remove them.
  for (zoxqm_u32 i = 0; zoxqmMsg_GetFieldByIndex(subs, &f, i) == ZOXQM_OK; ++i) {
    if (f.type != ZOXQMMSG_TYPE_U8 || f.name == nullptr) continue;
    // A state outside LISTENING to DESTROYED is skipped, so the visitor needs no case for it.
    if (f.data.u8 < ZOXQMCMQ_SUB_LISTENING || f.data.u8 > ZOXQMCMQ_SUB_DESTROYED) continue;
    Wire wire;
    if (!subjectFromText(f.name, wire, sizeof wire)) continue;
    // `wire` lives on this stack and is reused for the next entry; a visitor that wants to keep
    // the subject must copy it.
    visit(wire, f.data.u8, closure);
    ++visited;
  }
  return visited;
}

// Keeps the message that ForEachSub walks: one U8 field a subject, named by its text. Value 0 is
// no state but a request to remove the entry.
zoxqm_status _zoxqmcmq_SetSub(zoxqmMsg subs, const char* subject, zoxqm_u8 value) {
  if (subs == nullptr) return ZOXQM_INVALID_MSG;
  Wire wire;
  // The parse is only a check, since the field is named by the text itself. It keeps out names
  // ForEachSub would later fail to parse.
  if (!subjectFromText(subject, wire, sizeof wire)) return ZOXQM_INVALID_SUBJECT;
  if (value == 0) {
    const zoxqm_status s = zoxqmMsg_RemoveFieldEx(subs, subject, 0);
    // Removing an entry that is not there counts as success, so a repeated removal does no harm.
    return s == ZOXQM_NOT_FOUND ? ZOXQM_OK : s;
  }
  return zoxqmMsg_UpdateU8Ex(subs, subject, value, 0);
}

namespace {

// One of the task fields, copied into `out` (0 "cmssub", 1 "cmnam", 2
// "seql", 3 "dqsn"), or its presence noted (4 "cmsub", 5 "seqh"). Each value is taken before the
// next read: a read field by field may move the bytes the one before lent.
void takeTaskField(_zoxqmcmqTaskFields* out, int i, const zoxqmMsgField& f) {
  switch (i) {
    case 0:
      // Noted before the type is checked: this flag says the field exists, hasSubject that its
      // content can be used.
      out->hasCmssubField = ZOXQM_TRUE;
      // The size is bounded before the copy. Three bytes is the least accepted: the two-byte
      // length word and something after it.
      if (f.type == ZOXQMMSG_TYPE_SUBJECT && f.data.buf != nullptr &&
          f.size <= ZOXQMCMQ_SUBJECT_BUF && f.size >= 3) {
        memcpy(out->subject, f.data.buf, f.size);
        // The bytes are copied first and judged afterwards, so `subject` may hold rejected
        // content; hasSubject must be consulted before it is read.
        out->hasSubject = _zoxqmSubject_IsValidSubject(out->subject);
      }
      break;
    case 1:
      if (f.type == ZOXQMMSG_TYPE_STRING && f.data.str != nullptr &&
          strlen(f.data.str) <= ZOXQMCMQ_SUBJECT_BUF)
        strcpy(out->publisher, f.data.str);
      break;
    case 2:
      // The number is accepted in either width and widened to 64 bits. Any other type leaves the 0
      // that clearTaskFields set, which cannot be told from a missing field.
      if (f.type == ZOXQMMSG_TYPE_U32) out->seqno = f.data.u32;
      if (f.type == ZOXQMMSG_TYPE_U64) out->seqno = f.data.u64;
      break;
    case 3:
      if (f.type == ZOXQMMSG_TYPE_U32) out->dqsn = f.data.u32;
      break;
    case 4:
      out->hasCmsub = ZOXQM_TRUE;
      break;
    default:
      out->hasSeqh = ZOXQM_TRUE;
      break;
  }
}

// The names a scheduler reads a task by, in takeTaskField's order.
constexpr const char* kTaskNames[6] = {"cmssub", "cmnam", "seql", "dqsn", "cmsub", "seqh"};

// "cmssub" as a SUBJECT field is written: the name's length with its NUL,
// the name, the type, the byte 121 and the subject's wire form, whose own
// length word is the two-byte size form.
constexpr zoxqm_u32 kCmssubFieldRoom = 1 + 7 + 1 + 1 + sizeof(Wire);
// Writes the field by hand and returns its length: 1 + 7 + 1 + 1 bytes of header, then the
// subject, so a 12-byte subject makes 22 bytes. Nothing is bounded here; `out` needs
// kCmssubFieldRoom bytes and `wire` must be a valid subject no longer than a Wire.
zoxqm_u32 encodeCmssub(zoxqm_u8* out, const zoxqm_u8* wire) {
  const zoxqm_u32 size = wireLength(wire);
  // The six letters of "cmssub" and their NUL.
  out[0] = 7;
  memcpy(out + 1, "cmssub", 7);
  out[8] = ZOXQMMSG_TYPE_SUBJECT;
  out[9] = 121;
  // The subject is copied with its length word, which lands right behind the 121 and so doubles as
  // the field's size.
  memcpy(out + 10, wire, size);
  return 10 + size;
}

// Resets flags, numbers and only the first byte of each buffer, which spares wiping them for every
// message. Bytes further in can be left from an earlier task.
void clearTaskFields(_zoxqmcmqTaskFields* out) {
  out->hasSubject = ZOXQM_FALSE;
  out->hasCmssubField = ZOXQM_FALSE;
  out->hasCmsub = ZOXQM_FALSE;
  out->hasSeqh = ZOXQM_FALSE;
  out->subject[0] = 0;
  out->publisher[0] = '\0';
  out->seqno = 0;
  out->dqsn = 0;
}

// "cmssub" as the message's send subject, copied into `copy` first: the
// envelope moves when a field is added. ZOXQM_INVALID_MSG without one.
zoxqm_status cmssubFromSendSubject(zoxqmMsg msg, Wire copy, zoxqmMsgField* add) {
  const zoxqm_u8* sent = nullptr;
  if (_zoxqmMsg_SendSubject(msg, &sent) != ZOXQM_OK || sent == nullptr) return ZOXQM_INVALID_MSG;
  memcpy(copy, sent, wireLength(sent));
  *add = zoxqmMsgField{};
  add->name = "cmssub";
  add->type = ZOXQMMSG_TYPE_SUBJECT;
  add->count = 1;
  add->size = wireLength(copy);
  // `add` points into `copy`, so the caller has to keep `copy` alive until the field has been
  // written.
  add->data.buf = copy;
  return ZOXQM_OK;
}

}  // namespace

// Leaves the envelope with a "cmssub" naming the original subject and without "cmsub". It can be
// repeated: a second call finds the "cmssub" and changes nothing more.
zoxqm_status _zoxqmcmq_PrepareTask(zoxqmMsg msg) {
  if (msg == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f{};
  // A subject already recorded is kept. After AddressTask the send subject is a worker's inbox,
  // and copying it again would lose the subject the task was published on.
  if (_zoxqmMsg_GetEnvelopeField(msg, "cmssub", &f) != ZOXQM_OK ||
      f.type != ZOXQMMSG_TYPE_SUBJECT) {
    Wire copy;
    zoxqmMsgField add;
    if (const zoxqm_status c = cmssubFromSendSubject(msg, copy, &add); c != ZOXQM_OK) return c;
    const zoxqm_status s = _zoxqmMsg_SetEnvelopeField(msg, &add);
    if (s != ZOXQM_OK) return s;
  }
  const zoxqm_status s = _zoxqmMsg_RemoveEnvelopeField(msg, "cmsub");
  return s == ZOXQM_NOT_FOUND ? ZOXQM_OK : s;
}

// Does the work of PrepareTask and ReadTask together. `out` is meaningful only when the result is
// ZOXQM_OK.
zoxqm_status _zoxqmcmq_PrepareTaskRead(zoxqmMsg msg, _zoxqmcmqTaskFields* out) {
  if (msg == nullptr || out == nullptr) return ZOXQM_INVALID_ARG;
  // Every message the scheduler takes comes this way: one walk of the
  // envelope finds what the preparation needs and what the assignment
  // reads, where a lookup each would switch the message's views for each.
  static const _zoxqmMsgEnvelopeNames prepared = [] {
    _zoxqmMsgEnvelopeNames p{};
    (void)_zoxqmMsg_PrepareEnvelopeNames(&p, kTaskNames, 5);
    return p;
  }();
  // Only the first five of kTaskNames are sought, so "seqh" is not looked for in this walk;
  // hasSeqh can become true only by way of ReadTask below.
  zoxqmMsgField fields[5] = {};
  const bool walked = _zoxqmMsg_GetPreparedEnvelopeFields(msg, &prepared, fields) == ZOXQM_OK;
  // A "cmssub" of another type is refused by the general way's update.
  if (!walked || (fields[0].name != nullptr && fields[0].type != ZOXQMMSG_TYPE_SUBJECT)) {
    // A message the walk does not take: the general way.
    const zoxqm_status s = _zoxqmcmq_PrepareTask(msg);
    if (s == ZOXQM_OK) _zoxqmcmq_ReadTask(msg, out);
    return s;
  }
  // The values go into `out` before the envelope is edited, because the walked fields may point at
  // bytes that an edit moves.
  clearTaskFields(out);
  const bool hadSubject = fields[0].name != nullptr && fields[0].type == ZOXQMMSG_TYPE_SUBJECT;
  const bool hadCmsub = fields[4].name != nullptr;
  // Indexes 0 to 3 carry values. "cmsub" is left out because it is removed below, so hasCmsub
  // stays false just as when ReadTask runs after PrepareTask.
  for (int i = hadSubject ? 0 : 1; i < 4; ++i)
    if (fields[i].name != nullptr) takeTaskField(out, i, fields[i]);
  if (!hadSubject) {
    Wire copy;
    zoxqmMsgField add;
    if (const zoxqm_status c = cmssubFromSendSubject(msg, copy, &add); c != ZOXQM_OK) return c;
    // The walk found no "cmssub": the field goes in front of "data" as it
    // is, without switching the message to its envelope view and back.
    zoxqm_u8 field[kCmssubFieldRoom];
    const zoxqm_u32 len = encodeCmssub(field, copy);
    zoxqm_status s = _zoxqmMsg_AddEnvelopeFields(msg, field, len);
    // These two results mean the quick insertion does not suit this message, and the field is set
    // the general way. `add` still points at `copy`, which the attempt did not touch.
    if (s == ZOXQM_NOT_FOUND || s == ZOXQM_NOT_PERMITTED) s = _zoxqmMsg_SetEnvelopeField(msg, &add);
    if (s != ZOXQM_OK) return s;
    takeTaskField(out, 0, add);  // what a read would find now
  }
  // The walk has already shown whether "cmsub" exists, so the usual message is spared a removal.
  if (!hadCmsub) return ZOXQM_OK;
  const zoxqm_status s = _zoxqmMsg_RemoveEnvelopeField(msg, "cmsub");
  return s == ZOXQM_NOT_FOUND ? ZOXQM_OK : s;
}

// Redirects a prepared task to one worker's inbox. PrepareTask must have run before, since the
// send subject overwritten here is where it takes "cmssub" from.
zoxqm_status _zoxqmcmq_AddressTask(zoxqmMsg msg, const char* member, zoxqm_u64 seqh) {
  if (msg == nullptr || member == nullptr) return ZOXQM_INVALID_ARG;
  // Every task is addressed here: the inbox's text put together without a
  // formatted print.
  char inbox[ZOXQMCMQ_SUBJECT_BUF];
  const size_t len = strlen(member);
  // Room is needed for the 7-character prefix, the member and the NUL, so the longest member
  // accepted is the buffer's size less 8.
  if (len >= sizeof inbox - kInboxPrefixLen) return ZOXQM_INVALID_SUBJECT;
  memcpy(inbox, kInboxPrefix, kInboxPrefixLen);
  memcpy(inbox + kInboxPrefixLen, member, len + 1);
  zoxqm_status s = zoxqmMsg_SetSendSubject(msg, inbox);
  if (s != ZOXQM_OK) return s;
  // Zero means there is no such number: nothing is written, and a "seqh" already in the envelope
  // is left alone.
  if (seqh > 0) {
    zoxqmMsgField f{};
    f.name = "seqh";
    f.type = ZOXQMMSG_TYPE_U64;
    f.count = 1;
    f.size = 8;
    f.data.u64 = seqh;
    s = _zoxqmMsg_SetEnvelopeField(msg, &f);
    // The send subject has already changed by now, so a failed call leaves the message addressed
    // to the worker.
    if (s != ZOXQM_OK) return s;
  }
  // The worker needs the certified fields and "cmssub": the send keeps
  // the envelope as it is.
  _zoxqmMsg_ClearEnvelopeCheck(msg);
  return ZOXQM_OK;
}

// The same inbox text as AddressTask builds, given in wire form. `out` must hold
// ZOXQM_SUBJECT_MAX_LENGTH + 1 bytes; the result is the wire length, or 0 for a null argument, a
// member too long, or one that makes no valid subject.
zoxqm_u32 _zoxqmcmq_InboxWire(const char* member, zoxqm_u8* out) {
  if (member == nullptr || out == nullptr) return 0;
  char inbox[ZOXQMCMQ_SUBJECT_BUF];
  const size_t len = strlen(member);
  if (len >= sizeof inbox - kInboxPrefixLen) return 0;
  memcpy(inbox, kInboxPrefix, kInboxPrefixLen);
  memcpy(inbox + kInboxPrefixLen, member, len + 1);
  const zoxqm_i32 n = _zoxqmSubject_InitFromString(out, ZOXQM_SUBJECT_MAX_LENGTH + 1, inbox);
  return n > 0 ? static_cast<zoxqm_u32>(n) : 0;
}

// Does the assignment's edits at once: the new fields are encoded into one block and go into the
// envelope together with the inbox. Each part of the assignment is optional except the inbox.
zoxqm_status _zoxqmcmq_AssignInOneEdit(zoxqmMsg msg, const _zoxqmcmqAssignment* a) {
  if (msg == nullptr || a == nullptr || a->inbox == nullptr) return ZOXQM_INVALID_ARG;
  // The fields as the edits one by one would write them: the number, then
  // "cmssub", then "seqh".
  zoxqm_u8 fields[12 + kCmssubFieldRoom + 15];
  zoxqm_u32 len = 0;
  if (a->hasDqsn) len += _zoxqmMsg_EncodeU32Field(fields, sizeof fields, "dqsn", a->dqsn);
  if (a->cmssub != nullptr) {
    // This must come before the encoding, which copies as many bytes as the subject's own length
    // word claims.
    if (!_zoxqmSubject_IsValidSubject(a->cmssub)) return ZOXQM_INVALID_SUBJECT;
    len += encodeCmssub(fields + len, a->cmssub);
  }
  if (a->seqh > 0) {
    // nameLength, "seqh" and its NUL, UINT, the width 8, the value.
    static constexpr zoxqm_u8 kSeqh[8] = {5, 's', 'e', 'q', 'h', 0, ZOXQMMSG_TYPE_UINT, 8};
    memcpy(fields + len, kSeqh, sizeof kSeqh);
    // The value goes out with its highest byte first, shifting by 56 down to 0. For 258 the first
    // six bytes are 0 and the last two are 1 and 2.
    for (int i = 0; i < 8; ++i)
      fields[len + sizeof kSeqh + i] = static_cast<zoxqm_u8>(a->seqh >> (56 - 8 * i));
    len += sizeof kSeqh + 8;
  }
  const zoxqm_status s = _zoxqmMsg_ReaddressEnvelope(msg, a->inbox, fields, len);
  // The worker needs the certified fields and "cmssub": the send keeps
  // the envelope as it is.
  if (s == ZOXQM_OK) _zoxqmMsg_ClearEnvelopeCheck(msg);
  return s;
}

// Reads the task fields without changing the message. There is no status: whatever is missing or
// of the wrong type stays as clearTaskFields left it, also for a null message.
void _zoxqmcmq_ReadTask(zoxqmMsg msg, _zoxqmcmqTaskFields* out) {
  if (out == nullptr) return;
  clearTaskFields(out);
  if (msg == nullptr) return;
  // The scheduler reads every message at least twice (on arrival and at
  // each assignment attempt): one walk of the envelope for the four
  // fields, where a read each would switch the message's views four times.
  // A message being edited, or one the walk does not take, is read field
  // by field.
  constexpr int n = sizeof kTaskNames / sizeof kTaskNames[0];
  // Built once, on the first call, and shared by all later ones. The names keep their order, so
  // the index of a found field is also the index takeTaskField expects.
  static const _zoxqmMsgEnvelopeNames prepared = [] {
    _zoxqmMsgEnvelopeNames p{};
    (void)_zoxqmMsg_PrepareEnvelopeNames(&p, kTaskNames, n);
    return p;
  }();
  auto take = [out](int i, const zoxqmMsgField& f) { takeTaskField(out, i, f); };
  zoxqmMsgField fields[n] = {};
  if (_zoxqmMsg_GetPreparedEnvelopeFields(msg, &prepared, fields) == ZOXQM_OK) {
    for (int i = 0; i < n; ++i)
      if (fields[i].name != nullptr) take(i, fields[i]);
    return;
  }
  // Each field is copied into `out` before the next lookup; collecting them all first could leave
  // earlier ones pointing at moved bytes.
  for (int i = 0; i < n; ++i) {
    zoxqmMsgField f{};
    if (_zoxqmMsg_GetEnvelopeField(msg, kTaskNames[i], &f) == ZOXQM_OK) take(i, f);
  }
}

// For a caller that has already walked the envelope. `found` must have an entry for every name in
// kTaskNames, in that order, with a null name marking one not found; a null `found` gives cleared
// fields.
void _zoxqmcmq_TaskFromFields(const zoxqmMsgField* found, _zoxqmcmqTaskFields* out) {
  if (out == nullptr) return;
  clearTaskFields(out);
  if (found == nullptr) return;
  for (int i = 0; i < static_cast<int>(sizeof kTaskNames / sizeof kTaskNames[0]); ++i)
    if (found[i].name != nullptr) takeTaskField(out, i, found[i]);
}

// Reads back what BuildTaskReport writes, from the message's body rather than its envelope. Absent
// fields, and a walk that fails, leave zeros, so the caller learns no reason.
void _zoxqmcmq_ReadTaskReport(zoxqmMsg msg, _zoxqmcmqReportFields* out) {
  if (out == nullptr) return;
  *out = _zoxqmcmqReportFields{};
  if (msg == nullptr) return;
  // Two reports a task reach the scheduler: their few fields found in one
  // walk of the bytes, where reading them by index builds the index first
  // and decodes each field apart. The first field of a name that decodes
  // counts, as a lookup by index finds it.
  static constexpr const char* kNames[] = {"cmssub", "cmnam", "seql", "dqsn", "seqh", "crt"};
  // These index both kNames and the results, so the two lists must keep the same order; kCount
  // follows from the last entry.
  enum : int { kCmssub, kCmnam, kSeql, kDqsn, kSeqh, kCrt, kCount };
  static const _zoxqmMsgEnvelopeNames prepared = [] {
    _zoxqmMsgEnvelopeNames p{};
    (void)_zoxqmMsg_PrepareEnvelopeNames(&p, kNames, kCount);
    return p;
  }();
  zoxqmMsgField f[kCount];
  if (_zoxqmMsg_GetPreparedFields(msg, &prepared, f) != ZOXQM_OK) return;
  if (const zoxqmMsgField& c = f[kCmssub]; c.name != nullptr && c.type == ZOXQMMSG_TYPE_SUBJECT &&
                                           c.data.buf != nullptr &&
                                           c.size <= ZOXQMCMQ_SUBJECT_BUF && c.size >= 3) {
    memcpy(out->subject, c.data.buf, c.size);
    out->hasSubject = _zoxqmSubject_IsValidSubject(out->subject);
  }
  if (const zoxqmMsgField& c = f[kCmnam]; c.name != nullptr && c.type == ZOXQMMSG_TYPE_STRING &&
                                          c.data.str != nullptr &&
                                          strlen(c.data.str) <= ZOXQMCMQ_SUBJECT_BUF)
    strcpy(out->publisher, c.data.str);
  // "seql" is taken in either integer width, whereas "seqh" below counts only as U64, the type
  // BuildTaskReport gives it.
  if (const zoxqmMsgField& c = f[kSeql]; c.name != nullptr) {
    if (c.type == ZOXQMMSG_TYPE_U32) out->seqno = c.data.u32;
    if (c.type == ZOXQMMSG_TYPE_U64) out->seqno = c.data.u64;
  }
  if (f[kDqsn].name != nullptr && f[kDqsn].type == ZOXQMMSG_TYPE_U32) out->dqsn = f[kDqsn].data.u32;
  if (f[kSeqh].name != nullptr && f[kSeqh].type == ZOXQMMSG_TYPE_U64) out->seqh = f[kSeqh].data.u64;
  if (f[kCrt].name != nullptr && f[kCrt].type == ZOXQMMSG_TYPE_U32)
    out->creation = f[kCrt].data.u32;
}

// Makes an accepted, completed or rejected report from a worker to the scheduler called `name`,
// with `inbox` as the reply subject by which the scheduler knows the worker. A null name is
// refused by FormatSubject.
zoxqm_status _zoxqmcmq_BuildTaskReport(zoxqmMsg* out, _zoxqmcmqSubject kind, const char* name,
                                       const char* inbox, const _zoxqmcmqTaskReport* r) {
  if (kind != dqsTaskAccepted && kind != dqsTaskCompleted && kind != dqsTaskRejected)
    return ZOXQM_INVALID_ARG;
  if (out == nullptr || inbox == nullptr || r == nullptr) return ZOXQM_INVALID_ARG;
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  if (!_zoxqmcmq_FormatSubject(subject, sizeof subject, kind, name)) return ZOXQM_INVALID_ARG;
  // A rejection carries the message field "cmsubs", which only the general way below adds.
  if (kind != dqsTaskRejected) {
    // Two of these a task: written in one piece, where a field at a time
    // switches the message's views for each and addressing moves it again.
    zoxqmMsgField fields[6]{};
    zoxqm_u32 n = 0;
    // "seqh" belongs to accepted reports and "crt" to completed ones, so at most five of the six
    // places are filled.
    fields[n++] = _zoxqmcm_U32Field("dqsn", r->dqsn);
    if (kind == dqsTaskAccepted && r->seqh > 0) {
      fields[n].name = "seqh";
      fields[n].type = ZOXQMMSG_TYPE_U64;
      fields[n].count = 1;
      fields[n].size = 8;
      fields[n++].data.u64 = r->seqh;
    }
    if (r->subject != nullptr) {
      fields[n].name = "cmssub";
      fields[n].type = ZOXQMMSG_TYPE_SUBJECT;
      fields[n].count = 1;
      // The subject's own length word, as wireLength reads it.
      fields[n].size = (static_cast<zoxqm_u32>(r->subject[0]) << 8) | r->subject[1];
      fields[n++].data.buf = r->subject;
    }
    if (r->publisher != nullptr) {
      fields[n].name = "cmnam";
      fields[n].type = ZOXQMMSG_TYPE_STRING;
      fields[n].count = 1;
      // The size of a string field includes its NUL: a publisher "abc" counts 4.
      fields[n].size = static_cast<zoxqm_u32>(strlen(r->publisher) + 1);
      fields[n++].data.str = r->publisher;
      // The sequence number means something only along with its publisher, so the two are written
      // together or not at all.
      fields[n++] = _zoxqmcm_SeqnoField("seql", r->seqno);
    }
    if (kind == dqsTaskCompleted && r->creation > 0)
      fields[n++] = _zoxqmcm_U32Field("crt", r->creation);
    *out = nullptr;
    if (_zoxqmMsg_WriteWithEnvelope(out, subject, inbox, nullptr, 0, fields, n) == ZOXQM_OK)
      return ZOXQM_OK;
    // What the one-piece form does not take (a long name or subject) goes
    // the general way, which gives the status.
  }
  // Adds the same fields under the same conditions and in the same order as the array above. A
  // change to one has to be made in both, or a report's content would depend on which way built
  // it.
  return build(out, subject, inbox, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddU32Ex(m, "dqsn", r->dqsn, 0);
    if (s == ZOXQM_OK && kind == dqsTaskAccepted && r->seqh > 0)
      s = zoxqmMsg_AddU64Ex(m, "seqh", r->seqh, 0);
    if (s == ZOXQM_OK && r->subject != nullptr) s = addSubject(m, "cmssub", r->subject);
    if (s == ZOXQM_OK && r->publisher != nullptr) {
      s = zoxqmMsg_AddStringEx(m, "cmnam", r->publisher, 0);
      if (s == ZOXQM_OK) s = _zoxqmcm_AddSeqno(m, "seql", r->seqno);
    }
    if (s == ZOXQM_OK && kind == dqsTaskCompleted && r->creation > 0)
      s = zoxqmMsg_AddU32Ex(m, "crt", r->creation, 0);
    if (s == ZOXQM_OK && kind == dqsTaskRejected) s = addSubsCopy(m, "cmsubs", r->subs, false);
    return s;
  });
}

// Tells the members about one publisher's registration. Subject and publisher are required; the
// message has no reply subject.
zoxqm_status _zoxqmcmq_BuildRegistered(zoxqmMsg* out, const char* name,
                                       const _zoxqmcmqRegistration* reg) {
  if (reg == nullptr || reg->subject == nullptr || reg->publisher == nullptr)
    return ZOXQM_INVALID_ARG;
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  if (!_zoxqmcmq_FormatSubject(subject, sizeof subject, dqsRegistered, name))
    return ZOXQM_INVALID_ARG;
  return build(out, subject, nullptr, [&](zoxqmMsg m) {
    zoxqm_status s = addSubject(m, "sub", reg->subject);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "cmnam", reg->publisher, 0);
    // The number sent is the next one after the last acknowledged: lastAcked 41 goes out as 42,
    // and 0 as 1.
    if (s == ZOXQM_OK) s = _zoxqmcm_AddSeqno(m, "seql", reg->lastAcked + 1);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "state", reg->state, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddBoolEx(m, "resuming", reg->resuming, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "crt", reg->creation, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "inc", reg->incarnation, 0);
    // "cmret" is left out when the publisher's inbox is unknown, instead of being sent empty.
    if (s == ZOXQM_OK && reg->publisherInbox != nullptr)
      s = zoxqmMsg_AddStringEx(m, "cmret", reg->publisherInbox, 0);
    return s;
  });
}

// Goes out on the dqsNotRegistered subject, although the function speaks of a timeout.
zoxqm_status _zoxqmcmq_BuildPubTimeout(zoxqmMsg* out, const char* name, const zoxqm_u8* subject,
                                       const char* publisher) {
  if (subject == nullptr || publisher == nullptr) return ZOXQM_INVALID_ARG;
  char send[ZOXQMCMQ_SUBJECT_BUF];
  if (!_zoxqmcmq_FormatSubject(send, sizeof send, dqsNotRegistered, name)) return ZOXQM_INVALID_ARG;
  return build(out, send, nullptr, [&](zoxqmMsg m) {
    zoxqm_status s = addSubject(m, "subject", subject);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "sender", publisher, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "timeout", 1, 0);
    return s;
  });
}

// Appends one listener to a scheduler's status: a message field "cmsub" that holds the subject and
// then one nested message "cmnam" for each publisher. Two publishers make an entry of three
// fields. `pubs` may be null only with a count of 0.
zoxqm_status _zoxqmcmq_AddStatusListener(zoxqmMsg status, const zoxqm_u8* subject,
                                         const _zoxqmcmqPublisherState* pubs, zoxqm_u32 count) {
  if (status == nullptr || subject == nullptr || (pubs == nullptr && count > 0))
    return ZOXQM_INVALID_ARG;
  zoxqmMsg entry = nullptr;
  if (zoxqmMsg_Create(&entry) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  zoxqm_status s = addSubject(entry, "cmsub", subject);
  for (zoxqm_u32 i = 0; s == ZOXQM_OK && i < count; ++i) {
    const _zoxqmcmqPublisherState& p = pubs[i];
    if (p.publisher == nullptr) {
      s = ZOXQM_INVALID_ARG;
      break;
    }
    zoxqmMsg pm = nullptr;
    if (zoxqmMsg_Create(&pm) != ZOXQM_OK) {
      s = ZOXQM_NO_MEMORY;
      break;
    }
    s = zoxqmMsg_AddStringEx(pm, "cmnam", p.publisher, 0);
    if (s == ZOXQM_OK && p.publisherInbox != nullptr)
      s = zoxqmMsg_AddStringEx(pm, "cmret", p.publisherInbox, 0);
    if (s == ZOXQM_OK) s = _zoxqmcm_AddSeqno(pm, "seqno", p.seqno);
    if (s == ZOXQM_OK) s = _zoxqmcm_AddSeqno(pm, "seqno_begin", p.beginSeqno);
    if (s == ZOXQM_OK) s = _zoxqmcm_AddSeqno(pm, "seqno_last_confirmed", p.confirmedSeqno);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(pm, "crt", p.creation, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(pm, "inc", p.incarnation, 0);
    // Inside the entry "cmnam" names the whole publisher message; inside that message it names the
    // publisher's string.
    if (s == ZOXQM_OK) s = zoxqmMsg_AddMsgEx(entry, "cmnam", pm, 0);
    // Released on success as well as failure, because the entry holds its own copy.
    zoxqmMsg_Destroy(pm);
  }
  // The status is touched only here, after the entry is complete, so an error while collecting
  // publishers adds nothing to it.
  if (s == ZOXQM_OK) s = zoxqmMsg_AddMsgEx(status, "cmsub", entry, 0);
  zoxqmMsg_Destroy(entry);
  return s;
}

// Makes the acknowledgement's body only; the caller owns the message and still has to address it.
zoxqm_status _zoxqmcmq_CreateExitAck(zoxqmMsg* out) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  *out = nullptr;
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  const zoxqm_status s = zoxqmMsg_AddU32Ex(m, "QMCMQ_EXIT_ACK", 1, 0);
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return s;
  }
  *out = m;
  return ZOXQM_OK;
}

// A code past the table gives null, which BuildAdvisory turns into ZOXQM_INVALID_ARG. The text is
// constant and not to be freed.
const char* _zoxqmcmq_ReassignReason(zoxqm_u32 code) {
  return code < sizeof kReasons / sizeof kReasons[0] ? kReasons[code] : nullptr;
}

// Builds a scheduler advisory. ACTIVE and INACTIVE are of class INFO and ignore `task`; REASSIGN
// and OVERFLOW are of class WARN and need it. ACTIVE for the name Q goes to
// "_QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.Q".
zoxqm_status _zoxqmcmq_BuildAdvisory(zoxqmMsg* out, _zoxqmcmqAdvisory kind, const char* name,
                                     const _zoxqmcmqTaskNames* task) {
  static constexpr const char* kTypes[] = {"ACTIVE", "INACTIVE", "REASSIGN", "OVERFLOW"};
  const auto k = static_cast<zoxqm_u32>(kind);
  // The 4 is the number of entries in kTypes and must grow with them.
  if (out == nullptr || name == nullptr || k >= 4) return ZOXQM_INVALID_ARG;
  const bool aboutTask = kind == dqaReassign || kind == dqaOverflow;
  const char* reason = nullptr;
  if (aboutTask) {
    if (task == nullptr) return ZOXQM_INVALID_ARG;
    // An overflow has one fixed reason, so its reassignCode is not looked at.
    reason = kind == dqaOverflow ? "Task backlog limit reached."
                                 : _zoxqmcmq_ReassignReason(task->reassignCode);
    if (reason == nullptr) return ZOXQM_INVALID_ARG;
  }
  const char* advClass = aboutTask ? "WARN" : "INFO";
  // The longest text before the name, such as "QUEUE.SCHEDULER.INACTIVE.", has 25 characters, so
  // the 32 extra bytes also hold the NUL.
  char advName[ZOXQMCMQ_SUBJECT_BUF + 32];
  const int n = snprintf(advName, sizeof advName, "QUEUE.SCHEDULER.%s.%s", kTypes[k], name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof advName) return ZOXQM_INVALID_ARG;
  char subject[sizeof advName + 16];
  const int len = snprintf(subject, sizeof subject, "_QM.%s.QMCM.%s", advClass, advName);
  // The buffer could hold more, but a subject is limited to 255 characters here, so a long queue
  // name is refused instead of cut.
  if (len < 0 || len > 255) return ZOXQM_INVALID_ARG;
  return build(out, subject, nullptr, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddStringEx(m, "ADV_CLASS", advClass, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "ADV_SOURCE", "QMCM", 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "ADV_NAME", advName, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "name", name, 0);
    // Activity advisories end here, which also keeps the lines below from reading a null `task`.
    if (s != ZOXQM_OK || !aboutTask) return s;
    // Unknown names are sent as empty strings, so a receiver finds the same fields in every task
    // advisory.
    s = zoxqmMsg_AddStringEx(m, "subject", task->subject != nullptr ? task->subject : "", 0);
    if (s == ZOXQM_OK)
      s = zoxqmMsg_AddStringEx(m, "sender", task->sender != nullptr ? task->sender : "", 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(m, "seqno", task->seqno, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "reason", reason, 0);
    return s;
  });
}

const char* _zoxqmcmq_DiscardReason(zoxqm_u32 code) {
  return code < sizeof kDiscards / sizeof kDiscards[0] ? kDiscards[code] : nullptr;
}

// The advisory for tasks given up in bulk: it carries a count and a reason in place of one task's
// names. An unknown code is refused, as its reason is null.
zoxqm_status _zoxqmcmq_BuildDiscard(zoxqmMsg* out, const char* name, zoxqm_u32 count,
                                    zoxqm_u32 code) {
  const char* reason = _zoxqmcmq_DiscardReason(code);
  if (out == nullptr || name == nullptr || reason == nullptr) return ZOXQM_INVALID_ARG;
  char advName[ZOXQMCMQ_SUBJECT_BUF + 32];
  const int n = snprintf(advName, sizeof advName, "QUEUE.SCHEDULER.DISCARD.%s", name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof advName) return ZOXQM_INVALID_ARG;
  char subject[sizeof advName + 16];
  // The class is fixed, so this and ADV_CLASS in the body both spell WARN and have to be changed
  // together.
  const int len = snprintf(subject, sizeof subject, "_QM.WARN.QMCM.%s", advName);
  if (len < 0 || len > 255) return ZOXQM_INVALID_ARG;
  return build(out, subject, nullptr, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddStringEx(m, "ADV_CLASS", "WARN", 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "ADV_SOURCE", "QMCM", 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "ADV_NAME", advName, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "name", name, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "count", count, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "reason", reason, 0);
    return s;
  });
}

// Builds the advisory and hands it to the transport. When the build fails its status is returned
// and nothing is distributed.
zoxqm_status _zoxqmcmq_RaiseAdvisory(zoxqmTransport transport, _zoxqmcmqAdvisory kind,
                                     const char* name, const _zoxqmcmqTaskNames* task) {
  zoxqmMsg m = nullptr;
  const zoxqm_status s = _zoxqmcmq_BuildAdvisory(&m, kind, name, task);
  if (s != ZOXQM_OK) return s;
  return zoxqmTransport_Distribute(transport, m);
}

}  // extern "C"
