// ctest-labels: integration netns
// ctest-timeout: 900
// A router that restarts moves the paths of the subscriptions through it,
// and data keeps flowing while they move. The routing hosts of
// qmd/main/qmrd_routing_hosts.hpp with rb2 linked to ra and the better
// importer of west.lan: b1 listens on "east.s5.>", a1 sends numbered
// messages on "east.s5.x". After ra (the exporting router) is killed and
// started again on its store, 500 messages sent at 500 a second from the
// moment it is connected to rb again, has its local network's designated
// router and has carried a message to b1 once more all reach b1; the same
// after rb2 (the importer that carries them) is killed and started again,
// but for one short gap early in the run where the import moves back to it.
// The first message is awaited because a restarted router's first link
// state, sent before its local network has a designated router, names no
// network: for a moment its neighbours find the source unreachable and
// cancel their subscriptions, and what is sent before they subscribe again
// has nowhere to go. The importer's move between rb and rb2 still happens
// under the run. The routes settled, a run loses nothing either (the
// control). A second client of b1 prints every message, so that a failure
// names the numbers lost.
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qmrd_routing_hosts.hpp"

namespace {

using qmtest::Probe;
using qmtest::QmrdRouter;
using qmtest::RoutingHosts;
using qmtest::waitUntil;
using Clock = std::chrono::steady_clock;

constexpr const char* kPattern = "east.s5.>";
constexpr long kRun = 500;

class PathChange : public ::testing::Test {
 protected:
  void SetUp() override {
    QMTEST_SKIP_WITHOUT_NETNS();
    hosts_ = std::make_unique<RoutingHosts>();
    std::string why;
    RoutingHosts::Layout layout;
    layout.rb2Linked = true;
    ASSERT_TRUE(hosts_->build(layout, &why)) << why;
    a1_ = hosts_->clientOfA1();
    b1_ = hosts_->clientOfB1();
    // A second client of b1 names what a run missed.
    watch_ = hosts_->clientOfB1();
    ASSERT_TRUE(a1_->started() && b1_->started() && watch_->started());
    ASSERT_TRUE(watch_->listen("east.s5.x", true));
  }
  void TearDown() override {
    for (Probe* p : {a1_.get(), b1_.get(), watch_.get()})
      if (p != nullptr) p->quit(30);
  }

  RoutingHosts& h() { return *hosts_; }
  // b1's listener: messages, last number.
  std::vector<long> atB1() { return b1_->count(kPattern); }
  long lastAtB1() { return atB1()[1]; }

  // `count` messages with the next numbers on `subject`, at once.
  bool publish(const std::string& subject, long count) {
    a1_->command("send " + subject + " " + std::to_string(next_) + " " + std::to_string(count) +
                 " 0");
    const std::string sent = a1_->waitFor("sent ", 60);
    next_ += count;
    return sent == "sent " + std::to_string(count) + " 0";
  }
  // Single messages until one reaches b1, then until the last one sent
  // has.
  bool openPath(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const long before = atB1()[0];
    while (Clock::now() < end) {
      if (!publish("east.s5.warm", 1)) return false;
      if (waitUntil([&] { return atB1()[0] > before; }, 0.3))
        return waitUntil([&] { return lastAtB1() == next_ - 1; }, 30);
    }
    return false;
  }

