// Envelope fields beyond the subjects, read and written while the message
// stays in the data view: what a routing daemon stamps on data ("src",
// "hop", "osrc") and the reply subjects it rewrites in place. Each call
// switches to the envelope view, works there and switches back, so the
// recorded positions are right again afterwards; a field added goes in
// front of "data", which stays last without moving the data through a
// copy. Inside an edit (_zoxqmMsg_EditEnvelope) the message already stands
// in the envelope view: the calls work there directly, and "data" is put
// last once, when the edit ends, so that a message's reads and changes
// cost one switch of views.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "libqm/msg/handler.h"
#include "libqm/msg/msg.h"
#include "libqm/msg/msg_envelope.hpp"
#include "libqm/msg/msg_field.hpp"
#include "libqm/msg/msg_internal.hpp"
#include "libqm/msg/msg_readdress.h"
#include "libqm/msg/msg_wire.hpp"
#include "libqm/msg/wire.hpp"
#include "libqm/subject/subject.h"
#include "zoxqm/msg.h"

using namespace zoxqm::msg;
namespace mw = zoxqm::msgwire;

namespace {

// The longest reply text an envelope may carry: what a received envelope
// is checked against when the data view is entered.
constexpr std::size_t kMaxEnvelopeReply = 254;

// Set in a message's flags while an edit runs on it.
constexpr zoxqm_u32 kInEdit = 4u;

bool in_edit(const __zoxqmMsg* m) { return (m->flags & kInEdit) != 0; }

// The fields whose layout the views depend on: only their own setters
// change them.
bool owned_by_views(const char* name) {
  return std::strcmp(name, "sub") == 0 || std::strcmp(name, "return") == 0 ||
         std::strcmp(name, "data") == 0;
}

// Swaps the bytes [data, added) with [added, end): the added fields are
// few and short, so they step aside while the data moves up in one
// memmove (a byte-wise rotate of a kilobyte of data costs more than the
// rest of a delivery).
void put_before(zoxqm_u8* p, zoxqm_u32 data, zoxqm_u32 added, zoxqm_u32 end) {
  const zoxqm_u32 tail = end - added;
  zoxqm_u8 aside[256];
  if (tail <= sizeof aside) {
    std::memcpy(aside, p + added, tail);
    std::memmove(p + data + tail, p + data, added - data);
    std::memcpy(p + data, aside, tail);
  } else {
    std::rotate(p + data, p + added, p + end);
  }
}

// Envelope view, index valid, the field just added last: it moves in
// front of "data" (the field before it).
void move_before_data(__zoxqmMsg* m) {
  const zoxqm_u32 n = m->fields_used;
  if (n < 2) return;
  const _fieldSkipRec& data = m->fields[n - 2];
  if (!name_equals(m, data, "data", 5)) return;
  put_before(msg_bytes(m), field_start(data), field_start(m->fields[n - 1]), m->mem_used);
  m->fields_valid = 0;
}

// Envelope view after an edit: fields it added stand after "data", which
// moves back to the end by rotating its bytes past them (the switch to the
// data view would otherwise move it through a copy).
void data_last_again(__zoxqmMsg* m) {
  if (ensure_index(m) != ZOXQM_OK) return;
  const zoxqm_u32 n = m->fields_used;
  for (zoxqm_u32 k = n; k-- > 0;) {
    if (!name_equals(m, m->fields[k], "data", 5)) continue;
    if (k + 1 == n) return;
    put_before(msg_bytes(m), field_start(m->fields[k]), field_start(m->fields[k + 1]), m->mem_used);
    m->fields_valid = 0;
    return;
  }
}

// A change of an envelope field: private bytes, an envelope when there is
// none, the edit in the envelope view (where an edit already stands).
template <typename Edit>
zoxqm_status change_envelope(zoxqmMsg msg, Edit edit) {
  zoxqm_status s = _zoxqmMsg_CopyIfNeeded(msg);
  if (s != ZOXQM_OK) return s;
  if (in_edit(msg)) return edit();
  if (msg->data_off == 0 && (s = _zoxqmMsg_PrepareEnvelope(msg)) != ZOXQM_OK) return s;
  return in_envelope(msg, edit);
}

// In the data view, the offset of the "data" field when it is laid out
// as this library writes it (8 bytes in front of the data message, no
// identifier); 0 otherwise.
zoxqm_u32 data_field_start(const __zoxqmMsg* m) {
  static constexpr zoxqm_u8 kDataHeader[8] = {5, 'd', 'a', 't', 'a', 0, ZOXQMMSG_TYPE_MSG, 122};
  if (m->data_off < ZOXQMMSG_HEADER_SIZE + sizeof kDataHeader || m->data_off > m->mem_used)
    return 0;
  const zoxqm_u32 at = m->data_off - zoxqm_u32{sizeof kDataHeader};
  return std::memcmp(msg_bytes(m) + at, kDataHeader, sizeof kDataHeader) == 0 ? at : 0;
}

// Two names of the same length (with the NUL) whose first characters
// match, compared from the second on. Envelope names are a few characters
// long and every data message compares several: names of 4 to 8 bytes
// take two overlapping four-byte loads each, and the rest a byte loop,
// which costs less than a call of memcmp for each.
inline bool same_rest(const char* a, const char* b, zoxqm_u32 len) {
  if (len >= 4 && len <= 8) {
    return zoxqm::wire::load_u32(reinterpret_cast<const zoxqm_u8*>(a)) ==
               zoxqm::wire::load_u32(reinterpret_cast<const zoxqm_u8*>(b)) &&
           zoxqm::wire::load_u32(reinterpret_cast<const zoxqm_u8*>(a + len - 4)) ==
               zoxqm::wire::load_u32(reinterpret_cast<const zoxqm_u8*>(b + len - 4));
  }
  for (zoxqm_u32 i = 1; i < len; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// An unsigned number of four or eight bytes, as its decoder reads it (the
// form of sequence numbers and creations): read in place, without the
// decoder's call and its resolution of the type. False for any other form,
// which goes to the decoder.
inline bool read_unsigned(const zoxqm_u8* at, zoxqm_u8 type, zoxqmMsgField& f) {
  if (type != ZOXQMMSG_TYPE_UINT) return false;
  if (at[0] == 4) {
    f.type = ZOXQMMSG_TYPE_U32;
    f.data.u32 = zoxqm::wire::load_u32(at + 1);
  } else if (at[0] == 8) {
    f.type = ZOXQMMSG_TYPE_U64;
    f.data.u64 = zoxqm::wire::load_u64(at + 1);
  } else {
    return false;
  }
  f.size = at[0];
  f.count = 1;
  return true;
}

// A decoded value the message would only count as handed out: a number,
// or a pointer into its bytes that is not a nested message and owns no
// allocation. The walks below lend their values and put the count back
// afterwards, so for these there is nothing to record.
inline bool merely_lent(const zoxqmMsgField& f, zoxqmMsgDataType dt) {
  if (dt == zoxqmMsgData_Primitive) return true;
  return dt == zoxqmMsgData_WireReference && f.type != ZOXQMMSG_TYPE_MSG &&
         f.type != ZOXQMMSG_TYPE_STRINGARRAY && f.type != ZOXQMMSG_TYPE_MSGARRAY;
}

// Puts `add` bytes of whole fields in front of "data" in the data view
// without looking for fields of their names (the caller knows there are
// none): shared bytes are copied once, with the room, and only the data
// message moves.
ZOXQM_SEND_PATH zoxqm_status insert_before_data(zoxqmMsg msg, const zoxqm_u8* fields,
                                                zoxqm_u32 add) {
  if (msg->data_off == 0 || in_edit(msg)) return ZOXQM_NOT_FOUND;
  // A field that waits was given first and goes first.
  if (msg->env_deferred != 0) {
    const zoxqm_status w = _zoxqmMsg_WriteDeferredEnvelope(msg);
    if (w != ZOXQM_OK) return w;
  }
  const zoxqm_u32 at = data_field_start(msg);
  if (at == 0) return ZOXQM_NOT_PERMITTED;
  zoxqm_status s = ZOXQM_OK;
  if (msg->wire_refs != 0 || buf_refs(msg->wire) > 1) {
    // Shared bytes (a message another record still reads): the private
    // copy is laid out with the room already in front of "data".
    const std::uint64_t size = std::uint64_t{msg->mem_used} + add;
    if (size > 0xFFFFFFFFull) return ZOXQM_NO_MEMORY;
    if (copy_to_new_buffer(msg, static_cast<zoxqm_u32>(size), at, add) != ZOXQM_OK)
      return ZOXQM_NO_MEMORY;
    std::memcpy(msg_bytes(msg) + at, fields, add);
  } else {
    if (msg->mem_alloc - msg->mem_used < add) {
      if (add > 0x7FFFFFFFu) return ZOXQM_NO_MEMORY;
      s = zoxqmMsg_Expand(msg, static_cast<zoxqm_i32>(add));
    }
    if (s != ZOXQM_OK) return ZOXQM_NO_MEMORY;
    zoxqm_u8* p = msg_bytes(msg);
    std::memmove(p + at + add, p + at, msg->mem_used - at);
    std::memcpy(p + at, fields, add);
  }
  msg->mem_used += add;
  msg->data_off += add;
  // The data message moved: its index is built afresh when next needed.
  msg->fields_valid = 0;
  msg->e_flags |= ZOXQMMSG_ENV_CHECK;  // a field the library does not know, as the switch marks
  _zoxqmMsg_StampMagicAndLength(msg);
  return ZOXQM_OK;
}

// The envelope of a message in the data view holds the same fields as the
// one a layout kept: the same length and the same bytes but for the values
// it does not compare. Those are first copied over the layout's own (they
// are never compared, so a miss leaves the layout as good as it was): one
// comparison of the whole envelope instead of one between each two values.
bool same_form(_zoxqmMsgEnvelopeLayout& layout, const zoxqm_u8* base, zoxqm_u32 end) {
  if (layout.end != end) return false;
  for (zoxqm_u32 k = 0; k < layout.skips; ++k) {
    const zoxqm_u32 at = layout.skip[k].at, len = layout.skip[k].len;
    if (len == 4)
      std::memcpy(layout.bytes + at, base + at, 4);
    else if (len == 8)
      std::memcpy(layout.bytes + at, base + at, 8);
    else
      for (zoxqm_u32 b = 0; b < len; ++b) layout.bytes[at + b] = base[at + b];
  }
  return std::memcmp(base + ZOXQMMSG_HEADER_SIZE, layout.bytes + ZOXQMMSG_HEADER_SIZE,
                     end - ZOXQMMSG_HEADER_SIZE) == 0;
}

// Slot i of a layout the walk found: its name and lent value point into
// this message's bytes, a number read again is read here.
inline void field_from_layout(const _zoxqmMsgEnvelopeLayout& layout, const zoxqm_u8* base,
                              zoxqm_u32 i, zoxqmMsgField& f) {
  f = layout.fields[i];
  f.name = reinterpret_cast<const char*>(base + layout.nameAt[i]);
  const zoxqm_u8* value = base + layout.valueAt[i];
  if (layout.number[i] != 0) {
    if (f.size == 4)
      f.data.u32 = zoxqm::wire::load_u32(value);
    else
      f.data.u64 = zoxqm::wire::load_u64(value);
  } else if (layout.valueAt[i] != 0) {
    f.data.buf = value;
  }
}

// The fields a walk found, from a layout of the same form.
void fields_from_layout(const _zoxqmMsgEnvelopeLayout& layout, const zoxqm_u8* base, zoxqm_u32 n,
                        zoxqmMsgField* fields) {
  for (zoxqm_u32 i = 0; i < n; ++i) {
    zoxqmMsgField& f = fields[i];
    if (layout.nameAt[i] == 0) {
      f = zoxqmMsgField{};
      continue;
    }
    field_from_layout(layout, base, i, f);
  }
}

// fields_from_layout for the names the layout found only: the other slots
// are left as they are. Returns the mask of the names found.
zoxqm_u32 found_from_layout(const _zoxqmMsgEnvelopeLayout& layout, const zoxqm_u8* base,
                            zoxqm_u32 n, zoxqmMsgField* fields) {
  zoxqm_u32 found = 0;
  for (zoxqm_u32 i = 0; i < n; ++i)
    if (layout.nameAt[i] != 0) found |= 1u << i;
  for (zoxqm_u32 c = found; c != 0; c &= c - 1) {
    const auto i = static_cast<zoxqm_u32>(__builtin_ctz(c));
    field_from_layout(layout, base, i, fields[i]);
  }
  return found;
}

// A layout being made by a walk: false once something does not fit it
// (the walk goes on; the layout kept before stays).
struct LayoutMaker {
  bool fits;
  zoxqm_u32 skips = 0;
  zoxqm_u16 nameAt[ZOXQMMSG_LAYOUT_NAMES] = {};
  zoxqm_u16 valueAt[ZOXQMMSG_LAYOUT_NAMES] = {};
  zoxqm_u8 number[ZOXQMMSG_LAYOUT_NAMES] = {};
  decltype(_zoxqmMsgEnvelopeLayout::skip) skip = {};

  void skipValue(zoxqm_u32 at, zoxqm_u32 len) {
    if (!fits) return;
    if (skips == ZOXQMMSG_LAYOUT_SKIPS) {
      fits = false;
      return;
    }
    skip[skips++] = {static_cast<zoxqm_u16>(at), static_cast<zoxqm_u16>(len)};
  }
};

// A field the walk does not want whose value a like message may hold
// otherwise: a number, its size in the one-byte form (which stays
// compared, so that the fields after it stand where they stood).
inline bool number_value(const zoxqm_u8* base, const mw::Field& w) {
  return (w.type == ZOXQMMSG_TYPE_UINT || w.type == ZOXQMMSG_TYPE_INT) && base[w.type_off + 1] <= 8;
}

// The walk of _zoxqmMsg_GetPreparedEnvelopeFields; with a layout, the
// shortcut through it and the making of it.
// With `found`, the mask of the names found is set there, and the slots of
// names not found are written only where the whole walk runs.
ZOXQM_SEND_PATH zoxqm_status walk_envelope(zoxqmMsg msg, const _zoxqmMsgEnvelopeNames* prepared,
                                           zoxqmMsgField* fields, _zoxqmMsgEnvelopeLayout* layout,
                                           zoxqm_u32* found = nullptr) {
  constexpr zoxqm_u32 kLengthSlots = sizeof prepared->byLength / sizeof prepared->byLength[0];
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (prepared == nullptr || prepared->names == nullptr || fields == nullptr)
    return ZOXQM_INVALID_ARG;
  if (found != nullptr) *found = 0;
  const char* const* names = prepared->names;
  const zoxqm_u32 n = prepared->n;
  const zoxqm_u32* lengths = prepared->lengths;
  const zoxqm_u32* byLength = prepared->byLength;
  if (layout != nullptr && n > ZOXQMMSG_LAYOUT_NAMES) layout = nullptr;
  if (msg->env_deferred != 0) {
    const zoxqm_status w = _zoxqmMsg_WriteDeferredEnvelope(msg);
    if (w != ZOXQM_OK) return w;
  }
  const zoxqm_u32 end = msg->data_off == 0 || in_edit(msg) || msg->mem_used > msg->mem_alloc
                            ? 0
                            : data_field_start(msg);  // the envelope ends where "data" begins
  const zoxqm_u8* base = msg_bytes(msg);
  if (end != 0 && layout != nullptr && layout->prepared == prepared &&
      same_form(*layout, base, end)) {
    if (found != nullptr)
      *found = found_from_layout(*layout, base, n, fields);
    else
      fields_from_layout(*layout, base, n, fields);
    return ZOXQM_OK;
  }
  for (zoxqm_u32 i = 0; i < n; ++i) fields[i] = zoxqmMsgField{};
  if (msg->data_off == 0 || in_edit(msg) || msg->mem_used > msg->mem_alloc) return ZOXQM_NOT_FOUND;
  if (end == 0) return ZOXQM_NOT_PERMITTED;
  LayoutMaker made{layout != nullptr && end <= ZOXQMMSG_LAYOUT_BYTES};
  // Values are lent, as _zoxqmMsg_GetEnvelopeField lends them.
  const zoxqm_u32 lent = msg->wire_refs;
  zoxqm_status s = ZOXQM_OK;
  zoxqm_u32 wanted = (1u << n) - 1;
  mw::Field w;
  for (zoxqm_u32 pos = ZOXQMMSG_HEADER_SIZE; pos < end && wanted != 0; pos = w.end) {
    if (mw::walk_field(base, pos, end, w) != ZOXQM_OK) {
      s = ZOXQM_CORRUPT_MSG;
      break;
    }
    const char* name = reinterpret_cast<const char*>(base + w.start + 1);
    // A nameless field has no slot with a name (each is at least 1 long).
    zoxqm_u32 i = n;
    for (zoxqm_u32 c = byLength[std::min(w.name_len, kLengthSlots - 1)] & wanted; c != 0;
         c &= c - 1) {
      const auto k = static_cast<zoxqm_u32>(__builtin_ctz(c));
      if (lengths[k] == w.name_len && name[0] == names[k][0] &&
          same_rest(name, names[k], w.name_len)) {
        i = k;
        break;
      }
    }
    if (i == n) {
      // Numbers of a like message may differ: not compared. Their size
      // byte is (a number's size is below 120: one byte).
      if (made.fits && number_value(base, w)) made.skipValue(w.type_off + 2, base[w.type_off + 1]);
      continue;
    }
    zoxqmMsgField& f = fields[i];
    f.type = w.type;
    f.id = w.id;
    const zoxqm_u8* cur = base + w.type_off + 1;
    if (read_unsigned(cur, w.type, f)) {
      f.name = name;
      wanted &= ~(1u << i);
      if (made.fits) {
        made.nameAt[i] = static_cast<zoxqm_u16>(w.start + 1);
        made.valueAt[i] = static_cast<zoxqm_u16>(w.type_off + 2);
        made.number[i] = 1;
        made.skipValue(w.type_off + 2, f.size);
      }
      continue;
    }
    const zoxqmMsgData_Decoder dec = _decoders[w.type];
    zoxqmMsgDataType dt = zoxqmMsgData_Primitive;
    if (dec == nullptr || dec(&cur, &f, &dt) != ZOXQM_OK) {
      s = ZOXQM_CORRUPT_MSG;
      break;
    }
    const bool lentOnly = merely_lent(f, dt);
    if ((!lentOnly && _zoxqmMsg_MaintainField(msg, &f, dt) != ZOXQM_OK) ||
        (f.type == ZOXQMMSG_TYPE_STRING && _zoxqmMsg_TerminateString(msg, &f) != ZOXQM_OK)) {
      s = ZOXQM_CORRUPT_MSG;
      break;
    }
    f.name = name;
    wanted &= ~(1u << i);
    if (made.fits) {
      made.nameAt[i] = static_cast<zoxqm_u16>(w.start + 1);
      if (!lentOnly) {
        made.fits = false;  // a value the message keeps: made afresh each time
      } else if (dt == zoxqmMsgData_WireReference) {
        // Lent from the bytes, unless a string had to be terminated apart.
        const auto* p = static_cast<const zoxqm_u8*>(f.data.buf);
        if (p > base && p < base + end)
          made.valueAt[i] = static_cast<zoxqm_u16>(p - base);
        else
          made.fits = false;
      }
    }
  }
  msg->wire_refs = lent;
  if (s != ZOXQM_OK) {
    for (zoxqm_u32 i = 0; i < n; ++i) fields[i] = zoxqmMsgField{};
    return s;
  }
  if (found != nullptr) *found = ((1u << n) - 1) & ~wanted;
  if (made.fits) {
    layout->prepared = prepared;
    layout->end = end;
    layout->skips = made.skips;
    std::memcpy(layout->skip, made.skip, sizeof made.skip[0] * made.skips);
    for (zoxqm_u32 i = 0; i < n; ++i) {
      layout->nameAt[i] = made.nameAt[i];
      layout->valueAt[i] = made.valueAt[i];
      layout->number[i] = made.number[i];
      layout->fields[i] = fields[i];
    }
    std::memcpy(layout->bytes + ZOXQMMSG_HEADER_SIZE, base + ZOXQMMSG_HEADER_SIZE,
                end - ZOXQMMSG_HEADER_SIZE);
  }
  return ZOXQM_OK;
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmMsg_GetEnvelopeField(zoxqmMsg msg, const char* name, zoxqmMsgField* field) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (name == nullptr || field == nullptr) return ZOXQM_INVALID_ARG;
  if (msg->data_off == 0 && !in_edit(msg)) return ZOXQM_NOT_FOUND;
  // The value is lent, not kept: a pointer into the bytes would make the
  // next change copy them, and readers of these fields change the message
  // right after (a hop counted up).
  const zoxqm_u32 lent = msg->wire_refs;
  auto get = [&] { return _zoxqmMsg_GetFieldEx(msg, name, field, 0, ZOXQM_FALSE); };
  const zoxqm_status s = in_edit(msg) ? get() : in_envelope(msg, get);
  msg->wire_refs = lent;
  return s;
}

zoxqm_status _zoxqmMsg_SetEnvelopeField(zoxqmMsg msg, const zoxqmMsgField* field) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (field == nullptr || field->name == nullptr) return ZOXQM_INVALID_ARG;
  if (field->id != 0 || owned_by_views(field->name)) return ZOXQM_NOT_PERMITTED;
  return change_envelope(msg, [&] {
    zoxqm_status s = ensure_index(msg);
    if (s != ZOXQM_OK) return s;
    zoxqm_u32 idx = 0;
    if (find_field(msg, field->name, 0, idx) == ZOXQM_OK) return zoxqmMsg_UpdateField(msg, field);
    if ((s = zoxqmMsg_AddField(msg, field)) == ZOXQM_OK && !in_edit(msg)) move_before_data(msg);
    return s;
  });
}

zoxqm_status _zoxqmMsg_RemoveEnvelopeField(zoxqmMsg msg, const char* name) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (name == nullptr) return ZOXQM_INVALID_ARG;
  if (owned_by_views(name)) return ZOXQM_NOT_PERMITTED;
  if (msg->data_off == 0 && !in_edit(msg)) return ZOXQM_NOT_FOUND;
  const zoxqm_status s = _zoxqmMsg_CopyIfNeeded(msg);
  if (s != ZOXQM_OK) return s;
  auto remove = [&] { return zoxqmMsg_RemoveFieldEx(msg, name, 0); };
  return in_edit(msg) ? remove() : in_envelope(msg, remove);
}

zoxqm_status _zoxqmMsg_SetEnvelopeReply(zoxqmMsg msg, const char* reply) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (reply == nullptr) return zoxqmMsg_SetReplySubject(msg, nullptr);
  const std::size_t n = std::strlen(reply);
  if (n == 0 || n > kMaxEnvelopeReply) return ZOXQM_INVALID_SUBJECT;
  const bool had = msg->data_off != 0 && msg->reply_off != 0;
  return change_envelope(msg, [&] {
    const zoxqm_status s = zoxqmMsg_UpdateStringEx(msg, "return", reply, 0);
    if (s == ZOXQM_OK && !had && !in_edit(msg)) move_before_data(msg);
    return s;
  });
}

