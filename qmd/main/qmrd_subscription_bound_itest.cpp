// ctest-labels: integration
// ctest-timeout: 300
// qmrd from the build against two scripted neighbours: "other" stands for
// the source src1, "peer" subscribes to it past its share of the
// subscriptions a neighbour may hold (lowered for the test through
// ZOXQM_QMRD_SUBSCRIPTIONS). What it holds travels on to "other", the
// rest is refused with one line and costs the router no memory, and a
// cancel makes room again.
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "libqm/subject/subject.h"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "router_peer.hpp"

namespace {

using qmtest::PeerHello;
using qmtest::QmrdRouter;
using qmtest::RouterPeer;

constexpr int kShare = 1000;

long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The subscriptions bound of the daemons started while it lives.
struct LoweredBounds {
  LoweredBounds() { setenv("ZOXQM_QMRD_SUBSCRIPTIONS", "3000,1000", 1); }
  ~LoweredBounds() { unsetenv("ZOXQM_QMRD_SUBSCRIPTIONS"); }
};

bool hello(RouterPeer& p, int port, const char* name) {
  PeerHello h;
  h.name = name;
  h.inst = 77;
  return p.connect(port) && p.sendHello(h);
}

// One row of a "links" message, of cost 1.
void addLink(zoxqmMsg m, const char* start, const char* end) {
  zoxqmMsg sub = nullptr;
  zoxqmMsg_Create(&sub);
  zoxqmMsg_AddStringEx(sub, "start", start, 0);
  zoxqmMsg_AddStringEx(sub, "end", end, 0);
  zoxqmMsg_AddU32Ex(sub, "seqno", 1, 0);
  zoxqmMsg_AddU32Ex(sub, "age", 0, 0);
  zoxqmMsg_AddU32Ex(sub, "cost", 1, 0);
  zoxqmMsg_AddMsgEx(m, "link", sub, 0);
  zoxqmMsg_Destroy(sub);
}

bool sendSubjects(RouterPeer& p, const char* rtype, int from, int to) {
  for (int base = from; base < to; base += 1000) {
    zoxqmMsg m = RouterPeer::protocol(rtype);
    zoxqmMsg_AddU8Ex(m, "hop", 0, 0);
    for (int i = base; i < base + 1000 && i < to; ++i)
      zoxqmMsg_AddStringAsSubjectEx(m, "sub", ("east.n" + std::to_string(i)).c_str(), 0);
    zoxqmMsg_AddStringEx(m, "src", "src1", 0);
    const bool ok = p.send(m);
    zoxqmMsg_Destroy(m);
    if (!ok) return false;
  }
  return true;
}

// The next "rsub" or "rcan" the neighbour gets, as "rsub east.n0".
std::string nextRequest(RouterPeer& p) {
  for (;;) {
    zoxqmMsg m = p.receive(60);
    if (m == nullptr) return "";
    const std::string rtype = qmtest::peerString(m, "rtype");
    std::string line;
    zoxqmMsgField f;
    if ((rtype == "rsub" || rtype == "rcan") && zoxqmMsg_GetFieldEx(m, "sub", &f, 0) == ZOXQM_OK) {
      char text[ZOXQM_SUBJECT_MAX_LENGTH + 1] = "";
      if (f.type == ZOXQMMSG_TYPE_SUBJECT)
        (void)_zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf));
      line = rtype + " " + text;
    }
    zoxqmMsg_Destroy(m);
    if (!line.empty()) return line;
  }
}

TEST(QmrdSubscriptionBound, ANeighbourPastItsShareIsRefusedAndCostsNoMemory) {
  LoweredBounds bounds;
  QmrdRouter rb{"rb"};
  const int port = qmtest::freeTcpPort();
  std::string out;
  ASSERT_TRUE(rb.configure(
      {"router rb", "logging 1", "neighbor rb peer - 0 - " + std::to_string(port) + " 1 0 0",
       "neighbor rb other - 0 - " + std::to_string(port) + " 1 0 0"},
      &out))
      << out;
  ASSERT_TRUE(rb.start()) << rb.log();
  EXPECT_TRUE(
      rb.waitForLog("[rb]: Subscriptions held for neighbors and local-network peers: at "
                    "most 1000 from one, 3000 in all."))
      << rb.log();

  // "other" stands for src1, which exports east.>.
  RouterPeer other, peer;
  ASSERT_TRUE(hello(other, port, "other"));
  ASSERT_TRUE(rb.waitForLog("Connected to other.")) << rb.log();
  zoxqmMsg links = RouterPeer::protocol("links");
  zoxqmMsg_AddU8Ex(links, "stype", 0, 0);
  addLink(links, "other", "rb");
  addLink(links, "other", "src1");
  addLink(links, "src1", "other");
  ASSERT_TRUE(other.send(links));
  zoxqmMsg_Destroy(links);
  zoxqmMsg psrc = RouterPeer::protocol("psrc");
  zoxqmMsg_AddU8Ex(psrc, "stype", 0, 0);
  zoxqmMsg source = nullptr;
  zoxqmMsg_Create(&source);
  zoxqmMsg_AddStringEx(source, "name", "src1", 0);
  zoxqmMsg_AddU32Ex(source, "seqno", 1, 0);
  zoxqmMsg_AddU32Ex(source, "age", 0, 0);
  zoxqmMsg_AddStringAsSubjectEx(source, "esubj", "east.>", 0);
  zoxqmMsg_AddMsgEx(psrc, "src", source, 0);
  zoxqmMsg_Destroy(source);
  ASSERT_TRUE(other.send(psrc));
  zoxqmMsg_Destroy(psrc);

  ASSERT_TRUE(hello(peer, port, "peer"));
  ASSERT_TRUE(rb.waitForLog("Connected to peer.")) << rb.log();
  // The share: each subject travels on toward src1.
  ASSERT_TRUE(sendSubjects(peer, "rsub", 0, kShare));
  for (int i = 0; i < kShare; ++i)
    ASSERT_EQ(nextRequest(other), "rsub east.n" + std::to_string(i)) << rb.log();
  const pid_t pid = rb.daemon().pid();
  const long atShare = residentKb(pid);

  // 100 times as many more: refused, one line for them all. The cancel
  // after them is the next thing "other" hears.
  ASSERT_TRUE(sendSubjects(peer, "rsub", kShare, 101 * kShare));
  ASSERT_TRUE(sendSubjects(peer, "rcan", 0, 1));
  EXPECT_EQ(nextRequest(other), "rcan east.n0") << rb.log();
  const long after = residentKb(pid);
  EXPECT_EQ(rb.count("Refused 1000 subscriptions from neighbor peer, which holds 1000: the most "
                     "one neighbor or local-network peer may hold."),
            1u)
      << rb.log();
  EXPECT_EQ(rb.count("Refused "), 1u) << rb.log();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // 100,000 subjects held would be tens of megabytes. (Under a sanitizer
  // the daemon's freed memory waits in quarantine.)
  EXPECT_LT(after - atShare, 16 * 1024) << "kB at the share " << atShare << ", after " << after;
#else
  (void)atShare;
  (void)after;
#endif

  // The cancel made room for one more.
  ASSERT_TRUE(sendSubjects(peer, "rsub", kShare, kShare + 1));
  EXPECT_EQ(nextRequest(other), "rsub east.n1000") << rb.log();
}

}  // namespace
