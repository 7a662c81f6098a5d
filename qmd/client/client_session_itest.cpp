// ctest-labels: integration concurrency
// ctest-timeout: 300
// Client programs on the library against the qmd program from the build:
// the init exchange over TCP and the local socket, refusals with the
// daemon's statuses, the session counts after every kind of end, and the
// bound on what partly read frames of all sessions may hold.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "raw_client.hpp"
#include "raw_link.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class QmdSessions : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    args.insert(args.end(), {"-debug", "10"});
    qmd_ = std::make_unique<qmtest::QmdDaemon>(args);
    ASSERT_TRUE(qmd_->start()) << qmd_->log();
    qmd_->useIpcDirHere();
    ASSERT_QM_OK(zoxqm_Open());
    opened_ = true;
  }
  void TearDown() override {
    if (opened_) zoxqm_Close();
    if (qmd_ != nullptr) qmd_->stop();
  }
  std::string Tcp() const { return "tcp:" + std::to_string(qmd_->port()); }
  std::string Ipc() const { return "ipc:" + std::to_string(qmd_->port()); }

  std::unique_ptr<qmtest::QmdDaemon> qmd_;
  bool opened_ = false;
};

// Admitted or refused with the daemon's status, over both links; every
// session that ends (destroy or refusal) leaves the daemon's count.
TEST_F(QmdSessions, InitOverTcpAndLocalSocket) {
  // The daemon's own reuse port is taken exclusively: one the system hands
  // out, not a fixed one another program may hold.
  const std::string reusePort = std::to_string(qmtest::freeUdpPort());
  Start({"-reuse-port", reusePort});
  struct Case {
    const char* service;
    zoxqm_status want;
  } cases[] = {
      {"", ZOXQM_OK},
      {"7600", ZOXQM_OK},
      {"no-such-zoxqm-service", ZOXQM_SERVICE_NOT_FOUND},
      {reusePort.c_str(), ZOXQM_NOT_PERMITTED},
  };
  size_t admitted = 0;
  for (const std::string& daemon : {Tcp(), Ipc()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(daemon + " service '" + c.service + "'");
      zoxqmTransport t = 0;
      EXPECT_EQ(zoxqmTransport_Create(&t, c.service, "127.0.0.1", daemon.c_str()), c.want);
      if (c.want != ZOXQM_OK) continue;
      ++admitted;
      // The second init was answered with QMD.CONNECTED (-debug 10 shows
      // what went to the client).
      EXPECT_TRUE(qmtest::waitUntil([&] {
        return Count(qmd_->log(), "ADV_NAME=\"QMD.CONNECTED\"") == admitted;
      })) << qmd_->log();
      EXPECT_QM_OK(zoxqmTransport_Destroy(t));
    }
  }
  EXPECT_EQ(admitted, 4u);
  // Each refusal went to its client before the daemon closed the link.
  EXPECT_EQ(Count(qmd_->log(), "{error=16}"), 2u);
  EXPECT_EQ(Count(qmd_->log(), "{error=27}"), 2u);
}

// Two programs on one daemon: each is admitted with a gob of its own.
TEST_F(QmdSessions, TwoClientsAtOnce) {
  Start({});
  zoxqmTransport a = 0, b = 0;
  ASSERT_QM_OK(zoxqmTransport_Create(&a, "7600", "127.0.0.1", Tcp().c_str()));
  ASSERT_QM_OK(zoxqmTransport_Create(&b, "7600", "127.0.0.1", Ipc().c_str()));
  EXPECT_TRUE(qmd_->waitForLog("client 2]"));
  EXPECT_QM_OK(zoxqmTransport_Destroy(a));
  EXPECT_QM_OK(zoxqmTransport_Destroy(b));
}

