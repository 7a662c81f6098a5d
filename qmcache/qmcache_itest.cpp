// ctest-labels: integration
// ctest-timeout: 300
//
// The cache program for real: a qmd from the build, qmcache processes on
// store files prepared by qmcache_config, and qm_probe processes as
// publisher and requester.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libqm/store/dr.h"
#include "probe_client.hpp"
#include "qmcache/cache_process.hpp"
#include "qmd_fixture.hpp"
#include "raw_client.hpp"
#include "test_ports.hpp"
#include "zoxqm/library.h"

namespace {

using cachetest::Cache;
using cachetest::configure;
using cachetest::exitedWith;
using cachetest::snapshotCount;
using cachetest::snapshotUntil;
using qmtest::Probe;
using qmtest::QmdDaemon;

std::string connection(const QmdDaemon& qmd) {
  return "params service=7600 network=127.0.0.1 daemon=tcp:127.0.0.1:" + std::to_string(qmd.port());
}

class QmcacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qmd_.start()) << qmd_.log(); }
  std::string daemon() const { return "tcp:127.0.0.1:" + std::to_string(qmd_.port()); }
  std::string path(const std::string& name) const { return qmd_.dir() / name; }

  // A cache on a new store `name`.store with `subjectLine` and the
  // connection to this test's daemon (and `params` more), started with
  // `args`; running unless `running` is false.
  void startCache(const std::string& name, std::vector<std::string> args,
                  std::unique_ptr<Cache>* out, const std::string& params = "",
                  const std::string& subjectLine = "add prices.* replace", bool running = true) {
    const std::string store = path(name + ".store");
    ASSERT_EQ(configure(store, subjectLine + "\n" + connection(qmd_) + params), "0 \n0 \n");
    *out = std::make_unique<Cache>(store, path(name + ".log"), std::move(args));
    (*out)->start();
    if (running) {
      ASSERT_TRUE((*out)->waitForLog("qmcache running")) << (*out)->log();
    }
  }
  // The publisher and the requester.
  void startClients() {
    publisher_ = std::make_unique<Probe>(QM_PROBE, daemon());
    requester_ = std::make_unique<Probe>(QM_PROBE, daemon());
    ASSERT_TRUE(publisher_->started() && requester_->started());
  }
  void publish(const std::string& line) {
    publisher_->command("publish " + line);
    ASSERT_EQ(publisher_->waitFor("published "), "published 0");
  }

  QmdDaemon qmd_;
  std::unique_ptr<Probe> publisher_, requester_;
};

