// Messages: creation, copies, reference counting and ownership.
//
// A message record holds its wire form in a reference-counted buffer
// (buffer.h) at wire_off; several records may share one buffer (a message
// cut out of a received batch, the sub-messages read out of a parent, an
// envelope shell). Nothing is encoded on send or decoded on receive: fields
// are written into and read from the bytes in place, the index over them is
// built when first needed (msg_index.cpp), and a message that is about to
// change while its bytes are shared or referenced moves to a private copy
// first (msg_refs.cpp).
//
// Ownership: the creator owns one reference and gives it back with
// zoxqmMsg_Destroy, after which the handle is dead even if the library
// still holds references to the record. A message delivered to a callback
// and the sub-messages handed out by a parent are not destroyable.

#include "libqm/msg/msg.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "libqm/containers/chunk_alloc.hpp"
#include "libqm/containers/pool.h"
#include "libqm/msg/msg_internal.hpp"
#include "libqm/msg/wire.hpp"
#include "libqm/platform/ref_count.hpp"
#include "libqm/trace.h"

namespace w = zoxqm::wire;
using namespace zoxqm::msg;

namespace {

// The message record pool: made at library open, destroyed at close. Before
// it exists (and after) records are plain zeroed allocations.
std::atomic<_zoxqmPool> g_pool{nullptr};
// Buffers with their bytes inline for the private copies delivery makes of
// small messages (see _zoxqmMsg_CopyForDelivery); made with the record pool.
std::atomic<_zoxqmPool> g_copyPool{nullptr};
// Records and one-slot arrays of the lists a message keeps values in.
std::atomic<_zoxqmPool> g_refListPool{nullptr};
std::atomic<_zoxqmPool> g_refSlotPool{nullptr};
// First chunks of field indexes. They live apart from the records so that
// a message nobody reads the fields of (one held in a backlog, one passed
// on) takes no index memory: a backlog of such messages grows by three
// lines a message instead of seven.
std::atomic<_zoxqmPool> g_indexPool{nullptr};

}  // namespace

