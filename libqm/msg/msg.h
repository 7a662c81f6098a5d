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

#include "libqm/containers/buffer.h"
#include "libqm/containers/dpa.h"
#include "libqm/containers/dpq.h"
#include "libqm/containers/i32map.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/platform/sd_thread.h"
#include "zoxqm/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZOXQMMSG_MAGIC 0x9955EEAAu
#define ZOXQMMSG_DEAD_MAGIC 0xEEEEEEEEu
#define ZOXQMMSG_HEADER_SIZE 8u
// Index entries in the first piece of a message's field index: a pooled
// 256-byte chunk (its last 8 bytes hold the pool's block address), taken
// when the index is first built or a field first added. A larger index is
// a plain allocation.
#define ZOXQMMSG_INDEX_CHUNK_FIELDS 15u
#define ZOXQMMSG_INDEX_CHUNK_BYTES 256u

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
  // The first two cache lines hold everything that making, reading the
  // envelope of and posting a received message writes; a pooled record is
  // 64-byte aligned. A message is often made on one thread and dispatched
  // and freed on another: the line after these is written by the thread
  // that reads the fields (what values handed out hold) or not at all
  // while the message is in flight, so it does not travel back with each
  // new message.
  zoxqm_u32 magic;               // ZOXQMMSG_MAGIC while valid, dead magic after
  zoxqm_u32 refs;                // reference count (under ref_lock once it exists)
  _zoxqmBuffer wire;             // the buffer holding the wire form
  zoxqm_u32 wire_off;            // the message's offset in the buffer's bytes
  zoxqm_u32 data_off;            // 0, or in the data view the data message's offset
  zoxqm_u32 mem_alloc;           // buffer bytes at the message's disposal from wire_off
  zoxqm_u32 mem_used;            // length of the whole message
  zoxqmId eventId;               // the listener event that delivered it
  zoxqm_u32 flags;               // bit 0: the queue-limit advisory; bit 1: daemon-made;
                                 // bit 2: an envelope edit runs (msg_envelope_fields.cpp)
  void* closure;                 // that listener's closure
  struct __zoxqmMsg* queueNext;  // the queue's link while posted (the queue's)
  _fieldSkipRec* fields;         // the index: NULL, a pooled chunk or an allocation
  zoxqm_u32 fields_alloc;        // 0, ZOXQMMSG_INDEX_CHUNK_FIELDS for the chunk, or more
  zoxqm_u32 fields_used;
  zoxqm_u32 subj_off, reply_off, type_off, did_off;  // envelope positions
  zoxqm_u32 encoding_off;
  zoxqm_u32 wire_refs;  // values handed out that point into the wire
  // Delivery attributes that the daemon keeps with a message.
  zoxqm_ipaddr32 source;
  zoxqm_ipaddr32 destination;
  zoxqm_u32 clientId;
  zoxqm_ipport16 port;
  zoxqm_ipport16 dstPort;
  zoxqm_ipport16 srcPort;
  zoxqm_u8 localOnly;
  zoxqm_u8 marked;
  zoxqm_u8 fromVtq;
  zoxqm_u8 fields_valid;  // the index matches the bytes
  zoxqm_u8 can_destroy;   // the application may destroy this handle
  zoxqm_u8 e_flags;       // envelope marker bits
  zoxqm_u8 ref_lock_inuse;
  // A U32 envelope field given but not yet written in front of "data"
  // (_zoxqmMsg_DeferEnvelopeU32): 1 while it waits, its value here and its
  // name in the third line.
  zoxqm_u8 env_deferred;
  zoxqm_u32 env_deferred_value;
  // Third line: what a message holds besides its bytes (read, and set
  // only by messages that hold such things), and the pool's block.
  _zoxqmI32Map id_map;                   // field identifier -> index position; lazily
  _zoxqmDpq ref_marks;                   // stack of _zoxqmMsgRefMark*; made at first mark
  _zoxqmDpa mem_refs;                    // allocations kept for values handed out
  _zoxqmDpa buffer_refs;                 // former wire buffers kept for values handed out
  _zoxqmDpa submsg_refs;                 // sub-messages handed out
  ___zoxqmMutex* ref_lock;               // guards refs once the message is shared
  struct _zoxqmPoolBlockRec_tag* block;  // the message pool's; NULL if heap
  const char* env_deferred_name;         // read only while env_deferred
  // The field index lives apart (see ZOXQMMSG_INDEX_CHUNK_FIELDS): a message
  // that is only held and passed on (a backlog waiting for a taker, a
  // relayed message) never builds one and takes three lines in all.
} __zoxqmMsg;

// True for a live handle.
#define ZOXQMMSG_VALID(m) ((m) != NULL && (m)->magic == ZOXQMMSG_MAGIC)

