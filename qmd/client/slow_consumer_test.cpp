// ctest-labels: unit concurrency
// Slow consumers in one process: the limits a link session's stream gets
// from the options, and the advisory that reaches a client whose stream
// dropped output, against the daemon core with test clients on loopback.
#include "qmd/client/slow_consumer.h"

#include <limits.h>

#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/net/ipq_internal.hpp"
#include "log_capture.hpp"
#include "qmd/client/client_fixture.hpp"
#include "qmd/process/options.h"

namespace {

class SlowConsumerTest : public ClientSessionTest {
 protected:
  // The one live session (retained until the test's end).
  ClientSession* OnlySession() {
    std::vector<ClientSession*> all = liveSessions();
    EXPECT_EQ(all.size(), 1u);
    for (size_t i = 1; i < all.size(); ++i) releaseClient(all[i]);
    if (all.empty()) return nullptr;
    held_ = all[0];
    return held_;
  }
  void TearDown() override {
    if (held_ != nullptr) releaseClient(held_);
    held_ = nullptr;
    ClientSessionTest::TearDown();
  }
  ClientSession* held_ = nullptr;
};

// Without the option every client's stream is held to 64 MiB; the option
// sets another size; 0 leaves the time limit alone. Dropping and the 60 s
// time limit hold in every case.
TEST_F(SlowConsumerTest, StreamLimitsFollowTheOption) {
  struct Case {
    std::vector<const char*> args;
    zoxqm_u32 sizeLimit;
  } cases[] = {
      {{}, 64u * 1024 * 1024},
      {{"-max-consumer-buffer", "4096"}, 4096},
      {{"-max-consumer-buffer", "0"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args[1]);
    resetDaemonOptions();
    ASSERT_QM_OK(
        parseOptions(static_cast<int>(c.args.size()), const_cast<char* const*>(c.args.data())));
    TestClient client;
    ClientSession* s = OnlySession();
    ASSERT_NE(s, nullptr);
    {
      zoxqm::ipq::StreamLock lock(s->link);
      EXPECT_EQ(s->link->pending.size_limit, c.sizeLimit);
      EXPECT_EQ(s->link->pending.time_limit, 60.0);
      EXPECT_TRUE(s->link->pending.drop_msgs);
      EXPECT_EQ(s->link->pending.callback, &onClientQueueLimit);
    }
    releaseClient(held_);
    held_ = nullptr;
    client.Close();
    ASSERT_TRUE(WaitFor([] { return LiveSessions() == 0; }));
  }
}

// The advisory's subject, type and fields, by reason; a byte count past
// the u32 range is given as its largest value.
TEST(SlowConsumerAdvisory, FieldsByReason) {
  ASSERT_QM_OK(zoxqm_Open());
  struct Case {
    zoxqmIPQLimit reason;
    zoxqm_u64 bytes;
    const char* reasonText;
    zoxqm_u32 bytesField;
  } cases[] = {
      {IPQ_BYTE_SIZE_LIMIT, 12345, "size limit", 12345},
      {IPQ_TIME_LIMIT, 7, "time limit", 7},
      {IPQ_BYTE_SIZE_LIMIT, 0x1'0000'0005ull, "size limit", UINT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reasonText);
    zoxqmMsg built = buildSlowConsumerAdvisory(c.reason, 40, 30, c.bytes);
    ASSERT_NE(built, nullptr);
    // As the client reads it: from the wire bytes its stream writes.
    _zoxqmBuffer wire = _zoxqmMsg_Buffer(built);
    ASSERT_NE(wire, nullptr);
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_CreateFromBytes(&m, wire->data + built->wire_off));
    EXPECT_TRUE(_zoxqmMsg_DaemonMade(built));
    EXPECT_FALSE(_zoxqmMsg_DaemonMade(m)) << "the mark never travels on the wire";
    zoxqmMsg_Destroy(built);
    EXPECT_EQ(TestClient::SubjectOf(m), "_QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER");
    const char* text = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetStringEx(m, "mtype", &text, 0));
    EXPECT_STREQ(text, "A");
    zoxqmMsg data = ReplyData(m);
    ASSERT_NE(data, nullptr);
    zoxqm_u32 v = 0;
    ASSERT_QM_OK(zoxqmMsg_GetU32Ex(data, "waiting", &v, 0));
    EXPECT_EQ(v, 40u);
    ASSERT_QM_OK(zoxqmMsg_GetU32Ex(data, "dropped", &v, 0));
    EXPECT_EQ(v, 30u);
    ASSERT_QM_OK(zoxqmMsg_GetU32Ex(data, "bytes_dropped", &v, 0));
    EXPECT_EQ(v, c.bytesField);
    ASSERT_QM_OK(zoxqmMsg_GetStringEx(data, "reason", &text, 0));
    EXPECT_STREQ(text, c.reasonText);
    zoxqmMsg_Destroy(m);
  }
  zoxqm_Close();
}

// A drop reaches the client as the advisory, traced with -debug 10; a
// report without drops sends nothing; an ended session gets nothing and
// nothing breaks.
TEST_F(SlowConsumerTest, TheClientIsToldOfDropsOnly) {
  gDaemonOptions.debugMask |= 1ull << kDebugReliability;
  LogCapture log;
  TestClient client;
  ClientSession* s = OnlySession();
  ASSERT_NE(s, nullptr);
  onClientQueueLimit(s->link, IPQ_BYTE_SIZE_LIMIT, 9, 0, 0, s);
  onClientQueueLimit(s->link, IPQ_TIME_LIMIT, 9, 4, 400, s);
  zoxqmMsg got = client.Received(0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(TestClient::SubjectOf(got), "_QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER");
  zoxqmMsg data = ReplyData(got);
  const char* reason = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetStringEx(data, "reason", &reason, 0));
  EXPECT_STREQ(reason, "time limit");
  EXPECT_TRUE(WaitFor([&] { return log.contains("SLOWCONSUMER"); }));
  EXPECT_EQ(client.ReceivedCount(), 1u);

  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    s->active = false;
  }
  onClientQueueLimit(s->link, IPQ_BYTE_SIZE_LIMIT, 9, 4, 400, s);
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    s->active = true;
  }
  // Anything sent now comes after whatever the inactive session was sent.
  onClientQueueLimit(s->link, IPQ_BYTE_SIZE_LIMIT, 1, 1, 1, s);
  zoxqmMsg second = client.Received(1);
  ASSERT_NE(second, nullptr);
  ASSERT_QM_OK(zoxqmMsg_GetStringEx(ReplyData(second), "reason", &reason, 0));
  EXPECT_STREQ(reason, "size limit");
  zoxqm_u32 waiting = 0;
  ASSERT_QM_OK(zoxqmMsg_GetU32Ex(ReplyData(second), "waiting", &waiting, 0));
  EXPECT_EQ(waiting, 1u);
}

}  // namespace
