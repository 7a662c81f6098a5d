// ctest-labels: unit concurrency
// Publisher pacing in one process: the daemon core with test clients on
// loopback, a consumer that stops and starts reading by hand. The
// publisher's reading pauses while the consumer's output is past the
// bound, starts again once it drained, when the consumer stalls for good
// and when the consumer ends.
#include "qmd/client/publisher_pacing.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qmd/client/client_fixture.hpp"
#include "qmd/client/client_steps.h"
#include "qmd/client/link_messages.hpp"
#include "qmd/process/options.h"

namespace {

constexpr zoxqm_u32 kBound = 256 * 1024;
constexpr zoxqm_u32 kPayload = 32 * 1024;

class PublisherPacingTest : public ClientSessionTest {
 protected:
  void SetUp() override {
    ClientSessionTest::SetUp();
    resetDaemonOptions();
    gDaemonOptions.paceConsumerBuffer = kBound;
    installClientDelivery();
  }
  void TearDown() override {
    ClientSessionTest::TearDown();
    releaseClientDelivery();
    EXPECT_EQ(pacedPublisherCount(), 0u);
    resetDaemonOptions();
  }
  // A named client ("7F000001.<x>") listening to "flood" (when asked) and
  // to its inbox, its listens in place.
  std::unique_ptr<TestClient> Named(const char* name, bool listens = true) {
    auto c = std::make_unique<TestClient>();
    InitFields f;
    f.service = "7600";
    c->Send(MakeInit(f));
    f.session = name;
    c->Send(MakeInit(f));
    EXPECT_NE(c->Received(1), nullptr);
    const std::string inbox = std::string("_INBOX.") + name;
    c->Send(MakeLinkMessage("L", (inbox + ".>").c_str()));
    if (listens) c->Send(MakeLinkMessage("L", "flood"));
    Sync(*c, name);
    return c;
  }
  // A session's messages are handled in order: once its publication to
  // its inbox is back, what it sent before has been handled.
  void Sync(TestClient& c, const char* name) {
    const std::string marker = std::string("_INBOX.") + name + ".sync" + std::to_string(++syncs_);
    c.Send(MakeLinkMessage("D", marker.c_str()));
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::vector<std::string> got = c.Subjects();
          return std::find(got.begin(), got.end(), marker) != got.end();
        },
        60));
  }
  int syncs_ = 0;
  static zoxqmMsg Flood(zoxqm_i32 n) {
    return MakeLinkMessage("D", "flood", [n](zoxqmMsg m) {
      static const std::vector<char> pad(kPayload, 'x');
      EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "n", n, 0));
      EXPECT_QM_OK(zoxqmMsg_AddOpaqueEx(m, "pad", pad.data(), kPayload, 0));
    });
  }
  // Publishes until the publisher is paced (at most 64 MB); the count sent.
  zoxqm_i32 PublishUntilPaced(TestClient& publisher, zoxqm_i32 from) {
    zoxqm_i32 n = from;
    for (int round = 0; round < 128 && pacedPublisherCount() == 0; ++round) {
      for (int k = 0; k < 16; ++k) publisher.Send(Flood(n++));
      WaitFor([] { return pacedPublisherCount() != 0; }, 0.05);
    }
    EXPECT_EQ(pacedPublisherCount(), 1u);
    return n;
  }
  // The consumer's messages on "flood", in order from 0 without gaps.
  static bool InOrder(TestClient& c, zoxqm_i32 count) {
    zoxqm_i32 next = 0;
    for (size_t i = 0; i < c.ReceivedCount(); ++i) {
      zoxqmMsg m = c.Received(i);
      if (TestClient::SubjectOf(m) != "flood") continue;
      zoxqm_i32 n = -1;
      if (zoxqmMsg_GetI32Ex(m, "n", &n, 0) != ZOXQM_OK || n != next) return false;
      ++next;
    }
    return next == count;
  }
};

TEST_F(PublisherPacingTest, APausedConsumerPacesItsPublisherUntilItDrains) {
  auto consumer = Named("7F000001.c");
  auto other = Named("7F000001.o");
  auto publisher = Named("7F000001.p", false);
  consumer->PauseReading();
  const zoxqm_i32 sent = PublishUntilPaced(*publisher, 0);
  EXPECT_EQ(pacingConsumerCount(), 1u);
  // The publisher's later messages wait in its own stream, not the daemon.
  for (int k = 0; k < 16; ++k) publisher->Send(Flood(sent + k));
  const zoxqm_i32 total = sent + 16;
  // The consumer reads again: the publisher goes on, everything arrives in
  // order at both consumers.
  consumer->ResumeReading();
  EXPECT_TRUE(WaitFor([&] { return InOrder(*consumer, total) && InOrder(*other, total); }, 60));
  EXPECT_TRUE(WaitFor([] { return pacedPublisherCount() == 0 && pacingConsumerCount() == 0; }));
}

TEST_F(PublisherPacingTest, AStalledConsumerLetsItsPublisherGo) {
  auto consumer = Named("7F000001.c");
  auto publisher = Named("7F000001.p", false);
  consumer->PauseReading();
  zoxqm_i32 sent = PublishUntilPaced(*publisher, 0);
  // Nothing moves on the consumer's stream: after the stall window its
  // publisher reads again and is not paced by it any more.
  EXPECT_TRUE(WaitFor([] { return pacedPublisherCount() == 0; }, 60));
  for (int k = 0; k < 16; ++k) publisher->Send(Flood(sent++));
  Sync(*publisher, "7F000001.p");
  EXPECT_EQ(pacedPublisherCount(), 0u);
  // Once it reads again it gets everything (far under its size limit).
  consumer->ResumeReading();
  EXPECT_TRUE(WaitFor([&] { return InOrder(*consumer, sent); }, 60));
}

TEST_F(PublisherPacingTest, TheConsumersEndLetsItsPublisherGo) {
  auto consumer = Named("7F000001.c");
  auto publisher = Named("7F000001.p", false);
  auto other = Named("7F000001.o");
  consumer->PauseReading();
  zoxqm_i32 sent = PublishUntilPaced(*publisher, 0);
  consumer->Close();
  EXPECT_TRUE(WaitFor([] { return pacedPublisherCount() == 0 && pacingConsumerCount() == 0; }));
  for (int k = 0; k < 16; ++k) publisher->Send(Flood(sent++));
  EXPECT_TRUE(WaitFor([&] { return InOrder(*other, sent); }, 60));
}

}  // namespace