// --- Creation ----------------------------------------------------------------

// A message over the bytes at offset inside buffer, without copying: retains
// the buffer; length and allocation come from the length word; the index is
// built when first needed. ZOXQM_INVALID_MSG for a wrong magic,
// ZOXQM_CORRUPT_MSG for a length word below 8 or beyond the buffer.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_CreateFromBuffer(zoxqmMsg* msg, _zoxqmBuffer buffer,
                                                        zoxqm_u32 offset);
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_CreateFromBufferUnlocked(zoxqmMsg* msg, _zoxqmBuffer buffer,
                                                                zoxqm_u32 offset);
// The same without adding the message's reference to the buffer: the
// caller has added it, or adds it (for several messages at once) before the
// message can reach anyone who would let it go. A reader that cuts a whole
// read into messages counts them with one change of the buffer's count.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_CreateFromCountedBuffer(zoxqmMsg* msg, _zoxqmBuffer buffer,
                                                               zoxqm_u32 offset);
// A second record over orig's buffer (orig is stamped first).
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_CopyShell(zoxqmMsg* msg, zoxqmMsg orig);
// A message's bytes kept without a record: a reference on its buffer and
// what a record over it needs to read as the message did (view, envelope
// positions, delivery marks). For a backlog whose messages only wait: a
// waiting message costs its bytes and this, and its record is made again
// when it is taken. Values the message handed out are not carried.
typedef struct _zoxqmMsgHeld {
  _zoxqmBuffer wire;  // NULL: holds nothing
  zoxqm_u32 wire_off, data_off, mem_alloc, mem_used;
  zoxqm_u32 subj_off, reply_off, type_off, encoding_off;
  zoxqm_u32 flags;
  zoxqm_ipport16 dstPort, srcPort;
  zoxqm_u8 localOnly, marked, fromVtq, can_destroy;
} _zoxqmMsgHeld;
// Holds msg's bytes (msg is stamped first and stays its caller's): held
// takes a reference of its own. ZOXQM_INVALID_MSG, ZOXQM_INVALID_ARG.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_Hold(zoxqmMsg msg, _zoxqmMsgHeld* held);
// A second holder of the same bytes (one more reference).
void _zoxqmMsg_CopyHeld(_zoxqmMsgHeld* to, const _zoxqmMsgHeld* from);
// A record over the held bytes that reads as _zoxqmMsg_CopyShell's copy of
// the message held would; held's reference passes to it and held is
// emptied. ZOXQM_INVALID_ARG for an empty held, ZOXQM_NO_MEMORY (held
// unchanged).
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_FromHeld(zoxqmMsg* msg, _zoxqmMsgHeld* held);
// Lets the bytes go and empties held; an empty one is ignored.
void _zoxqmMsg_ReleaseHeld(_zoxqmMsgHeld* held);
// Moves the bytes of n held messages into one new buffer of their total
// size, back to back, each held then holding a reference on it (and no
// room beyond its bytes) and letting its former buffer go: a holder of
// messages that lie in large shared reads keeps what they take, for one
// allocation and no record. ZOXQM_INVALID_ARG (nothing changed) for no
// messages, an empty held, or one that holds no whole bytes of its own
// (used beyond its room); ZOXQM_NO_MEMORY (nothing changed).
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_GatherHeld(_zoxqmMsgHeld* const* held, zoxqm_u32 n);
// The held bytes as zoxqmMsg_GetAsEnvelopeBytes of a record over them
// gives them (length and magic stamped when they were held); NULL for an
// empty held.
const void* _zoxqmMsg_HeldBytes(const _zoxqmMsgHeld* held);
// The copy a listener receives: a small message gets a buffer of its own
// (same bytes and envelope positions), a larger one a shell copy.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_CopyForDelivery(zoxqmMsg* msg, zoxqmMsg orig);
// Turns msg, a record only its caller holds, into a delivery of itself: it
// stays a view into its buffer (a stream's read buffer, shared with the
// other messages of the read, which the dispatching thread then lets go of
// without the reading thread touching its count again), and what a
// delivery copy would not carry is cleared. False, with msg unchanged, when
// anyone else holds it or it has handed out values: the caller copies then.
ZOXQM_NODISCARD zoxqm_bool _zoxqmMsg_AdoptForDelivery(zoxqmMsg msg);

// --- Lifetime ----------------------------------------------------------------

