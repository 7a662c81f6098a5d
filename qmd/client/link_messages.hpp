// Test support: client messages as the library frames them on a daemon
// link, and the check of an example listener's numbered output.
#pragma once

#include <functional>
#include <string>

#include "child_process.hpp"
#include "qm_test.hpp"
#include "zoxqm/msg.h"

using LinkFields = std::function<void(zoxqmMsg)>;

// "sub" (when given), "mtype" (when given), the extra envelope fields, then
// the user data "data". The caller owns the message.
inline zoxqmMsg MakeLinkMessage(const char* type, const char* subject,
                                const LinkFields& more = nullptr) {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  if (subject != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(m, "sub", subject, 0));
  if (type != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "mtype", type, 0));
  if (more) more(m);
  zoxqmMsg data = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&data));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(data, "x", 1, 0));
  EXPECT_QM_OK(zoxqmMsg_AddMsgEx(m, "data", data, 0));
  zoxqmMsg_Destroy(data);
  return m;
}

// An "S" message: "mtype", "control" (when given), and what `value` adds
// (the setting's "data").
inline zoxqmMsg MakeLinkSetting(const char* control, const LinkFields& value) {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "mtype", "S", 0));
  if (control != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "control", control, 0));
  if (value) value(m);
  return m;
}

// The listener example printed messages 1..count of the sender example on
// `subject`, in order, and exited with 0.
inline void ExpectNumberedInOrder(qmtest::ChildProcess& listener, const std::string& subject,
                                  long count) {
  std::string line;
  long n = 0;
  while (n < count && listener.readLine(&line, 120)) {
    ++n;
    const std::string want = std::to_string(n) + " " + subject + " {n=" + std::to_string(n) + " ";
    if (line.compare(0, want.size(), want) != 0) {
      ADD_FAILURE() << "message " << n << " came as: " << line;
      break;
    }
  }
  EXPECT_EQ(n, count);
  EXPECT_EQ(listener.wait(60), 0) << listener.errorOutput();
}
