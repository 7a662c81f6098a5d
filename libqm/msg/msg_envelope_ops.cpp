// Operations on a message's envelope: the send and reply subjects, the
// message type, the comm id, clearing, a handle over the envelope view, the
// index-free subject lookup of the daemon's distribution, and the marker
// bits. See msg_envelope.cpp for the two views.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libqm/msg/msg.h"
#include "libqm/msg/msg_envelope.hpp"
#include "libqm/msg/msg_field.hpp"
#include "libqm/msg/msg_internal.hpp"
#include "libqm/msg/msg_wire.hpp"
#include "libqm/msg/wire.hpp"
#include "libqm/subject/subject.h"
#include "libqm/trace.h"

namespace mw = zoxqm::msgwire;
using namespace zoxqm::msg;

namespace {

// Copy-on-write, then an envelope for a message without one.
zoxqm_status private_with_envelope(__zoxqmMsg* m) {
  // The copy comes first because preparing an envelope rewrites the bytes, which may be shared
  // until then. A data_off of 0 means there is no data view yet, so a message that already has one
  // is left as it is.
  const zoxqm_status s = _zoxqmMsg_CopyIfNeeded(m);
  if (s != ZOXQM_OK) return s;
  return m->data_off == 0 ? _zoxqmMsg_PrepareEnvelope(m) : ZOXQM_OK;
}

// Puts the prefix header, "sub", "mtype" "D" and "data" in front of a
// message without envelope; the message is then in the data view.
zoxqm_status envelope_with_subject(__zoxqmMsg* m, const zoxqm_u8* subject, zoxqm_u32 len) {
  const zoxqm_u32 prefix = envelope_prefix_size(len, nullptr, true);
  zoxqm_status s = grow_prefix_room(m, prefix);
  if (s != ZOXQM_OK) return s;
  // Fetched only after the room was grown, since growing may move the buffer.
  zoxqm_u8* p = msg_bytes(m);
  // The old bytes must be moved before the prefix is written over their place, and the ranges can
  // overlap: with a prefix of 40 and 100 bytes used, bytes 0-99 go to 40-139 and share 40-99.
  std::memmove(p + prefix, p, m->mem_used);
  EnvelopeLayout l;
  write_envelope_prefix(p, subject, len, nullptr, l);
  m->mem_used += prefix;
  m->data_off = l.data_off;
  m->subj_off = l.subj_off;
  m->type_off = l.type_off;
  // The new prefix has none of these fields, and offset 0 is how the getters recognise an absent
  // one.
  m->reply_off = m->did_off = m->encoding_off = 0;
  // The fields moved as a whole: the index stays right once shifted.
  for (zoxqm_u32 i = 0; i < m->fields_used; ++i) m->fields[i].name_index += prefix;
  // Comes after mem_used has grown, so that the stamped length covers the prefix too.
  _zoxqmMsg_StampMagicAndLength(m);
  return ZOXQM_OK;
}

bool keeps(const __zoxqmMsg* m, const _fieldSkipRec& e) {
  // The length passed includes the terminating zero, as names are stored with it: "sub" counts as
  // 4, "mtype" as 6.
  for (const char* name : {"sub", "data", "mtype", "return"})
    if (name_equals(m, e, name, std::strlen(name) + 1)) return true;
  return false;
}

// The length includes the terminator, so a longer name that merely starts with "sub" does not
// match.
bool is_sub(const zoxqm_u8* name, zoxqm_u32 name_len) {
  return name_len == 4 && std::memcmp(name, "sub", 4) == 0;
}

}  // namespace