// Add or drop a reference (under ref_lock when it exists); the last release
// frees the message and everything it holds.
void _zoxqmMsg_Retain(zoxqmMsg msg);
void _zoxqmMsg_Release(zoxqmMsg msg);
// Makes ref_lock unless it exists; ZOXQM_NO_MEMORY on failure.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_CreateLock(zoxqmMsg msg);
void _zoxqmMsg_DisableDestroy(zoxqmMsg msg);
void _zoxqmMsg_EnableDestroy(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_CanDestroy(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_Detached(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_NotDetached(zoxqmMsg msg);

// --- Bytes and index ---------------------------------------------------------

// Shrinks the allocation to the bytes in use.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_Fit(zoxqmMsg msg);
// Stamps and returns the wire buffer (NULL for NULL), for writers that send
// straight from it.
_zoxqmBuffer _zoxqmMsg_Buffer(zoxqmMsg msg);
// Whether anything besides the message holds its bytes (a shell copy that
// a delivery handed a listener, a value read out of it), and their usable
// size. A writer that reuses a message for the next one does so only when
// they are not shared: a reset would otherwise copy them first.
zoxqm_bool _zoxqmMsg_BytesShared(zoxqmMsg msg);
zoxqm_u32 _zoxqmMsg_BytesCapacity(zoxqmMsg msg);
// Writes length and magic at wire_off (and at the data message in the data
// view). NULL is ignored.
void _zoxqmMsg_StampMagicAndLength(zoxqmMsg msg);
// Builds the field index of the current view. ZOXQM_CORRUPT_MSG for
// malformed bytes, ZOXQM_NO_MEMORY when the index cannot grow.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_GenerateFieldList(zoxqmMsg msg);
// Reads the field at index position idx: runs the decoder of its type byte
// on its bytes and makes the message keep what the value needs. With
// needName the name points into the wire (one more wire reference).
// ZOXQM_NOT_FOUND for idx beyond the fields, ZOXQM_INVALID_TYPE when the
// type has no decoder, the decoder's status otherwise.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_DecodeField(zoxqmMsg msg, zoxqm_u32 idx,
                                                   zoxqmMsgField* field, zoxqm_bool needName);

// A STRING field whose bytes do not end in NUL (as a peer may send it) gets
// a terminated copy that the message keeps; field then points at it and its
// size counts the added NUL. Any other field is left as it is.
zoxqm_status _zoxqmMsg_TerminateString(zoxqmMsg msg, zoxqmMsgField* field);

void _zoxqmMsg_SetLimitExceeded(zoxqmMsg msg);
void _zoxqmMsg_ClearLimitExceeded(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_LimitExceeded(zoxqmMsg msg);

// Made by the daemon itself (advisories, host status, query replies): the
// routing daemon never forwards such a message as data. The mark lives in
// the record only: copies keep it, a message read from bytes never has it.
void _zoxqmMsg_SetDaemonMade(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_DaemonMade(zoxqmMsg msg);

// --- Storage handed out and copy-on-write -------------------------------------

// The message takes over block (a zoxqmMsgData_Malloc allocation); when it
// cannot record it, it frees the block and gives ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_MaintainMallocBuffer(zoxqmMsg msg, void* block);
// Makes the message keep what a decoded or converted value in field holds
// (see zoxqmMsgDataType). For a MSG or MSGARRAY wire reference the nested
// messages become records of their own, put into field in place of the
// pointers.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_MaintainField(zoxqmMsg msg, zoxqmMsgField* field,
                                                     zoxqmMsgDataType dataType);
// Moves the message to a private buffer when values point into its bytes or
// the buffer is shared. ZOXQM_NO_MEMORY when the copy cannot be made.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_CopyIfNeeded(zoxqmMsg msg);
// Moves the message to a new buffer of mem_alloc + additional bytes; every
// value handed out keeps the old buffer alive until its mark is cleared.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_CopyBuffer(zoxqmMsg msg, zoxqm_u32 additional);

// --- Field lookup (msg_field.cpp) ---------------------------------------------

// GetFieldEx with a choice: with needFieldName the name points into the
// wire (the typed gets pass false). ZOXQM_INVALID_MSG, ZOXQM_INVALID_FIELD
// for a NULL field, ZOXQM_NOT_FOUND, ZOXQM_ID_CONFLICT, ZOXQM_INVALID_TYPE
// when the type byte has no decoder, the decoder's status otherwise.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_GetFieldEx(zoxqmMsg message, const char* field_name,
                                                  zoxqmMsgField* field, zoxqm_u16 opt_id,
                                                  zoxqm_bool needFieldName);
// Lookup only: the field's position in bits 0-31 and its type (wire scalars
// resolved by size, INT of size 4 as I32) in bits 32-39. ZOXQM_INVALID_ARG
// for a NULL out; the lookup statuses.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_GetFieldIndexAndType(zoxqmMsg message,
                                                            const char* field_name,
                                                            zoxqm_u64* indexAndType,
                                                            zoxqm_u16 opt_id);
// The same for the instance-th field of that name (from 1;
// ZOXQM_INVALID_INSTANCE for 0).
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_GetFieldInstanceIndexAndType(zoxqmMsg message,
                                                                    const char* field_name,
                                                                    zoxqm_u32 instance,
                                                                    zoxqm_u64* indexAndType);

// --- Envelope (msg_envelope.cpp, msg_envelope_ops.cpp) -------------------------
//
// An enveloped message is an outer message whose last field "data" (MSG)
// holds the application's message; both live in the same bytes. In the data
// view (data_off > 0) the record's fields are the data message's and the
// envelope fields are reached through subj_off, reply_off, type_off, did_off
// and encoding_off; in the envelope view (data_off 0) the record's fields are
// the envelope's. Messages handed to applications are in the data view.

// Envelope marker bits in e_flags, set while switching to the data view.
#define ZOXQMMSG_ENV_QMRD 0x01u   // a field "ro" or "src": came through a router
#define ZOXQMMSG_ENV_QMCM 0x02u   // a field "cmnam": certified message
#define ZOXQMMSG_ENV_QMTX 0x04u   // a field "qmtx"
#define ZOXQMMSG_ENV_UFO 0x40u    // only set by its setter
#define ZOXQMMSG_ENV_CHECK 0x80u  // a field other than the ones the library knows

// Switches to the data view: moves "data" to the end when it is not last,
// wraps a "data" of another type than MSG as the field "_data_" of a new
// data message, records the envelope positions and marker bits.
// ZOXQM_CORRUPT_MSG for a malformed "sub" or "return"; nothing in the data
// view or for a message without fields.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_ConvertEnvelopeToData(zoxqmMsg msg);
// In the data view, the first character of the envelope's "mtype" text
// ('D', 'A', ...), read where the switch found it; '\0' when the envelope
// has no such text or the message is not in the data view.
char _zoxqmMsg_EnvelopeType(zoxqmMsg msg);
// Switches to the envelope view (nothing in it already); the positions are
// forgotten and the index is rebuilt when next needed.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_ConvertDataToEnvelope(zoxqmMsg msg);
// Gives a message without envelope one that holds only "data" (16 bytes in
// front of it); nothing in the data view. ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_PrepareEnvelope(zoxqmMsg msg);
// A new message in the data view with the given subjects (either may be
// NULL), "mtype" "D" and room for payloadSize bytes of data fields.
// ZOXQM_INVALID_SUBJECT for a send subject over 200 bytes of wire form or a
// reply subject whose characters plus tokens exceed 200.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_CreateWithEnvelope(zoxqmMsg* msg, const char* sendSubject,
                                                          const char* replySubject,
                                                          zoxqm_u32 payloadSize);