namespace zoxqm::msg {

namespace {

// The lines of a record that making, reading the envelope of and posting a
// received message write; the rest is written by the thread that reads its
// fields, or not while it is in flight.
constexpr size_t kHotBytes = offsetof(__zoxqmMsg, id_map);
static_assert(kHotBytes == 128 && sizeof(__zoxqmMsg) == 192);

// Where an index chunk keeps its pool block's address: after its entries.
constexpr size_t kIndexBlockAt = ZOXQMMSG_INDEX_CHUNK_BYTES - sizeof(void*);
static_assert(ZOXQMMSG_INDEX_CHUNK_FIELDS * sizeof(_fieldSkipRec) <= kIndexBlockAt);

// A pooled record rests blank between uses: its first lines zeroed (no
// index) and its holdings (the third line) NULL. It is blanked when first
// made (the pool's create callback) and again as it is freed, on the
// thread that let it go and has its lines in cache; the thread that takes
// it next (often another: a message read on the IO thread and freed by a
// dispatcher) then writes only the two lines a new message sets, and
// fetches only those.
void blank_record(__zoxqmMsg* m) { std::memset(static_cast<void*>(m), 0, kHotBytes); }

void blank_chunk(void* chunk) { std::memset(chunk, 0, sizeof(__zoxqmMsg)); }

}  // namespace

__zoxqmMsg* new_record() {
  __zoxqmMsg* m = nullptr;
  if (_zoxqmPool pool = g_pool.load(std::memory_order_acquire)) {
    // A thread that makes messages gets a cache of its own (given back when
    // it ends), so that its records, areas and lists take no pool lock.
    _zoxqmPool_EnsureThreadCache();
    m = static_cast<__zoxqmMsg*>(_zoxqmPool_Get(pool));
    // The holdings line is read (handing the record on as a delivery checks
    // it holds nothing) but not written: it is asked for now, to be shared
    // with the thread that last freed the record by the time it is read.
    if (m != nullptr) __builtin_prefetch(reinterpret_cast<const char*>(m) + kHotBytes, 0, 3);
  }
  if (m == nullptr) {
    m = static_cast<__zoxqmMsg*>(std::calloc(1, sizeof(__zoxqmMsg)));
    if (m == nullptr) return nullptr;
  }
  m->magic = ZOXQMMSG_MAGIC;
  m->refs = 1;
  m->can_destroy = 1;
  return m;
}

_zoxqmDpa new_ref_list() {
  return _zoxqmDpa_CreatePooled(1, g_refListPool.load(std::memory_order_acquire),
                                g_refSlotPool.load(std::memory_order_acquire));
}

_fieldSkipRec* new_index_chunk() {
  if (_zoxqmPool pool = g_indexPool.load(std::memory_order_acquire)) {
    _zoxqmPool_EnsureThreadCache();
    if (void* chunk = _zoxqmPool_Get(pool)) return static_cast<_fieldSkipRec*>(chunk);
  }
  // Zeroed: a NULL block address says it is not the pool's.
  return static_cast<_fieldSkipRec*>(std::calloc(1, ZOXQMMSG_INDEX_CHUNK_BYTES));
}

void free_index(__zoxqmMsg* m) {
  void* f = m->fields;
  const bool chunk = m->fields_alloc == ZOXQMMSG_INDEX_CHUNK_FIELDS;
  m->fields = nullptr;
  m->fields_alloc = 0;
  m->fields_used = 0;
  m->fields_valid = 0;
  if (f == nullptr) return;
  if (!chunk) {
    std::free(f);
    return;
  }
  void* block;
  std::memcpy(&block, static_cast<const char*>(f) + kIndexBlockAt, sizeof block);
  if (block == nullptr) {
    std::free(f);
    return;
  }
  // A pool's chunk; once the pool is gone, its blocks went with it.
  if (_zoxqmPool pool = g_indexPool.load(std::memory_order_acquire)) _zoxqmPool_Return(pool, f);
}

void free_record(__zoxqmMsg* m) {
  _zoxqmPool pool = g_pool.load(std::memory_order_acquire);
  if (m->block != nullptr && pool != nullptr) {
    // Release left the holdings NULL.
    blank_record(m);
    m->magic = ZOXQMMSG_DEAD_MAGIC;
    _zoxqmPool_Return(pool, m);
  } else
    std::free(m);
}

}  // namespace zoxqm::msg

namespace {

zoxqm_status create_empty(zoxqmMsg* out, zoxqm_u32 size) {
  __zoxqmMsg* m = new_record();
  if (m == nullptr) return ZOXQM_NO_MEMORY;
  m->wire = _zoxqmBuffer_Create(size);
  if (m->wire == nullptr) {
    free_record(m);
    return ZOXQM_NO_MEMORY;
  }
  m->mem_alloc = size;
  m->mem_used = ZOXQMMSG_HEADER_SIZE;
  m->fields_valid = 1;
  zoxqm_u8* p = buf_bytes(m->wire);
  w::store_u32(p, ZOXQMMSG_HEADER_SIZE);
  w::store_u32(p + 4, ZOXQMMSG_MAGIC);
  *out = m;
  return ZOXQM_OK;
}

}  // namespace

extern "C" {

zoxqm_status zoxqmMsg_CreateReal(zoxqmMsg* msg, const char*, int) {
  if (msg == nullptr) return ZOXQM_INVALID_ARG;
  const zoxqm_status s = create_empty(msg, 64);
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_Create(%p)",
              s == ZOXQM_OK ? static_cast<void*>(*msg) : nullptr);
  return s;
}

zoxqm_status zoxqmMsg_CreateExReal(zoxqmMsg* msg, zoxqm_u32 initialSize, const char*, int) {
  if (msg == nullptr) return ZOXQM_INVALID_ARG;
  const zoxqm_status s = create_empty(msg, initialSize < 32 ? 32 : initialSize);
  if (s == ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_CreateEx(%p, %u)", static_cast<void*>(*msg),
                initialSize);
  return s;
}

zoxqm_status zoxqmMsg_Create(zoxqmMsg* msg) { return zoxqmMsg_CreateReal(msg, __FILE__, __LINE__); }

