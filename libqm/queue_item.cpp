// Queued messages: the queue's view of the message record.
#include "libqm/queue_item.h"

#include <cstdlib>

#if __has_include("libqm/msg.h")
#include "libqm/msg.h"
#include "zoxqm/msg.h"

extern "C" {

zoxqm_status _zoxqmQueueItem_Create(zoxqmMsg* out) {
  return zoxqmMsg_Create(out);
}
void _zoxqmQueueItem_Release(zoxqmMsg msg) { _zoxqmMsg_Release(msg); }
void _zoxqmQueueItem_Stamp(zoxqmMsg msg, zoxqmEvent event, void* closure) {
  msg->eventId = event;
  msg->closure = closure;
}
zoxqmEvent _zoxqmQueueItem_EventId(zoxqmMsg msg) { return msg->eventId; }
zoxqm_bool _zoxqmQueueItem_IsLimitAdvisory(zoxqmMsg msg) {
  return (msg->flags & 1u) != 0 ? ZOXQM_TRUE : ZOXQM_FALSE;
}
void _zoxqmQueueItem_SetLimitAdvisory(zoxqmMsg msg) { msg->flags |= 1u; }
void _zoxqmQueueItem_DisableDestroy(zoxqmMsg msg) {
  _zoxqmMsg_DisableDestroy(msg);
}
zoxqm_status _zoxqmQueueItem_Detach(zoxqmMsg msg) {
  return zoxqmMsg_Detach(msg);
}

}  // extern "C"

#else
// Until the message module is part of the build, queued items are bare
// records carrying only what queues look at. This branch disappears by
// itself once libqm/msg.h exists.
struct __zoxqmMsg {
  zoxqm_u32 refs;
  zoxqm_u32 flags;
  zoxqmEvent eventId;
  void* closure;
};

extern "C" {

zoxqm_status _zoxqmQueueItem_Create(zoxqmMsg* out) {
  auto* m = static_cast<__zoxqmMsg*>(calloc(1, sizeof(__zoxqmMsg)));
  if (m == nullptr) return ZOXQM_NO_MEMORY;
  m->refs = 1;
  *out = m;
  return ZOXQM_OK;
}
void _zoxqmQueueItem_Release(zoxqmMsg msg) {
  if (msg != nullptr && __atomic_sub_fetch(&msg->refs, 1, __ATOMIC_ACQ_REL) == 0)
    free(msg);
}
void _zoxqmQueueItem_Stamp(zoxqmMsg msg, zoxqmEvent event, void* closure) {
  msg->eventId = event;
  msg->closure = closure;
}
zoxqmEvent _zoxqmQueueItem_EventId(zoxqmMsg msg) { return msg->eventId; }
zoxqm_bool _zoxqmQueueItem_IsLimitAdvisory(zoxqmMsg msg) {
  return (msg->flags & 1u) != 0 ? ZOXQM_TRUE : ZOXQM_FALSE;
}
void _zoxqmQueueItem_SetLimitAdvisory(zoxqmMsg msg) { msg->flags |= 1u; }
void _zoxqmQueueItem_DisableDestroy(zoxqmMsg) {}
zoxqm_status _zoxqmQueueItem_Detach(zoxqmMsg msg) {
  __atomic_add_fetch(&msg->refs, 1, __ATOMIC_ACQ_REL);
  return ZOXQM_OK;
}

}  // extern "C"
#endif