TEST(QmcacheProgram, UsageAndExitStatuses) {
  qmtest::SharedTestDir dir;
  const std::string store = dir / "store";
  // A subject record too short for its header.
  const std::string broken = dir / "broken";
  {
    _zoxqmDr dr = nullptr;
    ASSERT_EQ(_zoxqmDr_Open(&dr, broken.c_str(), ZOXQM_DR_CREATE), ZOXQM_OK);
    zoxqm_u64 id = 0;
    const char bytes[10] = "prices.*";
    ASSERT_EQ(_zoxqmDr_Append(dr, &id, bytes, sizeof bytes, 1), ZOXQM_OK);
    ASSERT_EQ(_zoxqmDr_Close(dr), ZOXQM_OK);
  }
  // A port another listener holds: an explicit -http port does not fall
  // back, so the administration cannot start.
  const int taken = qmtest::freeTcpPort();
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(taken));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  const std::string takenSpec = "127.0.0.1:" + std::to_string(taken);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // in standard error
  };
  const Case cases[] = {
      {{}, 1, "Usage:  "},
      {{"-store"}, 1, "-merge (deep|shallow)    Specify how submessages should be merged"},
      {{"-store", store, "-sync", "-1", "-no-http"}, 1, "Usage:"},
      {{"-store", store, "-sync"}, 1, "Usage:"},
      {{"-store", store, "-merge"}, 1, "Usage:"},
      {{"-store", store, "-merge", "sideways"}, 1, "Usage:"},
      {{"-store", store, "-bogus"}, 1, "Usage:"},
      {{"-store", store, "positional"}, 1, "Usage:"},
      {{"-store", store, "-http-only", "-https-only"},
       1,
       "Conflict: -http-only and -https-only are mutually exclusive."},
      {{"-store", store, "-http", takenSpec, "-http-only"},
       5,
       "Unable to create http admin interface"},
      {{"-store", dir / "no/such/dir/store", "-no-http"}, 3, "Failed to open"},
      {{"-store", broken, "-no-http"}, 6, "Failed reading disk repository"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{QMCACHE_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = qmtest::runProgram(argv);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_TRUE(exitedWith(r.status, c.status)) << shown << "status " << r.status << "\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << shown << "\n" << r.err;
  }
  close(holder);
}

TEST_F(QmcacheTest, NewStoreLeavesTheCacheIdleAndSigtermStopsIt) {
  Cache cache(path("idle.store"), path("idle.log"), {"-no-http"});
  cache.start();
  ASSERT_TRUE(cache.waitForLog("qmcache idle - not listening to any subjects")) << cache.log();
  const int status = cache.stop(SIGTERM);
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << cache.log();
  EXPECT_NE(cache.log().find("0 updates 0 initial values served."), std::string::npos)
      << cache.log();
}

// The records of `store` by type, each record's bytes (the cache stopped).
std::map<zoxqm_u32, std::vector<std::string>> recordsOf(const std::string& store) {
  std::map<zoxqm_u32, std::vector<std::string>> out;
  _zoxqmDr dr = nullptr;
  if (_zoxqmDr_Open(&dr, store.c_str(), ZOXQM_DR_NO_LOCK) != ZOXQM_OK) return out;
  (void)_zoxqmDr_Scan(
      dr,
      [](_zoxqmDr d, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* c) -> void* {
        std::string bytes(size, '\0');
        if (_zoxqmDr_Get(d, id, bytes.data(), size) == ZOXQM_OK)
          (*static_cast<std::map<zoxqm_u32, std::vector<std::string>>*>(c))[type].push_back(bytes);
        return nullptr;
      },
      &out);
  (void)_zoxqmDr_Close(dr);
  return out;
}

// The certificate holder keeps its records in the cache's store: made at
// the first start (a self-signed certificate in slot 0, the random pool,
// the uses), read back and not made again at the next.
TEST_F(QmcacheTest, CertificateRecordsMadeOnceAndKeptInTheStore) {
  const std::string store = path("certs.store");
  Cache cache(store, path("certs.log"), {"-no-http"});
  cache.start();
  ASSERT_TRUE(cache.waitForLog("qmcache idle - not listening to any subjects")) << cache.log();
  ASSERT_TRUE(exitedWith(cache.stop(SIGTERM), 0)) << cache.log();
  auto first = recordsOf(store);
  for (zoxqm_u32 type : {4000u, 4001u, 4002u})
    EXPECT_EQ(first[type].size(), 1u) << "record type " << type;
  ASSERT_EQ(first[4001].size(), 1u);
  EXPECT_NE(first[4001][0].find("BEGIN CERTIFICATE"), std::string::npos);
  // A restart on a store holding a subject: the same certificate, no
  // second copy of any record, and the subject still read.
  ASSERT_EQ(configure(store, "add prices.* replace\n" + connection(qmd_)), "0 \n0 \n");
  cache.start();
  ASSERT_TRUE(cache.waitForLog("qmcache running")) << cache.log();
  ASSERT_TRUE(exitedWith(cache.stop(SIGTERM), 0)) << cache.log();
  auto second = recordsOf(store);
  for (zoxqm_u32 type : {4000u, 4001u, 4002u})
    EXPECT_EQ(second[type].size(), 1u) << "record type " << type;
  EXPECT_EQ(second[4001], first[4001]);
  EXPECT_EQ(second[4002], first[4002]);
  EXPECT_EQ(second[1].size(), 1u);
}

// Values are stored, answered per subject and by wildcard, and outlive a
// SIGKILL; a memory-only cache answers nothing of them after a restart.
TEST_F(QmcacheTest, ValuesAnsweredAndKeptAcrossRestart) {
  std::unique_ptr<Cache> running;
  ASSERT_NO_FATAL_FAILURE(startCache("values", {"-no-http", "-sync", "0"}, &running));
  Cache& cache = *running;
  ASSERT_NO_FATAL_FAILURE(startClients());
  Probe& requester = *requester_;
  ASSERT_NO_FATAL_FAILURE(publish("prices.ibm px=101"));
  ASSERT_NO_FATAL_FAILURE(publish("prices.hp px=7"));
  ASSERT_NO_FATAL_FAILURE(publish("prices.ibm px=102"));

  std::string snap = snapshotUntil(requester, "prices.hp", 1);
  EXPECT_NE(snap.find(R"(px="7")"), std::string::npos) << snap;
  // The last of the two ibm values, once it has come.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    snap = snapshotUntil(requester, "prices.ibm", 1);
  } while (snap.find(R"(px="102")") == std::string::npos && std::chrono::steady_clock::now() < end);
  EXPECT_NE(snap.find(R"(px="102")"), std::string::npos) << snap;
  EXPECT_EQ(snapshotCount(requester, "prices.*", 3), 2);
  EXPECT_EQ(snapshotCount(requester, "prices.dell", 1), 0);
  // Not a configured subject: nobody answers.
  EXPECT_EQ(snapshotCount(requester, "other.x", 1), 0);

  cache.stop(SIGKILL);
  cache.start();
  ASSERT_TRUE(cache.waitForLog("qmcache running")) << cache.log();
  snap = snapshotUntil(requester, "prices.ibm", 1);
  EXPECT_NE(snap.find(R"(px="102")"), std::string::npos) << snap;
  EXPECT_EQ(snapshotCount(requester, "prices.*", 3), 2);

  const int status = cache.stop(SIGTERM);
  EXPECT_TRUE(exitedWith(status, 0)) << status;
  EXPECT_NE(cache.log().find("initial values served."), std::string::npos) << cache.log();
}