extern "C" {

// Null removes the subject; a message without one then counts as success. Any other string is
// converted and checked before the message is touched, so a refused subject leaves it unchanged.
// The subject then goes in by one of two ways: a whole new prefix where there is no envelope, or
// an update of the existing one.
zoxqm_status zoxqmMsg_SetSendSubject(zoxqmMsg message, const char* subjectString) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_SetSendSubject(%p, \"%s\")", static_cast<void*>(message),
              ZOXQM_TRACE_STR(subjectString));
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  zoxqm_status s;
  if (subjectString == nullptr) {
    if ((s = _zoxqmMsg_CopyIfNeeded(message)) != ZOXQM_OK) return s;
    if (message->data_off == 0 || message->subj_off == 0) return ZOXQM_OK;
    return in_envelope(message, [&] { return zoxqmMsg_RemoveFieldEx(message, "sub", 0); });
  }
  // The limit is compared with the length of the converted subject, not of the text. Inbox names
  // have a limit of their own, chosen by their first seven characters.
  const zoxqm_i32 limit =
      std::strncmp(subjectString, "_INBOX.", 7) == 0 ? kMaxInboxSubject : kMaxSendSubject;
  zoxqm_u8 subject[ZOXQM_SUBJECT_MAX_LENGTH];
  // A negative result means the string could not be converted, so len must be tested before it is
  // cast to unsigned below.
  const zoxqm_i32 len = _zoxqmSubject_InitFromString(subject, sizeof subject, subjectString);
  if (len < 0 || len > limit) return ZOXQM_INVALID_SUBJECT;
  if ((s = _zoxqmMsg_CopyIfNeeded(message)) != ZOXQM_OK) return s;
  if (message->data_off == 0)
    return envelope_with_subject(message, subject, static_cast<zoxqm_u32>(len));
  // Read while the data view is still in place, as type_off describes that view. A type set
  // earlier is kept; "D" is added only where there was none.
  const bool had_type = message->type_off != 0;
  return in_envelope(message, [&] {
    zoxqm_status es = zoxqmMsg_UpdateSubjectEx(message, "sub", subject, 0);
    if (es == ZOXQM_OK && !had_type) es = zoxqmMsg_UpdateStringEx(message, "mtype", "D", 0);
    return es;
  });
}

// Converts the wire subject to text in a new buffer on each call. On success the message has taken
// charge of that buffer, so the caller must not free it. Once the arguments are accepted, the
// output is null on every failure.
zoxqm_status zoxqmMsg_GetSendSubject(zoxqmMsg message, const char** subject) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_GetSendSubject(%p, %p)", static_cast<void*>(message),
              static_cast<void*>(subject));
  if (subject == nullptr) return ZOXQM_INVALID_ARG;
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  *subject = nullptr;
  if (message->data_off == 0 || message->subj_off == 0) return ZOXQM_NOT_FOUND;
  const zoxqm_u8* wire = msg_bytes(message) + message->subj_off;
  if (!_zoxqmSubject_IsValidSubject(wire)) return ZOXQM_INVALID_SUBJECT;
  // The wire form starts with its length, which serves as the size of the text buffer and as the
  // limit given to the conversion.
  const zoxqm_u16 len = zoxqm::wire::load_u16(wire);
  char* text = static_cast<char*>(zoxqmMsgData_Malloc(len));
  if (text == nullptr) return ZOXQM_NO_MEMORY;
  if (_zoxqmSubject_ToString(text, len, wire) == nullptr) {
    std::free(text);
    return ZOXQM_INVALID_SUBJECT;
  }
  const zoxqm_status s = _zoxqmMsg_MaintainMallocBuffer(message, text);
  if (s != ZOXQM_OK) return s;
  *subject = text;
  return ZOXQM_OK;
}

// Gives a pointer into the message rather than a copy, so it holds only until the bytes are
// changed or moved. Neither argument is checked: the caller must pass a valid message and a
// non-null output.
zoxqm_status _zoxqmMsg_SendSubject(zoxqmMsg msg, const zoxqm_u8** subject) {
  *subject = nullptr;
  if (msg->data_off != 0 && msg->subj_off != 0) {
    // Not checked again: the data view points at a send subject only once
    // it was checked (received bytes as the view is entered, a subject
    // written by a setter as it is written), and the view's bytes change
    // only through those. Every hop of a message asks for it, some twice.
    *subject = msg_bytes(msg) + msg->subj_off;
    return ZOXQM_OK;
  }
  // Without a recorded subject offset, "sub" is looked up as an ordinary field. It may then have
  // any type or content, so both are checked here, unlike on the path above.
  zoxqmMsgField f;
  const zoxqm_status s = zoxqmMsg_GetFieldEx(msg, "sub", &f, 0);
  if (s != ZOXQM_OK) return s;
  if (f.type != ZOXQMMSG_TYPE_SUBJECT || f.data.buf == nullptr ||
      !_zoxqmSubject_IsValidSubject(static_cast<const zoxqm_u8*>(f.data.buf)))
    return ZOXQM_INVALID_SUBJECT;
  *subject = static_cast<const zoxqm_u8*>(f.data.buf);
  return ZOXQM_OK;
}

