// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// The throughput programs' control traffic against a stray program: this
// test is a client of a qmd from the build and writes the control messages
// itself. The listener answers only a Reset with a reply subject and an
// instance, counts only between Start and Stop of the current instance,
// and sends one Abort per run however many slow-consumer advisories come;
// the sender ignores, each with its line, whatever on its inbox is not a
// well-formed answer of the current run, and its figures stay unchanged.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "perf/perf_protocol.h"
#include "perf/perf_testkit.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

using perftest::Program;
using perftest::withArgs;

#define ASSERT_QM_OK(expr)                                                     \
  do {                                                                         \
    const zoxqm_status qm_s_ = (expr);                                         \
    ASSERT_EQ(qm_s_, ZOXQM_OK) << #expr << ": " << zoxqmStatus_GetText(qm_s_); \
  } while (0)

// A client of the daemon that keeps what comes to its subjects.
class Stray {
 public:
  ~Stray() {
    for (zoxqmMsg m : got_) zoxqmMsg_Destroy(m);
    if (open_) zoxqm_Close();
  }
  void start(const std::string& daemon) {
    ASSERT_QM_OK(zoxqm_Open());
    open_ = true;
    ASSERT_QM_OK(zoxqmTransport_Create(&transport_, "7611", ";225.9.9.9", daemon.c_str()));
    ASSERT_QM_OK(zoxqmQueue_Create(&queue_));
    ASSERT_QM_OK(zoxqmTransport_CreateInbox(transport_, inbox_, sizeof inbox_));
    listen(inbox_);
  }
  void listen(const char* subject) {
    zoxqmEvent e = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&e, queue_, onMsg, transport_, subject, this));
  }
  // A message with the fields `fill` adds, sent on `subject`.
  void send(const std::string& subject, const std::function<void(zoxqmMsg)>& fill,
            const char* reply = nullptr) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    fill(m);
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, subject.c_str()));
    if (reply != nullptr) ASSERT_QM_OK(zoxqmMsg_SetReplySubject(m, reply));
    ASSERT_QM_OK(zoxqmTransport_Send(transport_, m));
    zoxqmMsg_Destroy(m);
  }
  // A control message of `kind` for `instance`, replies to this client.
  void control(const std::string& subject, perf::Kind kind, zoxqm_u32 instance) {
    send(
        subject,
        [&](zoxqmMsg m) {
          zoxqmMsg_AddU8Ex(m, perf::kFieldType, kind, 0);
          zoxqmMsg_AddU32Ex(m, perf::kFieldInstance, instance, 0);
        },
        inbox_);
  }
  // Dispatches until `n` messages of `kind` have come (false after
  // `seconds`).
  bool waitFor(zoxqm_u8 kind, size_t n, double seconds = 60) {
    return qmtest::waitUntil(
        [&] {
          (void)zoxqmQueue_TimedDispatch(queue_, 0.05);
          return ofKind(kind).size() >= n;
        },
        seconds);
  }
  // Dispatches until the ResetAck of `instance` has come (false after
  // `seconds`).
  bool waitForAck(zoxqm_u32 instance, double seconds = 60) {
    return qmtest::waitUntil(
        [&] {
          (void)zoxqmQueue_TimedDispatch(queue_, 0.05);
          return acksOf(instance) != 0;
        },
        seconds);
  }
  // How many ResetAcks of `instance` have come.
  size_t acksOf(zoxqm_u32 instance) const {
    size_t n = 0;
    for (zoxqmMsg m : ofKind(perf::kResetAck)) {
      zoxqm_u32 v = 0;
      n += perf::readU32(m, perf::kFieldInstance, &v) && v == instance ? 1 : 0;
    }
    return n;
  }
  // A listener's "Ready..." comes before the daemon has surely taken its
  // subscriptions, and a Reset published before then reaches nobody:
  // Resets of kProbeInstance until one is answered. Which of them the
  // listener saw is not known (an answer may come after the next is sent),
  // so a test waits for the answer of its own instance, never for a count.
  static constexpr zoxqm_u32 kProbeInstance = 1000;
  void resetUntilAnswered(const std::string& base) {
    for (int sent = 1; sent <= 60; ++sent) {
      control(base, perf::kReset, kProbeInstance);
      if (waitForAck(kProbeInstance, 1)) return;
    }
    ADD_FAILURE() << "no ResetAck";
  }
  std::vector<zoxqmMsg> ofKind(zoxqm_u8 kind) const {
    std::vector<zoxqmMsg> out;
    for (zoxqmMsg m : got_) {
      zoxqm_u8 k = 0;
      if (perf::readKind(m, &k) && k == kind) out.push_back(m);
    }
    return out;
  }
  const char* inbox() const { return inbox_; }
  zoxqmTransport transport() const { return transport_; }

 private:
  static void onMsg(zoxqmEvent, zoxqmMsg msg, void* closure) {
    if (zoxqmMsg_Detach(msg) == ZOXQM_OK) static_cast<Stray*>(closure)->got_.push_back(msg);
  }
  bool open_ = false;
  zoxqmTransport transport_ = 0;
  zoxqmQueue queue_ = 0;
  char inbox_[256] = {};
  std::vector<zoxqmMsg> got_;
};