TEST_F(QmcacheTest, MemoryOnlyValuesDoNotOutliveARestart) {
  std::unique_ptr<Cache> running;
  ASSERT_NO_FATAL_FAILURE(startCache("memory", {"-no-http", "-memory-only"}, &running));
  Cache& cache = *running;
  ASSERT_NO_FATAL_FAILURE(startClients());
  Probe& requester = *requester_;
  ASSERT_NO_FATAL_FAILURE(publish("prices.ibm px=101"));
  EXPECT_NE(snapshotUntil(requester, "prices.ibm", 1).find(R"(px="101")"), std::string::npos);

  cache.stop(SIGKILL);
  cache.start();
  ASSERT_TRUE(cache.waitForLog("qmcache running")) << cache.log();
  // A value published after the restart is answered; the old one is gone.
  ASSERT_NO_FATAL_FAILURE(publish("prices.hp px=7"));
  EXPECT_NE(snapshotUntil(requester, "prices.hp", 1).find(R"(px="7")"), std::string::npos);
  EXPECT_EQ(snapshotCount(requester, "prices.ibm", 1), 0);
  EXPECT_EQ(snapshotCount(requester, "prices.*", 2), 1);
}

// Merge mode keeps the fields an update lacks, in either storage mode.
TEST_F(QmcacheTest, MergeModeKeepsFieldsTheUpdateLacks) {
  for (const bool memoryOnly : {false, true}) {
    SCOPED_TRACE(memoryOnly ? "memory-only" : "store");
    const std::string name = memoryOnly ? "merge-mem" : "merge-store";
    std::vector<std::string> args{"-no-http", "-merge", "deep"};
    if (memoryOnly) args.push_back("-memory-only");
    std::unique_ptr<Cache> running;
    ASSERT_NO_FATAL_FAILURE(startCache(name, args, &running, "", "add m.> merge"));
    Cache& cache = *running;
    ASSERT_NO_FATAL_FAILURE(startClients());
    Probe& requester = *requester_;
    ASSERT_NO_FATAL_FAILURE(publish("m.a x=1 y=1"));
    ASSERT_NE(snapshotUntil(requester, "m.a", 1).find(R"(x="1")"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(publish("m.a x=2"));
    std::string snap;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      snap = snapshotUntil(requester, "m.a", 1);
    } while (snap.find(R"(x="2")") == std::string::npos && std::chrono::steady_clock::now() < end);
    EXPECT_NE(snap.find(R"(y="1")"), std::string::npos) << snap;
    EXPECT_NE(snap.find(R"(x="2")"), std::string::npos) << snap;
    EXPECT_LT(snap.find(R"(y="1")"), snap.find(R"(x="2")"))
        << "a replaced field moves to the end: " << snap;
    EXPECT_TRUE(exitedWith(cache.stop(SIGTERM), 0));
  }
}

// Two caches in one group both store every update; only the active one
// answers, and the other takes over when it is killed.
TEST_F(QmcacheTest, FaultTolerantPairHandsOverAnswering) {
  const std::string ft = " ft=1 hb=0.5 act=2 ftservice=7601 group=CACHEPAIR";
  std::vector<std::unique_ptr<Cache>> caches;
  for (const char* name : {"a", "b"}) {
    caches.emplace_back();
    ASSERT_NO_FATAL_FAILURE(
        startCache(std::string("ft-") + name, {"-no-http"}, &caches.back(), ft));
  }
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        return caches[0]->log().find("Fault Tolerance Active") != std::string::npos ||
               caches[1]->log().find("Fault Tolerance Active") != std::string::npos;
      },
      60));
  const size_t active =
      caches[0]->log().find("Fault Tolerance Active") != std::string::npos ? 0 : 1;
  const size_t standby = 1 - active;

  ASSERT_NO_FATAL_FAILURE(startClients());
  Probe& requester = *requester_;
  ASSERT_NO_FATAL_FAILURE(publish("prices.ibm px=101"));
  EXPECT_NE(snapshotUntil(requester, "prices.ibm", 1).find(R"(px="101")"), std::string::npos);
  // One answer only: the standby keeps quiet.
  EXPECT_EQ(snapshotCount(requester, "prices.ibm", 2), 1);

  const auto killed = std::chrono::steady_clock::now();
  caches[active]->stop(SIGKILL);
  ASSERT_TRUE(caches[standby]->waitForLog("Fault Tolerance Active")) << caches[standby]->log();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  // The activation interval and a heartbeat, with room for a loaded machine.
  EXPECT_LT(took, 2.5 + 10);
  // The former standby stored the update it never answered for.
  EXPECT_NE(snapshotUntil(requester, "prices.ibm", 1).find(R"(px="101")"), std::string::npos);
  EXPECT_TRUE(exitedWith(caches[standby]->stop(SIGTERM), 0));
}