// The same around a copy of an existing data message: send subject in wire
// form (a valid subject, not NULL), reply subject (NULL: none; at most 254
// characters), and `data`, the bytes of a whole message (its header's
// length word says how many). ZOXQM_INVALID_SUBJECT, ZOXQM_CORRUPT_MSG for
// data that is not a message, ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_CreateEnvelopedCopy(zoxqmMsg* msg,
                                                           const zoxqm_u8* sendSubject,
                                                           const char* replySubject,
                                                           const void* data);
// A new message in the data view in one allocation, with the bytes the
// setters would leave: "sub" (sendSubject, taken as zoxqmMsg_SetSendSubject
// takes it), "mtype" "D", "return" (replySubject, 1 to 254 characters),
// the envelope fields (at most 8, named, without identifier, none of
// "sub", "return", "mtype" and "data"), then "data" holding `fields` (at
// most 8, named, without identifier). For messages a library builds often, where a switch of views
// per field would cost more than the message. ZOXQM_INVALID_SUBJECT, ZOXQM_NOT_PERMITTED,
// ZOXQM_INVALID_ARG and the statuses of zoxqmMsg_AddField.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_WriteWithEnvelope(
    zoxqmMsg* msg, const char* sendSubject, const char* replySubject, const zoxqmMsgField* envelope,
    zoxqm_u32 numEnvelope, const zoxqmMsgField* fields, zoxqm_u32 numFields);