zoxqm_status zoxqmMsg_CreateEx(zoxqmMsg* msg, zoxqm_u32 initialSize) {
  return zoxqmMsg_CreateExReal(msg, initialSize, __FILE__, __LINE__);
}

zoxqm_status zoxqmMsg_CreateFromBytesReal(zoxqmMsg* msg, const void* bytes, const char*, int) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_CreateFromBytes(%p, %p)", static_cast<void*>(msg), bytes);
  if (msg == nullptr) return ZOXQM_INVALID_ARG;
  if (bytes == nullptr) return ZOXQM_INVALID_MSG;
  const auto* b = static_cast<const zoxqm_u8*>(bytes);
  if (w::load_u32(b + 4) != ZOXQMMSG_MAGIC) return ZOXQM_INVALID_MSG;
  const zoxqm_u32 len = w::load_u32(b);
  if (len < ZOXQMMSG_HEADER_SIZE) return ZOXQM_CORRUPT_MSG;
  __zoxqmMsg* m = new_record();
  if (m == nullptr) return ZOXQM_NO_MEMORY;
  m->wire = _zoxqmBuffer_Create(len);
  if (m->wire == nullptr) {
    free_record(m);
    return ZOXQM_NO_MEMORY;
  }
  std::memcpy(buf_bytes(m->wire), b, len);
  m->mem_alloc = len;
  m->mem_used = len;
  *msg = m;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_CreateFromBytes(zoxqmMsg* msg, const void* bytes) {
  return zoxqmMsg_CreateFromBytesReal(msg, bytes, __FILE__, __LINE__);
}

zoxqm_status zoxqmMsg_CreateCopy(zoxqmMsg msg, zoxqmMsg* copy) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (copy == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmMsg_StampMagicAndLength(msg);
  const zoxqm_status s =
      zoxqmMsg_CreateFromBytes(copy, buf_bytes(msg->wire) + msg->wire_off + msg->data_off);
  if (s == ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_CreateCopy(%p, %p)", static_cast<void*>(msg),
                static_cast<void*>(*copy));
  return s;
}

zoxqm_status _zoxqmMsg_CreateFromBufferUnlocked(zoxqmMsg* msg, _zoxqmBuffer buffer,
                                                zoxqm_u32 offset) {
  const zoxqm_status s = _zoxqmMsg_CreateFromCountedBuffer(msg, buffer, offset);
  if (s == ZOXQM_OK) buf_retain(buffer);
  return s;
}

zoxqm_status _zoxqmMsg_CreateFromCountedBuffer(zoxqmMsg* msg, _zoxqmBuffer buffer,
                                               zoxqm_u32 offset) {
  if (msg == nullptr || buffer == nullptr) return ZOXQM_INVALID_ARG;
  const std::uint64_t avail = buf_size(buffer) >= offset ? buf_size(buffer) - offset : 0;
  if (avail < ZOXQMMSG_HEADER_SIZE) return ZOXQM_CORRUPT_MSG;
  const zoxqm_u8* p = buf_bytes(buffer) + offset;
  if (w::load_u32(p + 4) != ZOXQMMSG_MAGIC) return ZOXQM_INVALID_MSG;
  const zoxqm_u32 len = w::load_u32(p);
  if (len < ZOXQMMSG_HEADER_SIZE || len > avail) return ZOXQM_CORRUPT_MSG;
  __zoxqmMsg* m = new_record();
  if (m == nullptr) return ZOXQM_NO_MEMORY;
  m->wire = buffer;
  m->wire_off = offset;
  m->mem_alloc = len;
  m->mem_used = len;
  *msg = m;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_CreateFromBuffer(zoxqmMsg* msg, _zoxqmBuffer buffer, zoxqm_u32 offset) {
  return _zoxqmMsg_CreateFromBufferUnlocked(msg, buffer, offset);
}

}  // extern "C"

