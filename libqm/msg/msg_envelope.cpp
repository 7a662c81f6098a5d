// The message envelope: the outer message that carries the send and reply
// subjects, the message type and other delivery information between a
// program and its daemon, with the application's message as its last field
// "data" (MSG). Both live in one buffer, so wrapping and unwrapping move no
// bytes: a record switches between two views.
//
//   envelope view  data_off 0: the record's fields are the envelope's
//   data view      data_off > 0: the record's fields are the data
//                  message's (which starts at data_off); the envelope
//                  fields are reached through recorded positions
//
// Every change of the envelope switches to the envelope view, edits there
// with the ordinary field operations and switches back; switching back
// puts "data" last again and records the positions afresh.

#include "libqm/msg/msg_envelope.hpp"

#include <bitset>
#include <cstring>
#include <new>

#include "libqm/msg/handler.h"
#include "libqm/msg/msg.h"
#include "libqm/msg/msg_field.hpp"
#include "libqm/msg/msg_internal.hpp"
#include "libqm/msg/msg_wire.hpp"
#include "libqm/msg/msgdata.hpp"
#include "libqm/msg/wire.hpp"
#include "libqm/subject/subject.h"

namespace md = zoxqm::msgdata;
namespace mw = zoxqm::msgwire;
namespace w = zoxqm::wire;
using namespace zoxqm::msg;