// Sets "mtype" (link message types: "D" data and the link's own).
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_SetMsgType(zoxqmMsg message, const char* type);
// Sets "cid" (U16); exported as zoxqmMsg_SetSourcePort too.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_SetCommId(zoxqmMsg message, zoxqm_u16 commId);
// Reads "cid"; ZOXQM_NOT_FOUND when there is none.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_GetCommId(zoxqmMsg message, zoxqm_u16* commId);
// Removes every envelope field but "sub", "return", "mtype" and "data". A
// message without envelope is left alone.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_ClearEnvelope(zoxqmMsg msg);
// The wire-form subject of the field "sub" (type SUBJECT) among the fields
// of the current view, without needing the index; NULL when there is none
// or it is not a valid subject. Points into the message.
const zoxqm_u8* _zoxqmMsg_GetSubjectLight(zoxqmMsg msg);
// The send subject in wire form (pointing into the message): the
// envelope's in the data view, else a SUBJECT field "sub"; NULL with
// ZOXQM_OK for an envelope without one. ZOXQM_INVALID_SUBJECT for a subject
// that is not valid or a "sub" of another type (the data view's was
// checked as the view was entered or the subject written, and is not
// checked again); else the field lookup's status (ZOXQM_NOT_FOUND without
// "sub").
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_SendSubject(zoxqmMsg msg, const zoxqm_u8** subject);
// The reply subject as zoxqmMsg_GetReplySubject gives it, but lent from
// the message's bytes (valid until the message changes) instead of a copy
// of its own: NULL outside the data view or without one.
const char* _zoxqmMsg_ReplySubjectInPlace(zoxqmMsg msg);

// Envelope fields beyond the subjects (msg_envelope_fields.cpp), read and
// written while a message stays in the data view: what a routing daemon
// stamps on data and the subjects it rewrites in place.
//
// The envelope field of that name, decoded as zoxqmMsg_GetFieldEx does;
// a value in the message's bytes is lent: valid until the message changes
// (copy it before changing the message).
// ZOXQM_NOT_FOUND without an envelope or such a field; ZOXQM_INVALID_ARG
// for a NULL name or field.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_GetEnvelopeField(zoxqmMsg msg, const char* name,
                                                        zoxqmMsgField* field);
// Updates the envelope field of that name (same type, else
// ZOXQM_INVALID_TYPE) or adds it in front of "data"; a message without
// envelope gets one. "sub", "return" and "data" have their own setters
// (ZOXQM_NOT_PERMITTED), as has a field with an identifier. Copy-on-write.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_SetEnvelopeField(zoxqmMsg msg, const zoxqmMsgField* field);
// Removes the first envelope field of that name: ZOXQM_NOT_FOUND when
// there is none; ZOXQM_NOT_PERMITTED for "sub", "return" and "data".
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_RemoveEnvelopeField(zoxqmMsg msg, const char* name);
// Sets the reply subject straight in the envelope: any text of 1 to 254
// characters (the most a received envelope may carry), where
// zoxqmMsg_SetReplySubject stops at a measure of 200 for applications.
// ZOXQM_INVALID_SUBJECT for "" or a longer text; NULL removes it.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_SetEnvelopeReply(zoxqmMsg msg, const char* reply);
// Several of the calls above on one message for the price of one: `edit`
// runs once with the message switched to its envelope view, where the four
// calls above (and only they) read and change the envelope directly;
// fields it adds are put in front of "data" once, when it returns, and the
// message is back in the data view. Values read stay lent until the next
// change. A message without envelope runs the edit as it is (each call
// then makes its own). Returns the edit's status, else the switch's;
// ZOXQM_INVALID_ARG for a NULL edit.
typedef zoxqm_status (*_zoxqmMsgEnvelopeEdit)(zoxqmMsg msg, void* closure);
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_EditEnvelope(zoxqmMsg msg, _zoxqmMsgEnvelopeEdit edit,
                                                    void* closure);
// A receiver's reads for the price of one walk, without switching views
// or building an index: for each of the n names (at most 16), the first
// envelope field of that name of a message in the data view, decoded into
// fields[i] as zoxqmMsg_GetFieldEx does (name and value lent: valid until
// the message changes), or fields[i].name NULL when there is none.
// ZOXQM_NOT_FOUND for a message that is not in the data view,
// ZOXQM_NOT_PERMITTED for a "data" field of another layout than the one
// this library writes, ZOXQM_CORRUPT_MSG for an envelope that does not walk
// or a wanted field that does not decode; the callers of those take the
// general way. ZOXQM_INVALID_ARG for NULL arguments or more than 16 names.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_GetEnvelopeFields(zoxqmMsg msg, const char* const* names,
                                                         zoxqm_u32 n, zoxqmMsgField* fields);
