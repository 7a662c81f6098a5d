// ctest-labels: integration concurrency
// ctest-timeout: 300
// The inbox monitor against the qmd program from the build: the owner of
// an inbox is a client process killed with SIGKILL (qmd reports its
// transport unreachable), or a raw client of link version 5 that leaves
// (qmd reports its session stopped).
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "raw_link.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/inbox.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

using qmtest::Bytes;
using qmtest::QmdDaemon;
using qmtest::RawLink;

std::string TcpSpec(const QmdDaemon& qmd) { return "tcp:127.0.0.1:" + std::to_string(qmd.port()); }

// A child process that connects to qmd, writes the inbox of its transport
// to `fd` and waits to be killed. Forked before this process opens the
// library, so the child starts it fresh.
pid_t StartInboxOwner(const std::string& daemon, int fd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  zoxqmTransport t = 0;
  char inbox[128] = "";
  if (zoxqm_Open() != ZOXQM_OK ||
      zoxqmTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZOXQM_OK ||
      zoxqmTransport_CreateInbox(t, inbox, sizeof inbox) != ZOXQM_OK)
    _exit(2);
  const std::string line = std::string(inbox) + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
  for (;;) pause();
}

// One line from fd within the deadline; "" when none comes.
std::string ReadLine(int fd, double seconds) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) return "";
    line.push_back(c);
  }
  line.pop_back();
  return line;
}

struct Fired {
  std::atomic<int> count{0};
  static void OnGone(zoxqmInboxMonitor, void* arg) { static_cast<Fired*>(arg)->count.fetch_add(1); }
};

// This process's side: a transport to qmd, a queue and a monitor on it.
class Watcher {
 public:
  explicit Watcher(const std::string& daemon) {
    EXPECT_QM_OK(zoxqm_Open());
    EXPECT_QM_OK(zoxqmTransport_Create(&t_, nullptr, nullptr, daemon.c_str()));
    EXPECT_QM_OK(zoxqmQueue_Create(&q_));
  }
  ~Watcher() {
    if (monitor_ != nullptr) EXPECT_QM_OK(zoxqmInboxMonitor_Destroy(monitor_));
    (void)zoxqmQueue_Destroy(q_);      // the close takes it anyway
    (void)zoxqmTransport_Destroy(t_);  // the close takes it anyway
    EXPECT_QM_OK(zoxqm_Close());
  }
  bool Watch(const std::string& inbox) {
    if (zoxqmInboxMonitor_Create(&monitor_, q_, Fired::OnGone, t_, inbox.c_str(), &fired_) !=
        ZOXQM_OK)
      return false;
    return RoundTrip();
  }
  // A message to the transport's own inbox came back through qmd: every
  // listen sent before it has reached qmd.
  bool RoundTrip() {
    char inbox[128];
    zoxqmEvent l = 0;
    std::atomic<bool> got{false};
    if (zoxqmTransport_CreateInbox(t_, inbox, sizeof inbox) != ZOXQM_OK ||
        zoxqmEvent_CreateListener(
            &l, q_,
            [](zoxqmEvent, zoxqmMsg, void* f) { static_cast<std::atomic<bool>*>(f)->store(true); },
            t_, inbox, &got) != ZOXQM_OK)
      return false;
    zoxqmMsg m = nullptr;
    bool ok = zoxqmMsg_Create(&m) == ZOXQM_OK && zoxqmMsg_SetSendSubject(m, inbox) == ZOXQM_OK &&
              zoxqmTransport_Send(t_, m) == ZOXQM_OK;
    if (m != nullptr) zoxqmMsg_Destroy(m);
    ok = ok && WaitFor(
                   [&] {
                     (void)zoxqmQueue_TimedDispatch(q_, 0.1);  // a time-out: nothing yet
                     return got.load();
                   },
                   30);
    (void)zoxqmEvent_Destroy(l);  // ours, valid
    return ok;
  }
  // Dispatches until the monitor fired, then a little more to see a second
  // callback if one were queued.
  bool WaitFired() {
    const bool fired = WaitFor(
        [&] {
          (void)zoxqmQueue_TimedDispatch(q_, 0.1);  // a time-out: nothing yet
          return fired_.count.load() > 0;
        },
        60);
    (void)RoundTrip();
    return fired;
  }
  int Count() const { return fired_.count.load(); }
  // A HOST.STOP of the given host as if qmd had passed it on (another
  // host's daemon stopping); `cid` < 0: without "cid".
  bool InjectHostStop(const std::string& host, int cid) {
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return false;
    bool ok = zoxqmMsg_SetSendSubject(m, ("_QM.INFO.SYSTEM.HOST.STOP." + host).c_str()) == ZOXQM_OK;
    if (ok && cid >= 0)
      ok = zoxqmMsg_AddU16Ex(m, "cid", static_cast<zoxqm_u16>(cid), 0) == ZOXQM_OK;
    if (!ok) {
      zoxqmMsg_Destroy(m);
      return false;
    }
    return zoxqmTransport_Distribute(t_, m) == ZOXQM_OK && RoundTrip();  // consumes m
  }

 private:
  zoxqmTransport t_ = 0;
  zoxqmQueue q_ = 0;
  zoxqmInboxMonitor monitor_ = nullptr;
  Fired fired_;
};

