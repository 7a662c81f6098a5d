// Test helpers for the runtime's unit tests: an open library per test,
// listener and timer events without a transport or event manager, and a
// view of what a queue holds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqm/runtime/events.h"
#include "libqm/runtime/queue.h"
#include "libqm/runtime/queue_item.h"
#include "libqm/runtime/zoxqmid.h"
#include "qm_test.hpp"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"

namespace zoxqm::rt::testing {

// Opens the library for each test and closes it after.
class OpenLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_QM_OK(zoxqm_Open()); }
  void TearDown() override {
    _zoxqmQueue_SetLimitAdvisorySender(nullptr);
    EXPECT_QM_OK(zoxqm_Close());
  }
};

inline void NoopCallback(zoxqmEvent, zoxqmMsg, void*) {}

// A registered listener event on `queue` (the transport side is not there:
// messages are put into its pending list by Deliver).
inline zoxqmEvent MakeListener(zoxqmQueue queue, void* closure = nullptr) {
  _zoxqmEvent ev = _zoxqmEvent_Create(ZOXQM_LISTEN_EVENT, queue, NoopCallback, closure);
  EXPECT_NE(ev, nullptr);
  if (ev == nullptr) return 0;
  zoxqmId id = 0;
  EXPECT_QM_OK(_zoxqmObjectId_Set(ev, &id));
  return id;
}

// Runs fn(record) with the event looked up.
template <typename Fn>
zoxqm_status WithEvent(zoxqmEvent id, Fn fn) {
  void* p = nullptr;
  zoxqm_status s = _zoxqmObjectId_GetEx(id, ZOXQM_OBJ_EVENT, &p, ZOXQM_FALSE, 0);
  if (s != ZOXQM_OK) return s;
  s = fn(static_cast<_zoxqmEvent>(p));
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_FALSE);
  return s;
}

// A new message, as a listener would receive it: the library's, not the
// application's.
inline zoxqmMsg NewMsg() {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(_zoxqmQueueItem_Create(&m));
  if (m != nullptr) _zoxqmQueueItem_DisableDestroy(m);
  return m;
}

// Hands `m` to the listener and posts it, as the receive path does.
inline zoxqm_status Deliver(zoxqmEvent listener, zoxqmMsg m) {
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(listener, ZOXQM_OBJ_EVENT, &p, ZOXQM_TRUE, 0) != ZOXQM_OK) {
    _zoxqmQueueItem_Release(m);  // no listener to keep it
    return ZOXQM_INVALID_EVENT;
  }
  auto* ev = static_cast<_zoxqmEvent>(p);
  _zoxqmDpq_Push(ev->spec.listener.msgQ, m);  // freed with the event
  _zoxqmObjectId_Unlock(ev);
  const zoxqm_status s = _zoxqmEvent_Post(ev);
  _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
  return s;
}

// One firing of a timer or IO event.
inline zoxqm_status Fire(zoxqmEvent event) {
  return WithEvent(event, [](_zoxqmEvent ev) { return _zoxqmEvent_Post(ev); });
}

// The messages a queue holds, in arrival order.
inline std::vector<zoxqmMsg> Queued(zoxqmQueue queue) {
  std::vector<zoxqmMsg> out;
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(queue, ZOXQM_OBJ_QUEUE, &p, ZOXQM_TRUE, 0) != ZOXQM_OK) return out;
  auto* q = static_cast<_zoxqmQueue>(p);
  (void)_zoxqmQueue_Count(q);  // takes in what was posted
  _zoxqmDpq d = q->consEvents;
  for (zoxqm_u32 i = 0; i < d->nU; ++i)
    out.push_back(static_cast<zoxqmMsg>(d->a[(d->head + i) & d->wMask]));
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  return out;
}

// Records the limit advisories sent.
struct AdvisoryLog {
  static inline std::vector<std::string> names;
  static zoxqm_status Send(const char* queueName) {
    names.emplace_back(queueName);
    return ZOXQM_OK;
  }
  static void Install() {
    names.clear();
    _zoxqmQueue_SetLimitAdvisorySender(Send);
  }
};

}  // namespace zoxqm::rt::testing