zoxqm_status _zoxqmMsg_EditEnvelope(zoxqmMsg msg, _zoxqmMsgEnvelopeEdit edit, void* closure) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (edit == nullptr) return ZOXQM_INVALID_ARG;
  // Without an envelope each call makes its own; within an edit the outer
  // one holds the view.
  if (msg->data_off == 0 || in_edit(msg)) return edit(msg, closure);
  return in_envelope(msg, [&] {
    msg->flags |= kInEdit;
    const zoxqm_status s = edit(msg, closure);
    msg->flags &= ~kInEdit;
    data_last_again(msg);
    return s;
  });
}

zoxqm_status _zoxqmMsg_PrepareEnvelopeNames(_zoxqmMsgEnvelopeNames* prepared,
                                            const char* const* names, zoxqm_u32 n) {
  constexpr zoxqm_u32 kMaxNames = sizeof prepared->lengths / sizeof prepared->lengths[0];
  constexpr zoxqm_u32 kLengthSlots = sizeof prepared->byLength / sizeof prepared->byLength[0];
  if (prepared == nullptr || names == nullptr || n > kMaxNames) return ZOXQM_INVALID_ARG;
  *prepared = _zoxqmMsgEnvelopeNames{};
  for (zoxqm_u32 i = 0; i < n; ++i) {
    if (names[i] == nullptr) return ZOXQM_INVALID_ARG;
    prepared->lengths[i] = static_cast<zoxqm_u32>(std::strlen(names[i]) + 1);
    prepared->byLength[std::min(prepared->lengths[i], kLengthSlots - 1)] |= 1u << i;
  }
  prepared->names = names;
  prepared->n = n;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_GetEnvelopeFields(zoxqmMsg msg, const char* const* names, zoxqm_u32 n,
                                         zoxqmMsgField* fields) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (fields == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmMsgEnvelopeNames prepared;
  const zoxqm_status s = _zoxqmMsg_PrepareEnvelopeNames(&prepared, names, n);
  if (s != ZOXQM_OK) return s;
  return _zoxqmMsg_GetPreparedEnvelopeFields(msg, &prepared, fields);
}

zoxqm_status _zoxqmMsg_GetPreparedEnvelopeFields(zoxqmMsg msg,
                                                 const _zoxqmMsgEnvelopeNames* prepared,
                                                 zoxqmMsgField* fields) {
  return walk_envelope(msg, prepared, fields, nullptr);
}

zoxqm_status _zoxqmMsg_GetPreparedFields(zoxqmMsg msg, const _zoxqmMsgEnvelopeNames* prepared,
                                         zoxqmMsgField* fields) {
  constexpr zoxqm_u32 kLengthSlots = sizeof prepared->byLength / sizeof prepared->byLength[0];
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (prepared == nullptr || prepared->names == nullptr || fields == nullptr)
    return ZOXQM_INVALID_ARG;
  const char* const* names = prepared->names;
  const zoxqm_u32 n = prepared->n;
  for (zoxqm_u32 i = 0; i < n; ++i) fields[i] = zoxqmMsgField{};
  // The bounds the index would be built within, checked as its build
  // checks them.
  if (msg->mem_used > msg->mem_alloc ||
      std::uint64_t{msg->data_off} + ZOXQMMSG_HEADER_SIZE > msg->mem_used)
    return ZOXQM_CORRUPT_MSG;
  const zoxqm_u8* base = msg_bytes(msg);
  if (zoxqm::wire::load_u32(base + msg->data_off + 4) != ZOXQMMSG_MAGIC) return ZOXQM_CORRUPT_MSG;
  const zoxqm_u32 end = msg->mem_used;
  zoxqm_u32 wanted = (1u << n) - 1;
  zoxqm_status s = ZOXQM_OK;
  mw::Field w;
  // Every field is walked, the wanted ones found or not: a message whose
  // index would not build reads as one without fields, as by index.
  for (zoxqm_u32 pos = msg->data_off + ZOXQMMSG_HEADER_SIZE; pos < end; pos = w.end) {
    if (mw::walk_field(base, pos, end, w) != ZOXQM_OK) {
      s = ZOXQM_CORRUPT_MSG;
      break;
    }
    if (wanted == 0) continue;
    const char* name = reinterpret_cast<const char*>(base + w.start + 1);
    zoxqm_u32 i = n;
    for (zoxqm_u32 c = prepared->byLength[std::min(w.name_len, kLengthSlots - 1)] & wanted; c != 0;
         c &= c - 1) {
      const auto k = static_cast<zoxqm_u32>(__builtin_ctz(c));
      if (prepared->lengths[k] == w.name_len && name[0] == names[k][0] &&
          same_rest(name, names[k], w.name_len)) {
        i = k;
        break;
      }
    }
    if (i == n) continue;
    zoxqmMsgField f{};
    f.type = w.type;
    f.id = w.id;
    const zoxqm_u8* cur = base + w.type_off + 1;
    if (!read_unsigned(cur, w.type, f)) {
      const zoxqmMsgData_Decoder dec = _decoders[w.type];
      zoxqmMsgDataType dt = zoxqmMsgData_Primitive;
      if (dec == nullptr || dec(&cur, &f, &dt) != ZOXQM_OK) continue;  // passed over
      if (!merely_lent(f, dt) && _zoxqmMsg_MaintainField(msg, &f, dt) != ZOXQM_OK) continue;
      if (f.type == ZOXQMMSG_TYPE_STRING && _zoxqmMsg_TerminateString(msg, &f) != ZOXQM_OK)
        continue;
    }
    f.name = name;
    fields[i] = f;
    wanted &= ~(1u << i);
  }
  if (s != ZOXQM_OK)
    for (zoxqm_u32 i = 0; i < n; ++i) fields[i] = zoxqmMsgField{};
  return s;
}

zoxqm_status _zoxqmMsg_GetLaidOutEnvelopeFields(zoxqmMsg msg,
                                                const _zoxqmMsgEnvelopeNames* prepared,
                                                _zoxqmMsgEnvelopeLayout* layout,
                                                zoxqmMsgField* fields) {
  return walk_envelope(msg, prepared, fields, layout);
}

zoxqm_status _zoxqmMsg_FindLaidOutEnvelopeFields(zoxqmMsg msg,
                                                 const _zoxqmMsgEnvelopeNames* prepared,
                                                 _zoxqmMsgEnvelopeLayout* layout,
                                                 zoxqmMsgField* fields, zoxqm_u32* found) {
  if (found == nullptr) return ZOXQM_INVALID_ARG;
  return walk_envelope(msg, prepared, fields, layout, found);
}

zoxqm_u32 _zoxqmMsg_EncodeU32Field(zoxqm_u8* out, zoxqm_u32 room, const char* name,
                                   zoxqm_u32 value) {
  if (out == nullptr || name == nullptr) return 0;
  const std::size_t len = std::strlen(name);
  if (len == 0 || len > 64) return 0;
  // nameLength, the name and its NUL, UINT, the width 4, the value: the
  // form a U32 field is added in.
  const auto nl = static_cast<zoxqm_u32>(len + 1);
  const zoxqm_u32 size = 1 + nl + 2 + 4;
  if (room < size) return 0;
  out[0] = static_cast<zoxqm_u8>(nl);
  std::memcpy(out + 1, name, nl);
  out[1 + nl] = ZOXQMMSG_TYPE_UINT;
  out[2 + nl] = 4;
  zoxqm::wire::store_u32(out + 3 + nl, value);
  return size;
}

zoxqm_status _zoxqmMsg_AddEnvelopeU32(zoxqmMsg msg, const char* name, zoxqm_u32 value) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  zoxqm_u8 f[1 + 65 + 2 + 4];
  const zoxqm_u32 size = _zoxqmMsg_EncodeU32Field(f, sizeof f, name, value);
  if (size == 0) return ZOXQM_INVALID_ARG;
  return insert_before_data(msg, f, size);
}

