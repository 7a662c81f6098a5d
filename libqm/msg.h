// The message record and the internal calls that the rest of the library
// (field access, the envelope, transports, dispatch, the daemon) uses on it.
//
// A message is its wire form inside a reference-counted buffer, plus a field
// index built on demand, a map from field identifiers to index positions,
// the storage it keeps for values it handed out, and the rules that say who
// may destroy it. A message is used by one thread at a time; only the
// reference count may change from several threads, and only once ref_lock
// exists (made by Detach and for advisories).
#pragma once

#include "libqm/buffer.h"
#include "libqm/dpa.h"
#include "libqm/dpq.h"
#include "libqm/i32map.h"
#include "libqm/sd_thread.h"
#include "zoxqm/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZOXQMMSG_MAGIC 0x9955EEAAu
#define ZOXQMMSG_DEAD_MAGIC 0xEEEEEEEEu
#define ZOXQMMSG_HEADER_SIZE 8u
// Index entries held inside the record, so small messages allocate none.
#define ZOXQMMSG_INLINE_FIELDS 16u

// One entry of the field index.
typedef struct _fieldSkipRec {
  zoxqm_u32 name_index;  // offset from the start of the whole message of
                         // the first name byte (the field starts one earlier)
  zoxqm_u32 name_len;    // name bytes including the NUL; 0 for none
  zoxqm_u32 name_skip;   // the nameLength byte: name_len + 2 with an id
  zoxqm_u16 id;          // 0 for none
} _fieldSkipRec;

// A reference mark: the counts of held storage when it was set.
typedef struct _zoxqmMsgRefMark {
  zoxqm_u32 malloc_mark;
  zoxqm_u32 buffer_mark;
  zoxqm_u32 submsg_mark;
  zoxqm_u32 wire_refs;
} _zoxqmMsgRefMark;

typedef struct __zoxqmMsg {
  zoxqm_u32 magic;          // ZOXQMMSG_MAGIC while valid, dead magic after
  _zoxqmBuffer wire;        // the buffer holding the wire form
  zoxqm_u32 wire_off;       // the message's offset in the buffer's bytes
  zoxqm_u32 refs;           // reference count (under ref_lock once it exists)
  zoxqm_u32 data_off;       // 0, or in the data view the data message's offset
  _zoxqmI32Map id_map;      // field identifier -> index position; lazily
  _zoxqmDpq ref_marks;      // stack of _zoxqmMsgRefMark*; made at first mark
  _zoxqmDpa mem_refs;       // allocations kept for values handed out
  _zoxqmDpa buffer_refs;    // former wire buffers kept for values handed out
  _zoxqmDpa submsg_refs;    // sub-messages handed out
  zoxqm_u32 wire_refs;      // values handed out that point into the wire
  zoxqm_u32 mem_alloc;      // buffer bytes at the message's disposal from wire_off
  zoxqm_u32 mem_used;       // length of the whole message
  _fieldSkipRec* fields;    // the index: fieldList or an allocation
  zoxqm_u32 fields_alloc;
  zoxqm_u32 fields_used;
  zoxqm_u8 fields_valid;    // the index matches the bytes
  zoxqm_u8 can_destroy;     // the application may destroy this handle
  zoxqm_u8 e_flags;         // envelope marker bits
  zoxqm_u32 subj_off, reply_off, type_off, did_off;  // envelope positions
  zoxqm_u8 ref_lock_inuse;
  ___zoxqmMutex* ref_lock;  // guards refs once the message is shared
  zoxqm_u32 flags;          // bit 0: the queue-limit advisory
  _fieldSkipRec fieldList[ZOXQMMSG_INLINE_FIELDS];
  // Delivery attributes that the daemon keeps with a message.
  zoxqm_ipport16 port;
  zoxqm_ipaddr32 source;
  zoxqm_ipaddr32 destination;
  zoxqm_u8 localOnly;
  zoxqm_u8 marked;
  zoxqm_u32 encoding_off;
  zoxqm_u32 clientId;
  zoxqm_ipport16 dstPort;
  zoxqm_ipport16 srcPort;
  zoxqmId eventId;          // the listener event that delivered it
  void* closure;            // that listener's closure
  zoxqm_u8 fromVtq;
  struct _zoxqmPoolBlockRec_tag* block;  // the message pool's; NULL if heap
} __zoxqmMsg;

// True for a live handle.
#define ZOXQMMSG_VALID(m) ((m) != NULL && (m)->magic == ZOXQMMSG_MAGIC)

// --- Creation ----------------------------------------------------------------

