// ctest-labels: integration netns
// ctest-timeout: 600
// Three hosts made of network namespaces, each with qmd from the build and
// client programs (qm_probe) of its own daemon. What one daemon learns of
// another reaches its clients: HOST.START, HOST.STATUS (also at once on a
// "status" query, answered point-to-point by every other daemon that has
// clients) and HOST.STOP; daemon queries from a client on one host are
// answered by the daemon of another; a restarted daemon is reported to the
// clients of the others with DAEMON.RESTARTED, and queries to it go
// through at once. Messages that take several packets (5000 bytes, 64 KiB)
// cross hosts once and in order, also under loss; the run that a filled
// hole releases reaches a subscriber that reads in full, however large
// against its stream limit, while one that stopped reading is dropped to
// the limit; with -rxc-max-loss a host
// that loses too much is ignored, and both sides say so, while the other
// hosts still get everything.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns.hpp"
#include "probe_client.hpp"
#include "probe_hosts.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;

// Every daemon serves this network on its own eth0: its source id is the
// host's address.
const char* const kNetwork = "eth0;239.97.1.1";

class Hosts : public qmtest::ProbeHosts {
 public:
  Hosts(int count, int subnet) : ProbeHosts(count, subnet, kNetwork) {}
  // The address as the daemons' subjects write it.
  std::string hex(int i) const {
    char text[9];
    snprintf(text, sizeof text, "%08X", ntohl(inet_addr(address(i).c_str())));
    return text;
  }
  std::string daemonInbox(int i) const { return "_INBOX." + hex(i) + ".DAEMON"; }