zoxqm_status _zoxqmMsg_DeferEnvelopeU32(zoxqmMsg msg, const char* name, zoxqm_u32 value) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (name == nullptr) return ZOXQM_INVALID_ARG;
  const std::size_t len = std::strlen(name);
  if (len == 0 || len > 64) return ZOXQM_INVALID_ARG;
  if (msg->data_off == 0 || in_edit(msg)) return ZOXQM_NOT_FOUND;
  // Checked now, so that writing it later can fail only for memory.
  if (data_field_start(msg) == 0) return ZOXQM_NOT_PERMITTED;
  if (msg->env_deferred != 0 && msg->env_deferred_name != name &&
      std::strcmp(msg->env_deferred_name, name) != 0)
    return ZOXQM_NOT_PERMITTED;
  msg->env_deferred_name = name;
  msg->env_deferred_value = value;
  msg->env_deferred = 1;
  msg->e_flags |= ZOXQMMSG_ENV_CHECK;  // as the insertion marks it
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_WriteDeferredEnvelope(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (msg->env_deferred == 0) return ZOXQM_OK;
  zoxqm_u8 f[1 + 65 + 2 + 4];
  const zoxqm_u32 size =
      _zoxqmMsg_EncodeU32Field(f, sizeof f, msg->env_deferred_name, msg->env_deferred_value);
  // No longer waiting while it is written (the insertion would write it
  // first otherwise); waiting again if that fails.
  msg->env_deferred = 0;
  const zoxqm_status s = size == 0 ? ZOXQM_INVALID_ARG : insert_before_data(msg, f, size);
  if (s != ZOXQM_OK) msg->env_deferred = 1;
  return s;
}