// Null removes the reply subject, and succeeds where there is none. Setting one creates an
// envelope first if needed, so a reply subject can be given before a send subject.
zoxqm_status zoxqmMsg_SetReplySubject(zoxqmMsg message, const char* replyString) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_SetReplySubject(%p, \"%s\")", static_cast<void*>(message),
              ZOXQM_TRACE_STR(replyString));
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (replyString != nullptr && _zoxqmSubjectString_Len(replyString) > kMaxReplySubject)
    return ZOXQM_INVALID_SUBJECT;
  zoxqm_status s = _zoxqmMsg_CopyIfNeeded(message);
  if (s != ZOXQM_OK) return s;
  if (replyString == nullptr) {
    if (message->data_off == 0 || message->reply_off == 0) return ZOXQM_OK;
    return in_envelope(message, [&] { return zoxqmMsg_RemoveFieldEx(message, "return", 0); });
  }
  // An empty string is an error, not another way to remove the reply; only null does that.
  if (replyString[0] == '\0') return ZOXQM_INVALID_SUBJECT;
  if ((s = private_with_envelope(message)) != ZOXQM_OK) return s;
  return in_envelope(message,
                     [&] { return zoxqmMsg_UpdateStringEx(message, "return", replyString, 0); });
}

// Returns a copy the message holds on to, so the text stays put when later setters rewrite the
// message bytes. The caller must not free it.
zoxqm_status zoxqmMsg_GetReplySubject(zoxqmMsg message, const char** replySubject) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_GetReplySubject(%p, %p)", static_cast<void*>(message),
              static_cast<void*>(replySubject));
  if (replySubject == nullptr) return ZOXQM_INVALID_ARG;
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  *replySubject = nullptr;
  if (message->data_off == 0 || message->reply_off == 0) return ZOXQM_NOT_FOUND;
  // Checked as a terminated text when the data view was entered.
  const char* text = reinterpret_cast<const char*>(msg_bytes(message) + message->reply_off);
  const std::size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(zoxqmMsgData_Malloc(n));
  if (copy == nullptr) return ZOXQM_NO_MEMORY;
  std::memcpy(copy, text, n);
  const zoxqm_status s = _zoxqmMsg_MaintainMallocBuffer(message, copy);
  if (s != ZOXQM_OK) return s;
  *replySubject = copy;
  return ZOXQM_OK;
}

// The variant without allocation: the pointer leads into the message bytes and goes stale once
// they change. Null stands both for an invalid message and for one without a reply subject.
const char* _zoxqmMsg_ReplySubjectInPlace(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg) || msg->data_off == 0 || msg->reply_off == 0) return nullptr;
  // Checked as a terminated text when the data view was entered.
  return reinterpret_cast<const char*>(msg_bytes(msg) + msg->reply_off);
}

// Creates the envelope if needed and replaces any type already there. The type string itself is
// not checked beyond null.
zoxqm_status _zoxqmMsg_SetMsgType(zoxqmMsg message, const char* type) {
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (type == nullptr) return ZOXQM_INVALID_ARG;
  const zoxqm_status s = private_with_envelope(message);
  if (s != ZOXQM_OK) return s;
  return in_envelope(message, [&] { return zoxqmMsg_UpdateStringEx(message, "mtype", type, 0); });
}

// Stored as the 16-bit field "cid", after the message has been made private and given an envelope.
zoxqm_status _zoxqmMsg_SetCommId(zoxqmMsg message, zoxqm_u16 commId) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_SetSourcePort(%p, \"%u\")", static_cast<void*>(message),
              static_cast<unsigned>(commId));
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  const zoxqm_status s = private_with_envelope(message);
  if (s != ZOXQM_OK) return s;
  return in_envelope(message, [&] { return zoxqmMsg_UpdateU16Ex(message, "cid", commId, 0); });
}

zoxqm_status zoxqmMsg_SetSourcePort(zoxqmMsg message, zoxqm_u16 commId) {
  return _zoxqmMsg_SetCommId(message, commId);
}

// Reads the value straight from its recorded offset, with no field lookup and no change of view.
// Offset 0 means no id was set, so an id of 0 is still told apart from a missing one.
zoxqm_status _zoxqmMsg_GetCommId(zoxqmMsg message, zoxqm_u16* commId) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_GetSource(%p, %p)", static_cast<void*>(message),
              static_cast<void*>(commId));
  if (commId == nullptr) return ZOXQM_INVALID_ARG;
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (message->data_off == 0 || message->did_off == 0) return ZOXQM_NOT_FOUND;
  *commId = zoxqm::wire::load_u16(msg_bytes(message) + message->did_off);
  return ZOXQM_OK;
}