// The same names laid out once for a caller that reads them from every
// message it receives (the lengths and the table by length are then not
// worked out per message). The names must outlive the prepared set.
// _zoxqmMsg_PrepareEnvelopeNames gives ZOXQM_INVALID_ARG as
// _zoxqmMsg_GetEnvelopeFields does; _zoxqmMsg_GetPreparedEnvelopeFields
// returns what _zoxqmMsg_GetEnvelopeFields returns for those names.
typedef struct {
  const char* const* names;
  zoxqm_u32 n;
  zoxqm_u32 lengths[16];   // with the NUL, as the walk counts a name
  zoxqm_u32 byLength[32];  // a bit a name, by length (the longest share the last)
} _zoxqmMsgEnvelopeNames;
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_PrepareEnvelopeNames(_zoxqmMsgEnvelopeNames* prepared,
                                                            const char* const* names, zoxqm_u32 n);
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_GetPreparedEnvelopeFields(
    zoxqmMsg msg, const _zoxqmMsgEnvelopeNames* prepared, zoxqmMsgField* fields);
// The same kind of read over the fields of the message's current view (the
// data message of one in the data view, else the whole message), where
// zoxqmMsg_GetNumFields and zoxqmMsg_GetFieldByIndex would build the index
// first: a reader of a few fields from every message of a stream (the
// reports a queue's scheduler takes) walks the bytes once instead. For each
// prepared name, the first field of that name (compared whole, as a
// lookup by name compares it) whose value decodes, decoded
// as zoxqmMsg_GetFieldByIndex decodes it (a STRING ends in NUL; name and
// value lent: valid until the message changes), or fields[i].name NULL; a
// field of a wanted name that does not decode is passed over, as a reader
// by index passes it. The whole view is walked: ZOXQM_CORRUPT_MSG (every
// slot empty) where the index could not be built, ZOXQM_INVALID_MSG,
// ZOXQM_INVALID_ARG for NULL arguments.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_GetPreparedFields(zoxqmMsg msg,
                                                         const _zoxqmMsgEnvelopeNames* prepared,
                                                         zoxqmMsgField* fields);
// What a walk of an envelope found, kept for the next message of the same
// form (a receiver's messages from one sender differ mostly in their
// numbers): when the next envelope has the same length and the same bytes
// but for the values of its numbers (fields of type UINT or INT of at most
// 8 bytes), the walk would find the same fields at the same places with the
// same values, so the fields are taken from here and only the numbers
// wanted are read again. Made by _zoxqmMsg_GetLaidOutEnvelopeFields; its
// user keeps it per stream of like messages and serialises its use.
#define ZOXQMMSG_LAYOUT_NAMES 10u
#define ZOXQMMSG_LAYOUT_BYTES 320u
#define ZOXQMMSG_LAYOUT_SKIPS 12u
typedef struct {
  const void* prepared;  // the names it was made for; NULL: nothing kept
  zoxqm_u32 end;         // where "data" begins (the envelope's last byte + 1)
  zoxqm_u32 skips;       // value ranges not compared
  struct {
    zoxqm_u16 at, len;
  } skip[ZOXQMMSG_LAYOUT_SKIPS];
  // Per wanted name: its name's offset (0: absent), its value's offset when
  // the value is a number read again or a pointer into the bytes (0: kept
  // in `fields`), and the field as the walk decoded it.
  zoxqm_u16 nameAt[ZOXQMMSG_LAYOUT_NAMES];
  zoxqm_u16 valueAt[ZOXQMMSG_LAYOUT_NAMES];
  zoxqm_u8 number[ZOXQMMSG_LAYOUT_NAMES];  // 1: a UINT of 4 or 8 bytes read again
  zoxqmMsgField fields[ZOXQMMSG_LAYOUT_NAMES];
  zoxqm_u8 bytes[ZOXQMMSG_LAYOUT_BYTES];  // the envelope from the header on
} _zoxqmMsgEnvelopeLayout;
// _zoxqmMsg_GetPreparedEnvelopeFields with the layout of the message
// before (a zeroed one at first): the same results, in one comparison of
// the envelope's bytes where the form is the one kept, else by the walk,
// whose finds are then kept (as far as they fit: at most
// ZOXQMMSG_LAYOUT_NAMES names, an envelope of ZOXQMMSG_LAYOUT_BYTES bytes,
// values a number or lent from the bytes).
ZOXQM_NODISCARD zoxqm_status
_zoxqmMsg_GetLaidOutEnvelopeFields(zoxqmMsg msg, const _zoxqmMsgEnvelopeNames* prepared,
                                   _zoxqmMsgEnvelopeLayout* layout, zoxqmMsgField* fields);
// The same for a caller that looks at the names found only: bit i of
// *found is set when names[i] was found, and fields[i] then holds it; the
// other slots may be left as they were (where the form is the one kept,
// they are not written). *found is 0 on any failure. ZOXQM_INVALID_ARG
// also for a NULL found.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_FindLaidOutEnvelopeFields(
    zoxqmMsg msg, const _zoxqmMsgEnvelopeNames* prepared, _zoxqmMsgEnvelopeLayout* layout,
    zoxqmMsgField* fields, zoxqm_u32* found);