zoxqm_bool _zoxqmMsg_DropDeferredEnvelopeU32(zoxqmMsg msg, const char* name) {
  if (!ZOXQMMSG_VALID(msg) || msg->env_deferred == 0 || name == nullptr ||
      std::strcmp(msg->env_deferred_name, name) != 0)
    return ZOXQM_FALSE;
  msg->env_deferred = 0;
  return ZOXQM_TRUE;
}

zoxqm_status _zoxqmMsg_CheckEnvelopeFields(const void* fields, zoxqm_u32 len) {
  if (fields == nullptr || len == 0) return ZOXQM_INVALID_ARG;
  // Whole fields, none of those the views lay out: the message stays one
  // that walks.
  const auto* b = static_cast<const zoxqm_u8*>(fields);
  mw::Field w;
  for (zoxqm_u32 pos = 0; pos < len; pos = w.end) {
    if (mw::walk_field(b, pos, len, w) != ZOXQM_OK || w.name_len < 2 || w.id != 0)
      return ZOXQM_INVALID_ARG;
    // "sub", "data" and "return", told by their lengths first.
    const char* name = reinterpret_cast<const char*>(b + w.start + 1);
    if ((w.name_len == 4 || w.name_len == 5 || w.name_len == 7) && owned_by_views(name))
      return ZOXQM_INVALID_ARG;
  }
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_AddEnvelopeFields(zoxqmMsg msg, const void* fields, zoxqm_u32 len) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  const zoxqm_status s = _zoxqmMsg_CheckEnvelopeFields(fields, len);
  if (s != ZOXQM_OK) return s;
  return insert_before_data(msg, static_cast<const zoxqm_u8*>(fields), len);
}