// Gone, or a zombie nobody reaps yet: either way no longer running.
bool Ended(pid_t pid) {
  const std::string stat = qmtest::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() ||
         (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// With nothing answering on this host, a client names only a port: the
// library starts the qmd it finds on PATH, and the client is admitted by it.
TEST(QmdAutospawn, ClientStartsTheDaemonFromPathAndIsAdmitted) {
  qmtest::SharedTestDir dir;
  const std::string ipcDir = dir / "ipc";
  ASSERT_EQ(mkdir(ipcDir.c_str(), 01777), 0);
  ASSERT_EQ(chmod(ipcDir.c_str(), 01777), 0);  // the daemon runs as 65534
  setenv("ZOXQM_IPC_DIR", ipcDir.c_str(), 1);
  const std::string program = QMD_PROGRAM;
  const std::string bin = program.substr(0, program.rfind('/'));
  const char* oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + (oldPath != nullptr ? oldPath : "/usr/bin:/bin")).c_str(), 1);
  const std::string port = std::to_string(qmtest::freeTcpPort());
  const std::string socketPath = ipcDir + "/ipc." + port;
  // Whatever happens below, the daemon the library started ends before the
  // directory goes: left running, it would find its socket directory gone.
  struct StopDaemon {
    const std::string& path;
    ~StopDaemon() {
      const pid_t pid = qmtest::localListenerPid(path);
      if (pid > 0 && pid != getpid()) kill(pid, SIGTERM);
    }
  } stopDaemon{socketPath};

  ASSERT_QM_OK(zoxqm_Open());
  zoxqmTransport t = 0;
  zoxqm_status status = zoxqmTransport_Create(&t, "7600", "127.0.0.1", port.c_str());
  if (status == ZOXQM_DAEMON_NOT_CONNECTED) {
    // The library tries once more 3.5 s after starting the daemon; a loaded
    // machine (a sanitizer build beside other builds) may take longer to
    // start it. It still comes up, started by the library, and admits the
    // client's next attempt.
    std::cerr << "slow machine: the started daemon did not answer within the library's wait\n";
    ASSERT_TRUE(qmtest::waitUntil([&] { return qmtest::localAnswers(socketPath); }))
        << "the library started no daemon";
    status = zoxqmTransport_Create(&t, "7600", "127.0.0.1", port.c_str());
  }
  EXPECT_QM_OK(status);
  const pid_t daemon = qmtest::localListenerPid(socketPath);
  ASSERT_GT(daemon, 0) << "no daemon listens on the local socket";
  EXPECT_NE(daemon, getpid());
  EXPECT_TRUE(qmtest::tcpAnswers(std::stoi(port)));
  if (t != 0) EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  zoxqm_Close();
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_TRUE(qmtest::waitUntil([&] { return Ended(daemon); }));
  EXPECT_FALSE(qmtest::tcpAnswers(std::stoi(port)));
}

// Connections that finish the link handshake and then never send an init
// hold a descriptor each. The daemon runs with all the descriptors its hard
// limit allows, so a soft limit far below their number locks nobody out;
// and each of them is closed once the init limit (lowered here from 30 s)
// has passed, while a session that did initialise stays.
TEST(QmdInitLimit, IdleLinksAreClosedAndLockNobodyOut) {
  if (system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prlimit";
  constexpr int kIdle = 300;
  constexpr double kLimit = 8;
  struct rlimit own = {};
  if (getrlimit(RLIMIT_NOFILE, &own) != 0 || (geteuid() != 0 && own.rlim_max < kIdle + 400))
    GTEST_SKIP() << "the descriptor limits asked for are out of reach";
  qmtest::QmdDaemon::Settings settings;
  // A soft limit the idle links alone would use up; a hard limit that
  // holds them all.
  settings.command = {"env", "ZOXQM_QMD_INIT_LIMIT=" + std::to_string(kLimit), "prlimit",
                      "--nofile=200:" + std::to_string(kIdle + 400)};
  qmtest::QmdDaemon qmd(settings);
  ASSERT_TRUE(qmd.start()) << qmd.log();
  EXPECT_NE(
      qmd.log().find("descriptor limit raised from 200 to " + std::to_string(kIdle + 400) + "."),
      std::string::npos)
      << qmd.log();

  const auto begin = std::chrono::steady_clock::now();
  std::vector<qmtest::RawLink> idle(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    SCOPED_TRACE(i);
    qmtest::RawLink& l = idle[static_cast<size_t>(i)];
    ASSERT_TRUE(l.connectTcp(qmd.port()));
    ASSERT_EQ(l.read(12, 20).size(), 12u);
    ASSERT_TRUE(l.send(qmtest::be32({0, 4, 1})));
    ASSERT_EQ(l.read(64, 20).size(), 64u);
    ASSERT_TRUE(l.send(qmtest::transportRecord(3)));
    ASSERT_EQ(l.read(64, 20), qmtest::transportRecord(1));
  }
  // A client of the library gets in while they are open.
  qmd.useIpcDirHere();
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmTransport t = 0;
  const std::string daemon = "tcp:" + std::to_string(qmd.port());
  EXPECT_QM_OK(zoxqmTransport_Create(&t, "", "127.0.0.1", daemon.c_str()));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (took < kLimit) {
    // None of them was closed before the limit.
    size_t closed = 0;
    for (qmtest::RawLink& l : idle) {
      struct pollfd p = {l.fd(), POLLIN, 0};
      closed += poll(&p, 1, 0) > 0 ? 1 : 0;
    }
    EXPECT_EQ(closed, 0u);
  } else {
    std::cerr << "slow machine: the links took " << took << " s, more than the limit\n";
  }
  // Every idle link is closed by the daemon; one line says so.
  for (int i = 0; i < kIdle; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(idle[static_cast<size_t>(i)].waitClosed(kLimit + 120));
  }
  EXPECT_TRUE(qmd.waitForLog("closing a client connection that did not initialize within"))
      << qmd.log();
  EXPECT_EQ(Count(qmd.log(), "closing a client connection that did not initialize within"), 1u);
  // The session that initialised is still there: its own message comes
  // back through the daemon.
  int got = 0;
  zoxqmEvent listener = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(
      &listener, ZOXQM_DEFAULT_QUEUE,
      [](zoxqmEvent, zoxqmMsg, void* closure) { ++*static_cast<int*>(closure); }, t,
      "INIT.LIMIT.TEST", &got));
  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "INIT.LIMIT.TEST"));
  EXPECT_QM_OK(zoxqmTransport_Send(t, m));
  zoxqmMsg_Destroy(m);
  EXPECT_TRUE(qmtest::waitUntil([&] {
    (void)zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.1);  // a time-out is no fault
    return got > 0;
  }));
  EXPECT_QM_OK(zoxqmEvent_Destroy(listener));
  EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  zoxqm_Close();
}

