// ctest-labels: integration concurrency
// ctest-timeout: 300
// A direct inbox message to a peer that never answers: the engine resends
// with doubling time-outs for about a minute, then gives up, and the
// sending transport's listeners get DATALOSS.OUTBOUND.PTP naming the peer.
// The engine's intervals run at the test scale (a minute takes 12 s); the
// schedule itself, on a clock of the test's own, is the core's unit test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "time_scale.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using qmtest::QmdDaemon;
using qmtest::waitUntil;

struct Advisory {
  std::mutex mu;
  std::string text;
  std::atomic<bool> seen{false};
};

void OnAdvisory(zoxqmEvent, zoxqmMsg m, void* closure) {
  auto* a = static_cast<Advisory*>(closure);
  const char* text = nullptr;
  (void)zoxqmMsg_ConvertToString(m, &text);
  std::lock_guard<std::mutex> g(a->mu);
  a->text = text != nullptr ? text : "";
  a->seen = true;
}

TEST(DirectInboxGiveUp, APeerThatNeverAnswersIsReportedAsOutboundLoss) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  // The silent peer: a UDP socket that takes every datagram and answers none.
  const int silent = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  char port[8];
  snprintf(port, sizeof port, "%04X", ntohs(sa.sin_port));

  // The client library's engine runs at the scale; the daemon, started
  // before, at its own pace.
  qmtest::ScaledProtocolTime scaled;
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmTransport t = 0;
  const std::string daemon = "tcp:" + std::to_string(qmd.port());
  ASSERT_QM_OK(zoxqmTransport_Create(&t, "7600:", "127.0.0.1", daemon.c_str()));
  Advisory adv;
  zoxqmEvent listener = 0;
  zoxqmDispatcher dispatcher = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&listener, ZOXQM_DEFAULT_QUEUE, OnAdvisory, t,
                                         "_QM.ERROR.SYSTEM.DATALOSS.>", &adv));
  ASSERT_QM_OK(zoxqmDispatcher_Create(&dispatcher, ZOXQM_DEFAULT_QUEUE));

  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  ASSERT_QM_OK(
      zoxqmMsg_SetSendSubject(m, (std::string("_INBOX.7F000001.P") + port + ".G.1").c_str()));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "x", "lost", 0));
  const auto sentAt = std::chrono::steady_clock::now();
  ASSERT_QM_OK(zoxqmTransport_Send(t, m));
  zoxqmMsg_Destroy(m);

  // Resends at about 1, 3, 7, 15, 31 and 63 s (scaled), then the give-up:
  // not before the last of them.
  ASSERT_TRUE(waitUntil([&] { return adv.seen.load(); }, 150));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sentAt).count();
  EXPECT_GE(waited, 63 * qmtest::kTestTimeScale * 0.95);
  {
    std::lock_guard<std::mutex> g(adv.mu);
    EXPECT_NE(adv.text.find("ADV_NAME=\"DATALOSS.OUTBOUND.PTP\""), std::string::npos) << adv.text;
    EXPECT_NE(adv.text.find("host=\"127.0.0.1\""), std::string::npos) << adv.text;
    EXPECT_NE(adv.text.find("bytes_dropped="), std::string::npos) << adv.text;
  }
  // The peer saw the SYN and its resends, and nothing else answered it.
  char buf[2048];
  int datagrams = 0;
  while (recv(silent, buf, sizeof buf, MSG_DONTWAIT) > 0) ++datagrams;
  EXPECT_GE(datagrams, 6);
  close(silent);

  EXPECT_QM_OK(zoxqmDispatcher_Destroy(dispatcher));
  EXPECT_QM_OK(zoxqmEvent_Destroy(listener));
  EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  EXPECT_QM_OK(zoxqm_Close());
  EXPECT_EQ(qmd.stop(), 0) << qmd.log();
}

}  // namespace