zoxqm_status _zoxqmMsg_AddCheckedEnvelopeFields(zoxqmMsg msg, const void* fields, zoxqm_u32 len) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (fields == nullptr || len == 0) return ZOXQM_INVALID_ARG;
  return insert_before_data(msg, static_cast<const zoxqm_u8*>(fields), len);
}

ZOXQM_SEND_PATH zoxqm_status _zoxqmMsg_StampEnvelopeFields(zoxqmMsg msg, const void* fields,
                                                           zoxqm_u32 len, zoxqm_u8 view,
                                                           _zoxqmMsgStamped* out) {
  constexpr zoxqm_u8 kViews =
      ZOXQMMSG_ENV_QMRD | ZOXQMMSG_ENV_QMCM | ZOXQMMSG_ENV_QMTX | ZOXQMMSG_ENV_UFO;
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  const bool oneView = (view & kViews) == view && view != 0 && (view & (view - 1)) == 0;
  if (fields == nullptr || len == 0 || out == nullptr || !oneView) return ZOXQM_INVALID_ARG;
  const zoxqm_status s = insert_before_data(msg, static_cast<const zoxqm_u8*>(fields), len);
  if (s != ZOXQM_OK) return s;
  // The insertion wrote any field that waited first and stamped length
  // and magic after: the bytes are read as they stand.
  msg->e_flags = static_cast<zoxqm_u8>((msg->e_flags | view) & ~ZOXQMMSG_ENV_CHECK);
  out->bytes = msg_bytes(msg);
  out->size = msg->mem_used;
  out->data_size = msg->mem_used - msg->data_off;
  out->others = static_cast<zoxqm_u8>(msg->e_flags & kViews & ~view);
  return ZOXQM_OK;
}