namespace {

// How a message reads over its bytes: its length, envelope positions and
// delivery attributes, between records and held bytes alike.
template <class To, class From>
void copy_reading(To* to, const From* from) {
  to->data_off = from->data_off;
  to->mem_used = from->mem_used;
  to->flags = from->flags;
  to->subj_off = from->subj_off;
  to->reply_off = from->reply_off;
  to->type_off = from->type_off;
  to->encoding_off = from->encoding_off;
  to->marked = from->marked;
  to->localOnly = from->localOnly;
  to->dstPort = from->dstPort;
  to->srcPort = from->srcPort;
  to->fromVtq = from->fromVtq;
}

// A new record that reads like orig. The caller gives it its bytes.
__zoxqmMsg* new_record_like(const __zoxqmMsg* orig) {
  __zoxqmMsg* m = new_record();
  if (m == nullptr) return nullptr;
  copy_reading(m, orig);
  return m;
}

// A message at most this long is delivered in a buffer of its own: copying
// a few cache lines costs less than the shared buffer's reference count
// moving between the publishing thread and every dispatching thread. The
// copy's bytes live inline in a pooled buffer, so making it on one thread
// and freeing it on another involves no allocator.
constexpr zoxqm_u32 kPrivateDeliveryCopyMax = 256;

}  // namespace

