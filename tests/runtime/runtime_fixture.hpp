// Shared helpers of the runtime tests: an open library per test, waiting
// for a condition with a deadline, and building messages.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "qm_test.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

class OpenLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_QM_OK(zoxqm_Open()); }
  void TearDown() override { EXPECT_QM_OK(zoxqm_Close()); }
};

// A message on `subject` with an integer field "n"; the caller destroys it.
inline zoxqmMsg MakeMsg(const char* subject, zoxqm_u32 n = 0) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  if (subject != nullptr && zoxqmMsg_SetSendSubject(m, subject) != ZOXQM_OK) return nullptr;
  zoxqmMsg_AddU32Ex(m, "n", n, 0);
  return m;
}

// Sends a fresh message on the process transport.
inline zoxqm_status Publish(const char* subject, zoxqm_u32 n = 0) {
  zoxqmMsg m = MakeMsg(subject, n);
  if (m == nullptr) return ZOXQM_NO_MEMORY;
  const zoxqm_status s = zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m);
  zoxqmMsg_Destroy(m);
  return s;
}