namespace {

// "sub" as this library writes it, in front of the subject's wire form.
constexpr zoxqm_u8 kSubHeader[7] = {4, 's', 'u', 'b', 0, ZOXQMMSG_TYPE_SUBJECT, 121};

// The longest wire form zoxqmMsg_SetSendSubject takes for this subject:
// more for an inbox ("_INBOX" as the first token).
zoxqm_u32 send_subject_limit(const zoxqm_u8* wire) {
  static constexpr zoxqm_u8 kInboxToken[8] = {8, '_', 'I', 'N', 'B', 'O', 'X', 0};
  const bool inbox = wire[2] > 0 && std::memcmp(wire + 3, kInboxToken, sizeof kInboxToken) == 0;
  return static_cast<zoxqm_u32>(inbox ? kMaxInboxSubject : kMaxSendSubject);
}

// Envelope positions at or beyond `from` move by `by` bytes.
void shift_positions(__zoxqmMsg* m, zoxqm_u32 from, std::int64_t by) {
  for (zoxqm_u32* off : {&m->reply_off, &m->type_off, &m->did_off, &m->encoding_off})
    if (*off >= from) *off = static_cast<zoxqm_u32>(*off + by);
}

}  // namespace

zoxqm_status _zoxqmMsg_ReaddressEnvelope(zoxqmMsg msg, const zoxqm_u8* sendSubject,
                                         const void* fields, zoxqm_u32 len) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (sendSubject == nullptr || (len > 0 && fields == nullptr)) return ZOXQM_INVALID_ARG;
  if (!_zoxqmSubject_IsValidSubject(sendSubject)) return ZOXQM_INVALID_SUBJECT;
  const zoxqm_u32 newLen = zoxqm::wire::load_u16(sendSubject);
  if (newLen > send_subject_limit(sendSubject)) return ZOXQM_INVALID_SUBJECT;
  if (msg->data_off == 0 || in_edit(msg) || msg->subj_off == 0) return ZOXQM_NOT_FOUND;
  // Only the layout this library writes is edited as bytes: "sub" with its
  // value in the two-byte form, "mtype" present (the setter would add it),
  // "data" last in its own form, "sub" in front of it.
  const zoxqm_u32 subj = msg->subj_off;
  const zoxqm_u32 at = data_field_start(msg);
  zoxqm_u8* p = msg_bytes(msg);
  if (at == 0 || msg->type_off == 0 || subj < ZOXQMMSG_HEADER_SIZE + sizeof kSubHeader ||
      subj + 2 > at ||
      std::memcmp(p + subj - sizeof kSubHeader, kSubHeader, sizeof kSubHeader) != 0)
    return ZOXQM_NOT_PERMITTED;
  const zoxqm_u32 oldLen = zoxqm::wire::load_u16(p + subj);
  if (oldLen < 3 || subj + oldLen > at) return ZOXQM_NOT_PERMITTED;
  // A field that waits was given first and goes first.
  zoxqm_u8 waiting[1 + 65 + 2 + 4];
  zoxqm_u32 waitingLen = 0;
  if (msg->env_deferred != 0) {
    waitingLen = _zoxqmMsg_EncodeU32Field(waiting, sizeof waiting, msg->env_deferred_name,
                                          msg->env_deferred_value);
    if (waitingLen == 0) return ZOXQM_INVALID_ARG;
  }
  const zoxqm_u32 add = waitingLen + len;
  const std::int64_t grow = std::int64_t{newLen} - oldLen + add;
  const std::int64_t size = std::int64_t{msg->mem_used} + grow;
  if (size > 0x7FFFFFFF) return ZOXQM_NO_MEMORY;
  const zoxqm_u32 rest = subj + oldLen;  // the envelope after "sub"
  const zoxqm_u32 used = msg->mem_used;
  if (msg->wire_refs != 0 || buf_refs(msg->wire) > 1) {
    // Shared bytes (another record still reads them): the private copy is
    // laid out in its new form at once.
    const BufferPiece pieces[] = {{nullptr, 0, subj},
                                  {sendSubject, 0, newLen},
                                  {nullptr, rest, at - rest},
                                  {waiting, 0, waitingLen},
                                  {static_cast<const zoxqm_u8*>(fields), 0, len},
                                  {nullptr, at, used - at}};
    if (copy_pieces_to_new_buffer(msg, static_cast<zoxqm_u32>(size), pieces,
                                  sizeof pieces / sizeof pieces[0]) != ZOXQM_OK)
      return ZOXQM_NO_MEMORY;
  } else {
    if (grow > 0 && msg->mem_alloc - used < grow &&
        zoxqmMsg_Expand(msg, static_cast<zoxqm_i32>(grow)) != ZOXQM_OK)
      return ZOXQM_NO_MEMORY;
    p = msg_bytes(msg);
    // The data moves by the whole change, the envelope between "sub" and
    // "data" by the subject's: whichever moves towards the other goes
    // first, so neither is written over before it moved.
    const std::int64_t bySubject = std::int64_t{newLen} - oldLen;
    auto moveRest = [&] { std::memmove(p + rest + bySubject, p + rest, at - rest); };
    if (bySubject > 0) {
      std::memmove(p + at + grow, p + at, used - at);
      moveRest();
    } else {
      moveRest();
      std::memmove(p + at + grow, p + at, used - at);
    }
    std::memcpy(p + subj, sendSubject, newLen);
    std::memcpy(p + at + bySubject, waiting, waitingLen);
    if (len > 0) std::memcpy(p + at + bySubject + waitingLen, fields, len);
  }
  shift_positions(msg, rest, std::int64_t{newLen} - oldLen);
  msg->mem_used = static_cast<zoxqm_u32>(size);
  msg->data_off = static_cast<zoxqm_u32>(msg->data_off + grow);
  msg->env_deferred = 0;
  // The data message moved: its index is built afresh when next needed.
  msg->fields_valid = 0;
  if (add > 0) msg->e_flags |= ZOXQMMSG_ENV_CHECK;  // as the insertion marks it
  _zoxqmMsg_StampMagicAndLength(msg);
  return ZOXQM_OK;
}

