// ctest-labels: integration
// ctest-timeout: 300
//
// qmperfsend and qmperflisten as users run them: real processes through a
// qmd from the build on loopback. Runs are checked by their counts and
// texts, never by their rates: every listener mode and every sender mode
// delivers each data message of the run exactly once and reports it; a
// bad option ends either program with its text and status 1; a slow
// consumer gives one Abort per run; a certified listener killed and
// started again from its ledger gets the next run whole.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "libqm/store/dr_testkit.hpp"
#include "perf/perf_testkit.hpp"
#include "qmd_fixture.hpp"

namespace {

using perftest::Program;
using perftest::withArgs;

const std::string kReceived20000 = "   Messages received:        20000 (100.0%)";

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// ---------------------------------------------------------------- options

struct BadOption {
  const char* program;  // "send" or "listen"
  std::vector<std::string> args;
  const char* error;  // the start of standard error
};

TEST(PerfPrograms, BadOptionsPrintTheirTextAndExit1) {
  const std::string sendUsage = std::string("usage: ") + QMPERFSEND + " [options ...]\n\n";
  const std::string listenUsage = std::string("usage: ") + QMPERFLISTEN + " [options ...]\n\n";
  const std::string wild = "\n\nWild card subjects are not allowed\n\n";
  const BadOption cases[] = {
      {"send", {"-subject", "*"}, "wild"},
      {"send", {"-subject", "a.b.>"}, "wild"},
      {"send", {"-subject", "a.*.c"}, "wild"},
      {"listen", {"-subject", ">"}, "wild"},
      {"listen", {"-subject", "x.y.*"}, "wild"},
      {"send", {"-cm-ledger", "x.ledger"}, "-cm-ledger requires -cm-name\n"},
      {"listen", {"-cm", "-cm-ledger", "x.ledger"}, "-cm-ledger requires -cm-name\n"},
      {"send", {"-cm-name", "S", "-cm-sync"}, "-cm-sync requires -cm-ledger\n"},
      {"listen", {"-cm-sync"}, "-cm-sync requires -cm-ledger\n"},
      {"send", {"-batch", "0"}, "usage"},
      {"send", {"-size", "0"}, "usage"},
      {"send", {"-messages", "x"}, "usage"},
      {"send", {"-interval", "-1"}, "usage"},
      {"send", {"-messages"}, "usage"},
      {"listen", {"-daemon"}, "usage"},
      {"send", {"-unknown"}, "usage"},
      {"listen", {"-terse"}, "usage"},
  };
  for (const auto& c : cases) {
    const bool send = std::string(c.program) == "send";
    SCOPED_TRACE(std::string(c.program) + " " + ::testing::PrintToString(c.args));
    const auto r = qmtest::runProgram(withArgs({send ? QMPERFSEND : QMPERFLISTEN}, c.args), 60);
    EXPECT_TRUE(r.exitedWith(1)) << r.status;
    EXPECT_EQ(r.out, "");
    const std::string& usage = send ? sendUsage : listenUsage;
    const std::string error = c.error;
    if (error == "wild") {
      EXPECT_EQ(r.err.substr(0, wild.size() + usage.size()), wild + usage);
    } else if (error == "usage") {
      EXPECT_EQ(r.err.substr(0, usage.size()), usage);
    } else {
      EXPECT_EQ(r.err, error);
    }
  }
}

TEST(PerfPrograms, UsageTextsListTheirOptions) {
  const auto send = qmtest::runProgram({QMPERFSEND, "-x"}, 60);
  EXPECT_NE(send.err.find(" Available options are:\n"
                          "  -service      service      Service for zoxqmTransport_Create\n"),
            std::string::npos)
      << send.err;
  const std::string last =
      "  -mrecreate                 Data Message is being recreated every time is sent\n";
  ASSERT_GE(send.err.size(), last.size());
  EXPECT_EQ(send.err.substr(send.err.size() - last.size()), last);
  // Accepted but not listed.
  for (const char* hidden : {"-timer-batch", "-no-slaves", "-flush-wait", "-polled-queue"})
    EXPECT_EQ(send.err.find(hidden), std::string::npos) << hidden;
  const auto listen = qmtest::runProgram({QMPERFLISTEN, "-x"}, 60);
  const std::string listenLast = "  -non-vectored           Do not use vectored event listener\n\n";
  ASSERT_GE(listen.err.size(), listenLast.size());
  EXPECT_EQ(listen.err.substr(listen.err.size() - listenLast.size()), listenLast) << listen.err;
  EXPECT_EQ(listen.err.find("-polled-queue"), std::string::npos);
}

// ---------------------------------------------------------------- runs

class PerfLoopback : public ::testing::Test {
 protected:
  void SetUp() override { startQmd({}); }
  void startQmd(std::vector<std::string> args) {
    qmd_ = std::make_unique<qmtest::QmdDaemon>(std::move(args));
    ASSERT_TRUE(qmd_->start()) << qmd_->log();
    common_ = {"-daemon", "tcp:127.0.0.1:" + std::to_string(qmd_->port()), "-service", "7610"};
  }
  std::unique_ptr<Program> listener(const std::vector<std::string>& args = {}) {
    return perftest::readyListener(withArgs(withArgs({QMPERFLISTEN}, common_), args));
  }
  std::unique_ptr<Program> sender(const std::vector<std::string>& args) {
    return std::make_unique<Program>(withArgs(withArgs({QMPERFSEND}, common_), args));
  }