namespace {

// The "data" field header: 05 "data" 00, MSG, then the nested message's
// length word as the four-byte size form.
constexpr zoxqm_u8 kDataHeader[8] = {5, 'd', 'a', 't', 'a', 0, ZOXQMMSG_TYPE_MSG, md::kSize32};
// "mtype" = "D": 06 "mtype" 00, STRING, size 2, "D" and its NUL.
constexpr zoxqm_u8 kMtypeData[11] = {6, 'm', 't', 'y', 'p', 'e', 0, ZOXQMMSG_TYPE_STRING,
                                     2, 'D', 0};
// "sub": 04 "sub" 00, SUBJECT, the two-byte size form marker; the wire-form
// subject follows (its length word is the size form's u16).
constexpr zoxqm_u8 kSubHeader[7] = {4, 's', 'u', 'b', 0, ZOXQMMSG_TYPE_SUBJECT, md::kSize16};

bool named(const __zoxqmMsg* m, const _fieldSkipRec& e, const char* name) {
  return name_equals(m, e, name, std::strlen(name) + 1);
}

// Makes "data" the last field: when it stands elsewhere it is moved to the
// end, when there is none an empty message is appended as "data".
zoxqm_status data_last(__zoxqmMsg* m) {
  if (named(m, m->fields[m->fields_used - 1], "data")) return ZOXQM_OK;
  _zoxqmMsg_StampMagicAndLength(m);
  zoxqmMsg copy;
  zoxqm_status s = zoxqmMsg_CreateFromBytes(&copy, msg_bytes(m));
  if (s != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  zoxqmMsgField f;
  s = zoxqmMsg_GetFieldEx(copy, "data", &f, 0);
  if (s == ZOXQM_OK) {
    s = zoxqmMsg_RemoveFieldEx(m, "data", 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddField(m, &f);
  } else if (s == ZOXQM_NOT_FOUND) {
    zoxqmMsg empty;
    s = zoxqmMsg_CreateEx(&empty, 32);
    if (s == ZOXQM_OK) {
      s = zoxqmMsg_AddMsgEx(m, "data", empty, 0);
      zoxqmMsg_Destroy(empty);
    }
  }
  zoxqmMsg_Destroy(copy);
  return s;
}

// Wraps a last "data" field that is not a message as the field "_data_" of
// a new data message.
zoxqm_status data_as_msg(__zoxqmMsg* m) {
  const zoxqm_u32 last = m->fields_used - 1;
  if (msg_bytes(m)[type_offset(m->fields[last])] == ZOXQMMSG_TYPE_MSG) return ZOXQM_OK;
  zoxqm_status s = zoxqmMsg_MarkReferences(m);
  if (s != ZOXQM_OK) return s;
  zoxqmMsgField f;
  zoxqmMsg inner = nullptr;
  s = _zoxqmMsg_DecodeField(m, last, &f, ZOXQM_FALSE);
  if (s == ZOXQM_OK) s = zoxqmMsg_CreateEx(&inner, f.size + 22);
  if (s == ZOXQM_OK) {
    f.name = "_data_";
    f.id = 0;
    s = zoxqmMsg_AddField(inner, &f);
  }
  zoxqmMsg_ClearReferences(m);
  if (s == ZOXQM_OK && (s = _zoxqmMsg_CopyIfNeeded(m)) == ZOXQM_OK &&
      (s = ensure_index(m)) == ZOXQM_OK) {
    remove_at(m, m->fields_used - 1);
    s = zoxqmMsg_AddMsgEx(m, "data", inner, 0);
  }
  if (inner != nullptr) zoxqmMsg_Destroy(inner);
  return s;
}

// The value of field e: its data after the size encoding, and its size.
const zoxqm_u8* value_of(const __zoxqmMsg* m, const _fieldSkipRec& e, zoxqm_u32& size) {
  const zoxqm_u8* at = msg_bytes(m) + type_offset(e) + 1;
  md::SizeForm sf{1, 0};
  // The field walk has accepted this encoding and its data already.
  md::read_size(at, 5, sf);
  size = sf.size;
  return at + sf.prefix;
}

// A reply subject from a peer: a terminated text of at most 254 characters
// that fills its field exactly.
bool valid_reply(const zoxqm_u8* text, zoxqm_u32 size) {
  return size >= 1 && size - 1 <= 254 && std::memchr(text, 0, size) == text + size - 1;
}

// What the envelope fields before "data" say, taken one field at a time.
struct EnvelopeScan {
  zoxqm_u8 flags;
  zoxqm_u32 subj = 0, reply = 0, type = 0, did = 0, enc = 0;

  // False when the field makes the message corrupt. The name's length
  // (its NUL counted) picks the few names it can be, so that a field
  // none of them reads, as most of a certified message's are, costs a
  // comparison or two; a value is decoded only for a name that reads it.
  // Inline in the walk: a call's own cost was most of such a field's.
  __attribute__((always_inline)) bool take(const __zoxqmMsg* m, const _fieldSkipRec& e) {
    const zoxqm_u8* base = msg_bytes(m);
    const zoxqm_u8* size_at = base + type_offset(e) + 1;
    const zoxqm_u8* name = base + e.name_index;
    // Compared with constants of their own length: a few instructions
    // inline each.
    auto is = [name](const auto& want) { return std::memcmp(name, want, sizeof want) == 0; };
    auto offset = [&](zoxqm_u32& size) {
      return static_cast<zoxqm_u32>(value_of(m, e, size) - base);
    };
    zoxqm_u32 size = 0;
    switch (e.name_len) {
      case sizeof "sub":  // also "cid" and "src"
        if (is("sub")) {
          if (!_zoxqmSubject_IsValidSubjectField(size_at)) return false;
          if (size_at[-1] == ZOXQMMSG_TYPE_SUBJECT)
            subj = static_cast<zoxqm_u32>(size_at + 1 - base);
          return true;
        }
        if (is("cid")) {
          did = offset(size);
          return true;
        }
        flags |= ZOXQMMSG_ENV_CHECK;
        if (is("src")) flags |= ZOXQMMSG_ENV_QMRD;
        return true;
      case sizeof "return":
        if (is("return")) {
          const zoxqm_u32 off = offset(size);
          if (!valid_reply(base + off, size)) return false;
          reply = off;
          return true;
        }
        break;
      case sizeof "mtype":  // also "cmnam"
        if (is("mtype")) {
          const zoxqm_u32 off = offset(size);
          // Only a text type is one: readers take its first character as is.
          type = size_at[-1] == ZOXQMMSG_TYPE_STRING && size >= 1 ? off : 0;
          return true;
        }
        flags |= ZOXQMMSG_ENV_CHECK;
        if (is("cmnam")) flags |= ZOXQMMSG_ENV_QMCM;
        return true;
      case sizeof "e":
        if (is("e")) {
          enc = offset(size);
          return true;
        }
        break;
      case sizeof "ro":
        flags |= ZOXQMMSG_ENV_CHECK;
        if (is("ro")) flags |= ZOXQMMSG_ENV_QMRD;
        return true;
      case sizeof "qmtx":
        flags |= ZOXQMMSG_ENV_CHECK;
        if (is("qmtx")) flags |= ZOXQMMSG_ENV_QMTX;
        return true;
      default:
        break;
    }
    flags |= ZOXQMMSG_ENV_CHECK;
    return true;
  }
};

// The envelope read straight from the wire bytes, the way every received
// message comes (fields before a last "data" MSG), without building the
// field index: that index was most of a receiver's parsing, and the data
// view builds its own anyway. True with scan filled and the offset of
// "data"'s type byte in data_type; false, with the message untouched, for
// anything else (an index already built, bytes that do not walk, a field
// that makes the message corrupt, no "data" last), which the indexed way
// then handles.
bool scan_common_envelope(const __zoxqmMsg* m, EnvelopeScan& scan, zoxqm_u32& data_type) {
  if (m->fields_valid || m->mem_used > m->mem_alloc || m->mem_used < ZOXQMMSG_HEADER_SIZE)
    return false;
  const zoxqm_u8* base = msg_bytes(m);
  if (w::load_u32(base + 4) != ZOXQMMSG_MAGIC) return false;
  const zoxqm_u32 end = m->mem_used;
  mw::Field f;
  for (zoxqm_u32 pos = ZOXQMMSG_HEADER_SIZE; pos < end; pos = f.end) {
    if (mw::walk_field(base, pos, end, f) != ZOXQM_OK) return false;
    const _fieldSkipRec e{f.start + 1, f.name_len, f.name_skip, f.id};
    if (f.end == end) {
      if (f.type != ZOXQMMSG_TYPE_MSG || !named(m, e, "data")) return false;
      data_type = type_offset(e);
      return true;
    }
    if (!scan.take(m, e)) return false;
  }
  return false;
}

// The last envelope this thread read whole by that walk. A publisher's
// messages share their envelope's form: the same fields, names, subjects
// and strings, only numbers (a sequence number, a time) differing. A
// message whose bytes before "data" are the kept ones but for the values
// of its number fields, whose types and widths are compared, walks the
// same way to the same positions and flags, so only its "data" field is
// walked (the size of what follows differs). About a sixth of what the
// walk costs a certified message's twelve fields.
struct KeptEnvelope {
  static constexpr zoxqm_u32 kBytes = 320;  // a certified envelope is about 200
  static constexpr zoxqm_u32 kSkips = 8;
  struct Skip {
    zoxqm_u16 at, len;  // a number's value, ascending
  };
  zoxqm_u32 dataStart = 0;  // the "data" field's first byte; 0: nothing kept
  zoxqm_u32 dataType = 0;
  zoxqm_u8 inFlags = 0;  // the message's flags before the walk
  zoxqm_u8 flags = 0;
  zoxqm_u32 subj = 0, reply = 0, type = 0, did = 0, enc = 0;
  zoxqm_u32 nSkips = 0;
  Skip skips[kSkips];
  zoxqm_u8 bytes[kBytes];  // [0, dataType + 2): up to data's size form
};
thread_local KeptEnvelope tKept;

// This thread's record, looked up once a message: the compiler would
// otherwise look the thread-local up again after every call in between.
__attribute__((noinline)) KeptEnvelope& kept_here() { return tKept; }

// A number of fixed width whose value the comparison may pass over: the
// type and the one-byte size form before it are compared.
bool skippable_number(zoxqm_u8 type) {
  return type == ZOXQMMSG_TYPE_INT || type == ZOXQMMSG_TYPE_UINT || type == ZOXQMMSG_TYPE_REAL;
}

// scan_common_envelope's result for a message of the kept form, with its
// preconditions; false when it is not one (the walk then reads it).
bool scan_as_kept(const KeptEnvelope& k, const __zoxqmMsg* m, EnvelopeScan& scan,
                  zoxqm_u32& data_type) {
  if (k.dataStart == 0 || m->e_flags != k.inFlags || m->fields_valid || m->mem_used > m->mem_alloc)
    return false;
  const zoxqm_u32 end = m->mem_used, upto = k.dataType + 2;
  if (end <= upto) return false;
  const zoxqm_u8* base = msg_bytes(m);
  if (w::load_u32(base + 4) != ZOXQMMSG_MAGIC) return false;
  zoxqm_u32 from = ZOXQMMSG_HEADER_SIZE;
  for (zoxqm_u32 i = 0; i < k.nSkips; ++i) {
    const KeptEnvelope::Skip sk = k.skips[i];
    if (std::memcmp(base + from, k.bytes + from, sk.at - from) != 0) return false;
    from = zoxqm_u32{sk.at} + sk.len;
  }
  if (std::memcmp(base + from, k.bytes + from, upto - from) != 0) return false;
  // "data" itself (name, MSG and the four-byte form were compared) must
  // end where the message does, as the walk checks.
  mw::Field f;
  if (mw::walk_field(base, k.dataStart, end, f) != ZOXQM_OK || f.end != end) return false;
  scan.flags = k.flags;
  scan.subj = k.subj;
  scan.reply = k.reply;
  scan.type = k.type;
  scan.did = k.did;
  scan.enc = k.enc;
  data_type = k.dataType;
  return true;
}

// Keeps what scan_common_envelope read of m (in_flags: m's flags before
// it) for the messages after it; an envelope too long or with too many
// numbers is not kept.
void keep_envelope(KeptEnvelope& k, const __zoxqmMsg* m, zoxqm_u8 in_flags,
                   const EnvelopeScan& scan, zoxqm_u32 data_type) {
  k.dataStart = 0;
  const zoxqm_u32 upto = data_type + 2;
  if (upto > KeptEnvelope::kBytes) return;
  const zoxqm_u8* base = msg_bytes(m);
  zoxqm_u32 n = 0;
  mw::Field f;
  zoxqm_u32 pos = ZOXQMMSG_HEADER_SIZE;
  for (; pos < upto; pos = f.end) {
    // Walked once already: the same bytes walk again.
    if (mw::walk_field(base, pos, m->mem_used, f) != ZOXQM_OK) return;
    if (f.end == m->mem_used) break;  // "data"
    const zoxqm_u32 value = f.type_off + 2;
    if (!skippable_number(f.type) || base[f.type_off + 1] >= 120 || f.end - value > 8 ||
        f.end == value)
      continue;
    if (n == KeptEnvelope::kSkips) return;
    k.skips[n++] = {static_cast<zoxqm_u16>(value), static_cast<zoxqm_u16>(f.end - value)};
  }
  if (pos >= upto) return;
  std::memcpy(k.bytes, base, upto);
  k.nSkips = n;
  k.dataType = data_type;
  k.inFlags = in_flags;
  k.flags = scan.flags;
  k.subj = scan.subj;
  k.reply = scan.reply;
  k.type = scan.type;
  k.did = scan.did;
  k.enc = scan.enc;
  k.dataStart = pos;
}

}  // namespace

namespace zoxqm::msg {

void write_envelope_prefix(zoxqm_u8* p, const zoxqm_u8* subject, zoxqm_u32 subject_len,
                           const char* reply, EnvelopeLayout& out) {
  zoxqm_u8* const base = p;
  p += ZOXQMMSG_HEADER_SIZE;
  out.subj_off = out.reply_off = 0;
  if (subject != nullptr) {
    std::memcpy(p, kSubHeader, sizeof kSubHeader);
    p += sizeof kSubHeader;
    out.subj_off = static_cast<zoxqm_u32>(p - base);
    std::memcpy(p, subject, subject_len);
    p += subject_len;
  }
  if (reply != nullptr) {
    const zoxqm_u32 n = static_cast<zoxqm_u32>(std::strlen(reply) + 1);
    static constexpr zoxqm_u8 kReturn[9] = {
        7, 'r', 'e', 't', 'u', 'r', 'n', 0, ZOXQMMSG_TYPE_STRING};
    std::memcpy(p, kReturn, sizeof kReturn);
    p = md::write_size(p + sizeof kReturn, n);
    out.reply_off = static_cast<zoxqm_u32>(p - base);
    std::memcpy(p, reply, n);
    p += n;
  }
  std::memcpy(p, kMtypeData, sizeof kMtypeData);
  out.type_off = static_cast<zoxqm_u32>(p - base) + 9;
  p += sizeof kMtypeData;
  std::memcpy(p, kDataHeader, sizeof kDataHeader);
  p += sizeof kDataHeader;
  out.data_off = static_cast<zoxqm_u32>(p - base);
}

zoxqm_status grow_prefix_room(__zoxqmMsg* m, zoxqm_u32 n) {
  if (m->mem_alloc - m->mem_used >= n) return ZOXQM_OK;
  return grow_for(m, n);
}

bool has_duplicate_id(const zoxqmMsgField* fields, zoxqm_u32 n) {
  // Most writes carry few fields and fewer identifiers: compare those
  // directly rather than clear a table of every identifier for each write.
  constexpr zoxqm_u32 kDirect = 32;
  if (n <= kDirect) {
    for (zoxqm_u32 i = 0; i < n; ++i) {
      if (fields[i].id == 0) continue;
      for (zoxqm_u32 j = i + 1; j < n; ++j)
        if (fields[j].id == fields[i].id) return true;
    }
    return false;
  }
  std::bitset<65536> seen;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    if (fields[i].id == 0) continue;
    if (seen.test(fields[i].id)) return true;
    seen.set(fields[i].id);
  }
  return false;
}

zoxqm_u32 envelope_prefix_size(zoxqm_u32 subject_len, const char* reply, bool with_subject) {
  zoxqm_u32 n = ZOXQMMSG_HEADER_SIZE + sizeof kMtypeData + sizeof kDataHeader;
  if (with_subject) n += zoxqm_u32{sizeof kSubHeader} + subject_len;
  if (reply != nullptr) {
    const zoxqm_u32 r = static_cast<zoxqm_u32>(std::strlen(reply) + 1);
    n += 9 + md::prefix_len(r) + r;
  }
  return n;
}

}  // namespace zoxqm::msg

extern "C" {

zoxqm_status _zoxqmMsg_ConvertEnvelopeToData(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (msg->data_off != 0) return ZOXQM_OK;
  EnvelopeScan scan{msg->e_flags};
  zoxqm_u32 data_type = 0;
  // A received message is read in one walk; anything that walk does not
  // take as it is (no "data" last, a bad field) goes the indexed way, which
  // reshapes or refuses it.
  const zoxqm_u8 inFlags = msg->e_flags;
  KeptEnvelope& kept = kept_here();
  if (scan_as_kept(kept, msg, scan, data_type)) {
    // The kept form's walk stands for this message's.
  } else if (scan_common_envelope(msg, scan, data_type)) {
    keep_envelope(kept, msg, inFlags, scan, data_type);
  } else {
    scan = EnvelopeScan{msg->e_flags};
    zoxqm_status s = ensure_index(msg);
    if (s != ZOXQM_OK || msg->fields_used == 0) return s;
    if ((s = data_last(msg)) != ZOXQM_OK || (s = ensure_index(msg)) != ZOXQM_OK) return s;
    if ((s = data_as_msg(msg)) != ZOXQM_OK || (s = ensure_index(msg)) != ZOXQM_OK) return s;
    const zoxqm_u32 last = msg->fields_used - 1;
    for (zoxqm_u32 i = 0; i < last; ++i)
      if (!scan.take(msg, msg->fields[i])) return ZOXQM_CORRUPT_MSG;
    data_type = type_offset(msg->fields[last]);
  }
  // "data" is a MSG in the four-byte form: the nested header follows the
  // 122 byte, and the field walk has placed its end at the message's end.
  if (msg_bytes(msg)[data_type + 1] != md::kSize32) return ZOXQM_CORRUPT_MSG;
  msg->data_off = data_type + 2;
  msg->subj_off = scan.subj;
  msg->reply_off = scan.reply;
  msg->type_off = scan.type;
  msg->did_off = scan.did;
  msg->encoding_off = scan.enc;
  msg->e_flags = scan.flags;
  msg->fields_valid = 0;
  _zoxqmMsg_StampMagicAndLength(msg);
  return ZOXQM_OK;
}

char _zoxqmMsg_EnvelopeType(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg) || msg->data_off == 0 || msg->type_off == 0) return '\0';
  return static_cast<char>(msg_bytes(msg)[msg->type_off]);
}