namespace {

// The field at `start` in front of "data" is a U32 of that name as
// _zoxqmMsg_AddEnvelopeU32 writes it: its value is set over its four
// bytes. ZOXQM_NOT_FOUND for a field of another name.
zoxqm_status set_u32_at(zoxqmMsg msg, zoxqm_u32 start, zoxqm_u32 end, const char* name,
                        zoxqm_u32 nl, zoxqm_u32 value) {
  const zoxqm_u8* base = msg_bytes(msg);
  mw::Field w;
  if (mw::walk_field(base, start, end, w) != ZOXQM_OK) return ZOXQM_CORRUPT_MSG;
  if (w.name_len != nl || std::memcmp(base + w.start + 1, name, nl) != 0) return ZOXQM_NOT_FOUND;
  // nameLength, the name and its NUL, UINT, the width 4, the value.
  if (w.id != 0 || w.type != ZOXQMMSG_TYPE_UINT || w.end - w.type_off != 6 ||
      base[w.type_off + 1] != 4)
    return ZOXQM_NOT_PERMITTED;
  const zoxqm_u32 at = w.type_off + 2;
  // Offsets hold across the copy; the pointer does not.
  if (_zoxqmMsg_CopyIfNeeded(msg) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  zoxqm::wire::store_u32(msg_bytes(msg) + at, value);
  return ZOXQM_OK;
}

}  // namespace

zoxqm_status _zoxqmMsg_SetFoundEnvelopeU32(zoxqmMsg msg, const char* name, const char* found,
                                           zoxqm_u32 value) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (name == nullptr) return ZOXQM_INVALID_ARG;
  const std::size_t len = std::strlen(name);
  if (len == 0 || len > 64) return ZOXQM_INVALID_ARG;
  if (found == nullptr || msg->data_off == 0 || in_edit(msg) || msg->mem_used > msg->mem_alloc)
    return ZOXQM_NOT_FOUND;
  // A field given since the walk moves the bytes `found` points into: the
  // check below then finds it outside and answers ZOXQM_NOT_FOUND.
  if (msg->env_deferred != 0) {
    const zoxqm_status w = _zoxqmMsg_WriteDeferredEnvelope(msg);
    if (w != ZOXQM_OK) return w;
  }
  const zoxqm_u32 end = data_field_start(msg);
  if (end == 0) return ZOXQM_NOT_PERMITTED;
  // The name follows its length byte; compared as addresses, so that a
  // pointer into other bytes is refused, not followed.
  const auto base = reinterpret_cast<std::uintptr_t>(msg_bytes(msg));
  const auto name_at = reinterpret_cast<std::uintptr_t>(found);
  if (name_at <= base + ZOXQMMSG_HEADER_SIZE || name_at >= base + end) return ZOXQM_NOT_FOUND;
  const auto start = static_cast<zoxqm_u32>(name_at - base - 1);
  // What does not read as a field there is no field found there.
  const zoxqm_status s = set_u32_at(msg, start, end, name, static_cast<zoxqm_u32>(len + 1), value);
  return s == ZOXQM_CORRUPT_MSG ? ZOXQM_NOT_FOUND : s;
}