// Adds a U32 field in front of "data" of a message in the data view,
// without looking for one of that name (the caller's walk knows there is
// none): shared bytes are copied once, with the room, and only the data
// message moves. ZOXQM_NOT_FOUND outside the data view, ZOXQM_INVALID_ARG
// for a name of 0 or more than 64 characters, ZOXQM_NOT_PERMITTED for a
// "data" field of another layout than the one this library writes (the
// caller takes the general way), ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_AddEnvelopeU32(zoxqmMsg msg, const char* name,
                                                      zoxqm_u32 value);
// _zoxqmMsg_AddEnvelopeU32 as far as anybody can tell, but the field is
// written only when the envelope's bytes are next needed: a switch of
// views, a walk or change of the envelope, the whole bytes or the buffer,
// a copy of the record, a send that keeps the envelope. A receiver that
// numbers every message it takes so spares the private copy of shared
// bytes for the messages whose envelope nobody reads after it. `name`
// must live as long as the message (a literal). A message with a field of
// that name waiting takes the new value. ZOXQM_NOT_FOUND outside the data
// view, ZOXQM_INVALID_ARG for a name of 0 or more than 64 characters,
// ZOXQM_NOT_PERMITTED for a "data" field of another layout or while a
// field of another name waits (the caller adds its field at once).
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_DeferEnvelopeU32(zoxqmMsg msg, const char* name,
                                                        zoxqm_u32 value);
// Writes the waiting field now: ZOXQM_OK when none waits, else the statuses
// of _zoxqmMsg_AddEnvelopeU32 (on a failure it still waits).
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_WriteDeferredEnvelope(zoxqmMsg msg);
// Drops the waiting field of that name unwritten, for the one who gave it
// and gives the message a new value later anyway (a message put aside
// before it is delivered). True when one was dropped.
zoxqm_bool _zoxqmMsg_DropDeferredEnvelopeU32(zoxqmMsg msg, const char* name);
// Writes a U32 field of that name in wire form (as a U32 field is added)
// to out; its length, or 0 when it does not fit in room or the name is
// NULL, empty or longer than 64 characters.
zoxqm_u32 _zoxqmMsg_EncodeU32Field(zoxqm_u8* out, zoxqm_u32 room, const char* name,
                                   zoxqm_u32 value);
// Several whole fields, already in wire form, put in front of "data" the
// way _zoxqmMsg_AddEnvelopeU32 puts one: for a caller that stamps the same
// fields on every message it sends and has checked by one walk of the
// envelope that none of their names is there. ZOXQM_INVALID_ARG for bytes
// that are not whole named fields, or that hold "sub", "return" or "data";
// otherwise the statuses of _zoxqmMsg_AddEnvelopeU32.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_AddEnvelopeFields(zoxqmMsg msg, const void* fields,
                                                         zoxqm_u32 len);
// The check _zoxqmMsg_AddEnvelopeFields makes of its bytes, alone:
// ZOXQM_OK or ZOXQM_INVALID_ARG as it answers. For a caller that lays its
// fields out once and puts them on every message it sends.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_CheckEnvelopeFields(const void* fields, zoxqm_u32 len);
// _zoxqmMsg_AddEnvelopeFields without the walk of the fields: the bytes
// must be a layout _zoxqmMsg_CheckEnvelopeFields accepted, at most with
// other values in the data of its fields (the same sizes). The caller's
// own bytes, never bytes from outside. Statuses as
// _zoxqmMsg_AddEnvelopeU32 (ZOXQM_INVALID_ARG for NULL or no bytes).
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_AddCheckedEnvelopeFields(zoxqmMsg msg, const void* fields,
                                                                zoxqm_u32 len);
// What a sender that keeps a copy of each message it stamps reads of the
// message right after the stamp.
typedef struct _zoxqmMsgStamped {
  const void* bytes;    // the whole bytes, as zoxqmMsg_GetAsEnvelopeBytes gives them
  zoxqm_u32 size;       // their length (the first four of them)
  zoxqm_u32 data_size;  // as _zoxqmMsg_DataByteSize
  zoxqm_u8 others;      // as _zoxqmMsg_EnvelopeAnybodyElse(msg, view)
} _zoxqmMsgStamped;
// _zoxqmMsg_AddCheckedEnvelopeFields, then the message marked as view's
// (one of the marker bits below: ZOXQMMSG_ENV_QMCM for a certified one)
// and its check mark cleared (_zoxqmMsg_ClearEnvelopeCheck), and *out read
// from the bytes the insertion left: one call where a send would make
// five, and no second stamp of length and magic. *out is valid until the
// message changes. Statuses as _zoxqmMsg_AddCheckedEnvelopeFields, and
// ZOXQM_INVALID_ARG for a NULL out or a view that is not one marker bit;
// on any but ZOXQM_OK the marks and *out are left as they were.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_StampEnvelopeFields(zoxqmMsg msg, const void* fields,
                                                           zoxqm_u32 len, zoxqm_u8 view,
                                                           _zoxqmMsgStamped* out);