TEST(InboxMonitorQmd, FiresWhenTheOwnerProcessIsKilled) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t owner = StartInboxOwner(TcpSpec(qmd), fds[1]);
  ASSERT_GT(owner, 0);
  close(fds[1]);
  const std::string inbox = ReadLine(fds[0], 60);
  close(fds[0]);
  ASSERT_FALSE(inbox.empty()) << qmd.log();
  {
    Watcher w(TcpSpec(qmd));
    ASSERT_TRUE(w.Watch(inbox)) << inbox;
    EXPECT_EQ(w.Count(), 0);
    kill(owner, SIGKILL);
    int status = 0;
    waitpid(owner, &status, 0);
    EXPECT_TRUE(w.WaitFired()) << qmd.log();
    EXPECT_EQ(w.Count(), 1);
  }
}

// A raw client of link version 5: handshake, both inits, then it leaves.
class RawV5Client {
 public:
  bool Connect(const QmdDaemon& qmd) {
    if (!link_.connectTcp(qmd.port())) return false;
    if (link_.read(12) != qmtest::be32({0, 4, 0})) return false;
    if (!link_.send(qmtest::be32({0, 4, 1}))) return false;
    if (link_.read(64) != qmtest::transportRecord(2)) return false;
    if (!link_.send(qmtest::transportRecord(3))) return false;
    return link_.read(64) == qmtest::transportRecord(1);
  }
  // The first init; the daemon's "ipaddr" as eight hex digits, "" when
  // refused or silent.
  std::string FirstInit() {
    if (!Send(Init(nullptr))) return "";
    zoxqmMsg reply = Read();
    if (reply == nullptr) return "";
    zoxqmMsg data = nullptr;
    zoxqm_ipaddr32 address = 0;
    std::string hex;
    if (zoxqmMsg_GetMsgEx(reply, "data", &data, 0) == ZOXQM_OK &&
        zoxqmMsg_GetIPAddr32Ex(data, "ipaddr", &address, 0) == ZOXQM_OK) {
      char text[16];
      snprintf(text, sizeof text, "%08X", ntohl(address));
      hex = text;
    }
    zoxqmMsg_Destroy(reply);
    return hex;
  }
  // The second init, answered with QMD.CONNECTED once the daemon has named
  // the session.
  bool SecondInit(const std::string& session) {
    if (!Send(Init(session.c_str()))) return false;
    zoxqmMsg connected = Read();
    if (connected == nullptr) return false;
    zoxqmMsg_Destroy(connected);
    return true;
  }
  void Close() { link_.close(); }

 private:
  static zoxqmMsg Init(const char* session) {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "mtype", "I", 0));
    if (session != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "session", session, 0));
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "service", "", 0));
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "network", "", 0));
    EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "vmaj", 5, 0));
    EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "vmin", 4, 0));
    EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "vupd", 1, 0));
    EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "pid", 4242, 0));
    return m;
  }
  bool Send(zoxqmMsg m) {
    const void* bytes = nullptr;
    zoxqm_u32 size = 0;
    const bool ok = zoxqmMsg_GetAsBytes(m, &bytes) == ZOXQM_OK &&
                    zoxqmMsg_GetByteSize(m, &size) == ZOXQM_OK &&
                    link_.send(Bytes(static_cast<const uint8_t*>(bytes),
                                     static_cast<const uint8_t*>(bytes) + size));
    zoxqmMsg_Destroy(m);
    return ok;
  }
  zoxqmMsg Read() {
    Bytes head = link_.read(8);
    if (head.size() != 8) return nullptr;
    const uint32_t len =
        (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    if (len < 8 || len > (1u << 20)) return nullptr;
    Bytes rest = link_.read(len - 8);
    if (rest.size() != len - 8) return nullptr;
    head.insert(head.end(), rest.begin(), rest.end());
    zoxqmMsg m = nullptr;
    return zoxqmMsg_CreateFromBytes(&m, head.data()) == ZOXQM_OK ? m : nullptr;
  }
  RawLink link_;
};

TEST(InboxMonitorQmd, FiresOnTheSessionStopOfAnOldClient) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  RawV5Client raw;
  ASSERT_TRUE(raw.Connect(qmd));
  const std::string hex = raw.FirstInit();
  ASSERT_EQ(hex.size(), 8u) << qmd.log();
  const std::string session = hex + ".A1B2C3";
  ASSERT_TRUE(raw.SecondInit(session));
  Watcher w(TcpSpec(qmd));
  ASSERT_TRUE(w.Watch("_INBOX." + session + ".1"));
  EXPECT_EQ(w.Count(), 0);
  raw.Close();
  EXPECT_TRUE(w.WaitFired()) << qmd.log();
  EXPECT_EQ(w.Count(), 1);
}

}  // namespace

namespace {

// HOST.STOP comes only from other hosts' daemons; injected on a transport
// connected to qmd, the reuse-port filter applies: another port's daemon
// is not the owner's, a report without "cid" is every daemon of the host.
TEST(InboxMonitorQmd, HostStopFollowsTheReusePort) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  Watcher w(TcpSpec(qmd));
  ASSERT_TRUE(w.Watch("_INBOX.0A010203.U1D4D.5F3B2A1C.1"));  // reuse port 7501
  ASSERT_TRUE(w.InjectHostStop("0A010203", 7500));
  ASSERT_TRUE(w.InjectHostStop("0A010204", -1));
  EXPECT_EQ(w.Count(), 0);
  ASSERT_TRUE(w.InjectHostStop("0A010203", -1));
  EXPECT_EQ(w.Count(), 1);
  ASSERT_TRUE(w.InjectHostStop("0A010203", 7501));
  EXPECT_EQ(w.Count(), 1) << "once";
}

}  // namespace
