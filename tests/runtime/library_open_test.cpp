// ctest-labels: unit concurrency
// Library open and close as a program sees them: counted opens, calls
// after the last close, ids counting on across a reopen, version calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime_fixture.hpp"

namespace {

TEST(LibraryTest, OpensAreCountedAndCallsAfterTheLastCloseAreRefused) {
  ASSERT_QM_OK(zoxqm_Open());
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmQueue first = 0;
  ASSERT_QM_OK(zoxqm_Close());  // still open: one open left
  ASSERT_QM_OK(zoxqmQueue_Create(&first));
  ASSERT_QM_OK(Publish("still.open"));
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(
      &ev, first, [](zoxqmEvent, zoxqmMsg, void*) {}, ZOXQM_PROCESS_TRANSPORT, "X", nullptr));
  ASSERT_QM_OK(zoxqm_Close());
  EXPECT_QM_STATUS(zoxqm_Close(), ZOXQM_NOT_INITIALIZED);

  zoxqmQueue q = 0;
  zoxqmEvent ev2 = 0;
  char inbox[32];
  EXPECT_QM_STATUS(zoxqmQueue_Create(&q), ZOXQM_NOT_INITIALIZED);
  EXPECT_QM_STATUS(zoxqmEvent_CreateListener(
                       &ev2, ZOXQM_DEFAULT_QUEUE, [](zoxqmEvent, zoxqmMsg, void*) {},
                       ZOXQM_PROCESS_TRANSPORT, "X", nullptr),
                   ZOXQM_NOT_INITIALIZED);
  EXPECT_QM_STATUS(Publish("closed"), ZOXQM_INVALID_TRANSPORT);
  EXPECT_QM_STATUS(zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, inbox, sizeof inbox),
                   ZOXQM_INVALID_TRANSPORT);
  EXPECT_QM_STATUS(zoxqmEvent_Destroy(ev), ZOXQM_INVALID_EVENT);

  // A new open works again, and new objects get ids after the old ones.
  ASSERT_QM_OK(zoxqm_Open());
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  EXPECT_GT(q, ev);
  zoxqm_bool interest = zoxqmTransport_HasInterest(ZOXQM_PROCESS_TRANSPORT, "X");
  EXPECT_FALSE(interest);  // the old listener went with the close
  ASSERT_QM_OK(Publish("open.again"));
  ASSERT_QM_OK(zoxqm_Close());
}

TEST(LibraryTest, CloseEndsDispatchersAndPendingRequests) {
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmQueue q = 0;
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(
      &ev, q, [](zoxqmEvent, zoxqmMsg, void*) {}, ZOXQM_PROCESS_TRANSPORT, "busy.>", nullptr));
  for (zoxqm_u32 i = 0; i < 100; ++i) ASSERT_QM_OK(Publish("busy.x", i));
  ASSERT_QM_OK(zoxqm_Close());  // joins the dispatcher; nothing left running
  EXPECT_QM_STATUS(zoxqmDispatcher_Destroy(d), ZOXQM_INVALID_DISPATCHER);
}

TEST(LibraryTest, VersionAndInProcessOnlyCalls) {
  EXPECT_STREQ(zoxqm_Version(), "8.4.5");
  EXPECT_STREQ(libzoxqm_version, "8.4.5");
  EXPECT_EQ(libzoxqm_version_major * 100 + libzoxqm_version_minor * 10 + libzoxqm_version_update,
            845);
  EXPECT_NE(std::strstr(libzoxqm_banner, "Version 8.4.5"), nullptr);
  EXPECT_QM_STATUS(zoxqm_OpenEx("/nowhere"), ZOXQM_IPM_ONLY);
  EXPECT_FALSE(zoxqm_IsIPM());
  ASSERT_QM_OK(zoxqm_Open());
  EXPECT_QM_STATUS(zoxqm_OpenEx(nullptr), ZOXQM_IPM_ONLY);
  EXPECT_QM_STATUS(zoxqm_SetQMParameters(0, nullptr), ZOXQM_IPM_ONLY);
  zoxqmTransport t = 0;
  EXPECT_QM_STATUS(zoxqmTransport_Create(nullptr, nullptr, nullptr, nullptr), ZOXQM_INVALID_ARG);
  // A daemon address where nothing listens: a socket bound to the port but
  // not listening refuses the connection and keeps the port from other tests
  // (the default port may be taken by a daemon another test started).
  const int hold = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(hold, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(hold, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(hold, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  EXPECT_QM_STATUS(zoxqmTransport_Create(&t, nullptr, nullptr, refused.c_str()),
                   ZOXQM_DAEMON_NOT_CONNECTED);
  close(hold);
  const char* text = nullptr;
  EXPECT_QM_STATUS(zoxqmTransport_GetService(ZOXQM_PROCESS_TRANSPORT, &text),
                   ZOXQM_INVALID_TRANSPORT);
  EXPECT_QM_STATUS(zoxqmTransport_SetDescription(ZOXQM_PROCESS_TRANSPORT, "d"),
                   ZOXQM_NOT_PERMITTED);
  EXPECT_QM_STATUS(zoxqmTransport_SetBatchSize(ZOXQM_PROCESS_TRANSPORT, 10), ZOXQM_IPM_ONLY);
  // Only a daemon's own transports have a daemon id.
  text = "unchanged";
  EXPECT_QM_STATUS(zoxqmTransport_GetDaemonId(ZOXQM_PROCESS_TRANSPORT, &text),
                   ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(text, nullptr);
  ASSERT_QM_OK(zoxqm_Close());
}

}  // namespace
