// Queued messages: the queue's view of the message record.
#include "libqm/runtime/queue_item.h"

#include "libqm/containers/dpq.h"
#include "libqm/msg/msg.h"
#include "zoxqm/msg.h"

extern "C" {

zoxqm_status _zoxqmQueueItem_Create(zoxqmMsg* out) { return zoxqmMsg_Create(out); }
void _zoxqmQueueItem_Release(zoxqmMsg msg) { _zoxqmMsg_Release(msg); }
void _zoxqmQueueItem_Stamp(zoxqmMsg msg, zoxqmEvent event, void* closure) {
  msg->eventId = event;
  msg->closure = closure;
}
zoxqmMsg _zoxqmQueueItem_Reverse(zoxqmMsg top, zoxqm_u32* count) {
  zoxqmMsg chain = nullptr;
  zoxqm_u32 n = 0;
  while (top != nullptr) {
    const zoxqmMsg next = top->queueNext;
    // Following the links is one wait per message for a line another
    // thread wrote; what dispatch reads and writes next of the message
    // (the rest of the record, the buffer's count) is asked for meanwhile.
    const auto* rec = reinterpret_cast<const char*>(top);
    __builtin_prefetch(rec + 64);
    __builtin_prefetch(rec + 128);
    if (top->wire != nullptr) asm volatile("prefetchw %0" : : "m"(*top->wire));
    top->queueNext = chain;
    chain = top;
    top = next;
    ++n;
  }
  *count = n;
  return chain;
}
zoxqm_bool _zoxqmQueueItem_AppendChain(zoxqmMsg top, _zoxqmDpq out, zoxqm_u32* count) {
  zoxqm_u32 n = 0;
  zoxqm_bool grown = ZOXQM_TRUE;
  for (; top != nullptr; top = top->queueNext, ++n) {
    // As in the reversal: while the link's line comes, what dispatch
    // reads and writes next of the message is asked for.
    const auto* rec = reinterpret_cast<const char*>(top);
    __builtin_prefetch(rec + 64);
    __builtin_prefetch(rec + 128);
    if (top->wire != nullptr) asm volatile("prefetchw %0" : : "m"(*top->wire));
    if (!_zoxqmDpq_Push(out, top)) {
      grown = ZOXQM_FALSE;
      break;
    }
  }
  *count = n;
  return grown;
}
zoxqmMsg _zoxqmQueueItem_Next(zoxqmMsg msg) { return msg->queueNext; }
void _zoxqmQueueItem_SetNext(zoxqmMsg msg, zoxqmMsg next) { msg->queueNext = next; }
zoxqmEvent _zoxqmQueueItem_EventId(zoxqmMsg msg) { return msg->eventId; }
zoxqm_bool _zoxqmQueueItem_IsLimitAdvisory(zoxqmMsg msg) {
  return (msg->flags & 1u) != 0 ? ZOXQM_TRUE : ZOXQM_FALSE;
}
void _zoxqmQueueItem_SetLimitAdvisory(zoxqmMsg msg) { msg->flags |= 1u; }
void _zoxqmQueueItem_DisableDestroy(zoxqmMsg msg) { _zoxqmMsg_DisableDestroy(msg); }
zoxqm_status _zoxqmQueueItem_Detach(zoxqmMsg msg) { return zoxqmMsg_Detach(msg); }

}  // extern "C"