// A client of link version 5 whose listen carries a reply subject gets the
// stored value of that subject through the listen-start advisory; a
// subject without a value gets nothing (answers go in order, so the
// second listen's answer comes after the first's would have).
TEST_F(QmcacheTest, ListenStartAnswersAnOldClient) {
  ASSERT_EQ(zoxqm_Open(), ZOXQM_OK);  // the raw client builds its frames with the library
  std::unique_ptr<Cache> running;
  ASSERT_NO_FATAL_FAILURE(startCache("start", {"-no-http"}, &running));
  ASSERT_NO_FATAL_FAILURE(startClients());
  ASSERT_NO_FATAL_FAILURE(publish("prices.ibm px=101"));
  ASSERT_NE(snapshotUntil(*requester_, "prices.ibm", 1).find(R"(px="101")"), std::string::npos);

  qmtest::RawClient::Init v5;
  v5.vmaj = 5;
  qmtest::RawClient old;
  ASSERT_TRUE(old.Connect(qmd_.port(), "7F000001.old", v5)) << qmd_.log();
  const std::string none = old.Inbox() + ".none", value = old.Inbox() + ".value";
  for (const auto& [subject, reply] :
       {std::pair{std::string("prices.dell"), none}, std::pair{std::string("prices.ibm"), value}}) {
    const std::string answerTo = reply;
    ASSERT_TRUE(old.Listen(subject, [answerTo](zoxqmMsg m) {
      EXPECT_EQ(zoxqmMsg_AddStringEx(m, "return", answerTo.c_str(), 0), ZOXQM_OK);
    }));
  }
  qmtest::Frame f;
  bool answered = false;
  while (!answered && old.Next(&f, 60)) {
    EXPECT_NE(f.subject, none) << "a subject without a value was answered";
    if (f.subject != value) continue;
    answered = true;
    zoxqmMsg m = f.Data();
    const char* px = nullptr;
    EXPECT_EQ(zoxqmMsg_GetStringEx(m, "px", &px, 0), ZOXQM_OK);
    EXPECT_STREQ(px, "101");
    zoxqmMsg_Destroy(m);
  }
  EXPECT_TRUE(answered) << running->log();
  old.Close();
  zoxqm_Close();
}

TEST_F(QmcacheTest, HeartbeatNotBelowActivationFailsTheStart) {
  std::unique_ptr<Cache> started;
  ASSERT_NO_FATAL_FAILURE(startCache("badft", {"-no-http"}, &started, " ft=1 hb=3 act=2",
                                     "add prices.* replace", false));
  Cache& cache = *started;
  const int status = cache.wait(60);
  EXPECT_TRUE(exitedWith(status, 5)) << status << "\n" << cache.log();
  EXPECT_NE(cache.log().find("Failed to join QMCACHE fault tolerance group - "), std::string::npos)
      << cache.log();
  EXPECT_NE(cache.log().find("Weight 10, hb-interval 3.000000, act-interval 2.000000"),
            std::string::npos)
      << cache.log();
}

TEST_F(QmcacheTest, DaemonRestartLogsExitAndReconnectionOnce) {
  std::unique_ptr<Cache> running;
  ASSERT_NO_FATAL_FAILURE(startCache("restart", {"-no-http", "-sync", "2"}, &running));
  Cache& cache = *running;
  ASSERT_TRUE(qmd_.restart()) << qmd_.log();
  ASSERT_TRUE(cache.waitForLog("Reconnected to the daemon, execution continues.")) << cache.log();
  const std::string log = cache.log();
  EXPECT_EQ(qmtest::countOf(log, "The Velmoranza daemon has exited, awaiting its return."), 1u)
      << log;
  EXPECT_EQ(qmtest::countOf(log, "Reconnected to the daemon, execution continues."), 1u) << log;
}

}  // namespace
