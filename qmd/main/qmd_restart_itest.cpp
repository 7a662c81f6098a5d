// ctest-labels: integration concurrency
// ctest-timeout: 300
// qmd from the build killed or stopped under its clients (client processes
// on the library): the clients notice once, refuse sends meanwhile,
// reconnect on their back-off, announce their listeners again and receive
// what is published after the reconnect.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "probe_client.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Stands on the daemon's port while it is down: takes each connection the
// clients' reconnect attempts make, notes when, and closes it at once (the
// attempt then fails as with a daemon that refuses).
class AttemptRecorder {
 public:
  explicit AttemptRecorder(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~AttemptRecorder() { close(); }
  bool ok() const { return ok_; }
  // Stops taking connections and frees the port.
  void close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::vector<Clock::time_point> attempts() {
    std::lock_guard<std::mutex> hold(mu_);
    return attempts_;
  }

 private:
  void run() {
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> hold(mu_);
        attempts_.push_back(Clock::now());
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Clock::time_point> attempts_;
};

class QmdRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qmd_.start()) << qmd_.log();
    // A host part in the daemon specification: the clients never start a
    // daemon themselves here.
    const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd_.port());
    sub_ = std::make_unique<Probe>(QM_PROBE, daemon);
    pub_ = std::make_unique<Probe>(QM_PROBE, daemon);
    ASSERT_TRUE(sub_->started() && pub_->started());
    ASSERT_TRUE(sub_->listen("r.x", false));
    Publish(0, 100);
    ASSERT_TRUE(qmtest::waitUntil([&] { return sub_->count("r.x")[0] == 100; }));
  }
  void TearDown() override {
    for (auto* p : {sub_.get(), pub_.get()})
      if (p != nullptr) {
        EXPECT_EQ(p->quit(), 0) << p->errorOutput();
      }
    qmd_.stop();
  }
  void Publish(long from, long count) {
    pub_->command("send r.x " + std::to_string(from) + " " + std::to_string(count) + " 0");
    EXPECT_EQ(pub_->waitFor("sent "), "sent " + std::to_string(count) + " 0");
  }
  // Both clients have their link back.
  void WaitReconnected(double seconds) {
    for (auto* p : {sub_.get(), pub_.get()})
      EXPECT_EQ(p->waitFor("connected", seconds), "connected");
  }
  // The subscription is in place again once one message gets through;
  // then everything published arrives, in order.
  void DeliveryResumes() {
    const std::vector<long> before = sub_->count("r.x");
    long probe = 1000;
    ASSERT_TRUE(qmtest::waitUntil(
        [&] {
          Publish(probe++, 1);
          return qmtest::waitUntil([&] { return sub_->count("r.x")[0] > before[0]; }, 1);
        },
        60))
        << "no delivery after the reconnect";
    const long got = sub_->count("r.x")[0];
    Publish(2000, 1000);
    EXPECT_TRUE(qmtest::waitUntil([&] { return sub_->count("r.x")[0] == got + 1000; }))
        << sub_->count("r.x")[0] - got << " of 1000";
    const std::vector<long> after = sub_->count("r.x");
    EXPECT_EQ(after[1], 2999);
    EXPECT_EQ(after[3], 0);  // nothing out of order
  }
  void ExpectOneDisconnectEach() {
    for (auto* p : {sub_.get(), pub_.get()}) {
      p->command("sync end");
      ASSERT_EQ(p->waitFor("sync end"), "sync end");
      EXPECT_EQ(p->seen("disconnected").size(), 1u);
    }
  }

  QmdDaemon qmd_;
  std::unique_ptr<Probe> sub_, pub_;
};

// SIGKILL: the clients notice at once; their first attempt comes within
// about 100 ms and, while the daemon is away, the next one 10 s after;
// once the daemon is back on its port, the next attempt connects.
TEST_F(QmdRestart, KilledDaemonComesBackOnItsPort) {
  // The clients are held while the daemon dies and the recorder takes its
  // port, so that it sees their very first attempts.
  sub_->signal(SIGSTOP);
  pub_->signal(SIGSTOP);
  qmd_.kill(SIGKILL);
  AttemptRecorder recorder(qmd_.port());
  ASSERT_TRUE(recorder.ok());
  const Clock::time_point t0 = Clock::now();
  sub_->signal(SIGCONT);
  pub_->signal(SIGCONT);
  for (auto* p : {sub_.get(), pub_.get()}) ASSERT_EQ(p->waitFor("disconnected"), "disconnected");
  pub_->command("send r.x 100 1 0");
  EXPECT_EQ(pub_->waitFor("sent "), "sent 0 21");

  ASSERT_TRUE(qmtest::waitUntil([&] { return recorder.attempts().size() >= 4; }, 60));
  std::vector<Clock::time_point> at = recorder.attempts();
  std::sort(at.begin(), at.end());
  auto since = [&](Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); };
  // The first two: one per client, at once (the back-off's jitter is below
  // 100 ms; the rest is room for a loaded machine).
  EXPECT_LT(since(at[1]), 1.0);
  // The next two: 10 s later.
  EXPECT_GE(since(at[2]) - since(at[0]), 9.5);
  EXPECT_LT(since(at[3]) - since(at[1]), 12.0);
  EXPECT_EQ(recorder.attempts().size(), 4u);

  recorder.close();
  ASSERT_TRUE(qmd_.start()) << qmd_.log();
  WaitReconnected(30);
  DeliveryResumes();
  ExpectOneDisconnectEach();
}

// SIGTERM: the daemon closes the links as it stops; the clients reconnect
// the same way once it is back, a client of its local socket over the local
// socket again.
TEST_F(QmdRestart, StoppedDaemonComesBack) {
  Probe local(QM_PROBE, "ipc:127.0.0.1:" + std::to_string(qmd_.port()),
              {"ZOXQM_IPC_DIR=" + qmd_.ipcDir()});
  ASSERT_TRUE(local.started()) << local.errorOutput();
  ASSERT_TRUE(local.listen("r.x", false));
  ASSERT_NE(qmd_.stop(SIGTERM), -1);
  for (auto* p : {sub_.get(), pub_.get(), &local})
    ASSERT_EQ(p->waitFor("disconnected"), "disconnected");
  pub_->command("send r.x 100 1 0");
  EXPECT_EQ(pub_->waitFor("sent "), "sent 0 21");
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(qmd_.start()) << qmd_.log();
  WaitReconnected(30);
  // The first attempts found no daemon; the retry 10 s later connects.
  EXPECT_LT(secondsSince(t0), 15.0);
  EXPECT_EQ(local.waitFor("connected", 30), "connected");
  DeliveryResumes();
  ExpectOneDisconnectEach();
  // The local client's subscription came back with its link: the last
  // message published reached it.
  EXPECT_TRUE(qmtest::waitUntil([&] { return local.count("r.x")[1] == 2999; }))
      << local.count("r.x")[1];
  local.command("sync end");
  ASSERT_EQ(local.waitFor("sync end"), "sync end");
  EXPECT_EQ(local.seen("disconnected").size(), 1u);
  EXPECT_EQ(local.quit(), 0) << local.errorOutput();
}

}  // namespace