// A message over the bytes at offset inside buffer, without copying: retains
// the buffer; length and allocation come from the length word; the index is
// built when first needed. ZOXQM_INVALID_MSG for a wrong magic,
// ZOXQM_CORRUPT_MSG for a length word below 8 or beyond the buffer.
zoxqm_status _zoxqmMsg_CreateFromBuffer(zoxqmMsg* msg, _zoxqmBuffer buffer, zoxqm_u32 offset);
zoxqm_status _zoxqmMsg_CreateFromBufferUnlocked(zoxqmMsg* msg, _zoxqmBuffer buffer,
                                                zoxqm_u32 offset);
// A second record over orig's buffer (orig is stamped first).
zoxqm_status _zoxqmMsg_CopyShell(zoxqmMsg* msg, zoxqmMsg orig);

// --- Lifetime ----------------------------------------------------------------

// Add or drop a reference (under ref_lock when it exists); the last release
// frees the message and everything it holds.
void _zoxqmMsg_Retain(zoxqmMsg msg);
void _zoxqmMsg_Release(zoxqmMsg msg);
// Makes ref_lock unless it exists; ZOXQM_NO_MEMORY on failure.
zoxqm_status _zoxqmMsg_CreateLock(zoxqmMsg msg);
void _zoxqmMsg_DisableDestroy(zoxqmMsg msg);
void _zoxqmMsg_EnableDestroy(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_CanDestroy(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_Detached(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_NotDetached(zoxqmMsg msg);

// --- Bytes and index ---------------------------------------------------------

// Shrinks the allocation to the bytes in use.
zoxqm_status _zoxqmMsg_Fit(zoxqmMsg msg);
// Stamps and returns the wire buffer (NULL for NULL), for writers that send
// straight from it.
_zoxqmBuffer _zoxqmMsg_Buffer(zoxqmMsg msg);
// Writes length and magic at wire_off (and at the data message in the data
// view). NULL is ignored.
void _zoxqmMsg_StampMagicAndLength(zoxqmMsg msg);
// Builds the field index of the current view. ZOXQM_CORRUPT_MSG for
// malformed bytes, ZOXQM_NO_MEMORY when the index cannot grow.
zoxqm_status _zoxqmMsg_GenerateFieldList(zoxqmMsg msg);
// Reads the field at index position idx: runs the decoder of its type byte
// on its bytes and makes the message keep what the value needs. With
// needName the name points into the wire (one more wire reference).
// ZOXQM_NOT_FOUND for idx beyond the fields, ZOXQM_INVALID_TYPE when the
// type has no decoder, the decoder's status otherwise.
zoxqm_status _zoxqmMsg_DecodeField(zoxqmMsg msg, zoxqm_u32 idx, zoxqmMsgField* field,
                                   zoxqm_bool needName);

void _zoxqmMsg_SetLimitExceeded(zoxqmMsg msg);
void _zoxqmMsg_ClearLimitExceeded(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_LimitExceeded(zoxqmMsg msg);

// --- Storage handed out and copy-on-write -------------------------------------

// The message takes over block (a zoxqmMsgData_Malloc allocation); when it
// cannot record it, it frees the block and gives ZOXQM_NO_MEMORY.
zoxqm_status _zoxqmMsg_MaintainMallocBuffer(zoxqmMsg msg, void* block);
// Makes the message keep what a decoded or converted value in field holds
// (see zoxqmMsgDataType). For a MSG or MSGARRAY wire reference the nested
// messages become records of their own, put into field in place of the
// pointers.
zoxqm_status _zoxqmMsg_MaintainField(zoxqmMsg msg, zoxqmMsgField* field,
                                     zoxqmMsgDataType dataType);
// Moves the message to a private buffer when values point into its bytes or
// the buffer is shared. ZOXQM_NO_MEMORY when the copy cannot be made.
zoxqm_status _zoxqmMsg_CopyIfNeeded(zoxqmMsg msg);
// Moves the message to a new buffer of mem_alloc + additional bytes; every
// value handed out keeps the old buffer alive until its mark is cleared.
zoxqm_status _zoxqmMsg_CopyBuffer(zoxqmMsg msg, zoxqm_u32 additional);

// --- The message record pool ----------------------------------------------------

// The pool of message records (1000 a block), made at library open and
// destroyed at close; ZOXQM_NO_MEMORY when it cannot be made. Without it
// records are plain zeroed allocations. Called under the library lock.
zoxqm_status _zoxqmMsg_CreatePool(void);
void _zoxqmMsg_DestroyPool(void);
// Statistics of the pool: bytes held; chunks made and chunks free.
zoxqm_u64 _zoxqmMsg_PoolMemory(zoxqm_u32* allocated, zoxqm_u32* free_chunks);

#ifdef __cplusplus
}
#endif