zoxqm_u32 u32(zoxqmMsg m, const char* name) {
  zoxqm_u32 v = 0xFFFFFFFFu;
  EXPECT_TRUE(perf::readU32(m, name, &v)) << name;
  return v;
}

void typed(zoxqmMsg m, zoxqm_u8 kind) { zoxqmMsg_AddU8Ex(m, perf::kFieldType, kind, 0); }

class PerfControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qmd_.start()) << qmd_.log();
    daemon_ = "tcp:127.0.0.1:" + std::to_string(qmd_.port());
    common_ = {"-daemon", daemon_, "-service", "7611"};
    stray_.start(daemon_);
  }
  qmtest::QmdDaemon qmd_;
  std::string daemon_;
  std::vector<std::string> common_;
  Stray stray_;
};

// The listener driven by hand: strays are ignored with their lines, data
// outside a run is not counted, a vector with an unknown message in the
// middle is still counted whole, and three slow-consumer advisories in a
// run give one Abort; after the next Reset an Abort comes again.
TEST_F(PerfControl, ListenerAnswersOnlyItsRun) {
  auto lis = perftest::readyListener(withArgs({QMPERFLISTEN}, common_));
  const std::string base = "_perf";
  const std::string me = stray_.inbox();
  stray_.resetUntilAnswered(base);
  stray_.send(base, [](zoxqmMsg m) { zoxqmMsg_AddU32Ex(m, "x", 1, 0); });
  stray_.send(base, [](zoxqmMsg m) { typed(m, 9); });
  stray_.send(base, [](zoxqmMsg m) { typed(m, perf::kReport); });
  stray_.send(base, [](zoxqmMsg m) { zoxqmMsg_AddU32Ex(m, perf::kFieldType, perf::kReset, 0); });
  stray_.send(base, [](zoxqmMsg m) {
    typed(m, perf::kReset);
    zoxqmMsg_AddU32Ex(m, perf::kFieldInstance, 5, 0);
  });
  stray_.send(
      base, [](zoxqmMsg m) { typed(m, perf::kReset); }, stray_.inbox());
  stray_.control(base, perf::kStart, 5);  // no Reset seen yet
  stray_.control(base, perf::kReset, 5);
  ASSERT_TRUE(stray_.waitForAck(5)) << lis->text();
  const zoxqmMsg ack = stray_.ofKind(perf::kResetAck).back();
  EXPECT_EQ(u32(ack, perf::kFieldInstance), 5u);
  EXPECT_EQ(stray_.acksOf(5), 1u);
  ASSERT_NE(perf::replySubject(ack), nullptr);
  const std::string listenerInbox = perf::replySubject(ack);

  // Two before Start; in the run one old Start and one old Stop, and a run
  // of data with an unknown message in its middle.
  for (int i = 0; i < 2; ++i) stray_.send(base, [](zoxqmMsg m) { typed(m, perf::kData); });
  stray_.control(base, perf::kStart, 5);
  stray_.control(base, perf::kStart, 4);
  stray_.control(base, perf::kStop, 4);
  for (int i = 0; i < 3; ++i) stray_.send(base, [](zoxqmMsg m) { typed(m, perf::kData); });
  stray_.send(base, [](zoxqmMsg m) { typed(m, 9); });
  for (int i = 0; i < 3; ++i) stray_.send(base, [](zoxqmMsg m) { typed(m, perf::kData); });
  // Data to the listener's inbox counts too.
  stray_.send(listenerInbox, [](zoxqmMsg m) { typed(m, perf::kData); });
  stray_.control(listenerInbox, perf::kStop, 5);
  ASSERT_TRUE(stray_.waitFor(perf::kReport, 1)) << lis->text();
  const zoxqmMsg report = stray_.ofKind(perf::kReport)[0];
  EXPECT_EQ(u32(report, perf::kFieldInstance), 5u);
  EXPECT_EQ(u32(report, perf::kFieldReceived), 7u);
  EXPECT_EQ(u32(report, perf::kFieldSlowConsumer), 0u);
  EXPECT_EQ(u32(report, perf::kFieldDataLoss), 0u);
  double elapsed = -1;
  EXPECT_TRUE(perf::readF64(report, perf::kFieldElapsed, &elapsed));
  EXPECT_GE(elapsed, 0);
  EXPECT_STREQ(perf::replySubject(report), listenerInbox.c_str());

  ASSERT_TRUE(lis->waitFor(" Messages received:          7")) << lis->text();
  const std::vector<std::pair<std::string, int>> lines = {
      {"Ignoring message without type", 1},
      {"Ignoring message with unknown type", 4},
      {"Ignoring Reset without reply subject", 1},
      {"Ignoring Reset without instance from " + me, 1},
      {"Ignoring Start from unknown instance", 2},
      {"Ignoring Stop from unknown instance", 1},
      // Each Reset that came answered once (the answers all came before
      // the Report).
      {"Reset received from " + me, static_cast<int>(stray_.ofKind(perf::kResetAck).size())},
      {"Test message received", 2},
      {"Run beginning...", 1},
      {"Run complete", 1},
  };
  for (const auto& [line, n] : lines) EXPECT_EQ(lis->count(line), n) << line << "\n" << lis->text();
  EXPECT_EQ(stray_.ofKind(perf::kAbort).size(), 0u);
}