zoxqm_status _zoxqmMsg_SetEnvelopeU32(zoxqmMsg msg, const char* name, zoxqm_u32 value) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (name == nullptr) return ZOXQM_INVALID_ARG;
  const std::size_t len = std::strlen(name);
  if (len == 0 || len > 64) return ZOXQM_INVALID_ARG;
  if (msg->data_off == 0 || in_edit(msg) || msg->mem_used > msg->mem_alloc) return ZOXQM_NOT_FOUND;
  if (msg->env_deferred != 0) {
    const zoxqm_status w = _zoxqmMsg_WriteDeferredEnvelope(msg);
    if (w != ZOXQM_OK) return w;
  }
  const zoxqm_u32 end = data_field_start(msg);
  if (end == 0) return ZOXQM_NOT_PERMITTED;
  const auto nl = static_cast<zoxqm_u32>(len + 1);
  const zoxqm_u8* base = msg_bytes(msg);
  mw::Field w;
  for (zoxqm_u32 pos = ZOXQMMSG_HEADER_SIZE; pos < end; pos = w.end) {
    if (mw::walk_field(base, pos, end, w) != ZOXQM_OK) return ZOXQM_CORRUPT_MSG;
    if (w.name_len != nl || std::memcmp(base + w.start + 1, name, nl) != 0) continue;
    return set_u32_at(msg, pos, end, name, nl, value);
  }
  return ZOXQM_NOT_FOUND;
}

}  // extern "C"
