// ctest-labels: integration
// ctest-timeout: 600
//
// Crash and carry on: certified publishers and listeners with a ledger in
// separate processes (tests/support/cm_probe.cpp) on one qmd from the
// build, killed with SIGKILL at points their output names ("sent ...",
// "confirmed ...") and started again with the same name and ledger. Every
// number then arrives once and in order, and nothing confirmed arrives
// again. A synchronous ledger holds the last message a send returned,
// read back through the record store. The ledger closes with the
// underlying transport.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libqm/store/dr.h"
#include "libqm/store/dr_testkit.hpp"
#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/cm.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;

using Dir = drtest::TempDir;

void killHard(Probe& p) { ::kill(p.pid(), SIGKILL); }

// Everything a probe printed, for failure messages.
std::string lines(const Probe& p) {
  std::string out;
  for (const std::string& l : p.seen("")) out += l + "\n";
  return out;
}

// The numbers of the "data <subject> <sender> <n>" lines seen, in order.
std::vector<zoxqm_u64> delivered(const Probe& p, const std::string& subject,
                                 const std::string& sender) {
  std::vector<zoxqm_u64> out;
  const std::string prefix = "data " + subject + " " + sender + " ";
  for (const std::string& line : p.seen(prefix))
    out.push_back(std::stoull(line.substr(prefix.size())));
  return out;
}

// "" when `got` is 1..last once each in order; else where it goes wrong.
std::string inOrderOnce(const std::vector<zoxqm_u64>& got, zoxqm_u64 first, zoxqm_u64 last) {
  zoxqm_u64 want = first;
  for (size_t i = 0; i < got.size(); ++i, ++want)
    if (got[i] != want)
      return "at position " + std::to_string(i) + ": " + std::to_string(got[i]) + " instead of " +
             std::to_string(want);
  if (want != last + 1)
    return "ends before " + std::to_string(last) + " at " + std::to_string(want - 1);
  return "";
}

class CmLedgerCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qmd_.start()) << qmd_.log();
    daemon_ = "tcp:127.0.0.1:" + std::to_string(qmd_.port());
  }
  void TearDown() override { EXPECT_EQ(qmd_.stop(), 0) << qmd_.log(); }
  std::unique_ptr<Probe> probe() {
    auto p = std::make_unique<Probe>(CM_PROBE, daemon_);
    EXPECT_TRUE(p->started());
    return p;
  }
  static void create(Probe& p, const std::string& args, const std::string& name) {
    p.command("create " + name + " " + args);
    ASSERT_EQ(p.waitFor("created"), "created " + name + " 0");
  }
  static void send(Probe& p, const std::string& subject, long from, long count) {
    p.command("send " + subject + " " + std::to_string(from) + " " + std::to_string(count) + " 16");
    ASSERT_EQ(p.waitFor("sent", 240), "sent " + subject + " " + std::to_string(count) + " 0");
  }

  QmdDaemon qmd_;
  std::string daemon_;
  Dir dir_;
};

TEST_F(CmLedgerCrash, PublisherKilledMidStreamCarriesOn) {
  const std::string ledger = dir_.File("pub.ledger");
  auto listener = probe();
  create(*listener, "", "sub.c");
  listener->command("listen data.c");
  ASSERT_EQ(listener->waitFor("listening"), "listening data.c 0");
  auto pub = probe();
  create(*pub, "-ledger " + ledger, "pub.c");
  // The first message brings the listener's registration.
  send(*pub, "data.c", 1, 1);
  ASSERT_FALSE(pub->waitFor("advisory _QM.INFO.QMCM.REGISTRATION.REQUEST", 60).empty());
  send(*pub, "data.c", 2, 4999);
  // Killed with part of what it sent confirmed and the rest held.
  ASSERT_FALSE(listener->waitFor("data data.c pub.c 3000", 120).empty());
  killHard(*pub);
  pub.reset();

  auto again = probe();
  create(*again, "-ledger " + ledger, "pub.c");
  send(*again, "data.c", 5001, 5000);
  ASSERT_FALSE(listener->waitFor("data data.c pub.c 10000", 240).empty());
  // The first message, which found no registered listener, was not held
  // for it; from the second on every number arrives once, in order.
  const auto got = delivered(*listener, "data.c", "pub.c");
  EXPECT_EQ(inOrderOnce(got, 2, 10000), "");
  // Everything it held or sent is completed, nothing failed.
  ASSERT_FALSE(
      again->waitFor("delivery _QM.INFO.QMCM.DELIVERY.COMPLETE.data.c 10000", 120).empty());
  std::map<zoxqm_u64, int> complete;
  const std::string c = "delivery _QM.INFO.QMCM.DELIVERY.COMPLETE.data.c ";
  for (const std::string& line : again->seen(c)) ++complete[std::stoull(line.substr(c.size()))];
  for (zoxqm_u64 n = 5001; n <= 10000; ++n) EXPECT_EQ(complete[n], 1) << n;
  EXPECT_TRUE(again->seen("delivery _QM.WARN.QMCM.DELIVERY.FAILED").empty());
  EXPECT_TRUE(again->seen("delivery _QM.ERROR.QMCM.DELIVERY.FAILED").empty());
  EXPECT_EQ(again->quit(), 0);
  EXPECT_EQ(listener->quit(), 0);
}