// Advisories that the daemon would raise, written by a hidden client, which
// may publish on "_QM" subjects.
TEST_F(PerfControl, OneAbortPerRunHoweverManyAdvisories) {
  auto lis = perftest::readyListener(withArgs({QMPERFLISTEN}, common_));
  ASSERT_QM_OK(zoxqmTransport_SetHidden(stray_.transport(), ZOXQM_TRUE));
  // It hears its own advisories too: not news.
  ASSERT_QM_OK(zoxqmTransport_DisableErrorReports(stray_.transport()));
  const std::string base = "_perf";
  stray_.resetUntilAnswered(base);
  auto advise = [&](const char* subject) {
    stray_.send(subject, [](zoxqmMsg m) { zoxqmMsg_AddStringEx(m, "reason", "size limit", 0); });
  };
  // Outside a run an advisory is printed, not counted.
  advise("_QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER");
  ASSERT_TRUE(lis->waitFor("Slow consumer: size limit")) << lis->text();
  for (zoxqm_u32 run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    stray_.control(base, perf::kReset, run);
    ASSERT_TRUE(stray_.waitForAck(run)) << lis->text();
    stray_.control(base, perf::kStart, run);
    for (int i = 0; i < 3; ++i) advise("_QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER");
    advise("_QM.ERROR.SYSTEM.DATALOSS.INBOUND.1.2.3.4");
    advise("_QM.ERROR.SYSTEM.DATALOSS.OUTBOUND.1.2.3.4");
    stray_.control(base, perf::kStop, run);
    ASSERT_TRUE(stray_.waitFor(perf::kReport, run)) << lis->text();
    const auto aborts = stray_.ofKind(perf::kAbort);
    ASSERT_EQ(aborts.size(), run) << lis->text();
    const zoxqmMsg abort = aborts.back();
    EXPECT_EQ(u32(abort, perf::kFieldInstance), run);
    EXPECT_EQ(u32(abort, perf::kFieldSlowConsumer), 1u);
    EXPECT_EQ(u32(abort, perf::kFieldDataLoss), 0u);
    const zoxqmMsg report = stray_.ofKind(perf::kReport).back();
    EXPECT_EQ(u32(report, perf::kFieldSlowConsumer), 3u);
    EXPECT_EQ(u32(report, perf::kFieldDataLoss), 2u);
  }
  for (int run = 1; run <= 2; ++run)
    ASSERT_TRUE(lis->waitFor(" DataLoss advisories:        2")) << lis->text();
  EXPECT_EQ(lis->count("Inbound data loss"), 2) << lis->text();
  EXPECT_EQ(lis->count("Outbound data loss"), 2) << lis->text();
  EXPECT_EQ(lis->count(" Slow consumer advisories:   3"), 2) << lis->text();
}

