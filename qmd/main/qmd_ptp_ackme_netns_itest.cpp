// ctest-labels: integration netns concurrency slow
// ctest-timeout: 400
// A receiver that hears nothing any more: everything arriving at b is
// dropped. a's point-to-point session to b asks for acknowledgements on its
// schedule and gives up at 60 s after its last send, once, with
// DATALOSS.OUTBOUND.PTP counting the packets never acknowledged: logged by
// a's daemon and delivered to a's listener of error advisories.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "qm_test.hpp"
#include "qmd/main/ptp_netns_support.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"

namespace {

using namespace ptptest;

TEST(QmdPointToPointAckme, SilentReceiverIsGivenUpAfterSixtySeconds) {
  QMTEST_SKIP_WITHOUT_NETNS();
  qmtest::NetnsHarness h;
  const std::vector<std::string> hosts = h.addSwitchedHosts(2, 88);
  ASSERT_EQ(hosts.size(), 2u);
  char tmpl[] = "/tmp/qmd_ackme_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  chmod(dir.c_str(), 01777);
  const std::string logA = (dir / "a.log").string(), logB = (dir / "b.log").string();
  auto qmdA = startQmd(hosts[0], dir, logA);
  auto qmdB = startQmd(hosts[1], dir, logB);
  ASSERT_QM_OK(zoxqm_Open());
  {
    zoxqmTransport a = connectFrom(hosts[0], "10.88.0.1");
    Responder b;
    b.transport = connectFrom(hosts[1], "10.88.0.2");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b.transport, 0u);
    zoxqmQueue q = 0;
    zoxqmDispatcher d = 0;
    zoxqmEvent onB = 0;
    char inbox[256];
    ASSERT_QM_OK(zoxqmQueue_Create(&q));
    ASSERT_QM_OK(zoxqmTransport_CreateInbox(b.transport, inbox, sizeof inbox));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&onB, q, onRequest, b.transport, inbox, &b));
    ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
    ASSERT_TRUE(inboxAnnounced(&b, inbox)) << readFile(logB);
    // The sessions both ways are in place and acknowledged.
    ASSERT_EQ(requestReply(a, inbox, 30, 1), 30) << readFile(logA) << readFile(logB);
    qmtest::ChildProcess errors({"ip", "netns", "exec", hosts[0], QM_LISTENER, "7600", "10.88.0.1",
                                 "tcp:7615", "_QM.ERROR.>", "0"},
                                {"ZOXQM_IPC_DIR=" + (dir / ("ipc-" + hosts[0])).string()});
    std::string ready;
    ASSERT_TRUE(errors.readLine(&ready, 60)) << errors.errorOutput();
    ASSERT_EQ(ready, "ready");

    ASSERT_TRUE(h.addIngressLoss(hosts[1], 100));
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, inbox));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_QM_OK(zoxqmTransport_Send(a, m));
    zoxqmMsg_Destroy(m);
    // The give-up reaches the listener of error advisories on a.
    std::string advisory;
    ASSERT_TRUE(errors.readLine(&advisory, 180)) << readFile(logA);
    const auto seen = std::chrono::steady_clock::now();
    EXPECT_NE(advisory.find("_QM.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP"), std::string::npos)
        << advisory;
    EXPECT_NE(advisory.find("host=\"10.88.0.2\""), std::string::npos) << advisory;
    // It is logged with its advisory's text too.
    const std::string line = "ADV_NAME=\"DATALOSS.OUTBOUND.PTP\"";
    EXPECT_TRUE(WaitFor([&] { return readFile(logA).find(line) != std::string::npos; }, 30))
        << readFile(logA);
    // Given up at 60 s after the last send, not before; a loaded machine
    // may log it late.
    EXPECT_GE(seen - sent, std::chrono::milliseconds(59500));
    const std::string text = readFile(logA);
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos);
    const size_t lost = advisory.find("lost=");
    ASSERT_NE(lost, std::string::npos) << advisory;
    EXPECT_GE(std::stol(advisory.substr(lost + 5)), 1) << "the packets never acknowledged";
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "given up once";
    EXPECT_EQ(b.requests.load(), 30);
    EXPECT_GT(h.droppedByLoss(hosts[1]), 5) << "the data and its ack requests";

    zoxqmDispatcher_Destroy(d);
    zoxqmEvent_Destroy(onB);
    zoxqmTransport_Destroy(a);
    zoxqmTransport_Destroy(b.transport);
    zoxqmQueue_Destroy(q);
  }
  EXPECT_QM_OK(zoxqm_Close());
  stopQmd(*qmdA);
  stopQmd(*qmdB);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