zoxqm_status _zoxqmMsg_ConvertDataToEnvelope(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (msg->data_off == 0) return ZOXQM_OK;
  // The envelope view shows every field: one given but not yet written is
  // written now.
  const zoxqm_status w = _zoxqmMsg_WriteDeferredEnvelope(msg);
  if (w != ZOXQM_OK) return w;
  _zoxqmMsg_StampMagicAndLength(msg);
  msg->subj_off = msg->reply_off = msg->type_off = msg->did_off = msg->encoding_off = 0;
  msg->data_off = 0;
  msg->fields_valid = 0;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_PrepareEnvelope(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (msg->data_off != 0) return ZOXQM_OK;
  zoxqm_status s = _zoxqmMsg_CopyIfNeeded(msg);
  if (s != ZOXQM_OK) return s;
  constexpr zoxqm_u32 kPrefix = ZOXQMMSG_HEADER_SIZE + sizeof kDataHeader;
  s = grow_prefix_room(msg, kPrefix);
  if (s != ZOXQM_OK) return s;
  zoxqm_u8* p = msg_bytes(msg);
  std::memmove(p + kPrefix, p, msg->mem_used);
  std::memcpy(p + ZOXQMMSG_HEADER_SIZE, kDataHeader, sizeof kDataHeader);
  msg->data_off = kPrefix;
  msg->mem_used += kPrefix;
  msg->fields_valid = 0;
  _zoxqmMsg_StampMagicAndLength(msg);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_CreateWithEnvelope(zoxqmMsg* msg, const char* sendSubject,
                                          const char* replySubject, zoxqm_u32 payloadSize) {
  if (msg == nullptr) return ZOXQM_INVALID_ARG;
  zoxqm_u8 subject[ZOXQM_SUBJECT_MAX_LENGTH];
  zoxqm_i32 slen = 0;
  if (sendSubject != nullptr) {
    slen = _zoxqmSubject_InitFromString(subject, sizeof subject, sendSubject);
    if (slen < 0 || slen > kMaxSendSubject) return ZOXQM_INVALID_SUBJECT;
  }
  if (replySubject != nullptr && _zoxqmSubjectString_Len(replySubject) > kMaxReplySubject)
    return ZOXQM_INVALID_SUBJECT;
  const zoxqm_u64 prefix =
      envelope_prefix_size(static_cast<zoxqm_u32>(slen), replySubject, sendSubject != nullptr);
  const zoxqm_u64 total = prefix + ZOXQMMSG_HEADER_SIZE + payloadSize;
  if (total > 0xFFFFFFFFull) return ZOXQM_NO_MEMORY;
  zoxqmMsg m;
  zoxqm_status s = zoxqmMsg_CreateEx(&m, static_cast<zoxqm_u32>(total));
  if (s != ZOXQM_OK) return s;
  EnvelopeLayout l;
  write_envelope_prefix(msg_bytes(m), sendSubject ? subject : nullptr, static_cast<zoxqm_u32>(slen),
                        replySubject, l);
  m->subj_off = l.subj_off;
  m->reply_off = l.reply_off;
  m->type_off = l.type_off;
  m->data_off = l.data_off;
  // The data message is empty: its index is empty and valid.
  m->mem_used = l.data_off + ZOXQMMSG_HEADER_SIZE;
  m->fields_used = 0;
  m->fields_valid = 1;
  _zoxqmMsg_StampMagicAndLength(m);
  *msg = m;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_CreateEnvelopedCopy(zoxqmMsg* msg, const zoxqm_u8* sendSubject,
                                           const char* replySubject, const void* data) {
  if (msg == nullptr || data == nullptr) return ZOXQM_INVALID_ARG;
  if (sendSubject == nullptr || !_zoxqmSubject_IsValidSubject(sendSubject))
    return ZOXQM_INVALID_SUBJECT;
  if (replySubject != nullptr && (replySubject[0] == '\0' || std::strlen(replySubject) > 254))
    return ZOXQM_INVALID_SUBJECT;
  const auto* bytes = static_cast<const zoxqm_u8*>(data);
  const zoxqm_u32 len = w::load_u32(bytes);
  if (len < ZOXQMMSG_HEADER_SIZE || w::load_u32(bytes + 4) != ZOXQMMSG_MAGIC)
    return ZOXQM_CORRUPT_MSG;
  const zoxqm_u32 slen = (static_cast<zoxqm_u32>(sendSubject[0]) << 8) | sendSubject[1];
  const zoxqm_u64 prefix = envelope_prefix_size(slen, replySubject, true);
  const zoxqm_u64 total = prefix + len;
  if (total > 0xFFFFFFFFull) return ZOXQM_NO_MEMORY;
  zoxqmMsg m;
  zoxqm_status s = zoxqmMsg_CreateEx(&m, static_cast<zoxqm_u32>(total));
  if (s != ZOXQM_OK) return s;
  EnvelopeLayout l;
  write_envelope_prefix(msg_bytes(m), sendSubject, slen, replySubject, l);
  std::memcpy(msg_bytes(m) + l.data_off, bytes, len);
  m->subj_off = l.subj_off;
  m->reply_off = l.reply_off;
  m->type_off = l.type_off;
  m->data_off = l.data_off;
  m->mem_used = static_cast<zoxqm_u32>(total);
  m->fields_used = 0;
  m->fields_valid = 0;
  _zoxqmMsg_StampMagicAndLength(m);
  *msg = m;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_WriteWithEnvelope(zoxqmMsg* msgRef, const char* sendSubject,
                                         const char* replySubject, const zoxqmMsgField* envelope,
                                         zoxqm_u32 numEnvelope, const zoxqmMsgField* fields,
                                         zoxqm_u32 numFields) {
  constexpr zoxqm_u32 kMost = 8;
  if (msgRef == nullptr || sendSubject == nullptr || replySubject == nullptr ||
      numEnvelope > kMost || numFields > kMost || (envelope == nullptr && numEnvelope > 0) ||
      (fields == nullptr && numFields > 0))
    return ZOXQM_INVALID_ARG;
  // The subjects as their setters take them.
  const zoxqm_i32 limit =
      std::strncmp(sendSubject, "_INBOX.", 7) == 0 ? kMaxInboxSubject : kMaxSendSubject;
  zoxqm_u8 subject[ZOXQM_SUBJECT_MAX_LENGTH];
  const zoxqm_i32 slen = _zoxqmSubject_InitFromString(subject, sizeof subject, sendSubject);
  if (slen < 0 || slen > limit) return ZOXQM_INVALID_SUBJECT;
  const std::size_t rlen = std::strlen(replySubject);
  if (rlen == 0 || rlen > 254) return ZOXQM_INVALID_SUBJECT;
  CheckedField env[kMost], data[kMost];
  zoxqm_u64 room = 0;
  for (zoxqm_u32 i = 0; i < numEnvelope; ++i) {
    const zoxqmMsgField& f = envelope[i];
    // The subjects, the type and the data have places of their own.
    if (f.name == nullptr || f.id != 0) return ZOXQM_INVALID_ARG;
    for (const char* own : {"sub", "return", "mtype", "data"})
      if (std::strcmp(f.name, own) == 0) return ZOXQM_NOT_PERMITTED;
    const zoxqm_status s = check_field(f, env[i]);
    if (s != ZOXQM_OK) return s;
    room += env[i].room;
  }
  for (zoxqm_u32 i = 0; i < numFields; ++i) {
    if (fields[i].name == nullptr || fields[i].id != 0) return ZOXQM_INVALID_ARG;
    const zoxqm_status s = check_field(fields[i], data[i]);
    if (s != ZOXQM_OK) return s;
    room += data[i].room;
  }
  // "sub", "mtype" "D", "return" and the fields in front of "data": the
  // order the setters leave.
  const zoxqm_u64 total = envelope_prefix_size(static_cast<zoxqm_u32>(slen), replySubject, true) +
                          ZOXQMMSG_HEADER_SIZE + room + 1;
  if (total > 0xFFFFFFFFull) return ZOXQM_NO_MEMORY;
  zoxqmMsg m;
  zoxqm_status s = zoxqmMsg_CreateEx(&m, static_cast<zoxqm_u32>(total));
  if (s != ZOXQM_OK) return s;
  zoxqm_u8* const base = msg_bytes(m);
  zoxqm_u8* p = base + ZOXQMMSG_HEADER_SIZE;
  std::memcpy(p, kSubHeader, sizeof kSubHeader);
  p += sizeof kSubHeader;
  m->subj_off = static_cast<zoxqm_u32>(p - base);
  std::memcpy(p, subject, static_cast<zoxqm_u32>(slen));
  p += slen;
  std::memcpy(p, kMtypeData, sizeof kMtypeData);
  m->type_off = static_cast<zoxqm_u32>(p - base) + 9;
  p += sizeof kMtypeData;
  static constexpr zoxqm_u8 kReturn[9] = {7, 'r', 'e', 't', 'u', 'r', 'n', 0, ZOXQMMSG_TYPE_STRING};
  std::memcpy(p, kReturn, sizeof kReturn);
  p = md::write_size(p + sizeof kReturn, static_cast<zoxqm_u32>(rlen + 1));
  m->reply_off = static_cast<zoxqm_u32>(p - base);
  std::memcpy(p, replySubject, rlen + 1);
  p += rlen + 1;
  // Each field as adding writes it (no identifier); the index of the data
  // message is left to whoever reads it.
  auto write = [&](const CheckedField& c) {
    *p++ = static_cast<zoxqm_u8>(c.name_len);
    std::memcpy(p, c.f.name, c.name_len);
    p += c.name_len;
    *p++ = c.f.type;
    return _encoders[c.f.type](&p, static_cast<zoxqm_u32>(base + total - p), &c.f);
  };
  // The marker bits are the ones the switch to the data view would find.
  EnvelopeScan scan{0};
  for (zoxqm_u32 i = 0; i < numEnvelope && s == ZOXQM_OK; ++i) {
    const auto name = static_cast<zoxqm_u32>(p + 1 - base);
    s = write(env[i]);
    if (s == ZOXQM_OK) (void)scan.take(m, _fieldSkipRec{name, env[i].name_len, env[i].name_len, 0});
  }
  if (s == ZOXQM_OK) {
    std::memcpy(p, kDataHeader, sizeof kDataHeader);
    p += sizeof kDataHeader;
    m->data_off = static_cast<zoxqm_u32>(p - base);
    p += ZOXQMMSG_HEADER_SIZE;
  }
  for (zoxqm_u32 i = 0; i < numFields && s == ZOXQM_OK; ++i) s = write(data[i]);
  if (s == ZOXQM_OK) {
    m->mem_used = static_cast<zoxqm_u32>(p - base);
    m->fields_used = 0;
    m->fields_valid = 0;
    m->e_flags = scan.flags;
  }
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return s;
  }
  _zoxqmMsg_StampMagicAndLength(m);
  *msgRef = m;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_Write(zoxqmMsg* msgRef, const char* sendSubject, const char* replySubject,
                            const zoxqmMsgField* fields, zoxqm_u32 numFields) {
  if (msgRef == nullptr || (fields == nullptr && numFields > 0)) return ZOXQM_INVALID_ARG;
  CheckedField* checked = nullptr;
  if (numFields > 0) {
    checked = new (std::nothrow) CheckedField[numFields];
    if (checked == nullptr) return ZOXQM_NO_MEMORY;
  }
  zoxqm_status s = ZOXQM_OK;
  zoxqm_u64 payload = 0;
  for (zoxqm_u32 i = 0; i < numFields && s == ZOXQM_OK; ++i) {
    s = check_field(fields[i], checked[i]);
    payload += checked[i].room;
  }
  if (s == ZOXQM_OK && has_duplicate_id(fields, numFields)) s = ZOXQM_ID_IN_USE;
  if (s == ZOXQM_OK && payload > 0xFFFFFFFFull) s = ZOXQM_NO_MEMORY;
  zoxqmMsg m = nullptr;
  if (s == ZOXQM_OK)
    s = _zoxqmMsg_CreateWithEnvelope(&m, sendSubject, replySubject,
                                     static_cast<zoxqm_u32>(payload));
  for (zoxqm_u32 i = 0; i < numFields && s == ZOXQM_OK; ++i) s = add_checked(m, checked[i]);
  delete[] checked;
  if (s != ZOXQM_OK) {
    if (m != nullptr) zoxqmMsg_Destroy(m);
    return s;
  }
  _zoxqmMsg_StampMagicAndLength(m);
  *msgRef = m;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_WriteOpaque(zoxqmMsg* msgRef, const char* sendSubject,
                                  const char* replySubject, const void* data,
                                  zoxqm_u32 dataLength) {
  if (msgRef == nullptr || (data == nullptr && dataLength > 0)) return ZOXQM_INVALID_ARG;
  // 01 00 07: the name "" and OPAQUE, then the size encoding and the bytes.
  const zoxqm_u64 field = 3 + static_cast<zoxqm_u64>(md::prefix_len(dataLength)) + dataLength;
  if (field > 0xFFFFFFFFull) return ZOXQM_NO_MEMORY;
  zoxqmMsg m;
  zoxqm_status s =
      _zoxqmMsg_CreateWithEnvelope(&m, sendSubject, replySubject, static_cast<zoxqm_u32>(field));
  if (s != ZOXQM_OK) return s;
  zoxqm_u8* p = msg_bytes(m) + m->mem_used;
  p[0] = 1;
  p[1] = 0;
  p[2] = ZOXQMMSG_TYPE_OPAQUE;
  p = md::write_size(p + 3, dataLength);
  if (dataLength > 0) std::memcpy(p, data, dataLength);
  m->mem_used += static_cast<zoxqm_u32>(field);
  m->fields_valid = 0;
  _zoxqmMsg_StampMagicAndLength(m);
  *msgRef = m;
  return ZOXQM_OK;
}

}  // extern "C"