TEST_F(CmLedgerCrash, ListenerKilledResumesWithoutDuplicates) {
  const std::string ledger = dir_.File("sub.ledger");
  auto pub = probe();
  create(*pub, "", "pub.x");
  auto listener = probe();
  create(*listener, "-ledger " + ledger + " -request-old", "sub.x");
  listener->command("listen data.x explicit");
  ASSERT_EQ(listener->waitFor("listening"), "listening data.x 0");
  send(*pub, "data.x", 1, 1);
  ASSERT_FALSE(pub->waitFor("advisory _QM.INFO.QMCM.REGISTRATION.REQUEST", 60).empty());
  send(*pub, "data.x", 2, 15);
  ASSERT_FALSE(listener->waitFor("data data.x pub.x 16", 60).empty());
  listener->command("confirm 1 10");
  ASSERT_EQ(listener->waitFor("confirmed"), "confirmed 10 0");
  listener->command("confirm 12 15");
  ASSERT_EQ(listener->waitFor("confirmed"), "confirmed 15 0");
  killHard(*listener);
  listener.reset();

  auto again = probe();
  create(*again, "-ledger " + ledger + " -request-old", "sub.x");
  again->command("listen data.x explicit");
  ASSERT_EQ(again->waitFor("listening"), "listening data.x 0");
  ASSERT_FALSE(again->waitFor("data data.x pub.x 16", 120).empty())
      << lines(*again) << "--- publisher:\n"
      << lines(*pub);
  EXPECT_EQ(delivered(*again, "data.x", "pub.x"), (std::vector<zoxqm_u64>{11, 16}));
  // And it carries on with what comes next.
  send(*pub, "data.x", 17, 1);
  ASSERT_FALSE(again->waitFor("data data.x pub.x 17", 60).empty());
  EXPECT_EQ(again->quit(), 0);
  EXPECT_EQ(pub->quit(), 0);
}

TEST_F(CmLedgerCrash, BothKilledAndRestartedInTheOtherOrder) {
  const std::string pubLedger = dir_.File("p.ledger"), subLedger = dir_.File("s.ledger");
  auto listener = probe();
  create(*listener, "-ledger " + subLedger + " -request-old", "sub.b");
  listener->command("listen data.b explicit");
  ASSERT_EQ(listener->waitFor("listening"), "listening data.b 0");
  auto pub = probe();
  create(*pub, "-ledger " + pubLedger, "pub.b");
  send(*pub, "data.b", 1, 1);
  ASSERT_FALSE(pub->waitFor("advisory _QM.INFO.QMCM.REGISTRATION.REQUEST", 60).empty());
  send(*pub, "data.b", 2, 19);
  ASSERT_FALSE(listener->waitFor("data data.b pub.b 20", 60).empty());
  listener->command("confirm 1 8");
  ASSERT_EQ(listener->waitFor("confirmed"), "confirmed 8 0");
  killHard(*pub);
  killHard(*listener);
  pub.reset();
  listener.reset();

  // The publisher first this time, then the listener.
  auto pub2 = probe();
  create(*pub2, "-ledger " + pubLedger, "pub.b");
  auto listener2 = probe();
  create(*listener2, "-ledger " + subLedger + " -request-old", "sub.b");
  listener2->command("listen data.b");
  ASSERT_EQ(listener2->waitFor("listening"), "listening data.b 0");
  ASSERT_FALSE(listener2->waitFor("data data.b pub.b 20", 120).empty())
      << lines(*listener2) << "--- publisher:\n"
      << lines(*pub2);
  send(*pub2, "data.b", 21, 5);
  ASSERT_FALSE(listener2->waitFor("data data.b pub.b 25", 60).empty());
  EXPECT_EQ(inOrderOnce(delivered(*listener2, "data.b", "pub.b"), 9, 25), "");
  EXPECT_EQ(listener2->quit(), 0);
  EXPECT_EQ(pub2->quit(), 0);
}