extern "C" {

zoxqm_status _zoxqmMsg_CopyShell(zoxqmMsg* msg, zoxqmMsg orig) {
  if (!ZOXQMMSG_VALID(orig)) return ZOXQM_INVALID_MSG;
  if (msg == nullptr) return ZOXQM_INVALID_ARG;
  // The copy reads the bytes: a field that waits is written into them.
  if (_zoxqmMsg_WriteDeferredEnvelope(orig) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  _zoxqmMsg_StampMagicAndLength(orig);
  __zoxqmMsg* m = new_record_like(orig);
  if (m == nullptr) return ZOXQM_NO_MEMORY;
  buf_retain(orig->wire);
  m->wire = orig->wire;
  m->wire_off = orig->wire_off;
  m->mem_alloc = orig->mem_alloc;
  m->wire_refs = orig->wire_refs;
  *msg = m;
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "Message %p created as copy of %p", static_cast<void*>(m),
              static_cast<void*>(orig));
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_Hold(zoxqmMsg msg, _zoxqmMsgHeld* held) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (held == nullptr) return ZOXQM_INVALID_ARG;
  // Held bytes have no record to keep a field that waits: write it into them.
  if (_zoxqmMsg_WriteDeferredEnvelope(msg) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  _zoxqmMsg_StampMagicAndLength(msg);
  buf_retain(msg->wire);
  held->wire = msg->wire;
  held->wire_off = msg->wire_off;
  held->mem_alloc = msg->mem_alloc;
  held->can_destroy = msg->can_destroy;
  copy_reading(held, msg);
  return ZOXQM_OK;
}

void _zoxqmMsg_CopyHeld(_zoxqmMsgHeld* to, const _zoxqmMsgHeld* from) {
  if (to == nullptr || from == nullptr) return;
  *to = *from;
  if (to->wire != nullptr) buf_retain(to->wire);
}

zoxqm_status _zoxqmMsg_FromHeld(zoxqmMsg* msg, _zoxqmMsgHeld* held) {
  if (msg == nullptr || held == nullptr || held->wire == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmMsg* m = new_record();
  if (m == nullptr) return ZOXQM_NO_MEMORY;
  m->wire = held->wire;
  m->wire_off = held->wire_off;
  m->mem_alloc = held->mem_alloc;
  m->can_destroy = held->can_destroy;
  copy_reading(m, held);
  held->wire = nullptr;
  *msg = m;
  return ZOXQM_OK;
}

const void* _zoxqmMsg_HeldBytes(const _zoxqmMsgHeld* held) {
  if (held == nullptr || held->wire == nullptr) return nullptr;
  return buf_bytes(held->wire) + held->wire_off;
}

void _zoxqmMsg_ReleaseHeld(_zoxqmMsgHeld* held) {
  if (held == nullptr || held->wire == nullptr) return;
  _zoxqmBuffer_Release(held->wire);
  held->wire = nullptr;
}

zoxqm_status _zoxqmMsg_GatherHeld(_zoxqmMsgHeld* const* held, zoxqm_u32 n) {
  if (held == nullptr || n == 0) return ZOXQM_INVALID_ARG;
  std::uint64_t total = 0;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    const _zoxqmMsgHeld* h = held[i];
    if (h == nullptr || h->wire == nullptr || h->mem_used > h->mem_alloc ||
        std::uint64_t{h->wire_off} + h->mem_used > buf_size(h->wire))
      return ZOXQM_INVALID_ARG;
    total += h->mem_used;
  }
  if (total == 0 || total > 0xFFFFFFFFull) return ZOXQM_INVALID_ARG;
  _zoxqmBuffer nb = _zoxqmBuffer_CreateCompact(static_cast<zoxqm_u32>(total));
  if (nb == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_u32 at = 0;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    _zoxqmMsgHeld* h = held[i];
    std::memcpy(buf_bytes(nb) + at, buf_bytes(h->wire) + h->wire_off, h->mem_used);
    _zoxqmBuffer_Release(h->wire);
    // The creation's reference goes to the first; each other one its own.
    if (i > 0) buf_retain(nb);
    h->wire = nb;
    h->wire_off = at;
    h->mem_alloc = h->mem_used;
    at += h->mem_used;
  }
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_CopyForDelivery(zoxqmMsg* msg, zoxqmMsg orig) {
  if (!ZOXQMMSG_VALID(orig)) return ZOXQM_INVALID_MSG;
  if (msg == nullptr) return ZOXQM_INVALID_ARG;
  if (_zoxqmMsg_WriteDeferredEnvelope(orig) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  _zoxqmPool pool = g_copyPool.load(std::memory_order_acquire);
  if (pool == nullptr || orig->mem_used > kPrivateDeliveryCopyMax ||
      orig->mem_used > orig->mem_alloc)
    return _zoxqmMsg_CopyShell(msg, orig);
  _zoxqmMsg_StampMagicAndLength(orig);
  _zoxqmBuffer b = _zoxqmBuffer_CreateWithData(pool, kPrivateDeliveryCopyMax);
  if (b == nullptr) return ZOXQM_NO_MEMORY;
  __zoxqmMsg* m = new_record_like(orig);
  if (m == nullptr) {
    _zoxqmBuffer_Release(b);
    return ZOXQM_NO_MEMORY;
  }
  std::memcpy(buf_bytes(b), msg_bytes(orig), orig->mem_used);
  m->wire = b;
  m->mem_alloc = kPrivateDeliveryCopyMax;
  *msg = m;
  return ZOXQM_OK;
}

zoxqm_bool _zoxqmMsg_AdoptForDelivery(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg) || msg->refs != 1 || msg->ref_lock_inuse || !msg->can_destroy ||
      msg->wire_refs != 0 || msg->mem_refs != nullptr || msg->buffer_refs != nullptr ||
      msg->submsg_refs != nullptr || msg->ref_marks != nullptr || msg->id_map != nullptr ||
      msg->mem_used > msg->mem_alloc)
    return ZOXQM_FALSE;
  // As new_record_like leaves them in a copy. The field index stays: its
  // positions count from the message's first byte.
  msg->e_flags = 0;
  msg->did_off = 0;
  msg->port = 0;
  msg->source = 0;
  msg->destination = 0;
  msg->clientId = 0;
  msg->eventId = 0;
  msg->closure = nullptr;
  return ZOXQM_TRUE;
}

// ---- lifetime ---------------------------------------------------------------

zoxqm_status zoxqmMsg_Destroy(zoxqmMsg msg) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_Destroy(%p)", static_cast<void*>(msg));
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (!msg->can_destroy) {
    ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_Destroy(%p), not permitted", static_cast<void*>(msg));
    return ZOXQM_NOT_PERMITTED;
  }
  msg->magic = ZOXQMMSG_DEAD_MAGIC;
  _zoxqmMsg_Release(msg);
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_Detach(zoxqmMsg msg) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_Detach(%p)", static_cast<void*>(msg));
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (msg->can_destroy) return ZOXQM_NOT_PERMITTED;
  const zoxqm_status s = _zoxqmMsg_CreateLock(msg);
  if (s != ZOXQM_OK) return s;
  // A delivered message may be a view into a read buffer that the other
  // messages of its read share, many times its own size: kept past its
  // callback, it takes its bytes along, so that it does not hold the whole
  // read. Values handed out keep the old buffer as they would anyway; out
  // of memory, it stays a view.
  if (msg->wire_refs == 0 && msg->mem_used <= msg->mem_alloc &&
      buf_size(msg->wire) / 4 >= msg->mem_alloc)
    (void)copy_to_new_buffer(msg, msg->mem_alloc);
  _zoxqmMsg_Retain(msg);
  msg->can_destroy = 1;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_CreateLock(zoxqmMsg msg) {
  if (msg == nullptr) return ZOXQM_INVALID_MSG;
  if (msg->ref_lock_inuse) return ZOXQM_OK;
  if (_zoxqmMutex_Create(&msg->ref_lock) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  msg->ref_lock_inuse = 1;
  return ZOXQM_OK;
}

void _zoxqmMsg_Retain(zoxqmMsg msg) {
  if (msg == nullptr) return;
  zoxqm::refcount::add(&msg->refs, msg->ref_lock_inuse != 0);
}

void _zoxqmMsg_Release(zoxqmMsg msg) {
  if (msg == nullptr) return;
  if (zoxqm::refcount::drop(&msg->refs, msg->ref_lock_inuse != 0) != 0) return;
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "Message %p destroyed", static_cast<void*>(msg));
  msg->magic = ZOXQMMSG_DEAD_MAGIC;
  _zoxqmBuffer_Release(msg->wire);
  msg->wire = nullptr;
  // Most records (every delivery copy) hold nothing besides their bytes:
  // they skip the walk of the lists below, one call each.
  if (msg->mem_refs != nullptr || msg->buffer_refs != nullptr || msg->submsg_refs != nullptr) {
    clear_to_mark(msg, _zoxqmMsgRefMark{});
    msg->mem_refs = _zoxqmDpa_Destroy(msg->mem_refs);
    msg->buffer_refs = _zoxqmDpa_Destroy(msg->buffer_refs);
    msg->submsg_refs = _zoxqmDpa_Destroy(msg->submsg_refs);
  }
  if (msg->ref_marks != nullptr) {
    while (msg->ref_marks->nU > 0) std::free(_zoxqmDpq_PopLast(msg->ref_marks));
    _zoxqmDpq_Destroy(msg->ref_marks);
    msg->ref_marks = nullptr;
  }
  if (msg->id_map != nullptr) {
    _zoxqmI32Map_Destroy(msg->id_map);
    msg->id_map = nullptr;
  }
  if (msg->ref_lock_inuse) {
    _zoxqmMutex_Destroy(msg->ref_lock);
    msg->ref_lock = nullptr;
  }
  free_index(msg);
  free_record(msg);
}

void _zoxqmMsg_DisableDestroy(zoxqmMsg msg) {
  if (msg) msg->can_destroy = 0;
}
void _zoxqmMsg_EnableDestroy(zoxqmMsg msg) {
  if (msg) msg->can_destroy = 1;
}
zoxqm_bool _zoxqmMsg_CanDestroy(zoxqmMsg msg) {
  return msg && msg->can_destroy ? ZOXQM_TRUE : ZOXQM_FALSE;
}
zoxqm_bool _zoxqmMsg_Detached(zoxqmMsg msg) { return _zoxqmMsg_CanDestroy(msg); }
zoxqm_bool _zoxqmMsg_NotDetached(zoxqmMsg msg) {
  return msg && !msg->can_destroy ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqm_status zoxqmMsg_GetEvent(zoxqmMsg msg, zoxqmId* event) {
  if (event == nullptr) return ZOXQM_INVALID_ARG;
  if (!ZOXQMMSG_VALID(msg) || msg->eventId == 0) return ZOXQM_INVALID_MSG;
  *event = msg->eventId;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_GetClosure(zoxqmMsg msg, void** closure) {
  if (closure == nullptr) return ZOXQM_INVALID_ARG;
  if (!ZOXQMMSG_VALID(msg) || msg->closure == nullptr) return ZOXQM_INVALID_MSG;
  *closure = msg->closure;
  return ZOXQM_OK;
}

// ---- the record pool ---------------------------------------------------------

zoxqm_status _zoxqmMsg_CreatePool(void) {
  if (g_pool.load() != nullptr) return ZOXQM_OK;
  _zoxqmPool pool = _zoxqmPool_Create(1000, sizeof(__zoxqmMsg), offsetof(__zoxqmMsg, block),
                                      blank_chunk, nullptr, 1, 100);
  if (pool == nullptr) return ZOXQM_NO_MEMORY;
  _zoxqmPool_SetWriteAhead(pool, kHotBytes);
  _zoxqmPool copies = nullptr;
  if (_zoxqmBuffer_CreatePoolWithData(&copies, 200, kPrivateDeliveryCopyMax) != ZOXQM_OK) {
    _zoxqmPool_Destroy(pool);
    return ZOXQM_NO_MEMORY;
  }
  _zoxqmPool lists = zoxqm::NewContainerPool(sizeof(__zoxqmDpa));
  _zoxqmPool slots = zoxqm::NewContainerPool(zoxqm::kSingleSlotChunk);
  // Its taker writes the entries from the first on, as many as there are
  // fields: the first line is asked for ahead.
  _zoxqmPool indexes =
      _zoxqmPool_Create(500, ZOXQMMSG_INDEX_CHUNK_BYTES, kIndexBlockAt, nullptr, nullptr, 1, 50);
  if (indexes != nullptr) _zoxqmPool_SetWriteAhead(indexes, 64);
  if (lists == nullptr || slots == nullptr || indexes == nullptr) {
    _zoxqmPool_Destroy(indexes);
    _zoxqmPool_Destroy(lists);
    _zoxqmPool_Destroy(slots);
    _zoxqmPool_Destroy(copies);
    _zoxqmPool_Destroy(pool);
    return ZOXQM_NO_MEMORY;
  }
  g_refListPool.store(lists, std::memory_order_release);
  g_refSlotPool.store(slots, std::memory_order_release);
  g_indexPool.store(indexes, std::memory_order_release);
  g_copyPool.store(copies, std::memory_order_release);
  g_pool.store(pool, std::memory_order_release);
  return ZOXQM_OK;
}

void _zoxqmMsg_DestroyPool(void) {
  _zoxqmPool_Destroy(g_pool.exchange(nullptr));
  _zoxqmPool_Destroy(g_copyPool.exchange(nullptr));
  _zoxqmPool_Destroy(g_refListPool.exchange(nullptr));
  _zoxqmPool_Destroy(g_refSlotPool.exchange(nullptr));
  _zoxqmPool_Destroy(g_indexPool.exchange(nullptr));
}

zoxqm_u64 _zoxqmMsg_PoolMemory(zoxqm_u32* allocated, zoxqm_u32* free_chunks) {
  _zoxqmPool pool = g_pool.load();
  if (pool == nullptr) {
    if (allocated) *allocated = 0;
    if (free_chunks) *free_chunks = 0;
    return 0;
  }
  return _zoxqmPool_Memory(pool, allocated, free_chunks);
}

void _zoxqmMsg_SetLimitExceeded(zoxqmMsg msg) {
  if (msg) msg->flags |= 1u;
}
void _zoxqmMsg_ClearLimitExceeded(zoxqmMsg msg) {
  if (msg) msg->flags &= ~1u;
}
zoxqm_bool _zoxqmMsg_LimitExceeded(zoxqmMsg msg) {
  return msg && (msg->flags & 1u) ? ZOXQM_TRUE : ZOXQM_FALSE;
}

void _zoxqmMsg_SetDaemonMade(zoxqmMsg msg) {
  if (msg) msg->flags |= 2u;
}
zoxqm_bool _zoxqmMsg_DaemonMade(zoxqmMsg msg) {
  return msg && (msg->flags & 2u) ? ZOXQM_TRUE : ZOXQM_FALSE;
}

}  // extern "C"