// Removes the envelope fields other than those accepted by keeps(): subject, type, reply subject
// and the data itself stay, while a comm id goes.
zoxqm_status _zoxqmMsg_ClearEnvelope(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  // Without an envelope the fields are the application's: nothing to clear.
  if (msg->data_off == 0) return ZOXQM_OK;
  zoxqm_status s = _zoxqmMsg_CopyIfNeeded(msg);
  if (s != ZOXQM_OK) return s;
  return in_envelope(msg, [&] {
    // One field is removed per round, then the index is ensured again and the scan starts over, as
    // a removal shifts what follows. With sub, mtype, cid, data the first round removes position 2
    // and the second finds nothing and ends.
    for (;;) {
      const zoxqm_status es = ensure_index(msg);
      if (es != ZOXQM_OK) return es;
      zoxqm_u32 i = 0;
      while (i < msg->fields_used && keeps(msg, msg->fields[i])) ++i;
      if (i == msg->fields_used) return ZOXQM_OK;
      remove_at(msg, i);
    }
  });
}

// Switches the message to the envelope view just long enough to make a shell copy of it, then
// restores the view it had. A message that was not in the data view is not switched at the end.
zoxqm_status zoxqmMsg_GetEnvelope(zoxqmMsg msg, zoxqmMsg* envelope) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (envelope == nullptr) return ZOXQM_INVALID_ARG;
  const bool data_view = msg->data_off != 0;
  zoxqm_status s = _zoxqmMsg_ConvertDataToEnvelope(msg);
  if (s != ZOXQM_OK) return s;
  s = _zoxqmMsg_CopyShell(envelope, msg);
  // Runs even when the shell copy failed, so that the caller gets the message back in the view it
  // came with.
  if (data_view) {
    const zoxqm_status back = _zoxqmMsg_ConvertEnvelopeToData(msg);
    // If the switch back fails, the new handle is released and nulled, so an error never comes
    // with a handle to clean up. An earlier error takes precedence.
    if (s == ZOXQM_OK && back != ZOXQM_OK) {
      _zoxqmMsg_Release(*envelope);
      *envelope = nullptr;
      s = back;
    }
  }
  return s;
}

// Prints to stderr through the same temporary change of view as zoxqmMsg_GetEnvelope. The view is
// restored even when the conversion to text fails, and the first error is the one reported.
zoxqm_status zoxqmMsg_PrintEnvelope(zoxqmMsg msg) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_PrintEnvelope(%p)", static_cast<void*>(msg));
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  const bool data_view = msg->data_off != 0;
  zoxqm_status s = _zoxqmMsg_ConvertDataToEnvelope(msg);
  if (s != ZOXQM_OK) return s;
  const char* text = nullptr;
  s = zoxqmMsg_ConvertToString(msg, &text);
  if (s == ZOXQM_OK) std::fprintf(stderr, "%s\n", text);
  if (data_view) {
    const zoxqm_status back = _zoxqmMsg_ConvertEnvelopeToData(msg);
    if (s == ZOXQM_OK) s = back;
  }
  return s;
}

// Finds the subject without building an index: an index that is already valid is used, otherwise
// the fields are walked in the bytes. The result points at the wire subject inside the message, or
// is null.
const zoxqm_u8* _zoxqmMsg_GetSubjectLight(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg)) return nullptr;
  const zoxqm_u8* base = msg_bytes(msg);
  if (msg->fields_valid) {
    for (zoxqm_u32 i = 0; i < msg->fields_used; ++i) {
      const _fieldSkipRec& e = msg->fields[i];
      const zoxqm_u8* type = base + type_offset(e);
      // The type byte is followed by a size byte and then the subject, hence the two offsets: with
      // the type at 20, the check starts at 21 and the subject at 22.
      if (is_sub(base + e.name_index, e.name_len) && *type == ZOXQMMSG_TYPE_SUBJECT &&
          _zoxqmSubject_IsValidSubjectField(type + 1))
        return type + 2;
    }
    return nullptr;
  }
  // Added in 64 bits, because a data_off near the 32-bit maximum would wrap to a small sum and
  // pass the test.
  if (static_cast<zoxqm_u64>(msg->data_off) + ZOXQMMSG_HEADER_SIZE > msg->mem_used) return nullptr;
  mw::Field f;
  // Starts behind the header of the current view, or of the plain message when data_off is 0. Each
  // step is bounded by mem_used, and a malformed field ends the search with null.
  for (zoxqm_u32 pos = msg->data_off + ZOXQMMSG_HEADER_SIZE; pos < msg->mem_used; pos = f.end) {
    if (mw::walk_field(base, pos, msg->mem_used, f) != ZOXQM_OK) return nullptr;
    // The name is preceded by its length byte, hence start + 1. The first field that matches
    // decides: if its subject is invalid, the walk does not look for another.
    if (f.type == ZOXQMMSG_TYPE_SUBJECT && is_sub(base + f.start + 1, f.name_len)) {
      const zoxqm_u8* value = base + f.type_off + 1;
      return _zoxqmSubject_IsValidSubjectField(value) ? value + 1 : nullptr;
    }
  }
  return nullptr;
}

