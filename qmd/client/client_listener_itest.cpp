// ctest-labels: integration
// ctest-timeout: 300
// The client listeners and the link handshake of the qmd program from the
// build, driven by a raw client that spells every byte out: the daemon's
// records, its answers to counter-offers and accepts, the cases that close a
// connection, records that come in pieces, which listeners a -listen value
// gives, the local path rules, and accepting under a low descriptor limit.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "qmd_fixture.hpp"
#include "raw_link.hpp"

namespace {

using qmtest::be32;
using qmtest::Bytes;
using qmtest::QmdDaemon;
using qmtest::RawLink;
using qmtest::transportRecord;

const Bytes kDaemonVersion = be32({0, 4, 0});
const Bytes kClientVersion = be32({0, 4, 1});
// The daemon's offer: msgType 2, queueType 2, flags 0, outboundLimit 0,
// numQueues 1, both sizes 0x04000000.
const Bytes kOffer = transportRecord(2);

// Connects and reads the daemon's version record.
void connectAndReadVersion(QmdDaemon& qmd, RawLink* link) {
  ASSERT_TRUE(link->connectTcp(qmd.port()));
  ASSERT_EQ(link->read(12), kDaemonVersion);
}

// Up to the daemon's offer.
void reachOffer(QmdDaemon& qmd, RawLink* link) {
  connectAndReadVersion(qmd, link);
  ASSERT_TRUE(link->send(kClientVersion));
  ASSERT_EQ(link->read(64), kOffer);
}

bool sendInPieces(RawLink* link, const Bytes& bytes, size_t piece) {
  const int one = 1;
  setsockopt(link->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    if (!link->send(Bytes(bytes.begin() + at, bytes.begin() + at + n))) return false;
    // Pieces sent apart reach the daemon as separate reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qmd.start()) << qmd.log(); }
  QmdDaemon qmd;
};

TEST_F(Listener, NegotiationAnswersByteForByte) {
  struct Step {
    Bytes send;
    Bytes answer;  // the daemon's record
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // The library's way: counter-offer with the sizes swapped, accepted.
      {"counter-offer then accept", {{transportRecord(3), transportRecord(1)}}},
      // An accept is written back as it came.
      {"accept at once", {{transportRecord(1, 0, 0x1000), transportRecord(1, 0, 0x1000)}}},
      // A fresh offer is answered by a counter-offer, then an accept.
      {"offer, counter-offer, accept",
       {{transportRecord(2, 0x04000000, 0x100), transportRecord(3, 0x100, 0x04000000)},
        {transportRecord(3, 0x04000000, 0x04000000), transportRecord(1)}}},
      // Sizes above the cap are cut to it, which keeps the exchange going.
      {"capped counter-offer",
       {{transportRecord(3, 0x05000000, 0x04000000), transportRecord(3, 0x04000000, 0x04000000)},
        {transportRecord(3), transportRecord(1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawLink link;
    reachOffer(qmd, &link);
    for (const Step& s : c.steps) {
      ASSERT_TRUE(link.send(s.send));
      EXPECT_EQ(link.read(64), s.answer);
    }
    // Negotiated: the stream is up and the daemon says nothing more.
    EXPECT_TRUE(link.staysQuiet(0.5));
  }
}

TEST_F(Listener, BadRecordsCloseTheirConnectionOnly) {
  RawLink bystander;
  reachOffer(qmd, &bystander);
  struct Case {
    const char* name;
    bool afterOffer;  // sent after the offer (else instead of the version)
    Bytes bytes;
  };
  const Case cases[] = {
      {"version 3", false, be32({0, 3, 0})},
      {"version 5", false, be32({0, 5, 1})},
      {"first word not 0", false, be32({1, 4, 0})},
      {"closed inside the version record", false, be32({0})},
      {"reject", true, transportRecord(0)},
      {"two queues", true, transportRecord(3, 0x04000000, 0x04000000, 2)},
      {"queue type 1", true, transportRecord(3, 0x04000000, 0x04000000, 1, 1)},
      {"accept with a size no stream takes", true, transportRecord(3, 0x04000000, 0x1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawLink link;
    if (c.afterOffer)
      reachOffer(qmd, &link);
    else
      connectAndReadVersion(qmd, &link);
    ASSERT_TRUE(link.send(c.bytes));
    if (c.bytes.size() < 12) shutdown(link.fd(), SHUT_WR);
    EXPECT_TRUE(link.waitClosed(10));
  }
  // The others go on.
  ASSERT_TRUE(bystander.send(transportRecord(3)));
  EXPECT_EQ(bystander.read(64), transportRecord(1));
  EXPECT_TRUE(bystander.staysQuiet(0.2));
}

TEST_F(Listener, StopsCleanlyWithLinksAndHandshakesOpen) {
  RawLink negotiated, halfway, silent;
  reachOffer(qmd, &negotiated);
  ASSERT_TRUE(negotiated.send(transportRecord(3)));
  ASSERT_EQ(negotiated.read(64), transportRecord(1));
  reachOffer(qmd, &halfway);
  connectAndReadVersion(qmd, &silent);
  const int status = qmd.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << qmd.errorOutput();
  for (RawLink* l : {&negotiated, &halfway, &silent}) EXPECT_TRUE(l->waitClosed(10));
}

TEST_F(Listener, RecordsInPiecesAreReadWhole) {
  for (size_t piece : {1, 5, 30}) {
    SCOPED_TRACE(piece);
    RawLink link;
    connectAndReadVersion(qmd, &link);
    ASSERT_TRUE(sendInPieces(&link, kClientVersion, piece));
    ASSERT_EQ(link.read(64), kOffer);
    ASSERT_TRUE(sendInPieces(&link, transportRecord(3), piece));
    EXPECT_EQ(link.read(64), transportRecord(1));
  }
  // Both records in one write.
  RawLink link;
  connectAndReadVersion(qmd, &link);
  Bytes both = kClientVersion;
  const Bytes counter = transportRecord(3);
  both.insert(both.end(), counter.begin(), counter.end());
  ASSERT_TRUE(link.send(both));
  EXPECT_EQ(link.read(64), kOffer);
  EXPECT_EQ(link.read(64), transportRecord(1));
}

TEST_F(Listener, LocalSocketRunsTheSameHandshakeAndLogsThePeer) {
  RawLink link;
  ASSERT_TRUE(link.connectLocal(qmd.ipcPath()));
  ASSERT_EQ(link.read(12), kDaemonVersion);
  ASSERT_TRUE(link.send(kClientVersion));
  ASSERT_EQ(link.read(64), kOffer);
  ASSERT_TRUE(link.send(transportRecord(3)));
  EXPECT_EQ(link.read(64), transportRecord(1));
  EXPECT_TRUE(qmd.waitForLog("local client connection from uid " + std::to_string(getuid()) +
                             ", pid " + std::to_string(getpid()) + "."));
  // Exactly one line per connection, and none for TCP.
  RawLink overTcp;
  reachOffer(qmd, &overTcp);
  EXPECT_EQ(qmtest::countOf(qmd.log(), "local client connection from"), 1u) << qmd.log();
}

// A burst of local connections from one user writes one line, yet the
// first connection of another user is written at once.
TEST_F(Listener, LocalAcceptLinesAreLimitedPerUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as a second local user";
  constexpr int kBurst = 25;
  for (int i = 0; i < kBurst; ++i) {
    SCOPED_TRACE(i);
    RawLink link;
    ASSERT_TRUE(link.connectLocal(qmd.ipcPath()));
    // The line of an accept is written before the daemon's version record.
    ASSERT_EQ(link.read(12), kDaemonVersion);
  }
  constexpr uid_t kOtherUid = 4321;
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
        setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
      _exit(2);
    RawLink link;
    _exit(link.connectLocal(qmd.ipcPath()) && link.read(12) == kDaemonVersion ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(qmd.waitForLog("local client connection from uid " + std::to_string(kOtherUid) +
                             ", pid " + std::to_string(child) + "."))
      << qmd.log();
  const std::string mine = "local client connection from uid " + std::to_string(getuid()) + ",";
  EXPECT_EQ(qmtest::countOf(qmd.log(), mine), 1u) << qmd.log();
}

TEST(ListenerSpec, WhichListenersAListenValueGives) {
  struct Case {
    const char* prefix;
    bool ipc;
  };
  for (const Case& c :
       {Case{"", true}, Case{"tcp:", false}, Case{"ssl:", false}, Case{"ipc:", true}}) {
    SCOPED_TRACE(c.prefix);
    QmdDaemon::Settings settings;
    settings.expectIpc = c.ipc;
    QmdDaemon qmd(settings);
    // The fixture's own -listen comes first; this one wins.
    qmd.addArgs({"-listen", c.prefix + std::to_string(qmd.port())});
    ASSERT_TRUE(qmd.start()) << qmd.log();
    RawLink tcp;
    ASSERT_TRUE(tcp.connectTcp(qmd.port()));
    EXPECT_EQ(tcp.read(12), kDaemonVersion);
    struct stat st;
    EXPECT_EQ(lstat(qmd.ipcPath().c_str(), &st) == 0, c.ipc);
    EXPECT_EQ(qmd.log().find("Local IPC socket support available.") != std::string::npos, c.ipc);
    if (c.ipc) {
      RawLink local;
      ASSERT_TRUE(local.connectLocal(qmd.ipcPath()));
      EXPECT_EQ(local.read(12), kDaemonVersion);
    }
  }
}

TEST(ListenerSpec, LocalNameThatIsNoTcpPortListensLocallyOnly) {
  QmdDaemon::Settings settings;
  settings.expectTcp = false;
  QmdDaemon qmd(settings);
  qmd.addArgs({"-listen", "ipc:qmdtest"});
  ASSERT_TRUE(qmd.start()) << qmd.log();
  RawLink local;
  ASSERT_TRUE(local.connectLocal(qmd.ipcDir() + "/ipc.qmdtest"));
  EXPECT_EQ(local.read(12), kDaemonVersion);
}

TEST(ListenerSpec, LocalPathInUseIsRefusedAndAStaleOneTakenOver) {
  QmdDaemon first;
  first.addArgs({"-listen", "127.0.0.1:" + std::to_string(first.port())});
  ASSERT_TRUE(first.start()) << first.log();

  // Another daemon on another loopback address with the same local name and
  // socket directory: TCP works, the local path is left to the first.
  QmdDaemon::Settings settings;
  settings.expectTcp = settings.expectIpc = false;
  QmdDaemon second(settings);
  second.addArgs({"-listen", "127.0.0.2:" + std::to_string(first.port())});
  second.setIpcDir(first.ipcDir());
  ASSERT_TRUE(second.start()) << second.log();
  EXPECT_TRUE(second.waitForLog("refusing to bind connection listen socket to IPC path " +
                                first.ipcPath() + ": socket is in use."))
      << second.log();
  RawLink local;
  ASSERT_TRUE(local.connectLocal(first.ipcPath()));
  EXPECT_EQ(local.read(12), kDaemonVersion);
  local.close();
  EXPECT_EQ(second.log().find("Local IPC socket support available."), std::string::npos);

  // A daemon killed outright leaves its socket file; the next one takes it
  // over.
  first.stop(SIGKILL);
  struct stat st;
  ASSERT_EQ(lstat(first.ipcPath().c_str(), &st), 0);
  ASSERT_TRUE(first.start()) << first.log();
  ASSERT_TRUE(local.connectLocal(first.ipcPath()));
  EXPECT_EQ(local.read(12), kDaemonVersion);
}

TEST(ListenerSpec, LocalPathThatDoesNotFit) {
  // The socket directory alone takes more than a socket address holds.
  for (const bool explicitIpc : {false, true}) {
    SCOPED_TRACE(explicitIpc ? "ipc:" : "plain port");
    QmdDaemon::Settings settings;
    settings.expectIpc = false;
    QmdDaemon qmd(settings);
    const std::string longDir = qmd.dir() / std::string(110, 'd');
    qmd.setIpcDir(longDir);
    const std::string spec = (explicitIpc ? "ipc:" : "") + std::to_string(qmd.port());
    qmd.addArgs({"-listen", spec});
    const std::string line = "the IPC socket path for '" + spec + "' does not fit in 107 bytes";
    if (!explicitIpc) {
      ASSERT_TRUE(qmd.start()) << qmd.log();
      EXPECT_NE(qmd.log().find(line), std::string::npos) << qmd.log();
      continue;
    }
    EXPECT_FALSE(qmd.start());
    const int status = qmd.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(qmd.log().find(line), std::string::npos) << qmd.log();
  }
}

TEST(ListenerSpec, TcpPortInUseFailsStartUp) {
  QmdDaemon first;
  ASSERT_TRUE(first.start()) << first.log();
  QmdDaemon second;
  second.addArgs({"-listen", "tcp:" + std::to_string(first.port())});
  EXPECT_FALSE(second.start());
  const int status = second.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(second.log().find("binding connection listen socket to TCP port " +
                              std::to_string(first.port()) + " failed: "),
            std::string::npos)
      << second.log();
  EXPECT_NE(second.errorOutput().find("startup aborted: "), std::string::npos);
}

// With the descriptor limit just above what the daemon needs, a burst of
// connections runs it out of descriptors: accepting pauses and resumes, and
// every connection in the backlog gets its handshake once others close.
TEST(ListenerLimits, DescriptorExhaustionPausesAcceptsAndLosesNoConnection) {
  if (system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prlimit";
  // Find how many descriptors the idle daemon holds, then allow a few more.
  QmdDaemon probe;
  ASSERT_TRUE(probe.start()) << probe.log();
  size_t open = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(probe.pid()) + "/fd")) {
    (void)e;
    ++open;
  }
  probe.stop();
  const size_t room = 4;
  QmdDaemon::Settings settings;
  settings.command = {"prlimit", "--nofile=" + std::to_string(open + room)};
  QmdDaemon qmd(settings);
  ASSERT_TRUE(qmd.start()) << qmd.log();

  // Every connection completes its handshake while the daemon holds it.
  constexpr size_t kClients = 20;
  std::vector<RawLink> links(kClients);
  for (RawLink& l : links) ASSERT_TRUE(l.connectTcp(qmd.port()));
  size_t negotiated = 0;
  for (size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    RawLink& l = links[i];
    ASSERT_EQ(l.read(12, 60), kDaemonVersion);
    ASSERT_TRUE(l.send(kClientVersion));
    ASSERT_EQ(l.read(64, 60), kOffer);
    ASSERT_TRUE(l.send(transportRecord(3)));
    ASSERT_EQ(l.read(64, 60), transportRecord(1));
    ++negotiated;
    // Closing one negotiated link gives the daemon room for the next: a
    // negotiated stream stays open until its peer goes.
    l.close();
  }
  EXPECT_EQ(negotiated, kClients);
  EXPECT_TRUE(
      qmd.waitForLog("accept() failed: too many open files. Please check per-process "
                     "and system-wide limits on the number of open files."))
      << qmd.log();
}

// While the descriptors stay used up, accepting is retried every 0.25 s;
// the failure is written once, not at every retry.
TEST(ListenerLimits, DescriptorExhaustionIsLoggedOnceAMinute) {
  if (system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prlimit";
  QmdDaemon probe;
  ASSERT_TRUE(probe.start()) << probe.log();
  size_t open = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(probe.pid()) + "/fd")) {
    (void)e;
    ++open;
  }
  probe.stop();
  QmdDaemon::Settings settings;
  settings.command = {"prlimit", "--nofile=" + std::to_string(open + 2)};
  QmdDaemon qmd(settings);
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string line = "accept() failed: too many open files.";
  std::vector<RawLink> links(8);
  for (RawLink& l : links) ASSERT_TRUE(l.connectTcp(qmd.port()));
  ASSERT_TRUE(qmd.waitForLog(line)) << qmd.log();
  // The exhaustion lasts for a dozen retries (the links stay silent in
  // their handshakes, which hold the descriptors far longer).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(qmtest::countOf(qmd.log(), line), 1u) << qmd.log();
}

}  // namespace
