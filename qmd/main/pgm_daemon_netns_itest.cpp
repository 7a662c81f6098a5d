// ctest-labels: integration netns asan
// ctest-timeout: 600
// The PGM builds of the daemon on hosts made of network namespaces, with
// client programs (qm_probe) of their own daemons. Start-up: as root the
// raw sockets are made and the daemon then runs as 65534 without
// capabilities; without the right to raw sockets it exits 1 with its
// reason; with -no-multicast it runs without any; -http-only and
// -https-only behave as in the NGDP builds. Three hosts: numbered
// messages from A reach B and C in order, also with loss on B's link,
// repaired by NAK, NCF and RDATA that tshark reads with good checksums;
// requests and replies cross hosts point-to-point, and a daemon whose peer
// stops reading point-to-point traffic keeps serving its other clients;
// B's link down and up
// makes its receive socket again in the groups it had joined; SIGTERM ends
// every daemon cleanly. Repeated floods of forged packets leave the
// daemon's memory where the first ones took it, and after a flood with
// real traffic throughout it comes back to where the traffic alone had
// taken it. An OpenPGM receiver joined to the group gets the daemon's
// stream. A repair that releases a long held run reaches a subscriber
// that reads in full, however large against its stream limit, while one
// that stopped reading is dropped to the limit; only the receive socket
// takes the received packets, not the send sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "libqm/store/dr.h"
#include "netns.hpp"
#include "pgm_wire.hpp"
#include "probe_client.hpp"
#include "probe_hosts.hpp"
#include "qmd/secure/sd_testkit.hpp"
#include "qmd_fixture.hpp"
#include "time_scale.hpp"
#include "zoxqm/msg.h"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;

const char* const kNetwork = "eth0;239.97.3.1";
const char* const kGroup = "239.97.3.1";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A line of /proc/<pid>/status ("Uid", "CapEff", ...), its value only.
std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) {
      std::istringstream fields(line.substr(name.size() + 1));
      std::string first;
      fields >> first;
      return first;
    }
  return "";
}

// The socket inodes the process holds open.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The process's raw protocol-113 sockets, from the raw socket table of its
// namespace, with whether each holds received packets or dropped some for
// want of room (the rx_queue and drops columns).
struct RawPgmSockets {
  int count = 0;
  int takingPackets = 0;
};
RawPgmSockets rawPgmSocketTable(qmtest::NetnsHarness& h, const std::string& ns, pid_t pid) {
  const std::set<std::string> mine = socketInodes(pid);
  const qmtest::ProgramResult r = h.run(ns, {"cat", "/proc/net/raw"});
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);  // the heading
  RawPgmSockets out;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ref,
        pointer, drops;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode >> ref >> pointer >> drops;
    if (local.size() <= 5 || local.substr(local.size() - 5) != ":0071" || mine.count(inode) == 0)
      continue;
    ++out.count;
    const std::string received = queues.substr(queues.find(':') + 1);
    if (received.find_first_not_of('0') != std::string::npos || (!drops.empty() && drops != "0"))
      ++out.takingPackets;
  }
  return out;
}
int rawPgmSockets(qmtest::NetnsHarness& h, const std::string& ns, pid_t pid) {
  return rawPgmSocketTable(h, ns, pid).count;
}

// PGM's checksum: the ones-complement sum in memory order, 0 sent as
// 0xFFFF.
void sealChecksum(std::string& p) {
  p[6] = p[7] = 0;
  zoxqm_u32 sum = 0;
  for (size_t i = 0; i + 1 < p.size(); i += 2) {
    zoxqm_u16 word;
    memcpy(&word, p.data() + i, 2);
    sum += word;
  }
  if (p.size() % 2 != 0) sum += static_cast<zoxqm_u8>(p.back());
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  zoxqm_u16 check = static_cast<zoxqm_u16>(~sum);
  if (check == 0) check = 0xFFFF;
  memcpy(&p[6], &check, 2);
}

// One packet of a flood: noise; an SPM, ODATA or NAK of a made-up session
// (a new TSI each time) with a good checksum; or such an ODATA with a bad
// one.
std::string floodPacket(std::mt19937& random, zoxqm_u16 servicePort) {
  const int kind = static_cast<int>(random() % 5);
  std::string p(kind == 0 ? 1 + random() % 80 : kind == 2 || kind == 4 ? 44 : 36, '\0');
  for (char& c : p) c = static_cast<char>(random());
  if (kind == 0) return p;
  const zoxqm_u16 port = htons(servicePort);
  const zoxqm_u8 type = kind == 1 ? 0 : kind == 3 ? 8 : 4;
  p[4] = static_cast<char>(type);
  p[5] = 0;  // no options
  memcpy(&p[type == 8 ? 0 : 2], &port, 2);
  const zoxqm_u16 tsdu = htons(type == 4 ? 20 : 0);
  memcpy(&p[14], &tsdu, 2);
  const zoxqm_u16 ipv4 = htons(1);
  if (type == 0) memcpy(&p[28], &ipv4, 2);
  if (type == 8) {
    memcpy(&p[20], &ipv4, 2);
    memcpy(&p[28], &ipv4, 2);
  }
  sealChecksum(p);
  if (kind == 4) p[30] = static_cast<char>(p[30] ^ 0x5A);
  return p;
}