  // A new daemon on host i (the one before it stopped, in an earlier
  // second), once it takes clients. `program` and `env` (NAME=value, for
  // the program) choose another build of the daemon.
  bool start(int i, std::vector<std::string> args = {}, std::string program = QMD_PROGRAM,
             std::vector<std::string> env = {}) {
    env.insert(env.begin(), "env");
    return ProbeHosts::start(i, std::move(args), program, env);
  }
  // The same daemon again, in a later second than the one it stopped in:
  // instance ids count seconds, and a daemon back within the same second
  // would look like the one before.
  bool restart(int i) {
    QmdDaemon& d = qmd(i);
    d.stop();
    const time_t stopped = time(nullptr);
    qmtest::waitUntil([&] { return time(nullptr) > stopped; });
    const bool started = d.start();
    EXPECT_TRUE(started) << d.log();
    return started;
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The reply of a daemon query ("op"="get") from `client` to `inbox`; empty
// when none came.
std::string query(Probe& client, const std::string& inbox, const std::string& what) {
  client.command("query " + inbox + " 30 op=get what=" + what);
  const std::string line = client.waitFor("re", 60);
  EXPECT_EQ(line.rfind("reply ", 0), 0u) << line;
  return line.rfind("reply ", 0) == 0 ? line : "";
}

// Waits until the loud listeners of `client` printed a message on a subject
// starting with `subject` (lines kept, in seen()); that line or empty.
std::string seenOrWait(Probe& client, const std::string& subject, double seconds = 60) {
  const std::vector<std::string> before = client.seen("msg " + subject);
  if (!before.empty()) return before.front();
  return client.waitFor("msg " + subject, seconds);
}

// Sends `count` numbered messages of `pad` bytes from `from` on `subject`.
void send(Probe& from, const std::string& subject, long first, long count, long pad) {
  from.command("send " + subject + " " + std::to_string(first) + " " + std::to_string(count) + " " +
               std::to_string(pad));
  EXPECT_EQ(from.waitFor("sent "), "sent " + std::to_string(count) + " 0");
}

// Waits until the listener of `subject` counted `messages`, the last one
// numbered `last`, none missing or out of order.
void expectAllInOrder(Probe& at, const std::string& subject, long messages, long last,
                      double seconds = 120) {
  std::vector<long> c;
  qmtest::waitUntil(
      [&] {
        c = at.count(subject);
        return c[0] >= messages;
      },
      seconds);
  EXPECT_EQ(c, (std::vector<long>{messages, last, 0, 0}))
      << subject << ": messages, last, gaps, backwards";
}

TEST(QmdHosts, HostStatusQueriesAndRestartAcrossHosts) {
  QMTEST_SKIP_WITHOUT_NETNS();
  Hosts h(3, 97);
  ASSERT_TRUE(h.ok());
  const int a = 0, b = 1, c = 2;
  for (int i : {a, b, c}) ASSERT_TRUE(h.start(i));

  auto watchA = h.client(a);
  ASSERT_TRUE(watchA->listen("_QM.INFO.SYSTEM.HOST.>", true));
  ASSERT_TRUE(watchA->listen("_QM.INFO.SYSTEM.DAEMON.>", true));
  {
    // c's daemon has had a client, and has none left.
    auto once = h.client(c);
    EXPECT_EQ(once->quit(), 0) << once->errorOutput();
  }

  SCOPED_TRACE("host status");
  // b's service gets its first client: a's clients hear of it.
  auto onB = h.client(b);
  EXPECT_NE(seenOrWait(*watchA, "_QM.INFO.SYSTEM.HOST.START." + h.hex(b)), "")
      << h.qmd(a).log() << h.qmd(b).log();
  // A "status" query to b's own daemon: b multicasts its HOST.STATUS, and
  // every other daemon with clients answers b with its own.
  ASSERT_TRUE(onB->listen("_QM.INFO.SYSTEM.HOST.STATUS.>", true));
  onB->command("publish " + h.daemonInbox(b) + " op=status");
  EXPECT_EQ(onB->waitFor("published "), "published 0");
  const std::string status = seenOrWait(*watchA, "_QM.INFO.SYSTEM.HOST.STATUS." + h.hex(b));
  EXPECT_TRUE(contains(status, "slct")) << status;
  EXPECT_TRUE(contains(status, "cc=")) << status;
  EXPECT_NE(seenOrWait(*onB, "_QM.INFO.SYSTEM.HOST.STATUS." + h.hex(a)), "")
      << h.qmd(a).log() << h.qmd(b).log();
  // c has no client: it does not answer. Its answer would have come about
  // as soon as a's.
  EXPECT_EQ(seenOrWait(*onB, "_QM.INFO.SYSTEM.HOST.STATUS." + h.hex(c), 2), "") << h.qmd(c).log();

  SCOPED_TRACE("daemon queries");
  ASSERT_TRUE(onB->listen("queried.b.>", false));
  // Both daemons know each other: each lists itself first, then the other.
  const std::string hostsOfB = query(*watchA, h.daemonInbox(b), "host-list");
  EXPECT_LT(hostsOfB.find(h.address(b)), hostsOfB.find(h.address(a))) << hostsOfB;
  EXPECT_TRUE(contains(hostsOfB, h.address(a))) << hostsOfB;
  const std::string hostsOfA = query(*watchA, h.daemonInbox(a), "host-list");
  EXPECT_LT(hostsOfA.find(h.address(a)), hostsOfA.find(h.address(b))) << hostsOfA;
  EXPECT_TRUE(contains(hostsOfA, h.address(b))) << hostsOfA;
  EXPECT_NE(query(*watchA, h.daemonInbox(b), "sessions"), "");
  const std::string subscriptions = query(*watchA, h.daemonInbox(b), "subscriptions");
  EXPECT_TRUE(contains(subscriptions, "queried.b.>")) << subscriptions;
  EXPECT_TRUE(contains(subscriptions, "end=1")) << subscriptions;

  SCOPED_TRACE("restart");
  // c's daemon hears b (a message of b's reaches c's client), then b's last
  // client leaves and b's daemon restarts.
  auto watchC = h.client(c);
  ASSERT_TRUE(watchC->listen("_QM.INFO.SYSTEM.DAEMON.>", true));
  ASSERT_TRUE(watchC->listen("heard.b", false));
  send(*onB, "heard.b", 1, 1, 0);
  expectAllInOrder(*watchC, "heard.b", 1, 1);
  EXPECT_EQ(onB->quit(), 0) << onB->errorOutput();
  EXPECT_NE(seenOrWait(*watchA, "_QM.INFO.SYSTEM.HOST.STOP." + h.hex(b)), "") << h.qmd(a).log();
  ASSERT_TRUE(h.restart(b));
  // Its first client makes it announce itself: the others see a new
  // instance of b, and their clients get DAEMON.RESTARTED naming b.
  onB = h.client(b);
  for (Probe* p : {watchA.get(), watchC.get()}) {
    const std::string restarted = seenOrWait(*p, "_QM.INFO.SYSTEM.DAEMON.RESTARTED");
    EXPECT_TRUE(contains(restarted, "\"" + h.address(b) + "\""))
        << restarted << h.qmd(a).log() << h.qmd(c).log();
  }
  // The sessions to the old b are gone: a query goes through at once (the
  // new b knows only itself until a announces itself again).
  const std::string again = query(*watchA, h.daemonInbox(b), "host-list");
  EXPECT_TRUE(contains(again, h.address(b))) << again;

  for (Probe* p : {watchA.get(), watchC.get(), onB.get()})
    EXPECT_EQ(p->quit(), 0) << p->errorOutput();
  for (int i : {a, b, c}) {
    const int st = h.qmd(i).stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << h.qmd(i).errorOutput();
  }
}

// How many times `text` is in `log`.
size_t occurrences(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// An in-process client of a's daemon (the daemon's own transport, no
// socket) hears b's host advisories as link clients do: HOST.START when
// b's service gets its first client, HOST.STOP when the last one leaves,
// and HOST.STOP again when b's daemon stops under a client.
TEST(QmdHosts, InProcessClientHearsAnotherHostStop) {
  QMTEST_SKIP_WITHOUT_NETNS();
  Hosts h(2, 84);
  ASSERT_TRUE(h.ok());
  const int a = 0, b = 1;
  ASSERT_TRUE(h.start(a, {}, QMD_INPROC_WATCH,
                      {std::string("QMD_WATCH=7600;") + kNetwork + ";_QM.INFO.SYSTEM.HOST.>"}));
  ASSERT_TRUE(h.start(b));
  const std::string got = "in-process client got _QM.INFO.SYSTEM.HOST.";
  const auto seen = [&](const std::string& kind, size_t times) {
    return qmtest::waitUntil(
        [&] { return occurrences(h.qmd(a).log(), got + kind + "." + h.hex(b)) >= times; }, 60);
  };

  auto onB = h.client(b);
  EXPECT_TRUE(seen("START", 1)) << h.qmd(a).log() << h.qmd(b).log();
  EXPECT_EQ(onB->quit(), 0) << onB->errorOutput();
  EXPECT_TRUE(seen("STOP", 1)) << h.qmd(a).log() << h.qmd(b).log();

  onB = h.client(b);
  EXPECT_TRUE(seen("START", 2)) << h.qmd(a).log() << h.qmd(b).log();
  const int st = h.qmd(b).stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << h.qmd(b).errorOutput();
  EXPECT_TRUE(seen("STOP", 2)) << h.qmd(a).log() << h.qmd(b).log();
  (void)onB->quit();  // its daemon is gone

  const int sa = h.qmd(a).stop();
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << h.qmd(a).errorOutput();
}

// Shuts down, from this process, the UDP socket that process `pid` has
// bound to 0.0.0.0:`port` (its copy taken with pidfd_getfd; the socket
// itself is shared). False when no such socket was found.
bool shutDownSocketOf(pid_t pid, int port) {
  char local[32];
  snprintf(local, sizeof local, "00000000:%04X", port);
  std::ifstream udp("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line, inode;
  while (inode.empty() && std::getline(udp, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> node;
    if (address == local) inode = node;
  }
  if (inode.empty()) return false;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool done = false;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (done || std::filesystem::read_symlink(e.path(), ec).string() != "socket:[" + inode + "]")
      continue;
    const int target = std::stoi(e.path().filename().string());
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (copy < 0) continue;
    done = shutdown(copy, SHUT_RDWR) == 0 || errno == ENOTCONN;  // unconnected: still shut
    close(copy);
  }
  close(pidfd);
  return done;
}

// The receive socket of a's service port is shut down behind a's daemon
// (another process holds it too): the daemon makes it again, joins its
// group again, and b's messages reach a's client as before.
TEST(QmdHosts, ReceiveSocketShutDownBehindTheDaemon) {
  QMTEST_SKIP_WITHOUT_NETNS();
  Hosts h(2, 83);
  ASSERT_TRUE(h.ok());
  const int a = 0, b = 1;
  for (int i : {a, b}) ASSERT_TRUE(h.start(i));
  auto onA = h.client(a);
  auto onB = h.client(b);
  ASSERT_TRUE(onA->listen("crossing", false));
  // a's subscription has reached b once a message of b's arrives.
  long sent = 0;
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        send(*onB, "crossing", ++sent, 1, 0);
        return qmtest::waitUntil([&] { return onA->count("crossing")[0] > 0; }, 0.5);
      },
      60));
  const long before = onA->count("crossing")[0];

  ASSERT_TRUE(shutDownSocketOf(h.qmd(a).pid(), 7600)) << h.qmd(a).log();
  EXPECT_TRUE(h.qmd(a).waitForLog("_zoxqmSocket_RecvMsg() " + std::to_string(ESHUTDOWN)))
      << h.qmd(a).log();
  send(*onB, "crossing", sent + 1, 100, 0);
  // Those sent before the socket was made again come back by
  // retransmission: all arrive, in order.
  expectAllInOrder(*onA, "crossing", before + 100, sent + 100);

  for (Probe* p : {onA.get(), onB.get()}) EXPECT_EQ(p->quit(), 0) << p->errorOutput();
  for (int i : {a, b}) {
    const int st = h.qmd(i).stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << h.qmd(i).errorOutput();
  }
}

TEST(QmdHosts, LargeMessagesAcrossHosts) {
  QMTEST_SKIP_WITHOUT_NFT();
  Hosts h(3, 98);
  ASSERT_TRUE(h.ok());
  const int a = 0, b = 1, c = 2;
  for (int i : {a, b, c}) ASSERT_TRUE(h.start(i));
  auto fromA = h.client(a);
  auto onB = h.client(b);
  auto onC = h.client(c);
  for (Probe* p : {onB.get(), onC.get()}) {
    ASSERT_TRUE(p->listen("big.5000", false));
    ASSERT_TRUE(p->listen("big.65536", false));
  }
  ASSERT_TRUE(onC->listen("_QM.ERROR.SYSTEM.DATALOSS.>", true));

  {
    SCOPED_TRACE("fragments");
    send(*fromA, "big.5000", 1, 200, 5000);
    send(*fromA, "big.65536", 1, 40, 65536);
    for (Probe* p : {onB.get(), onC.get()}) {
      expectAllInOrder(*p, "big.5000", 200, 200);
      expectAllInOrder(*p, "big.65536", 40, 40);
    }
  }
  {
    SCOPED_TRACE("fragments under 5% loss");
    ASSERT_TRUE(h.harness().addIngressLoss(h.ns(c), 5));
    send(*fromA, "big.5000", 201, 400, 5000);
    send(*fromA, "big.65536", 41, 80, 65536);
    expectAllInOrder(*onC, "big.5000", 600, 600);
    expectAllInOrder(*onC, "big.65536", 120, 120);
    EXPECT_GT(h.harness().droppedByLoss(h.ns(c)), 20) << "packets were lost, and resent";
    EXPECT_TRUE(onC->seen("msg _QM.ERROR").empty()) << onC->seen("msg _QM.ERROR")[0];
    ASSERT_TRUE(h.harness().removeIngressLoss(h.ns(c)));
  }

  for (Probe* p : {fromA.get(), onB.get(), onC.get()}) EXPECT_EQ(p->quit(), 0) << p->errorOutput();
}

// Under loss a filled hole releases seconds of held traffic at once, here
// ten times a subscriber's stream limit. A subscriber that keeps reading
// still gets all of it, in order and with no advisory: the daemon hands the
// run over as that subscriber drains. One that stopped reading is not
// waited for: its output is dropped to the limit and it is told, while the
// other goes on receiving.
TEST(QmdHosts, AReleaseAfterLossWaitsForASubscriberThatReads) {
  QMTEST_SKIP_WITHOUT_NFT();
  constexpr long kLimit = 4 << 20, kCount = 40000, kPad = 1024;
  Hosts h(2, 89);
  ASSERT_TRUE(h.ok());
  const int a = 0, b = 1;
  ASSERT_TRUE(h.start(a, {"-reliability", "60"}));
  ASSERT_TRUE(h.start(b, {"-reliability", "60", "-max-consumer-buffer", std::to_string(kLimit)}));
  auto fromA = h.client(a);
  auto reading = h.client(b);
  auto stopped = h.client(b);
  for (Probe* p : {reading.get(), stopped.get()}) {
    ASSERT_TRUE(p->listen("run", false));
    ASSERT_TRUE(p->listen("_QM.ERROR.>", true));
  }
  // b hears a before the loss: a first packet lost would leave nothing
  // before it to ask for.
  ASSERT_TRUE(reading->listen("warm", false));
  send(*fromA, "warm", 1, 1, 0);
  expectAllInOrder(*reading, "warm", 1, 1);
  stopped->signal(SIGSTOP);
  ASSERT_TRUE(h.harness().addIngressLoss(h.ns(b), 5));
  send(*fromA, "run", 1, kCount, kPad);
  // A drop is told at once: the wait ends on it rather than waiting out
  // messages that will never come.
  std::vector<long> counts;
  qmtest::waitUntil(
      [&] {
        counts = reading->count("run");
        return counts[0] >= kCount || !reading->seen("msg _QM.ERROR").empty();
      },
      120);
  EXPECT_EQ(counts, (std::vector<long>{kCount, kCount, 0, 0}))
      << "run: messages, last, gaps, backwards";
  EXPECT_GT(h.harness().droppedByLoss(h.ns(b)), 20) << "packets were lost, and resent";
  const std::vector<std::string> errors = reading->seen("msg _QM.ERROR");
  EXPECT_TRUE(errors.empty()) << errors[0] << h.qmd(b).log();

  stopped->signal(SIGCONT);
  long received = 0, dropped = 0;
  ASSERT_TRUE(qmtest::waitAccountedFor(*stopped, "run", kCount, &received, &dropped))
      << received << " received, " << dropped << " dropped";
  EXPECT_GT(dropped, 0);
  EXPECT_FALSE(stopped->seen("msg _QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER").empty());
  ASSERT_TRUE(h.harness().removeIngressLoss(h.ns(b)));
  for (Probe* p : {fromA.get(), reading.get(), stopped.get()})
    EXPECT_EQ(p->quit(), 0) << p->errorOutput();
}

// Loss control with -rxc-max-loss, at the sender and at the receiver.
// Both sides judge a host by samples taken every 0.5 s over the last
// 2 x reliability samples, and the sender counts only requests for packets
// it still keeps. The publisher therefore runs at a bounded rate (2000
// messages of 1000 bytes a second): unbounded, a fast machine outruns the
// sender's 3 s of kept packets, the lossy host's requests come too late to
// count, and nothing is ever suppressed.
TEST(QmdHosts, LossControlAcrossHosts) {
  QMTEST_SKIP_WITHOUT_NFT();
  Hosts h(3, 99);
  ASSERT_TRUE(h.ok());
  const int a = 0, b = 1, c = 2;
  for (int i : {a, b, c}) ASSERT_TRUE(h.start(i));
  auto fromA = h.client(a);
  auto onB = h.client(b);
  auto onC = h.client(c);
  ASSERT_TRUE(onC->listen("_QM.ERROR.SYSTEM.DATALOSS.>", true));

  // Sends rounds of 200 messages, one every 0.1 s at most, until `seen`;
  // a round that does not go out whole ends it (the daemon is gone).
  const auto sendUntil = [&](const std::string& subject, long* sent, auto seen) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto next = std::chrono::steady_clock::now();
    while (!seen() && std::chrono::steady_clock::now() < end) {
      fromA->command("send " + subject + " " + std::to_string(*sent + 1) + " 200 1000");
      const std::string answer = fromA->waitFor("sent ");
      ASSERT_EQ(answer, "sent 200 0") << h.qmd(a).log();
      *sent += 200;
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
    EXPECT_TRUE(seen());
  };
  {
    SCOPED_TRACE("loss control at the sender");
    // A host losing 40% of what arrives is ignored by a sender whose
    // tolerance is 10%; the host's holes are then given up within the
    // sender's reliability. b, which loses nothing, still gets everything.
    // A client whose daemon goes away starts one of its own (autospawn),
    // on the same host and service: a's client leaves first.
    EXPECT_EQ(fromA->quit(), 0) << fromA->errorOutput();
    ASSERT_TRUE(h.start(a, {"-reliability", "3", "-rxc-max-loss", "10"}));
    fromA = h.client(a);
    ASSERT_TRUE(fromA->listen("_QM.INFO.SYSTEM.RETRANSMISSION.OUTBOUND.SUPPRESSED", true));
    ASSERT_TRUE(onB->listen("rxc.send", false));
    ASSERT_TRUE(onC->listen("rxc.send", false));
    ASSERT_TRUE(h.harness().addIngressLoss(h.ns(c), 40));
    long sent = 0;
    sendUntil("rxc.send", &sent, [&] {
      return !fromA->seen("msg _QM.INFO.SYSTEM.RETRANSMISSION.OUTBOUND.SUPPRESSED").empty();
    });
    const std::string suppressed =
        seenOrWait(*fromA, "_QM.INFO.SYSTEM.RETRANSMISSION.OUTBOUND.SUPPRESSED");
    EXPECT_TRUE(contains(suppressed, "\"" + h.address(c) + "\"")) << suppressed;
    const std::string lost = seenOrWait(*onC, "_QM.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST");
    EXPECT_TRUE(contains(lost, "lost=")) << lost << h.qmd(c).log();
    expectAllInOrder(*onB, "rxc.send", sent, sent);
    ASSERT_TRUE(h.harness().removeIngressLoss(h.ns(c)));
  }
  {
    SCOPED_TRACE("loss control at the receiver");
    // Now c holds back its own requests: its daemon sees that it loses too
    // much to ask for all of it.
    for (Probe* p : {fromA.get(), onC.get()}) EXPECT_EQ(p->quit(), 0) << p->errorOutput();
    ASSERT_TRUE(h.start(a, {"-reliability", "3"}));
    ASSERT_TRUE(h.start(c, {"-rxc-max-loss", "10"}));
    fromA = h.client(a);
    onC = h.client(c);
    ASSERT_TRUE(onC->listen("_QM.INFO.SYSTEM.RETRANSMISSION.INBOUND.REQUEST_NOT_SENT", true));
    ASSERT_TRUE(onC->listen("rxc.recv", false));
    ASSERT_TRUE(onB->listen("rxc.recv", false));
    ASSERT_TRUE(h.harness().addIngressLoss(h.ns(c), 40));
    long sent = 0;
    sendUntil("rxc.recv", &sent, [&] {
      (void)onC->count("rxc.recv");  // reads what the listeners printed
      return !onC->seen("msg _QM.INFO.SYSTEM.RETRANSMISSION.INBOUND.REQUEST_NOT_SENT").empty();
    });
    const std::string notSent =
        seenOrWait(*onC, "_QM.INFO.SYSTEM.RETRANSMISSION.INBOUND.REQUEST_NOT_SENT");
    EXPECT_TRUE(contains(notSent, "\"" + h.address(a) + "\"")) << notSent;
    expectAllInOrder(*onB, "rxc.recv", sent, sent);
  }
  for (Probe* p : {fromA.get(), onB.get(), onC.get()}) EXPECT_EQ(p->quit(), 0) << p->errorOutput();
  for (int i : {a, b, c}) {
    const int st = h.qmd(i).stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << h.qmd(i).errorOutput();
  }
}

// A plain daemon and a -reuse-port daemon on one service, with 5% loss into
// each host: broadcast data both ways arrives whole and in order (the plain
// daemon's retransmission requests reach the sharing daemon's port), and
// requests both ways are answered (replies reach the sharing daemon's
// "U" inboxes); nobody hears DATALOSS. The reliability of 30 s gives the
// broadcast receivers enough request passes that 5% loss each way never
// exhausts them (with 10 s, about one run in 200 gave a hole up, reported),
// while a silent point-to-point loss still shows as an unanswered request.
// Every request must be answered within its 20 s: a reply held behind a few
// lost ack requests or acks in a row once waited 25 s for the sender's next
// one.
TEST(QmdHosts, PlainAndReusePortHostsUnderLoss) {
  QMTEST_SKIP_WITHOUT_NFT();
  Hosts h(2, 71);
  ASSERT_TRUE(h.ok());
  const int plain = 0, shared = 1;
  ASSERT_TRUE(h.start(plain, {"-reliability", "30"}));
  ASSERT_TRUE(h.start(shared, {"-reliability", "30", "-reuse-port", "7812"}));
  auto onPlain = h.client(plain);
  auto onShared = h.client(shared);
  for (Probe* p : {onPlain.get(), onShared.get()})
    ASSERT_TRUE(p->listen("_QM.ERROR.SYSTEM.DATALOSS.>", true));
  ASSERT_TRUE(onPlain->listen("mix.fromShared", false));
  ASSERT_TRUE(onShared->listen("mix.fromPlain", false));
  onPlain->command("serve svc.plain");
  ASSERT_EQ(onPlain->waitFor("serving "), "serving svc.plain");
  onShared->command("serve svc.shared");
  ASSERT_EQ(onShared->waitFor("serving "), "serving svc.shared");
  // Each side's daemon learns the other's (host status) before the loss.
  onShared->command("request svc.plain 1 30");
  ASSERT_EQ(onShared->waitFor("replied ", 60), "replied 1 0")
      << h.qmd(plain).log() << h.qmd(shared).log();
  onPlain->command("request svc.shared 1 30");
  ASSERT_EQ(onPlain->waitFor("replied ", 60), "replied 1 0")
      << h.qmd(plain).log() << h.qmd(shared).log();

  for (int i : {plain, shared}) ASSERT_TRUE(h.harness().addIngressLoss(h.ns(i), 5));
  constexpr long kCount = 2000;
  send(*onPlain, "mix.fromPlain", 1, kCount, 300);
  send(*onShared, "mix.fromShared", 1, kCount, 300);
  onShared->command("request svc.plain 40 20");
  onPlain->command("request svc.shared 40 20");
  EXPECT_EQ(onShared->waitFor("replied ", 900), "replied 40 0")
      << h.qmd(plain).log() << h.qmd(shared).log();
  EXPECT_EQ(onPlain->waitFor("replied ", 900), "replied 40 0")
      << h.qmd(plain).log() << h.qmd(shared).log();
  expectAllInOrder(*onShared, "mix.fromPlain", kCount, kCount);
  expectAllInOrder(*onPlain, "mix.fromShared", kCount, kCount);
  for (int i : {plain, shared})
    EXPECT_GT(h.harness().droppedByLoss(h.ns(i)), 10) << "packets were lost, and resent";
  for (Probe* p : {onPlain.get(), onShared.get()}) {
    const std::vector<std::string> loss = p->seen("msg _QM.ERROR.SYSTEM.DATALOSS");
    EXPECT_TRUE(loss.empty()) << loss[0];
  }
  for (int i : {plain, shared}) ASSERT_TRUE(h.harness().removeIngressLoss(h.ns(i)));
  for (Probe* p : {onPlain.get(), onShared.get()}) EXPECT_EQ(p->quit(), 0) << p->errorOutput();
}

}  // namespace
