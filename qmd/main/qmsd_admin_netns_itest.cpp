// ctest-labels: integration netns
// ctest-timeout: 300
// The administration's peer rule in the secure daemon, with a peer that is
// not loopback: qmsd on one host listening on every address, curl on this
// host and on another. Configuration pages go to HTTPS; the first
// administrator comes from the daemon's host only; then the other host
// logs in over HTTPS. Under -http-only, log-ins come from the daemon's
// host only. Failed log-ins, of clients and of administrators, slow down
// only the host they come from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libqm/store/dr.h"
#include "probe_client.hpp"
#include "qmd/secure/sd_testkit.hpp"
#include "qmd_hosts.hpp"
#include "time_scale.hpp"

namespace {

using qmtest::QmdDaemon;
using QmdOnHosts = qmtest::QmdOnHosts;

TEST_F(QmdOnHosts, SecureDaemonAdministrationPeerRule) {
  makeHosts(76);
  const std::string kNoAdmin = "No administrator is set: configuration is accepted from this host";
  const std::string kNoHttps = "Without HTTPS, configuration and log-ins are accepted from this";
  const std::string kForm = "Daemon Parameters Configuration";
  const std::string kAsk = "HTTP/1.0 401 Authorization Required";
  const std::vector<std::string> addOps = {"-d", "type=Add/Update&user=ops&pass1=pw&pass2=pw"};

  for (const bool httpOnly : {false, true}) {
    SCOPED_TRACE(httpOnly ? "-http-only" : "HTTP and HTTPS");
    QmdDaemon::Settings settings;
    settings.command = {"ip", "netns", "exec", hosts_[0]};
    settings.expectTcp = false;
    settings.loopbackAdmin = false;
    QmdDaemon qmsd(settings);
    (void)chmod(qmsd.dir().path.c_str(), 0777);
    qmsd.addArgs({"-store", qmsd.dir() / "store", "-http", "0.0.0.0:0"});
    qmsd.addArgs(httpOnly ? std::vector<std::string>{"-http-only"}
                          : std::vector<std::string>{"-https", "0.0.0.0:0"});
    ASSERT_TRUE(qmsd.start()) << qmsd.log();
    const int port = qmsd.httpPort();
    ASSERT_GT(port, 0) << qmsd.log();
    int securePort = -1;
    if (!httpOnly) {
      securePort = qmsd.httpsPort();
      ASSERT_GT(securePort, 0) << qmsd.log();
    }
    // The configuration pages' URL as `host` reaches them (0: the
    // daemon's own, 1: the other).
    auto url = [&](int host, const std::string& page) {
      const std::string a = host == 0 ? std::string("127.0.0.1") : address(0);
      return httpOnly ? "http://" + a + ":" + std::to_string(port) + "/" + page
                      : "https://" + a + ":" + std::to_string(securePort) + "/" + page;
    };
    auto fetch = [&](int host, const std::string& page, std::vector<std::string> more) {
      std::vector<std::string> argv = {"curl", "-sS", "-k", "-i", "--max-time", "60"};
      argv.insert(argv.end(), more.begin(), more.end());
      argv.push_back(url(host, page));
      const qmtest::ProgramResult r = h_.run(hosts_[host], argv);
      EXPECT_TRUE(r.exitedWith(0)) << r.err;
      std::string out = r.out;
      for (size_t i; (i = out.find("&nbsp;")) != std::string::npos;) out.replace(i, 6, " ");
      return out;
    };
    struct Case {
      int host;
      std::string page;
      std::vector<std::string> args;
      std::string want;
    };
    const Case before[] = {
        {1, "daemon_parameters", {}, kNoAdmin},
        {1, "security-configure", addOps, kNoAdmin},
        {1, "certificates", {}, kNoAdmin},
        {0, "daemon_parameters", {}, kForm},
        {0, "security-configure", addOps, "Security Information Updated!"},
    };
    const Case after[] = {
        {1, "daemon_parameters", {}, httpOnly ? kNoHttps : kAsk},
        {1, "daemon_parameters", {"-u", "ops:pw"}, httpOnly ? kNoHttps : kForm},
        {1, "certificates", {"-u", "ops:pw"}, httpOnly ? kNoHttps : "Certificate #1"},
        {0, "daemon_parameters", {}, kAsk},
        {0, "daemon_parameters", {"-u", "ops:pw"}, kForm},
    };
    for (const auto* table : {&before, &after}) {
      for (const Case& c : *table) {
        SCOPED_TRACE(std::to_string(c.host) + " " + c.page);
        const std::string out = fetch(c.host, c.page, c.args);
        EXPECT_NE(out.find(c.want), std::string::npos) << out.substr(0, 600);
      }
    }
    EXPECT_EQ(qmsd.log().find("Added user [ops]."), qmsd.log().rfind("Added user")) << qmsd.log();
  }
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Rounds of `round` on `lanes` threads, one after the other on each, until
// stop(): log-ins that keep a host's queue of turns in use for as long as
// the test needs, however slow the machine.
class KeepTrying {
 public:
  KeepTrying(size_t lanes, const std::function<void()>& round) {
    for (size_t i = 0; i < lanes; ++i)
      threads_.emplace_back([this, round] {
        while (!stop_.load()) {
          round();
          {
            std::lock_guard<std::mutex> hold(mutex_);
            ++rounds_;
          }
          roundOver_.notify_all();
        }
      });
  }
  ~KeepTrying() { stop(); }
  KeepTrying(const KeepTrying&) = delete;
  KeepTrying& operator=(const KeepTrying&) = delete;

  // Returns once a round is over: the host's turns are taken by then.
  void waitForRound() {
    std::unique_lock<std::mutex> hold(mutex_);
    roundOver_.wait(hold, [this] { return rounds_ > 0; });
  }
  void stop() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable roundOver_;
  size_t rounds_ = 0;  // under mutex_
  std::vector<std::thread> threads_;
};

// Minutes begun since `start`: a rate-limited line may come once in each.
size_t minutesSince(std::chrono::steady_clock::time_point start) {
  return 1 +
         static_cast<size_t>(
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60);
}

// 200 wrong log-ins from the other host: after the first few, each waits
// a turn that doubles, and those beyond the longest wait are refused
// unchecked; a right log-in from the daemon's own host meanwhile is neither
// refused nor queued behind them, and the log holds a handful of lines,
// not 200.
//
// The right log-ins are not raced against the other host's turns (a slow
// start of the client on a loaded machine would outlast the turns): they
// are made while the other host keeps its queue of turns full, where a
// log-in counted with the other host's would be refused unchecked.
TEST_F(QmdOnHosts, FailedLoginsSlowOnlyTheHostTheyComeFrom) {
  makeHosts(78);
  // Turns of 0.075 s doubling to 1.2 s, none further ahead than 3 s.
  qmtest::ScaledProtocolTime scale(0.15);
  QmdDaemon::Settings settings;
  settings.command = {"ip", "netns", "exec", hosts_[0]};
  settings.expectTcp = false;
  settings.loopbackAdmin = false;
  QmdDaemon qmsd(settings, QMD_PROGRAM);
  (void)chmod(qmsd.dir().path.c_str(), 0777);
  const std::string store = qmsd.dir() / "store";
  _zoxqmDr dr = nullptr;
  ASSERT_EQ(_zoxqmDr_Open(&dr, store.c_str(), ZOXQM_DR_CREATE), ZOXQM_OK);
  for (const auto& [type, bytes] : std::vector<std::pair<zoxqm_u32, std::string>>{
           {2000, sdtest::stringRecord({{"network", "127.0.0.1"}, {"service", "7600"}})},
           {2001, sdtest::userRecord("alice", "pw-alice", 0)}}) {
    zoxqm_u64 id = 0;
    ASSERT_EQ(_zoxqmDr_Append(dr, &id, bytes.data(), static_cast<zoxqm_u32>(bytes.size()), type),
              ZOXQM_OK);
  }
  ASSERT_EQ(_zoxqmDr_Close(dr), ZOXQM_OK);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(store.c_str(), 65534, 65534), 0);
  }
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"right.pw", "pw-alice"}, {"wrong.pw", "wrong-pw"}})
    std::ofstream(qmsd.dir() / name) << text;
  qmsd.addArgs({"-store", store, "-http", "0.0.0.0:0", "-https", "0.0.0.0:0"});
  ASSERT_TRUE(qmsd.start()) << qmsd.log();

  // A client of alice on `host` (0: the daemon's, over loopback) that
  // makes its transport up to `tries` times with the password in `file`.
  auto client = [&](int host, const std::string& file, int tries) {
    const std::string at = host == 0 ? std::string("127.0.0.1") : address(0);
    return std::make_unique<qmtest::Probe>(
        QM_PROBE_SECURE, "ssl:" + at + ":" + std::to_string(qmsd.port()),
        std::vector<std::string>{}, std::vector<std::string>{"ip", "netns", "exec", hosts_[host]},
        "7600", "127.0.0.1",
        std::vector<std::string>{"-user", "alice", "-password-file", qmsd.dir() / file, "-pin",
                                 "any", "-tries", std::to_string(tries)});
  };
  // How many times the client was refused with 27 (it never started).
  auto refusals = [](std::unique_ptr<qmtest::Probe> p) {
    const auto lines = p->seen("start-failed ");
    return p->started() ? 0
                        : static_cast<size_t>(std::count(lines.begin(), lines.end(),
                                                         std::string("start-failed 27")));
  };
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(client(0, "right.pw", 1)->started()) << qmsd.log();

  // One after the other: three free failures, then turns 0.075, 0.15, 0.3,
  // 0.6 and 1.2 s after the failure before.
  const Clock::time_point serialStart = Clock::now();
  size_t total = refusals(client(1, "wrong.pw", 8));
  EXPECT_EQ(total, 8u);
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - serialStart).count(), 2.3);

  // The rest of the 200 from 24 clients at once: a turn comes every
  // 1.2 s, so most of them are refused unchecked.
  std::vector<size_t> refused(24, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < refused.size(); ++i)
    threads.emplace_back([&, i] { refused[i] = refusals(client(1, "wrong.pw", 8)); });
  for (std::thread& t : threads) t.join();
  threads.clear();
  for (size_t n : refused) total += n;
  EXPECT_EQ(total, 200u);

  // Two more from there wait their turns (1.2 and 2.4 s ahead at most,
  // within the longest wait) and are refused when checked.
  for (size_t i = 0; i < 2; ++i)
    threads.emplace_back([&] { EXPECT_EQ(refusals(client(1, "wrong.pw", 1)), 1u); });
  for (std::thread& t : threads) t.join();
  threads.clear();

  // While that host keeps trying, the right log-in from here is accepted.
  {
    KeepTrying other(4, [&] { EXPECT_EQ(refusals(client(1, "wrong.pw", 2)), 2u); });
    other.waitForRound();
    EXPECT_TRUE(client(0, "right.pw", 1)->started()) << qmsd.log();
  }

  // The rate-limited lines: one a minute per kind and address.
  const size_t clientMinutes = minutesSince(serialStart);
  const std::string log = qmsd.log();
  EXPECT_LE(countOf(log, "authentication=failed"), 5u + clientMinutes) << log;
  EXPECT_LE(countOf(log, "refused unchecked"), 1u + clientMinutes) << log;
  EXPECT_EQ(countOf(log, "User [alice] Cert [NULL] authentication=succeeded"), 2u) << log;
  EXPECT_NE(log.find("failed in a row"), std::string::npos) << log;

  // The administrators' Basic log-in the same way, over HTTPS: 200 wrong
  // ones from the other host, fifty at a time.
  static const std::string kLine = "Https interface - https://";
  const size_t at = log.find(kLine);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string port = std::to_string(atoi(log.c_str() + log.find(':', at + kLine.size()) + 1));
  auto url = [&](int host) {
    return "https://" + (host == 0 ? std::string("127.0.0.1") : address(0)) + ":" + port +
           "/daemon_parameters";
  };
  // The HTTP codes of `count` requests from `host` at once (000: closed).
  auto fetch = [&](int host, const std::string& credentials, int count) {
    std::vector<std::string> argv = {
        "curl", "-sk", "--max-time", "60", "--parallel",    "--parallel-max",
        "50",   "-u",  credentials,  "-w", "%{http_code}\n"};
    for (int i = 0; i < count; ++i) argv.insert(argv.end(), {"-o", "/dev/null", url(host)});
    std::vector<std::string> codes;
    std::istringstream lines(h_.run(hosts_[host], argv).out);
    for (std::string line; std::getline(lines, line);) codes.push_back(line);
    return codes;
  };
  const qmtest::ProgramResult added =
      h_.run(hosts_[0], {"curl", "-sk", "-d", "type=Add/Update&user=ops&pass1=pw&pass2=pw",
                         "https://127.0.0.1:" + port + "/security-configure"});
  ASSERT_NE(added.out.find("Security Information Updated!"), std::string::npos) << added.out;
  const Clock::time_point adminStart = Clock::now();
  const std::vector<std::string> wrong = fetch(1, "ops:bad", 200);
  ASSERT_EQ(wrong.size(), 200u);
  const auto asked = static_cast<size_t>(std::count(wrong.begin(), wrong.end(), "401"));
  const auto closed = static_cast<size_t>(std::count(wrong.begin(), wrong.end(), "000"));
  EXPECT_EQ(asked + closed, 200u);
  EXPECT_GT(closed, 0u);
  // Two more from there wait their turns, and are asked again.
  EXPECT_EQ(fetch(1, "ops:bad", 2), (std::vector<std::string>{"401", "401"}));
  // While that host keeps trying, the right one from here is answered.
  {
    KeepTrying other(2, [&] {
      for (const std::string& code : fetch(1, "ops:bad", 10))
        EXPECT_TRUE(code == "401" || code == "000") << code;
    });
    other.waitForRound();
    EXPECT_EQ(fetch(0, "ops:pw", 1), std::vector<std::string>{"200"});
  }
  EXPECT_LE(countOf(qmsd.log(), "Failed administrator log-in"), 2u + minutesSince(adminStart))
      << qmsd.log();
}

}  // namespace