// The PGM builds on hosts: qmd-pgm unless another program is named.
class PgmHosts : public qmtest::ProbeHosts {
 public:
  PgmHosts(int count, int subnet) : ProbeHosts(count, subnet, kNetwork) {}
  std::unique_ptr<QmdDaemon> make(int i, std::vector<std::string> args, bool multicast,
                                  std::vector<std::string> user = {},
                                  const std::string& program = QMD_PGM_PROGRAM) {
    return ProbeHosts::make(i, std::move(args), multicast, user, program);
  }
  bool start(int i, std::vector<std::string> args = {}) {
    return ProbeHosts::start(i, std::move(args), QMD_PGM_PROGRAM);
  }
};

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid", "65534",
                                            "--regid", "65534",   "--clear-groups"};

TEST(PgmDaemon, StartUpByUserAndOptions) {
  QMTEST_SKIP_WITHOUT_NETNS();
  PgmHosts hosts(1, 181);
  ASSERT_TRUE(hosts.ok());
  auto& h = hosts.harness();

  {
    SCOPED_TRACE("root: the sockets, then the drop");
    auto d = hosts.make(0, {}, true);
    ASSERT_TRUE(d->start()) << d->log();
    EXPECT_EQ(statusField(d->pid(), "Uid"), "65534");
    EXPECT_EQ(statusField(d->pid(), "Gid"), "65534");
    EXPECT_EQ(statusField(d->pid(), "CapEff"), "0000000000000000");
    // One receive socket and five pairs.
    EXPECT_EQ(rawPgmSockets(h, hosts.ns(0), d->pid()), 11);
    const int status = d->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << d->log();
  }
  {
    SCOPED_TRACE("not root: exit 1 with the reason");
    auto d = hosts.make(0, {}, true, kAsNobody);
    EXPECT_FALSE(d->start()) << d->log();
    const int status = d->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(contains(d->log() + d->errorOutput(),
                         "failure setting up raw sockets: socket(): 1 (Operation not permitted). "
                         "daemon must be started with administrative privileges."))
        << d->log() << d->errorOutput();
  }
  {
    SCOPED_TRACE("-no-multicast as a user: no raw socket");
    auto d = hosts.make(0, {}, false, kAsNobody);
    ASSERT_TRUE(d->start()) << d->log();
    EXPECT_EQ(rawPgmSockets(h, hosts.ns(0), d->pid()), 0);
    EXPECT_EQ(statusField(d->pid(), "Uid"), "65534");
    const int status = d->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << d->log();
  }
  // The administration options as in the NGDP builds (root, with the raw
  // sockets): what starts, whether HTTP is served, and what is logged.
  const struct {
    std::vector<std::string> args;
    bool starts;
    const char* logged;
  } admin[] = {
      {{"-http-only"}, true, nullptr},
      {{"-https-only"}, true, "HTTPS administration is unavailable: serving HTTP only."},
      {{"-http-only", "-https-only"},
       false,
       "Conflict: -http-only and -https-only are mutually exclusive."},
  };
  for (const auto& c : admin) {
    SCOPED_TRACE(c.args.back());
    auto d = hosts.make(0, c.args, true);
    EXPECT_EQ(d->start(), c.starts) << d->log();
    if (c.starts) {
      EXPECT_GT(d->httpPort(), 0);
      EXPECT_EQ(rawPgmSockets(h, hosts.ns(0), d->pid()), 11);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(d->waitForLog(c.logged)) << d->log();
    }
    const int status = d->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.starts ? 0 : 1))
        << status << d->log();
  }
}

TEST(PgmDaemon, MembershipsOnTheSharedSocket) {
  QMTEST_SKIP_WITHOUT_NETNS();
  PgmHosts hosts(1, 183);
  ASSERT_TRUE(hosts.ok());
  auto& h = hosts.harness();
  const std::string& ns = hosts.ns(0);
  {
    SCOPED_TRACE("two listen networks of one group: one membership, left with the last");
    // Networks linger for the reliability + 5 s once their last client went.
    auto d = hosts.make(0, {"-reliability", "1"}, true);
    ASSERT_TRUE(d->start()) << d->log();
    auto first = hosts.client(0, *d, "7600");
    auto second = hosts.client(0, *d, "7601");
    ASSERT_TRUE(first->listen("PGM.M", false));
    ASSERT_TRUE(second->listen("PGM.M", false));
    EXPECT_EQ(h.groupUsers(ns, kGroup), 1);
    EXPECT_FALSE(contains(d->log(), "IP_ADD_MEMBERSHIP")) << d->log();
    first->quit();
    // Well past the first network's linger, the group is still joined.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_EQ(h.groupUsers(ns, kGroup), 1);
    second->quit();
    EXPECT_TRUE(qmtest::waitUntil([&] { return h.groupUsers(ns, kGroup) == 0; }, 60)) << d->log();
    EXPECT_FALSE(contains(d->log(), "IP_DROP_MEMBERSHIP")) << d->log();
    d->stop();
  }
  {
    SCOPED_TRACE("-lazy-join holds for the start-up's networks, not a client's");
    auto d = hosts.make(0, {"-lazy-join"}, true);
    ASSERT_TRUE(d->start()) << d->log();
    auto client = hosts.client(0, *d, "7600");
    EXPECT_TRUE(h.isMember(ns, kGroup));
    client->quit();
    d->stop();
  }
}

std::vector<long> countWhen(Probe& p, const std::string& subject, long expected);

// How far real traffic may run ahead of its slowest listener, in messages.
// A sender that never waits outruns the receiving side of a busy machine
// for as long as it sends, and nothing bounds that backlog: past the
// client's output limit the receiving daemon drops the oldest of it as a
// slow consumer's (told by CLIENT.SLOWCONSUMER), and past the source's
// reliability what is still to be repaired is gone. Neither is what these
// tests look at, and a fast machine reached the first.
constexpr long kBacklog = 20000;