  // What the watcher printed of the numbers from `first` to `last`, once a
  // round trip through its daemon is back: those missing (as ranges, or
  // " none") and how many came more than once.
  struct Watched {
    std::string missing;
    std::vector<std::pair<long, long>> gaps;  // first and last of each run missing
    long duplicates = 0;
  };
  Watched watched(long first, long last) {
    const std::string tag = "sync w" + std::to_string(last);
    watch_->command(tag);
    (void)watch_->waitFor(tag, 30);
    static const std::regex number(R"(\bn\D{0,12}?(\d+))");
    std::map<long, long> times;
    for (const std::string& line : watch_->seen("msg east.s5.x ")) {
      std::smatch m;
      if (std::regex_search(line, m, number)) ++times[std::stol(m[1])];
    }
    Watched w;
    for (long n = first; n <= last; ++n) {
      if (times.count(n) != 0) {
        w.duplicates += times[n] - 1;
        continue;
      }
      long end = n;
      while (end < last && times.count(end + 1) == 0) ++end;
      w.missing += " " + std::to_string(n) + (end > n ? "-" + std::to_string(end) : "");
      w.gaps.emplace_back(n, end);
      n = end;
    }
    if (w.missing.empty()) w.missing = " none";
    return w;
  }
  // kRun messages on east.s5.x, 5 every 10 ms (500 a second, fewer when
  // the machine cannot keep up); then every one of them at b1. A move of
  // the importer between rb and rb2 may bring some twice (both import
  // while the one that gives up has not heard of the other yet): counted
  // and shown, not failed. With `handOver`, the run crosses the move of
  // west.lan's import back to rb2, and one network imports through one
  // router at a time: the one giving up cancels at ra when it learns of the
  // better one, which subscribes at ra on its own, so ra may for a moment
  // have nobody to send to. What the run may then lose is one gap in its
  // first half; all that follows must come.
  void expectPacedRunDelivered(const char* what, bool handOver = false) {
    SCOPED_TRACE(what);
    const long first = next_;
    const auto start = Clock::now();
    for (long sent = 0; sent < kRun; sent += 5) {
      ASSERT_TRUE(publish("east.s5.x", 5));
      std::this_thread::sleep_until(start + std::chrono::milliseconds(2 * (sent + 5)));
    }
    // The last one comes, unless it was lost.
    (void)waitUntil([&] { return lastAtB1() == next_ - 1; }, 30);
    const Watched w = watched(first, next_ - 1);
    std::printf("%s: messages %ld to %ld sent in %.2f s; missing:%s; %ld twice\n", what, first,
                next_ - 1, RoutingHosts::secondsSince(start), w.missing.c_str(), w.duplicates);
    std::fflush(stdout);
    RecordProperty(std::string(what) + " duplicates", std::to_string(w.duplicates));
    const bool handOverGap =
        handOver && w.gaps.size() == 1 && w.gaps.front().second < first + kRun / 2;
    if (handOverGap) return;
    EXPECT_EQ(w.missing, " none") << "\nra:\n"
                                  << h().ra->log() << "\nrb2:\n"
                                  << h().rb2->log() << "\nrb:\n"
                                  << h().rb->log();
  }

  // `router` is killed and started again on its store; once it logs
  // each of `ready` once more, a paced run is sent.
  void restartAndRun(QmrdRouter& router, const std::vector<std::string>& ready, const char* what,
                     bool handOver = false) {
    std::vector<size_t> before;
    for (const std::string& line : ready) before.push_back(router.count(line));
    router.daemon().kill(SIGKILL);
    ASSERT_TRUE(router.start()) << router.log();
    for (size_t i = 0; i < ready.size(); ++i)
      ASSERT_TRUE(waitUntil([&] { return router.count(ready[i]) > before[i]; }, 120))
          << ready[i] << "\n"
          << router.log();
    ASSERT_TRUE(openPath(90)) << what << "\n" << router.log();
    expectPacedRunDelivered(what, handOver);
  }

  std::unique_ptr<RoutingHosts> hosts_;
  std::unique_ptr<Probe> a1_, b1_, watch_;
  long next_ = 0;
};

TEST_F(PathChange, DataKeepsFlowingWhileARestartedRouterMovesThePaths) {
  ASSERT_TRUE(h().ra->waitForLog("Connected to rb.", 60)) << h().ra->log();
  ASSERT_TRUE(h().ra->waitForLog("Connected to rb2.", 60)) << h().ra->log();
  ASSERT_TRUE(h().ra->waitForLog("Designated router for east: ", 120)) << h().ra->log();
  ASSERT_TRUE(h().rb->waitForLog("Found rb2 in west.lan.", 120)) << h().rb->log();
  ASSERT_TRUE(h().rb->waitForLog("Designated router for west.lan: ", 120)) << h().rb->log();
  ASSERT_TRUE(b1_->listen(kPattern, false));
  ASSERT_TRUE(openPath(90)) << h().ra->log() << h().rb2->log();
  expectPacedRunDelivered("routes settled");
  ASSERT_FALSE(HasFailure());

  // The exporting router: its neighbours relearn it, its link state and
  // its local network's designated router come back.
  restartAndRun(*h().ra, {"Connected to rb.", "Designated router for east: "}, "ra restarted");
  ASSERT_FALSE(HasFailure());
  // The importer that carries the data: rb takes over while it is gone,
  // and it takes back over once it is the better importer again.
  restartAndRun(*h().rb2, {"Connected to ra.", "Designated router for west.lan: "}, "rb2 restarted",
                true);
}

}  // namespace