  std::unique_ptr<qmtest::QmdDaemon> qmd_;
  std::vector<std::string> common_;
};

// One run of 20,000 messages in each listener mode: every message counted
// once, the one data message sent before Start (at the first
// acknowledgement) not among them.
class PerfListenerModes : public PerfLoopback,
                          public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(PerfListenerModes, OneRunCountsEveryMessageAfterStart) {
  const bool cm = !GetParam().empty() && GetParam()[0] == "-cm";
  auto lis = listener(GetParam());
  auto snd = sender(
      withArgs({"-messages", "20000", "-size", "256"},
               cm ? std::vector<std::string>{"-cm", "-cm-name", "S"} : std::vector<std::string>{}));
  ASSERT_TRUE(exitedWith(snd->wait(), 0)) << snd->text();
  EXPECT_EQ(snd->count("Run #1 beginning..."), 1) << snd->text();
  EXPECT_EQ(snd->count(" Reset acknowledgment received from _INBOX."), 1) << snd->text();
  EXPECT_EQ(snd->count(" Report from receiver _INBOX."), 1) << snd->text();
  EXPECT_EQ(snd->count(kReceived20000), 1) << snd->text();
  EXPECT_EQ(snd->count("Run complete"), 1) << snd->text();
  EXPECT_EQ(snd->errorOutput(), "");

  ASSERT_TRUE(lis->waitFor("Run complete")) << lis->text();
  EXPECT_TRUE(lis->waitFor(" Messages received:          20000")) << lis->text();
  // The data message before Start is seen but not counted.
  EXPECT_GE(lis->count("Test message received"), 1) << lis->text();
}

INSTANTIATE_TEST_SUITE_P(Modes, PerfListenerModes,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-non-vectored"},
                                           std::vector<std::string>{"-polled-queue"},
                                           std::vector<std::string>{"-cm", "-cm-name", "L"}),
                         [](const auto& p) {
                           return p.param.empty()                 ? std::string("vector")
                                  : p.param[0] == "-cm"           ? std::string("certified")
                                  : p.param[0] == "-polled-queue" ? std::string("polled")
                                                                  : std::string("single");
                         });

class PerfSenderModes : public PerfLoopback,
                        public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(PerfSenderModes, OneRunDeliversEveryMessage) {
  auto lis = listener();
  auto snd = sender(withArgs({"-messages", "20000"}, GetParam()));
  ASSERT_TRUE(exitedWith(snd->wait(), 0)) << snd->text();
  EXPECT_EQ(snd->count(kReceived20000), 1) << snd->text();
  EXPECT_TRUE(lis->waitFor(" Messages received:          20000")) << lis->text();
}