// Waits until every listener has all but kBacklog of the `sent` messages
// on `subject`; false when one stops short.
bool caughtUp(const std::vector<Probe*>& listeners, const std::string& subject, long sent) {
  for (Probe* p : listeners)
    if (countWhen(*p, subject, sent - kBacklog)[0] < sent - kBacklog) return false;
  return true;
}

// The advisories a loud listener to "_QM.ERROR.>" saw: where the messages
// that a count misses went (a slow consumer's drops, data loss).
std::string advisories(const Probe& p) {
  std::string text;
  for (const std::string& line : p.seen("msg _QM.ERROR.")) text += line.substr(0, 400) + "\n";
  return text.substr(0, 6000);
}

long residentKb(pid_t pid) {
  const std::string status = qmtest::readWholeFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// Floods of forged packets, one after another while the sessions of the
// first are still held (at the cap): nothing is kept per forged packet, so
// the daemon's memory after the third flood is near that after the first,
// and real traffic still gets through whole after each.
TEST(PgmDaemon, MemoryStaysBoundedAcrossFloods) {
  QMTEST_SKIP_WITHOUT_NETNS();
  PgmHosts hosts(2, 186);
  ASSERT_TRUE(hosts.ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(hosts.start(i));
  auto receiver = hosts.client(0);
  ASSERT_TRUE(receiver->listen("PGM.F", false));
  auto sender = hosts.client(1);
  std::unique_ptr<qmtest::PgmWire> wire;
  qmtest::runInNamespace(hosts.ns(1), [&] {
    wire = std::make_unique<qmtest::PgmWire>(inet_addr(hosts.address(1).c_str()));
  });
  ASSERT_TRUE(wire->ok());
  const pid_t daemon = hosts.qmd(0).pid();
  long sent = 0;
  std::vector<long> resident;
  std::mt19937 random(29);
  for (int flood = 0; flood < 3; ++flood) {
    for (int i = 0; i < 60000; ++i) {
      const std::string p = floodPacket(random, 7600);
      (void)wire->send(p.data(), p.size(), inet_addr(kGroup), random() % 2 == 0);
    }
    // The daemon has worked through the flood once the real traffic sent
    // after it is in.
    sender->command("send PGM.F " + std::to_string(sent + 1) + " 1000 100");
    EXPECT_EQ(sender->waitFor("sent "), "sent 1000 0");
    sent += 1000;
    EXPECT_EQ(countWhen(*receiver, "PGM.F", sent), (std::vector<long>{sent, sent, 0, 0}));
    resident.push_back(residentKb(daemon));
  }
  EXPECT_LT(resident[2], resident[0] + resident[0] / 10 + 4096)
      << resident[0] << " " << resident[1] << " " << resident[2] << " kB";
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(qmtest::stopsCleanly(hosts.qmd(i))) << i;
}

// A flood of 10 s from a host that also carries real traffic throughout,
// as fast as the receiving client takes it: every real message arrives in
// order, the flooding host's log lines stay
// few, and once the flood has stopped the daemon's memory comes back to
// within 10% of where the same traffic alone had taken it (the receive
// buffers that the backlog took go back to the pool, whose idle blocks are
// freed, and the heap gives them back).
TEST(PgmDaemon, MemoryReturnsAfterAFloodWithRealTraffic) {
  QMTEST_SKIP_WITHOUT_NETNS();
  PgmHosts hosts(2, 188);
  ASSERT_TRUE(hosts.ok());
  {
    // The daemons' timers at the test scale: the wait below is for the
    // flood's made-up sources to fall silent and go (24 s instead of two
    // minutes) and for two reclaim passes of the pools (24 s instead of
    // two minutes). The clients keep real time.
    qmtest::ScaledProtocolTime scaled;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(hosts.start(i));
  }
  auto receiver = hosts.client(0);
  ASSERT_TRUE(receiver->listen("PGM.F", false));
  ASSERT_TRUE(receiver->listen("_QM.ERROR.>", true));
  auto sender = hosts.client(1);
  std::unique_ptr<qmtest::PgmWire> wire;
  qmtest::runInNamespace(hosts.ns(1), [&] {
    wire = std::make_unique<qmtest::PgmWire>(inet_addr(hosts.address(1).c_str()));
  });
  ASSERT_TRUE(wire->ok());
  const pid_t daemon = hosts.qmd(0).pid();
  long sent = 0;
  const auto sendFor = [&](int seconds) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
      ASSERT_TRUE(caughtUp({receiver.get()}, "PGM.F", sent))
          << receiver->count("PGM.F")[0] << " of " << sent << "\n"
          << advisories(*receiver);
      sender->command("send PGM.F " + std::to_string(sent + 1) + " 2000 100");
      ASSERT_EQ(sender->waitFor("sent "), "sent 2000 0");
      sent += 2000;
    }
  };
  // The real traffic alone first, for where memory stands without a flood.
  sendFor(10);
  EXPECT_EQ(countWhen(*receiver, "PGM.F", sent), (std::vector<long>{sent, sent, 0, 0}))
      << advisories(*receiver);
  const long before = residentKb(daemon);
  const size_t linesBefore = qmtest::countOf(hosts.qmd(0).log(), hosts.address(1));

  std::atomic<bool> stop{false};
  std::atomic<long> flooded{0};
  std::thread flood([&] {
    std::mt19937 random(17);
    while (!stop.load()) {
      const std::string p = floodPacket(random, 7600);
      if (wire->send(p.data(), p.size(), inet_addr(kGroup), random() % 2 == 0)) ++flooded;
    }
  });
  sendFor(10);
  stop = true;
  flood.join();
  EXPECT_EQ(countWhen(*receiver, "PGM.F", sent), (std::vector<long>{sent, sent, 0, 0}))
      << advisories(*receiver);
  EXPECT_GT(flooded.load(), 10000);
  const long after = residentKb(daemon);
  const size_t lines = qmtest::countOf(hosts.qmd(0).log(), hosts.address(1)) - linesBefore;
  EXPECT_LT(lines, 20u) << hosts.qmd(0).log().substr(0, 4000);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps freed memory (its quarantine and
  // caches): resident size would say nothing about the daemon's keeping.
  (void)before;
  (void)after;
#else
  // The pool frees a block found idle at two reclaim passes, and the
  // daemon trims its heap once its free part is a tenth of it.
  long now = after;
  EXPECT_TRUE(qmtest::waitUntil(
      [&] {
        now = residentKb(daemon);
        return now <= before + before / 10;
      },
      200))
      << "before the flood " << before << " kB, after it " << after << " kB, now " << now << " kB";
#endif
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(qmtest::stopsCleanly(hosts.qmd(i))) << i;
}

// qmsd-pgm: a client that logged in over TLS publishes, and a client of
// qmd-pgm on another host receives it over PGM.
TEST(PgmDaemon, TheSecureBuildCarriesASecuredClientsMessage) {
  QMTEST_SKIP_WITHOUT_NETNS();
  PgmHosts hosts(2, 185);
  ASSERT_TRUE(hosts.ok());
  auto secure = hosts.make(0, {}, true, {}, QMSD_PGM_PROGRAM);
  (void)chmod(secure->dir().path.c_str(), 0777);
  const std::string store = secure->dir() / "store";
  _zoxqmDr dr = nullptr;
  ASSERT_EQ(_zoxqmDr_Open(&dr, store.c_str(), ZOXQM_DR_CREATE), ZOXQM_OK);
  for (const auto& [type, bytes] : std::vector<std::pair<zoxqm_u32, std::string>>{
           {2000, sdtest::stringRecord({{"network", kNetwork}, {"service", "7600"}})},
           {2001, sdtest::userRecord("alice", "pw-alice", 0)},
           {2003, sdtest::stringRecord({{"network_service", std::string(kNetwork) + "/7600"}})},
           {2004, sdtest::stringRecord({{"pub_subject", "PGM.>"}, {"sub_subject", "PGM.>"}})}}) {
    zoxqm_u64 id = 0;
    ASSERT_EQ(_zoxqmDr_Append(dr, &id, bytes.data(), static_cast<zoxqm_u32>(bytes.size()), type),
              ZOXQM_OK);
  }
  ASSERT_EQ(_zoxqmDr_Close(dr), ZOXQM_OK);
  ASSERT_EQ(chown(store.c_str(), 65534, 65534), 0);
  std::ofstream(secure->dir() / "alice.pw") << "pw-alice";
  secure->addArgs({"-store", store});
  ASSERT_TRUE(secure->start()) << secure->log();
  ASSERT_TRUE(hosts.start(1));
  auto listener = hosts.client(1);
  ASSERT_TRUE(listener->listen("PGM.S", false));

  Probe alice(QM_PROBE_SECURE, "ssl:127.0.0.1:" + std::to_string(secure->port()), {},
              {"ip", "netns", "exec", hosts.ns(0)}, "7600", kNetwork,
              {"-user", "alice", "-password-file", secure->dir() / "alice.pw", "-pin", "any"});
  ASSERT_TRUE(alice.started()) << alice.errorOutput() << secure->log();
  alice.command("send PGM.S 1 1 100");
  EXPECT_EQ(alice.waitFor("sent "), "sent 1 0");
  EXPECT_EQ(countWhen(*listener, "PGM.S", 1), (std::vector<long>{1, 1, 0, 0})) << secure->log();
  alice.quit();
  const int status = secure->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << secure->log();
}

// The release tests' hosts: a's daemon keeping `keep` seconds, b's with a
// stream limit of 4 MiB; a publisher on a, and on b a subscriber (and
// `other`, when given) listening to "run" and to advisories. b has heard a
// once: a first packet lost would leave nothing before it to ask for.
bool startReleaseRun(PgmHosts& hosts, const std::string& keep, std::unique_ptr<Probe>* fromA,
                     std::unique_ptr<Probe>* reading, std::unique_ptr<Probe>* other = nullptr) {
  constexpr long kLimit = 4 << 20;
  if (!hosts.start(0, {"-reliability", keep}) ||
      !hosts.start(1, {"-reliability", "60", "-max-consumer-buffer", std::to_string(kLimit)}))
    return false;
  *fromA = hosts.client(0);
  *reading = hosts.client(1);
  if (other != nullptr) *other = hosts.client(1);
  for (Probe* p : {reading->get(), other != nullptr ? other->get() : nullptr}) {
    if (p == nullptr) continue;
    if (!p->listen("run", false) || !p->listen("_QM.ERROR.>", true)) return false;
  }
  if (!(*reading)->listen("warm", false)) return false;
  (*fromA)->command("send warm 1 1 0");
  return (*fromA)->waitFor("sent ") == "sent 1 0" &&
         countWhen(**reading, "warm", 1) == std::vector<long>{1, 1, 0, 0};
}

// A repair releases the run held behind its gap at once, here more than
// b's window holds (65,536 numbers), seventeen times a subscriber's stream
// limit. A subscriber that keeps reading still gets all of it, in order
// and with no advisory: the receiving daemon hands the run over as that
// subscriber drains, and asks for what came past its full window once
// delivery moves on (handing a full window's excess over at once cut the
// subscriber off). One that stopped reading is not waited for: its output
// is dropped to the limit and it is told, while the other goes on
// receiving.
TEST(PgmDaemon, AReleaseAfterLossWaitsForASubscriberThatReads) {
  QMTEST_SKIP_WITHOUT_NFT();
  constexpr long kCount = 70000, kPad = 1024;
  PgmHosts hosts(2, 189);
  ASSERT_TRUE(hosts.ok());
  auto& h = hosts.harness();
  const int b = 1;
  std::unique_ptr<Probe> fromA, reading, stopped;
  ASSERT_TRUE(startReleaseRun(hosts, "60", &fromA, &reading, &stopped));
  stopped->signal(SIGSTOP);
  // On b's link: ODATA counted, the one numbered 100 lost, and every
  // repair lost while the rule stands, so the whole run waits behind that
  // gap (one message an ODATA: two do not fit).
  const auto nft = [&](const std::string& script) {
    const qmtest::ProgramResult r =
        h.run(hosts.ns(b), {"sh", "-c", "printf '" + script + "' | nft -f -"});
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    return r.exitedWith(0);
  };
  ASSERT_TRUE(
      nft("add table netdev hold\nadd chain netdev hold ingress { type filter hook ingress device "
          "eth0 priority 0 ; }\nadd rule netdev hold ingress ip protocol 113 @th,32,8 4 counter\n"
          "add rule netdev hold ingress ip protocol 113 @th,32,8 4 @th,128,32 100 drop\n"
          "add rule netdev hold ingress ip protocol 113 @th,32,8 5 drop\n"));
  fromA->command("send run 1 " + std::to_string(kCount) + " " + std::to_string(kPad));
  EXPECT_EQ(fromA->waitFor("sent "), "sent " + std::to_string(kCount) + " 0");
  const auto odataSeen = [&] {
    const qmtest::ProgramResult r =
        h.run(hosts.ns(b), {"nft", "list", "chain", "netdev", "hold", "ingress"});
    const size_t at = r.out.find("counter packets ");
    return at == std::string::npos ? -1L : std::stol(r.out.substr(at + 16));
  };
  ASSERT_TRUE(qmtest::waitUntil([&] { return odataSeen() >= kCount; }, 180)) << odataSeen();
  EXPECT_LT(reading->count("run")[0], 100) << "nothing passed the gap";
  ASSERT_TRUE(h.run(hosts.ns(b), {"nft", "delete", "table", "netdev", "hold"}).exitedWith(0));
  // A drop is told at once: the wait ends on it rather than waiting out
  // messages that will never come.
  std::vector<long> counts;
  qmtest::waitUntil(
      [&] {
        counts = reading->count("run");
        return counts[0] >= kCount || !reading->seen("msg _QM.ERROR").empty();
      },
      180);
  EXPECT_EQ(counts, (std::vector<long>{kCount, kCount, 0, 0}))
      << "run: messages, last, gaps, backwards";
  const std::vector<std::string> errors = reading->seen("msg _QM.ERROR");
  EXPECT_TRUE(errors.empty()) << errors[0] << hosts.qmd(b).log();
  // Only b's receive socket took the packets: its send sockets, which are
  // never read, got no copies to make and throw away.
  EXPECT_LE(rawPgmSocketTable(h, hosts.ns(b), hosts.qmd(b).pid()).takingPackets, 1);

  stopped->signal(SIGCONT);
  long received = 0, dropped = 0;
  ASSERT_TRUE(qmtest::waitAccountedFor(*stopped, "run", kCount, &received, &dropped))
      << received << " received, " << dropped << " dropped";
  EXPECT_GT(dropped, 0);
  EXPECT_FALSE(stopped->seen("msg _QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER").empty());
  for (Probe* p : {fromA.get(), reading.get(), stopped.get()})
    EXPECT_EQ(p->quit(), 0) << p->errorOutput();
}

// The same run, but its gap is never repaired: the source keeps ten
// seconds, and once its trailing edge passes the gap, b declares it lost.
// The subscriber is told of the one message lost, and gets every other in
// order, as it drains: the declared loss releases the run held behind the
// gap at the subscriber's pace, not all at once over its stream's limit,
// which cut it off with CLIENT.SLOWCONSUMER. Only the gap's own repairs
// are lost: a loaded host drops packets of so fast a run on the way in
// (thousands at once), and with every repair lost, or a source keeping
// too short to answer for them, each of those was declared lost too. The
// keep is what b may fall behind by while its repairs come, and what the
// whole run has to come in before the gap is given up.
TEST(PgmDaemon, AReleaseAfterADeclaredLossWaitsForASubscriberThatReads) {
  QMTEST_SKIP_WITHOUT_NFT();
  constexpr long kCount = 40000, kPad = 1024;
  PgmHosts hosts(2, 191);
  ASSERT_TRUE(hosts.ok());
  auto& h = hosts.harness();
  const int b = 1;
  std::unique_ptr<Probe> fromA, reading;
  ASSERT_TRUE(startReleaseRun(hosts, "10", &fromA, &reading));
  // On b's link: the ODATA numbered 100 lost, and every repair of it.
  const qmtest::ProgramResult rule = h.run(
      hosts.ns(b),
      {"sh", "-c",
       "printf 'add table netdev hold\nadd chain netdev hold ingress { type filter hook ingress "
       "device eth0 priority 0 ; }\nadd rule netdev hold ingress ip protocol 113 @th,32,8 4 "
       "@th,128,32 100 drop\nadd rule netdev hold ingress ip protocol 113 @th,32,8 5 "
       "@th,128,32 100 drop\n' | nft -f -"});
  ASSERT_TRUE(rule.exitedWith(0)) << rule.err;
  fromA->command("send run 1 " + std::to_string(kCount) + " " + std::to_string(kPad));
  EXPECT_EQ(fromA->waitFor("sent "), "sent " + std::to_string(kCount) + " 0");
  // The run was sent while the gap still held it: what is released is
  // all of it, ten times the stream limit.
  EXPECT_LT(reading->count("run")[0], 100) << "nothing passed the gap";
  std::vector<long> counts;
  qmtest::waitUntil(
      [&] {
        counts = reading->count("run");
        return counts[0] >= kCount - 1 ||
               !reading->seen("msg _QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER").empty();
      },
      180);
  EXPECT_EQ(counts, (std::vector<long>{kCount - 1, kCount, 1, 0}))
      << "run: messages, last, gaps, backwards";
  EXPECT_TRUE(reading->seen("msg _QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER").empty())
      << hosts.qmd(b).log();
  const std::vector<std::string> errors = reading->seen("msg _QM.ERROR");
  ASSERT_EQ(errors.size(), 1u) << hosts.qmd(b).log();
  EXPECT_NE(errors[0].find("DATALOSS.INBOUND.BCAST"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("lost=1 "), std::string::npos) << errors[0];
  (void)h.run(hosts.ns(b), {"nft", "delete", "table", "netdev", "hold"});
  for (Probe* p : {fromA.get(), reading.get()}) EXPECT_EQ(p->quit(), 0) << p->errorOutput();
}

// The counts of a listener (messages, last n, gaps, backwards) once it has
// `expected` messages, or once its count has stood still for 90 s: a
// receiving daemon repairing a gap holds delivery for a few NAK rounds of
// seconds, and one that waits longer than its loss interval (60 s) gives
// the gap up and goes on, so a count that stands still for longer is
// final. A busy machine makes delivery slow, not still.
std::vector<long> countWhen(Probe& p, const std::string& subject, long expected) {
  std::vector<long> c = p.count(subject);
  auto moved = std::chrono::steady_clock::now();
  while (c[0] >= 0 && c[0] < expected &&
         std::chrono::steady_clock::now() - moved < std::chrono::seconds(90)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<long> now = p.count(subject);
    if (now[0] != c[0]) moved = std::chrono::steady_clock::now();
    c = now;
  }
  return c;
}

// The dotted text of a subject field's value: its size (two bytes), a
// count of elements, then each as a length (counting itself and the
// terminating zero) and its characters.
std::string subjectText(const zoxqm_u8* value) {
  std::string text;
  const zoxqm_u8* at = value + 3;
  for (int i = 0; i < value[2]; ++i) {
    if (i != 0) text += '.';
    text += reinterpret_cast<const char*>(at + 1);
    at += at[0];
  }
  return text;
}

// The daemon messages of one APDU, a batch of them back to back, read with
// the message calls: the subject of each and the number ("n") of the
// client's message it carries; false when the batch does not parse.
bool readBatch(const std::string& apdu, std::vector<std::pair<std::string, long>>* out) {
  size_t at = 0;
  while (at < apdu.size()) {
    if (apdu.size() - at < 8) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(apdu.data() + at);
    const size_t length = static_cast<size_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    if (length < 8 || length > apdu.size() - at) return false;
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_CreateFromBytes(&m, b) != ZOXQM_OK) return false;
    const zoxqm_u8* subject = nullptr;
    zoxqmMsg data = nullptr;
    zoxqm_i32 n = -1;
    const bool read = zoxqmMsg_GetSubjectEx(m, "sub", &subject, 0) == ZOXQM_OK;
    if (zoxqmMsg_GetMsgEx(m, "data", &data, 0) == ZOXQM_OK)
      (void)zoxqmMsg_GetI32Ex(data, "n", &n, 0);
    if (read) out->emplace_back(subjectText(subject), n);
    zoxqmMsg_Destroy(m);
    if (!read) return false;
    at += length;
  }
  return true;
}

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// An OpenPGM receiver on host B, joined to the service's group and port,
// gets what qmd-pgm on host A sends for its client: every APDU parses as a
// batch of daemon messages, and the numbered ones, small and fragmented,
// come once and in order.
TEST(PgmDaemon, AnOutsideReceiverGetsTheDaemonsStream) {
#ifndef OPENPGM_RECEIVER
  GTEST_SKIP() << "OpenPGM (libpgm-dev) was not found at build time";
#else
  QMTEST_SKIP_WITHOUT_NETNS();
  PgmHosts hosts(2, 187);
  ASSERT_TRUE(hosts.ok());
  qmtest::ChildProcess receiver({"ip", "netns", "exec", hosts.ns(1), OPENPGM_RECEIVER,
                                 hosts.address(1) + ";" + kGroup, "7600", "1000000", "180"});
  std::string line;
  ASSERT_TRUE(receiver.readLine(&line, 120)) << receiver.errorOutput();
  ASSERT_EQ(line, "ready") << receiver.errorOutput();
  ASSERT_TRUE(hosts.start(0));
  auto sender = hosts.client(0);
  // 600 small messages, many to an APDU, then 20 that travel in pieces.
  sender->command("send PGM.O 1 600 100");
  EXPECT_EQ(sender->waitFor("sent "), "sent 600 0");
  sender->command("send PGM.O 601 20 3000");
  EXPECT_EQ(sender->waitFor("sent "), "sent 20 0");
  std::vector<long> numbers;
  size_t apdus = 0, batched = 0;
  std::set<std::string> subjects;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (numbers.size() < 620 && std::chrono::steady_clock::now() < until &&
         receiver.readLine(&line, 5)) {
    ASSERT_NE(line, "reset") << "OpenPGM reported unrecoverable loss";
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string apdu = fromHex(line.substr(space + 1));
    ASSERT_EQ(std::to_string(apdu.size()), line.substr(0, space));
    std::vector<std::pair<std::string, long>> messages;
    ASSERT_TRUE(readBatch(apdu, &messages)) << line.substr(0, 200);
    ++apdus;
    if (messages.size() > 1) ++batched;
    for (const auto& [subject, n] : messages) {
      subjects.insert(subject);
      if (subject == "PGM.O") numbers.push_back(n);
    }
  }
  std::vector<long> expected(620);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<long>(i) + 1;
  EXPECT_EQ(numbers, expected) << apdus << " APDUs, subjects " << testing::PrintToString(subjects)
                               << receiver.errorOutput();
  EXPECT_GT(batched, 0u) << "no APDU carried more than one message";
  EXPECT_TRUE(qmtest::stopsCleanly(hosts.qmd(0)));
#endif
}

TEST(PgmDaemon, ThreeHostsCarryClientsTraffic) {
  QMTEST_SKIP_WITHOUT_NFT();
  PgmHosts hosts(3, 182);
  ASSERT_TRUE(hosts.ok());
  auto& h = hosts.harness();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hosts.start(i));
  // A second daemon on C, in a start blackout from 1 s to 1 + 1 + 15 s, in
  // the group through a client of another service.
  auto late = hosts.make(2, {"-start-blackout", "1", "-reliability", "1"}, true);
  ASSERT_TRUE(late->start()) << late->log();
  auto lateClient = hosts.client(2, *late, "7601");
  ASSERT_TRUE(lateClient->listen("PGM.N", false));
  auto a = hosts.client(0);
  auto b = hosts.client(1);
  auto c = hosts.client(2);
  for (Probe* p : {b.get(), c.get()}) {
    ASSERT_TRUE(p->listen("PGM.N", false));
    ASSERT_TRUE(p->listen("_QM.ERROR.>", true));
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(h.isMember(hosts.ns(i), kGroup)) << i;

  // Messages 1 to `total` sent so far: the next `count` go from A.
  long total = 0;
  auto sendMore = [&](long count) {
    a->command("send PGM.N " + std::to_string(total + 1) + " " + std::to_string(count) + " 100");
    EXPECT_EQ(a->waitFor("sent "), "sent " + std::to_string(count) + " 0");
    total += count;
  };
  // On a shortfall the client's advisories and the receiving daemon's log
  // tell where the messages went (its drops and losses are logged).
  auto expectAllInOrder = [&](Probe& p) {
    const std::vector<long> counts = countWhen(p, "PGM.N", total);
    const QmdDaemon& receiver = hosts.qmd(&p == b.get() ? 1 : 2);
    const std::string log = receiver.log();
    EXPECT_EQ(counts, (std::vector<long>{total, total, 0, 0}))
        << advisories(p) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  };
  {
    SCOPED_TRACE("numbered messages in order");
    sendMore(100000);
    expectAllInOrder(*b);
    expectAllInOrder(*c);
  }

  {
    SCOPED_TRACE("5% loss on B: repaired");
    const std::string dir = hosts.qmd(0).dir().path.string();
    const std::string capture = dir + "/pgm.pcap";
    qmtest::ChildProcess tshark({"ip", "netns", "exec", hosts.ns(0), "tshark", "-n", "-i", "eth0",
                                 "-f", "ip proto 113", "-w", capture});
    // The capture file gets its header once tshark captures; tshark loads
    // its dissectors first, which takes long on a loaded machine.
    ASSERT_TRUE(qmtest::waitUntil(
        [&] {
          std::error_code ec;
          return std::filesystem::file_size(capture, ec) > 0 && !ec;
        },
        300));
    ASSERT_TRUE(h.addIngressLoss(hosts.ns(1), 5));
    sendMore(20000);
    expectAllInOrder(*b);
    expectAllInOrder(*c);
    EXPECT_GT(h.droppedByLoss(hosts.ns(1)), 0);
    ASSERT_TRUE(h.removeIngressLoss(hosts.ns(1)));
    ::kill(tshark.pid(), SIGINT);
    tshark.wait(60);
    const qmtest::ProgramResult bad = qmtest::runProgram(
        {"tshark", "-n", "-r", capture, "-o", "pgm.check_checksum:TRUE", "-Y",
         "pgm.bad_checksum || _ws.malformed", "-T", "fields", "-e", "frame.number"});
    ASSERT_TRUE(bad.exitedWith(0)) << bad.err;
    EXPECT_EQ(bad.out, "");
    const qmtest::ProgramResult types =
        qmtest::runProgram({"tshark", "-n", "-r", capture, "-T", "fields", "-e", "pgm.hdr.type"});
    ASSERT_TRUE(types.exitedWith(0)) << types.err;
    std::set<std::string> seen;
    std::istringstream lines(types.out);
    for (std::string t; std::getline(lines, t);) seen.insert(t);
    // ODATA, RDATA, NAK and NCF (tshark writes the type in hex).
    for (const char* type : {"0x04", "0x05", "0x08", "0x0a"})
      EXPECT_EQ(seen.count(type), 1u) << type << " in " << types.out.substr(0, 400);
  }

  {
    SCOPED_TRACE("a flood of broken and foreign packets from C");
    const std::string flooder = "10.182.0.3";
    std::unique_ptr<qmtest::PgmWire> wire;
    qmtest::runInNamespace(
        hosts.ns(2), [&] { wire = std::make_unique<qmtest::PgmWire>(inet_addr("10.182.0.3")); });
    ASSERT_TRUE(wire->ok());
    const size_t linesBefore = qmtest::countOf(hosts.qmd(1).log(), flooder);
    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};
    std::thread flood([&] {
      std::mt19937 random(11);
      while (!stop.load()) {
        const std::string p = floodPacket(random, 7600);
        if (wire->send(p.data(), p.size(), inet_addr(kGroup), random() % 2 == 0)) ++flooded;
      }
    });
    // Real traffic goes on meanwhile, for at least 3 s of flood, as fast as
    // B and C take it.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
      // Not ASSERT: the flood's thread must be stopped and joined first.
      const bool kept = caughtUp({b.get(), c.get()}, "PGM.N", total);
      EXPECT_TRUE(kept) << advisories(*b) << advisories(*c);
      if (!kept) break;
      sendMore(2000);
    }
    stop = true;
    flood.join();
    expectAllInOrder(*b);
    expectAllInOrder(*c);
    EXPECT_GT(flooded.load(), 1000);
    // Rate-limited: a few lines for the flooding host, however many packets.
    const size_t lines = qmtest::countOf(hosts.qmd(1).log(), flooder) - linesBefore;
    EXPECT_GT(lines, 0u);
    EXPECT_LT(lines, 20u) << hosts.qmd(1).log().substr(0, 4000);
  }

  {
    SCOPED_TRACE("requests and replies across hosts");
    ASSERT_TRUE(c->command("serve PGM.SVC"));
    ASSERT_EQ(c->waitFor("serving "), "serving PGM.SVC");
    a->command("request PGM.SVC 50 10");
    EXPECT_EQ(a->waitFor("replied ", 120), "replied 50 0");
  }

  {
    SCOPED_TRACE("a peer that stops reading point-to-point traffic");
    // A client of A sends to an inbox on B while B's daemon is stopped: the
    // point-to-point engine's queue towards B fills and no acknowledgement
    // comes. A's daemon must go on serving its other clients meanwhile.
    b->command("inbox");
    const std::string inboxLine = b->waitFor("inbox ");
    ASSERT_EQ(inboxLine.rfind("inbox ", 0), 0u) << inboxLine;
    const std::string inbox = inboxLine.substr(6);
    ASSERT_TRUE(b->listen(inbox, false));
    auto toInbox = hosts.client(0);
    toInbox->command("send " + inbox + " 1 200 100");
    EXPECT_EQ(toInbox->waitFor("sent "), "sent 200 0");
    EXPECT_EQ(countWhen(*b, inbox, 200), (std::vector<long>{200, 200, 0, 0}));
    auto local = hosts.client(0);
    ASSERT_TRUE(local->listen("PGM.LOCAL", false));
    ASSERT_EQ(::kill(hosts.qmd(1).pid(), SIGSTOP), 0);
    toInbox->command("send " + inbox + " 201 20000 1000");  // not waited for
    a->command("send PGM.LOCAL 1 500 100");
    EXPECT_EQ(a->waitFor("sent ", 120), "sent 500 0");
    EXPECT_EQ(countWhen(*local, "PGM.LOCAL", 500), (std::vector<long>{500, 500, 0, 0}));
    ASSERT_EQ(::kill(hosts.qmd(1).pid(), SIGCONT), 0);
    // Once B reads again the sender finishes, whatever the engine lost.
    EXPECT_NE(toInbox->waitFor("sent ", 180), "");
    toInbox->quit();
    local->quit();
  }

  {
    SCOPED_TRACE("B's link down and up");
    ASSERT_TRUE(h.linkDown(hosts.ns(1)));
    // Three seconds of outage, while A keeps sending.
    sendMore(1000);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(h.linkUp(hosts.ns(1)));
    EXPECT_TRUE(qmtest::waitUntil([&] { return h.isMember(hosts.ns(1), kGroup); }, 60));
    sendMore(1000);
    // What the outage took is repaired from A's window (60 s of
    // reliability): everything arrives, in order.
    expectAllInOrder(*b);
  }

  {
    SCOPED_TRACE("the end of the start blackout, told once");
    EXPECT_TRUE(qmtest::waitUntil(
        [&] {
          sendMore(10);
          return contains(late->log(), "Blackout over.");
        },
        60));
    EXPECT_EQ(qmtest::countOf(late->log(), "WARNING: Blackout over."), 1u) << late->log();
    lateClient->quit();
    const int status = late->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << late->log();
  }

  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(qmtest::stopsCleanly(hosts.qmd(i))) << i << hosts.qmd(i).log();
}

}  // namespace