// Room kept for envelope fields that a layer of this process adds to the
// messages it sends (a certified transport's fields in front of "data"):
// a message whose bytes move to a larger area as it is built takes this
// much more with it, so that the later insertion finds the room and
// nothing moves again. The largest asked for holds; 0 (none) until then.
// At most 4 KiB is kept.
void _zoxqmMsg_ReserveEnvelopeRoom(zoxqm_u32 bytes);
zoxqm_u32 _zoxqmMsg_EnvelopeRoomReserved(void);
// Sets the value of the first envelope field of that name in a message in
// the data view where it stands in the form _zoxqmMsg_AddEnvelopeU32
// writes (UINT of width 4, no identifier), over its four bytes: shared
// bytes are copied once, nothing moves. ZOXQM_NOT_FOUND outside the data
// view or without such a field, ZOXQM_INVALID_ARG for a name of 0 or more
// than 64 characters, ZOXQM_NOT_PERMITTED for a field of that name in
// another form or a "data" field of another layout (the caller takes the
// general way), ZOXQM_CORRUPT_MSG, ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_SetEnvelopeU32(zoxqmMsg msg, const char* name,
                                                      zoxqm_u32 value);
// The same for the field a walk of the envelope just found
// (_zoxqmMsg_GetPreparedEnvelopeFields): `found` is the name it lent, and
// the message has not changed since. The field is checked where it
// stands, not looked for again. ZOXQM_NOT_FOUND when `found` does not lie
// in the envelope or names no field of that name there; otherwise the
// statuses of _zoxqmMsg_SetEnvelopeU32.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_SetFoundEnvelopeU32(zoxqmMsg msg, const char* name,
                                                           const char* found, zoxqm_u32 value);
// The size of the data message (what zoxqmMsg_GetByteSize gives for a
// well-formed one) without building the index of its fields: for a holder
// that keeps the message and counts its bytes. 0 for an invalid message.
zoxqm_u32 _zoxqmMsg_DataByteSize(zoxqmMsg msg);

void _zoxqmMsg_SetEnvelopeQmrd(zoxqmMsg msg);
void _zoxqmMsg_ClearEnvelopeQmrd(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_EnvelopeQmrdCheck(zoxqmMsg msg);
void _zoxqmMsg_SetEnvelopeQmcm(zoxqmMsg msg);
void _zoxqmMsg_ClearEnvelopeQmcm(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_EnvelopeQmcmCheck(zoxqmMsg msg);
void _zoxqmMsg_SetEnvelopeQmtx(zoxqmMsg msg);
void _zoxqmMsg_ClearEnvelopeQmtx(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_EnvelopeQmtxCheck(zoxqmMsg msg);
void _zoxqmMsg_SetEnvelopeUfo(zoxqmMsg msg);
void _zoxqmMsg_ClearEnvelopeUfo(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_EnvelopeUfoCheck(zoxqmMsg msg);
void _zoxqmMsg_SetEnvelopeCheck(zoxqmMsg msg);
void _zoxqmMsg_ClearEnvelopeCheck(zoxqmMsg msg);
zoxqm_bool _zoxqmMsg_EnvelopeCheck(zoxqmMsg msg);
// The bits 0x01 to 0x40 that are set other than the caller's own bit me.
zoxqm_u8 _zoxqmMsg_EnvelopeAnybodyElse(zoxqmMsg msg, zoxqm_u8 me);
// Clears bit 0x80, so that a send keeps the other envelope fields.
void _zoxqmMsg_PreserveEnvelopeOnSend(zoxqmMsg msg);

// --- The message record pool ----------------------------------------------------

// The pool of message records (1000 a block), made at library open and
// destroyed at close; ZOXQM_NO_MEMORY when it cannot be made. Without it
// records are plain zeroed allocations. Called under the library lock.
ZOXQM_NODISCARD zoxqm_status _zoxqmMsg_CreatePool(void);
void _zoxqmMsg_DestroyPool(void);
// Statistics of the pool: bytes held; chunks made and chunks free.
zoxqm_u64 _zoxqmMsg_PoolMemory(zoxqm_u32* allocated, zoxqm_u32* free_chunks);

#ifdef __cplusplus
}
#endif