// ---- marker bits ----------------------------------------------------------------

#define ZOXQMMSG_ENVELOPE_BIT_(Name, Bit)                   \
  void _zoxqmMsg_SetEnvelope##Name(zoxqmMsg msg) {          \
    if (msg) msg->e_flags |= (Bit);                         \
  }                                                         \
  void _zoxqmMsg_ClearEnvelope##Name(zoxqmMsg msg) {        \
    if (msg) msg->e_flags &= static_cast<zoxqm_u8>(~(Bit)); \
  }
// Each use defines a setter and a clearer for one bit; the other bits stay as they are and a null
// message is ignored.
ZOXQMMSG_ENVELOPE_BIT_(Qmrd, ZOXQMMSG_ENV_QMRD)
ZOXQMMSG_ENVELOPE_BIT_(Qmcm, ZOXQMMSG_ENV_QMCM)
ZOXQMMSG_ENVELOPE_BIT_(Qmtx, ZOXQMMSG_ENV_QMTX)
ZOXQMMSG_ENVELOPE_BIT_(Ufo, ZOXQMMSG_ENV_UFO)

void _zoxqmMsg_SetEnvelopeCheck(zoxqmMsg msg) {
  if (msg) msg->e_flags |= ZOXQMMSG_ENV_CHECK;
}
// Without the mark a send takes the bytes as they are: a field given but
// not yet written is written first. Where that fails the mark stays, and
// the send strips the fields this library does not know (none that a
// reader expects is then half there).
void _zoxqmMsg_ClearEnvelopeCheck(zoxqmMsg msg) {
  // The order matters: the mark is cleared only after the deferred write succeeded. Nothing is
  // returned, so a caller learns of a failure by asking _zoxqmMsg_EnvelopeCheck whether the mark
  // is still set.
  if (!ZOXQMMSG_VALID(msg) || _zoxqmMsg_WriteDeferredEnvelope(msg) != ZOXQM_OK) return;
  msg->e_flags &= static_cast<zoxqm_u8>(~ZOXQMMSG_ENV_CHECK);
}

// Reduces the masked flag to plain true or false; a null message has no bits set.
static zoxqm_bool has_bit(zoxqmMsg msg, zoxqm_u8 bit) {
  return msg && (msg->e_flags & bit) ? ZOXQM_TRUE : ZOXQM_FALSE;
}
zoxqm_bool _zoxqmMsg_EnvelopeQmrdCheck(zoxqmMsg msg) { return has_bit(msg, ZOXQMMSG_ENV_QMRD); }
zoxqm_bool _zoxqmMsg_EnvelopeQmcmCheck(zoxqmMsg msg) { return has_bit(msg, ZOXQMMSG_ENV_QMCM); }
zoxqm_bool _zoxqmMsg_EnvelopeQmtxCheck(zoxqmMsg msg) { return has_bit(msg, ZOXQMMSG_ENV_QMTX); }
zoxqm_bool _zoxqmMsg_EnvelopeUfoCheck(zoxqmMsg msg) { return has_bit(msg, ZOXQMMSG_ENV_UFO); }
zoxqm_bool _zoxqmMsg_EnvelopeCheck(zoxqmMsg msg) { return has_bit(msg, ZOXQMMSG_ENV_CHECK); }

// Returns the marker bits held by others than me, not just yes or no. With QMRD and QMTX set and
// me as QMRD the result is QMTX; with me as 0 it is both. The check mark is not among kOthers and
// so never counts as a holder.
zoxqm_u8 _zoxqmMsg_EnvelopeAnybodyElse(zoxqmMsg msg, zoxqm_u8 me) {
  if (msg == nullptr) return 0;
  constexpr zoxqm_u8 kOthers =
      ZOXQMMSG_ENV_QMRD | ZOXQMMSG_ENV_QMCM | ZOXQMMSG_ENV_QMTX | ZOXQMMSG_ENV_UFO;
  return static_cast<zoxqm_u8>(msg->e_flags & kOthers & ~me);
}

// Preserving means dropping the check mark, so the send takes the envelope as it stands. If a
// deferred field cannot be written, the mark stays and the send still strips unknown fields.
void _zoxqmMsg_PreserveEnvelopeOnSend(zoxqmMsg msg) { _zoxqmMsg_ClearEnvelopeCheck(msg); }

}  // extern "C"
