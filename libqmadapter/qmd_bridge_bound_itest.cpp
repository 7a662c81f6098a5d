// ctest-labels: integration
// ctest-timeout: 300
// qmd-bridge's request/reply caches at their bound of 100,000 reply
// subjects, end to end with the stand-in realm. (Evictions racing replies
// run under the thread checker in qmd_bridge_itest, with small caches.)
#include <gtest/gtest.h>

#include <string>

#include "bridge_test_kit.hpp"

namespace {

using namespace qmtest::bridge;

// The inbox subscribers that carry VTQ replies back are at most 100,000:
// the one of the least recently used reply subject is closed for the next,
// and a VTQ reply that comes to it later reaches nobody.
TEST_F(QmdBridgeTest, InboxSubscribersPastTheirBoundAreClosedAndLateRepliesLost) {
  const int first = qmtest::freeUdpPort(), flood = qmtest::freeUdpPort();
  auto service = [](int port, const char* endpoint) {
    return R"({"port": ")" + std::to_string(port) + R"(", "endpoints": [")" + endpoint +
           R"("], "fromQM": [{"subjectName": "ask.*", "formatName": "Req",)"
           R"( "parseSubject": [{"sym": 2}], "replyFieldName": "r"}]})";
  };
  qmtest::QmdDaemon daemon(
      {"-config",
       config("[" + service(first, "q2") + ", " + service(flood, "q1") +
              R"(], "fromVTQ": [{"formatName": "Quote", "assembleSubject": ["sym"]}])")});
  ASSERT_TRUE(daemon.start()) << daemon.log();
  Peer peer(realm_.url());
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(peer.command("sub q2", "subscribed q2"));
  // Two inboxes of a client on the first service, to send the replies to.
  Probe listener(daemon.port(), first);
  ASSERT_TRUE(listener.ready());
  listener.write("inbox");
  const std::string late = listener.waitFor("inbox ").substr(6);
  listener.write("inbox");
  const std::string second = listener.waitFor("inbox ").substr(6);
  ASSERT_FALSE(late.empty() || second.empty());
  ASSERT_TRUE(listener.command("listen " + late + " loud", "listening " + late));
  ASSERT_TRUE(listener.command("listen " + second + " loud", "listening " + second));
  Client asker(daemon.port(), first), flooder(daemon.port(), flood);
  ASSERT_TRUE(asker.ok() && flooder.ok());
  auto ask = [](Client& c, const std::string& subject, const std::string& reply) {
    return c.send(subject, [&](zoxqmMsg m) { zoxqmMsg_SetReplySubject(m, reply.c_str()); });
  };

  // The first request's inbox is the one the peer will answer late.
  ASSERT_TRUE(ask(asker, "ask.A", late));
  EXPECT_EQ(peer.waitFor("msg q2 ").rfind("msg q2 Req sym=A r=", 0), 0u);
  ASSERT_EQ(realm_.openInboxes(), 1);
  // 100,000 more reply subjects, in bursts the bridge's queue takes whole,
  // each waited for at the realm.
  constexpr long kBound = 100000, kBurst = 1000;
  long sent = 1;
  while (sent < kBound) {
    for (long i = 0; i < kBurst && sent < kBound; ++i, ++sent)
      ASSERT_TRUE(ask(flooder, "ask.F", "rep." + std::to_string(sent)));
    ASSERT_TRUE(qmtest::waitUntil([&] { return realm_.openInboxes() == sent; }))
        << realm_.openInboxes() << " of " << sent;
  }
  EXPECT_EQ(daemon.log().find("VTQ inbox subscribers evicted"), std::string::npos);
  // One past the bound: the least recently used goes, its subscriber closed.
  ASSERT_TRUE(ask(flooder, "ask.F", "rep.last"));
  EXPECT_TRUE(daemon.waitForLog("VTQ inbox subscribers evicted: 1."));
  EXPECT_TRUE(qmtest::waitUntil([&] { return realm_.openInboxes() == kBound; }));
  EXPECT_EQ(realm_.openInboxes(), kBound);

  // The late reply reaches nobody; a reply to a new request after it
  // comes through, and is the first the listener sees.
  ASSERT_TRUE(peer.command("reply q2 Quote sym=late px=1", "replied"));
  ASSERT_TRUE(ask(asker, "ask.B", second));
  EXPECT_EQ(peer.waitFor("msg q2 ").rfind("msg q2 Req sym=B r=", 0), 0u);
  ASSERT_TRUE(peer.command("reply q2 Quote sym=ok px=2", "replied"));
  const std::string got = listener.waitFor("msg _INBOX.");
  EXPECT_EQ(got.rfind("msg " + second + " ", 0), 0u) << got;
  EXPECT_NE(got.find("ok"), std::string::npos) << got;
}

}  // namespace