INSTANTIATE_TEST_SUITE_P(Modes, PerfSenderModes,
                         ::testing::Values(std::vector<std::string>{"-non-vectored"},
                                           std::vector<std::string>{"-non-vectored", "-mrecreate"},
                                           std::vector<std::string>{"-timer-batch"},
                                           std::vector<std::string>{"-flush-wait"},
                                           std::vector<std::string>{"-batch", "333", "-interval",
                                                                    "0.0001"}),
                         [](const auto& p) {
                           std::string name;
                           for (const auto& a : p.param)
                             if (a[0] == '-') name += a.substr(1);
                           for (auto& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// -terse prints one CSV line per report and nothing else on standard
// output: 13 fields, the counts as sent and received.
TEST_F(PerfLoopback, TersePrintsOneCsvLinePerReport) {
  auto a = listener();
  auto b = listener();
  auto snd = sender({"-messages", "20000", "-size", "100", "-batch", "64", "-terse"});
  ASSERT_TRUE(exitedWith(snd->wait(), 0)) << snd->text();
  const auto lines = snd->linesWith("");
  ASSERT_EQ(lines.size(), 2u) << snd->text();
  for (const auto& line : lines) {
    const auto f = perftest::csvFields(line);
    ASSERT_EQ(f.size(), 13u) << line;
    EXPECT_EQ(std::vector<std::string>(f.begin() + 6, f.end() - 1),
              (std::vector<std::string>{"0", "0", "20000", "100", "0.000000", "64"}))
        << line;
    EXPECT_EQ(f[12].rfind("_INBOX.", 0), 0u) << line;
    // received / receiver elapsed and bytes agree: size x messages.
    EXPECT_NEAR(std::stod(f[3]), std::stod(f[1]) * 100, std::stod(f[3]) * 1e-6) << line;
  }
  EXPECT_NE(lines[0], lines[1]);
}

// Without listeners to reset, Start carries an instance the listener never
// heard of: it ignores the run, and the sender waits for no report.
TEST_F(PerfLoopback, NoSlavesRunsWithoutReset) {
  auto lis = listener();
  auto snd = sender({"-messages", "100", "-no-slaves"});
  ASSERT_TRUE(exitedWith(snd->wait(), 0)) << snd->text();
  EXPECT_EQ(snd->count(" Resetting receivers"), 0);
  EXPECT_EQ(snd->count(" Number of receivers 0"), 1) << snd->text();
  EXPECT_EQ(snd->count(" Report from receiver"), 0);
  EXPECT_TRUE(lis->waitFor("Ignoring Start from unknown instance")) << lis->text();
  EXPECT_TRUE(lis->waitFor("Ignoring Stop from unknown instance")) << lis->text();
  EXPECT_EQ(lis->count("Run beginning..."), 0);
}

// -inbox: Start, the data and Stop go to the first listener that
// acknowledged; the second one is reset but never runs.
TEST_F(PerfLoopback, InboxSendsToTheFirstListenerOnly) {
  auto a = listener();
  auto b = listener();
  auto snd = sender({"-messages", "20000", "-inbox"});
  ASSERT_TRUE(exitedWith(snd->wait(), 0)) << snd->text();
  EXPECT_EQ(snd->count(" Reset acknowledgment received from"), 1) << snd->text();
  EXPECT_EQ(snd->count(" Number of receivers 1"), 1) << snd->text();
  EXPECT_EQ(snd->count(kReceived20000), 1) << snd->text();
  ASSERT_TRUE(a->waitFor("Reset received from", 60, true));
  ASSERT_TRUE(b->waitFor("Reset received from", 60, true));
  // The one that ran says so; the other has nothing more after its reset.
  Program* ran = snd->text().find(a->linesWith("My name is ")[0].substr(11)) != std::string::npos
                     ? a.get()
                     : b.get();
  Program* idle = ran == a.get() ? b.get() : a.get();
  EXPECT_TRUE(ran->waitFor(" Messages received:          20000")) << ran->text();
  EXPECT_FALSE(idle->waitFor("Run beginning...", 2)) << idle->text();
  EXPECT_EQ(idle->count("Test message received"), 0) << idle->text();
}

TEST_F(PerfLoopback, InboxWithoutListenerEndsAfterTheReset) {
  auto snd = sender({"-messages", "100", "-inbox"});
  EXPECT_TRUE(exitedWith(snd->wait(), 0)) << snd->text();
  EXPECT_EQ(snd->errorOutput(), "\nNo receivers found (-inbox requires a receiver)\n");
  EXPECT_EQ(snd->count(" Sending data..."), 0);
}

// -auto: after a run the next one comes with the batch the search chose:
// twice as large after a good run, smaller after one that failed (here
// only by lagging: a run this short may take the listener over 1.1 times
// the sender's time on a loaded machine).
TEST_F(PerfLoopback, AutoRunsAgainWithTheNextBatch) {
  auto lis = listener();
  auto snd = sender({"-messages", "2000", "-batch", "1000", "-auto"});
  ASSERT_TRUE(snd->waitFor("Run complete", 120)) << snd->text();
  const bool failed = snd->count(" Aborting run after 2000 messages") == 1;
  EXPECT_EQ(snd->count("   Messages received:        2000 (100.0%)"), 1) << snd->text();
  ASSERT_TRUE(snd->waitFor("Run #2 beginning...", 120)) << snd->text();
  ASSERT_TRUE(snd->waitFor(" Batch size:", 60, true)) << snd->text();
  EXPECT_EQ(snd->linesWith(" Batch size:").back(),
            failed ? " Batch size:                 500" : " Batch size:                 2000")
      << snd->text();
}

// A listener stopped during a run makes the daemon drop its oldest
// messages and raise slow-consumer advisories. With -auto the run fails
// (by the listener's Abort, or by its short count when the advisory comes
// after Stop) and the next run has a smaller batch. One Abort per run
// however many advisories is shown with advisories written by hand in
// perf_control_itest.
TEST_F(PerfLoopback, SlowConsumerFailsTheAutoRun) {
  startQmd({"-max-consumer-buffer", "1048576"});
  auto lis = listener();
  auto snd = sender({"-messages", "50000", "-size", "1024", "-auto"});
  ASSERT_TRUE(lis->waitFor("Run beginning...", 120)) << lis->text();
  lis->signal(SIGSTOP);
  ASSERT_TRUE(snd->waitFor(" Sending complete", 120)) << snd->text();
  lis->signal(SIGCONT);
  ASSERT_TRUE(snd->waitFor(" Aborting run after 50000 messages", 120)) << snd->text();
  ASSERT_TRUE(snd->waitFor("Run #2 beginning...", 120)) << snd->text();
  EXPECT_TRUE(snd->waitFor(" Batch size:                 64")) << snd->text();
  EXPECT_LE(snd->count(" Slow consumer reported by _INBOX."), 1) << snd->text();
  EXPECT_TRUE(lis->waitFor("Slow consumer: size limit")) << lis->text();
}

// Certified runs with ledgers: the listener killed with SIGKILL and started
// again from its ledger; the sender's next run reviews its ledger, removes
// the send states it finds, and the run is whole. With -cm-sync on both
// sides every ledger write reaches the disk before the program goes on:
// the sender writes each message's record and its release, one device
// flush each (2-4 ms on this machine's disk), so 20,000 messages took about
// 75 s a run under load, and the listener's report could come after the
// sender's 60 s wait. That mode runs 200: what it shows is the restart from
// synchronised ledgers, not their speed.
TEST_F(PerfLoopback, CertifiedListenerRestartedFromItsLedger) {
  const struct {
    const char* name;
    const char* messages;
    std::vector<std::string> ledger;
  } modes[] = {{"buffered", "20000", {}}, {"synchronous", "200", {"-cm-sync"}}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    const std::string received = std::string("   Messages received:        ") + m.messages;
    drtest::TempDir dir;
    const std::vector<std::string> sendArgs = withArgs(
        {"-messages", m.messages, "-cm-name", "S", "-cm-ledger", dir.File("s.ledger")}, m.ledger);
    const std::vector<std::string> listenArgs =
        withArgs({"-cm-name", "L", "-cm-ledger", dir.File("l.ledger")}, m.ledger);
    auto lis = listener(listenArgs);
    {
      auto snd = sender(sendArgs);
      ASSERT_TRUE(exitedWith(snd->wait(), 0)) << snd->text();
      EXPECT_EQ(snd->count(received + " (100.0%)"), 1) << snd->text();
    }
    lis->signal(SIGKILL);
    EXPECT_NE(lis->wait(), -1);
    lis = listener(listenArgs);
    auto snd = sender(sendArgs);
    ASSERT_TRUE(exitedWith(snd->wait(), 0)) << snd->text();
    EXPECT_EQ(snd->count(received + " (100.0%)"), 1) << snd->text();
    EXPECT_TRUE(lis->waitFor(std::string(" Messages received:          ") + m.messages))
        << lis->text();
  }
}

}  // namespace