// Strays to the sender's inbox during the reset phase: each ignored with
// its line; the run's figures are those of the one real listener.
TEST_F(PerfControl, SenderIgnoresStrayAnswers) {
  auto lis = perftest::readyListener(withArgs({QMPERFLISTEN}, common_));
  stray_.listen("_perf");
  auto snd =
      std::make_unique<Program>(withArgs(withArgs({QMPERFSEND}, common_), {"-messages", "20000"}));
  ASSERT_TRUE(stray_.waitFor(perf::kReset, 1));
  const zoxqmMsg reset = stray_.ofKind(perf::kReset)[0];
  ASSERT_NE(perf::replySubject(reset), nullptr);
  const std::string sender = perf::replySubject(reset);
  EXPECT_EQ(u32(reset, perf::kFieldInstance), 1u);
  const char* me = stray_.inbox();
  stray_.send(
      sender, [](zoxqmMsg m) { zoxqmMsg_AddU32Ex(m, "x", 1, 0); }, me);
  stray_.send(
      sender, [](zoxqmMsg m) { typed(m, 9); }, me);
  stray_.send(
      sender, [](zoxqmMsg m) { typed(m, perf::kStart); }, me);
  stray_.send(sender, [](zoxqmMsg m) {
    typed(m, perf::kResetAck);
    zoxqmMsg_AddU32Ex(m, perf::kFieldInstance, 1, 0);
  });
  stray_.control(sender, perf::kResetAck, 2);
  stray_.control(sender, perf::kReport, 2);
  // The current instance with counts of the wrong type.
  stray_.send(
      sender,
      [](zoxqmMsg m) {
        typed(m, perf::kReport);
        zoxqmMsg_AddU32Ex(m, perf::kFieldInstance, 1, 0);
        zoxqmMsg_AddF64Ex(m, perf::kFieldElapsed, 1, 0);
        zoxqmMsg_AddStringEx(m, perf::kFieldReceived, "20000", 0);
        zoxqmMsg_AddU32Ex(m, perf::kFieldSlowConsumer, 0, 0);
        zoxqmMsg_AddU32Ex(m, perf::kFieldDataLoss, 0, 0);
      },
      me);
  stray_.send(
      sender,
      [](zoxqmMsg m) {
        typed(m, perf::kAbort);
        zoxqmMsg_AddU32Ex(m, perf::kFieldInstance, 1, 0);
        zoxqmMsg_AddU64Ex(m, perf::kFieldReceived, 0, 0);
      },
      me);
  ASSERT_TRUE(WIFEXITED(snd->wait())) << snd->text();
  EXPECT_EQ(snd->count(" Number of receivers 1"), 1) << snd->text();
  EXPECT_EQ(snd->count(" Report from receiver"), 1) << snd->text();
  EXPECT_EQ(snd->count("   Messages received:        20000 (100.0%)"), 1) << snd->text();
  EXPECT_EQ(snd->count(" Aborting run"), 0) << snd->text();
  EXPECT_EQ(snd->errorOutput(),
            "Ignoring message without type\n"
            "Ignoring message with unknown type\n"
            "Ignoring message with unknown type\n"
            "Ignoring ResetAck without reply subject\n"
            "Ignoring ResetAck from unknown instance\n"
            "Ignoring Report from unknown instance\n"
            "Ignoring Report without counts\n"
            "Ignoring Abort without counts\n");
  EXPECT_TRUE(lis->waitFor(" Messages received:          20000")) << lis->text();
}

}  // namespace
