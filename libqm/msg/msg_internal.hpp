// Helpers shared by the message object's source files.
#pragma once

#include "libqm/msg/msg.h"

namespace zoxqm::msg {

inline zoxqm_u8* buf_bytes(_zoxqmBuffer b) { return static_cast<zoxqm_u8*>(b->data); }
inline zoxqm_u32 buf_size(_zoxqmBuffer b) { return b->size; }
// The buffer's reference count, read under its lock: another thread (the
// stream that sends from it) may be letting go of it meanwhile.
zoxqm_u32 buf_refs(_zoxqmBuffer b);
void buf_retain(_zoxqmBuffer b);

// The first byte of the message (its header).
inline zoxqm_u8* msg_bytes(const __zoxqmMsg* m) { return buf_bytes(m->wire) + m->wire_off; }

// A zeroed record with magic, one reference, destroyable, inline index.
__zoxqmMsg* new_record();
void free_record(__zoxqmMsg* m);

// The first piece of a field index (ZOXQMMSG_INDEX_CHUNK_FIELDS entries,
// contents undefined), or nullptr when memory runs out.
_fieldSkipRec* new_index_chunk();
// Gives the index back, whatever its form, and leaves the message without
// one (invalid, no entries).
void free_index(__zoxqmMsg* m);

// An empty list for the values a message keeps (sub-messages, allocations,
// former buffers): record and first slot pooled, so a message that keeps
// one value allocates nothing.
_zoxqmDpa new_ref_list();

// Frees everything acquired since mark (allocations newest first,
// sub-messages, retained buffers); arrays that become empty are destroyed;
// wire_refs is lowered to the mark's.
void clear_to_mark(__zoxqmMsg* m, const _zoxqmMsgRefMark& mark);

// Moves the message to a new private buffer of size bytes (at least
// mem_used) holding its bytes; values handed out keep the old buffer alive.
// With a gap, the bytes from gap_at on land gap bytes later (size at least
// mem_used + gap), and the gap is left for the caller to fill: an insertion
// into shared bytes copies them once instead of copying, then moving.
zoxqm_status copy_to_new_buffer(__zoxqmMsg* m, zoxqm_u32 size, zoxqm_u32 gap_at = 0,
                                zoxqm_u32 gap = 0);

// A piece of a message's new bytes: len bytes of `bytes`, or of the
// message's own bytes from offset `from` when bytes is NULL.
struct BufferPiece {
  const zoxqm_u8* bytes;
  zoxqm_u32 from, len;
};
// Moves the message to a new private buffer of size bytes holding the
// pieces back to back: an edit of shared bytes in several places (a field
// replaced, others inserted) copies them once. ZOXQM_INVALID_ARG for pieces
// beyond the message or larger than size in all, ZOXQM_NO_MEMORY.
zoxqm_status copy_pieces_to_new_buffer(__zoxqmMsg* m, zoxqm_u32 size, const BufferPiece* pieces,
                                       zoxqm_u32 n);
// Makes nb, a new buffer of size bytes holding the message from its start,
// the message's buffer; values handed out keep the old buffer alive.
// ZOXQM_NO_MEMORY (nb released, the message unchanged).
zoxqm_status adopt_buffer(__zoxqmMsg* m, _zoxqmBuffer nb, zoxqm_u32 size);

// Grows a message that needs more than `need` free bytes: up to the end of
// the area its bytes lie in when that gives the room (nothing moves, and
// nothing new is taken), else by the larger of need and the current
// allocation, so that growing field by field stays linear. A message that
// gains a field or two (a relay's stamp, a scheduler's subject) thereby
// keeps the area it arrived in instead of moving to one twice its size,
// which a message held for long (a backlog) would otherwise keep as well.
// ZOXQM_NO_MEMORY when the size would pass 4 GiB or memory runs out.
zoxqm_status grow_for(__zoxqmMsg* m, zoxqm_u64 need);

// Gives a message without an index its first chunk, else doubles the
// index (the chunk's entries move to an allocation). False when memory
// runs out (the index is unchanged).
bool grow_index(__zoxqmMsg* m);

// Runs edit in the envelope view of a message in the data view and switches
// back; an edit's failure is reported after the view is restored.
template <typename Edit>
zoxqm_status in_envelope(__zoxqmMsg* m, Edit edit) {
  zoxqm_status s = _zoxqmMsg_ConvertDataToEnvelope(m);
  if (s != ZOXQM_OK) return s;
  const zoxqm_status es = edit();
  s = _zoxqmMsg_ConvertEnvelopeToData(m);
  return es != ZOXQM_OK ? es : s;
}

}  // namespace zoxqm::msg