// The stored message of number n in the ledger file, read through the
// record store without its lock.
bool ledgerHolds(const std::string& path, zoxqm_u64 n) {
  _zoxqmDr dr = nullptr;
  if (_zoxqmDr_Open(&dr, path.c_str(), ZOXQM_DR_NO_LOCK) != ZOXQM_OK) return false;
  struct Find {
    zoxqm_u64 n;
    bool found = false;
  } f{n};
  (void)_zoxqmDr_Scan(
      dr,
      [](_zoxqmDr d, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* c) -> void* {
        auto* find = static_cast<Find*>(c);
        if (type != 5) return nullptr;
        std::vector<zoxqm_u8> bytes(size);
        zoxqmMsg m = nullptr;
        if (size < 8 || _zoxqmDr_Get(d, id, bytes.data(), size) != ZOXQM_OK ||
            ((zoxqm_u32{bytes[0]} << 24) | (zoxqm_u32{bytes[1]} << 16) |
             (zoxqm_u32{bytes[2]} << 8) | bytes[3]) > size ||
            zoxqmMsg_CreateFromBytes(&m, bytes.data()) != ZOXQM_OK)
          return nullptr;
        zoxqm_u32 seql = 0;
        if (zoxqmMsg_GetU32Ex(m, "seql", &seql, 0) == ZOXQM_OK && seql == find->n)
          find->found = true;
        zoxqmMsg_Destroy(m);
        return find->found ? find : nullptr;
      },
      &f);
  (void)_zoxqmDr_Close(dr);
  return f.found;
}

TEST_F(CmLedgerCrash, SyncLedgerHoldsWhatASendReturned) {
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync" : "no sync");
    const std::string ledger = dir_.File(sync ? "sync.ledger" : "plain.ledger");
    auto pub = probe();
    create(*pub, "-ledger " + ledger + (sync ? " -sync" : ""), sync ? "pub.sy" : "pub.ns");
    pub->command("add lst.never data.sy");
    ASSERT_EQ(pub->waitFor("add"), "add 0");
    send(*pub, "data.sy", 1, 200);
    killHard(*pub);
    pub.reset();
    // A process's death keeps what it wrote either way; the synchronous
    // ledger also had it on the device before the send returned.
    EXPECT_TRUE(ledgerHolds(ledger, 200));
  }
}

TEST(CmLedgerDaemon, LedgerClosesWithTheUnderlyingTransport) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Dir dir;
  ASSERT_QM_OK(zoxqm_Open());
  {
    zoxqmTransport t = 0;
    ASSERT_QM_OK(zoxqmTransport_Create(&t, "7600", "127.0.0.1", daemon.c_str()));
    zoxqmcmTransport cm = 0;
    ASSERT_QM_OK(zoxqmcmTransport_Create(&cm, t, "led.end", ZOXQM_FALSE,
                                         dir.File("end.ledger").c_str(), ZOXQM_TRUE, nullptr));
    zoxqm_bool sync = ZOXQM_FALSE;
    ASSERT_QM_OK(zoxqmcmTransport_GetSyncLedger(cm, &sync));
    EXPECT_TRUE(sync);
    ASSERT_QM_OK(zoxqmTransport_Destroy(t));
    const char* name = nullptr;
    EXPECT_EQ(zoxqmcmTransport_GetLedgerName(cm, &name), ZOXQM_ARG_CONFLICT);
    EXPECT_EQ(zoxqmcmTransport_GetSyncLedger(cm, &sync), ZOXQM_ARG_CONFLICT);
    EXPECT_QM_OK(zoxqmcmTransport_SyncLedger(cm));
    EXPECT_QM_OK(zoxqmcmTransport_Destroy(cm));
    // The file is free again.
    zoxqmcmTransport next = 0;
    zoxqmTransport t2 = 0;
    ASSERT_QM_OK(zoxqmTransport_Create(&t2, "7600", "127.0.0.1", daemon.c_str()));
    EXPECT_QM_OK(zoxqmcmTransport_Create(&next, t2, "led.end", ZOXQM_FALSE,
                                         dir.File("end.ledger").c_str(), ZOXQM_FALSE, nullptr));
    EXPECT_QM_OK(zoxqmcmTransport_Destroy(next));
    EXPECT_QM_OK(zoxqmTransport_Destroy(t2));
  }
  EXPECT_QM_OK(zoxqm_Close());
  EXPECT_EQ(qmd.stop(), 0) << qmd.log();
}

}  // namespace