// Whether the daemon closed the link: what it sent meanwhile (pings) is
// read and dropped, without waiting.
bool ClosedByDaemon(qmtest::RawLink& l) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(l.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Peak resident memory of a process in bytes (VmHWM), 0 when unknown.
size_t PeakResident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Eight sessions each send 32 MiB of one 64 MiB frame and stop. The daemon
// holds no more for their partly read frames than its bound for all links
// (128 MiB): the links that would pass it are closed, each with a line.
// They are whole sessions, so that no limit on connecting closes them
// while a loaded machine reads the bytes: only the bound may.
TEST(QmdFrameBound, PartlyReadFramesOfAllLinksAreBounded) {
  qmtest::QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  ASSERT_QM_OK(zoxqm_Open());  // the inits are library messages
  constexpr int kLinks = 8;
  constexpr size_t kSent = 32 << 20;
  std::vector<qmtest::RawClient> clients(kLinks);
  for (int i = 0; i < kLinks; ++i)
    ASSERT_TRUE(clients[static_cast<size_t>(i)].Connect(qmd.port(),
                                                        "7F000001.bound" + std::to_string(i), {}))
        << qmd.log();
  const size_t before = PeakResident(qmd.pid());
  // A header for the largest frame a link takes, then half of its body.
  qmtest::Bytes part = qmtest::be32({0x04000000});
  for (uint8_t b : {0x99, 0x55, 0xEE, 0xAA}) part.push_back(b);
  part.resize(kSent, 0x5A);
  std::vector<std::thread> senders;
  for (qmtest::RawClient& c : clients)
    senders.emplace_back([&c, &part] { (void)c.Link().send(part); });  // a refused one stops early
  for (std::thread& t : senders) t.join();
  // A link whose whole part went out may still be refused as the daemon
  // reads it: wait until each refusal has closed its link and every link
  // the daemon took in whole is held (its bytes all read).
  const std::string line = "refused: partly read frames would hold more than 134217728 bytes";
  size_t closed = 0, refused = 0;
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        closed = 0;
        for (qmtest::RawClient& c : clients) closed += ClosedByDaemon(c.Link()) ? 1 : 0;
        refused = Count(qmd.log(), line);
        return refused >= 1 && refused == closed;
      },
      240))
      << closed << " closed\n"
      << qmd.log();
  EXPECT_LT(refused, static_cast<size_t>(kLinks)) << qmd.log();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The bound and a growing buffer's copy on the way; without it the eight
  // links' 256 MiB would all be resident. (Sanitizers keep freed buffers
  // for a while, so their builds are not measured.)
  const size_t grown = PeakResident(qmd.pid()) - before;
  EXPECT_LT(grown, size_t{192} << 20) << grown;
#else
  (void)before;
#endif
  for (qmtest::RawClient& c : clients) c.Close();
  zoxqm_Close();
}

}  // namespace
