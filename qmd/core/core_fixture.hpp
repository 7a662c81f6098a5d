// A daemon core on one host for tests: the library open (its timer thread
// drives the linger and reliability timers), a known interface table, the
// recording multicast stand-in and a recording local delivery.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "libqm/transport/transport.h"
#include "log_capture.hpp"
#include "mcast_recorder.hpp"
#include "qm_test.hpp"
#include "qmd/core/distribution.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/daemon/daemon_steps.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/udp/interfaces.h"
#include "qmd/udp/receive_ports.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

inline zoxqm_ipaddr32 ip(const char* dotted) { return inet_addr(dotted); }

// A message as local delivery saw it.
struct Delivered {
  DaemonNetwork* network;
  std::string subject;
  _zoxqmBuffer wire;  // not referenced: compare only
  zoxqm_u32 offset;
  zoxqm_ipaddr32 source, destination;
  zoxqm_ipport16 srcPort;
  size_t batch;    // which deliverToClients call
  zoxqm_i32 lost;  // -1: no such field
  std::string host;
  zoxqm_u16 scid;
  zoxqm_u8 flags;  // DeliveryFlag
};

class Deliveries {
 public:
  static Deliveries& get() {
    static Deliveries d;
    return d;
  }
  static void record(DaemonNetwork* network, const DeliveryBatch& batch) {
    const _zoxqmDpa messages = batch.messages;
    Deliveries& d = get();
    std::unique_lock<std::mutex> hold(d.lock_);
    for (zoxqm_u32 i = 0; i < messages->nU; ++i) {
      zoxqmMsg m = static_cast<zoxqmMsg>(messages->a[i]);
      char subject[256] = "";
      const zoxqm_u8* wireSubject = nullptr;
      if (_zoxqmTransport_SendSubject(m, &wireSubject) == ZOXQM_OK)
        _zoxqmSubject_ToString(subject, sizeof subject, wireSubject);
      zoxqm_i32 lost = -1;
      zoxqmMsg_GetI32Ex(m, "lost", &lost, 0);
      const char* host = nullptr;
      zoxqmMsg_GetStringEx(m, "host", &host, 0);
      zoxqm_u16 scid = 0;
      zoxqmMsg_GetU16Ex(m, "scid", &scid, 0);
      d.all_.push_back(Delivered{network, subject, m->wire, m->wire_off, m->source, m->destination,
                                 m->srcPort, d.batches_, lost, host != nullptr ? host : "", scid,
                                 batch.flags[i]});
    }
    ++d.batches_;
    d.changed_.notify_all();
    d.changed_.wait(hold, [&] { return !d.gateClosed_; });
  }
  // While closed, a delivery waits after recording (the delivering thread
  // is held inside distribution with no lock of the core).
  void closeGate() {
    std::lock_guard<std::mutex> hold(lock_);
    gateClosed_ = true;
  }
  void openGate() {
    std::lock_guard<std::mutex> hold(lock_);
    gateClosed_ = false;
    changed_.notify_all();
  }
  std::vector<Delivered> all() {
    std::lock_guard<std::mutex> hold(lock_);
    return all_;
  }
  size_t batches() {
    std::lock_guard<std::mutex> hold(lock_);
    return batches_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    all_.clear();
    batches_ = 0;
    gateClosed_ = false;
  }
  // Waits (up to a minute) until `n` messages were delivered.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return all_.size() >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Delivered> all_;
  size_t batches_ = 0;
  bool gateClosed_ = false;
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_QM_OK(zoxqm_Open());
    resetDaemonOptions();
    gDaemonOptions.reliability = 60;
    gDaemonOptions.multicastEnabled = true;
    const InterfaceEntry table[] = {
        {"lo", ip("127.0.0.0"), ip("127.0.0.1"), ip("127.255.255.255"), ip("255.0.0.0")},
        {"eth0", ip("10.1.2.0"), ip("10.1.2.3"), ip("10.1.2.255"), ip("255.255.255.0")},
    };
    ASSERT_EQ(setInterfaceTable(table, 2), ZOXQM_OK);
    gDaemon.hostAddress = ip("10.1.2.3");
    gDaemon.servicePort = htons(7500);
    gDaemon.shuttingDown = false;
    installMcastModule(&module_);
    // Made-up interfaces: the networks open no sockets.
    setUdpSocketsEnabled(false);
    ASSERT_QM_OK(createDaemonTables());
    installDeliverToClients(Deliveries::record);
    Deliveries::get().clear();
  }
  void TearDown() override {
    destroyEveryService();
    closeEveryNetwork();
    EXPECT_EQ(serviceCount(), 0u);
    installDeliverToClients(nullptr);
    freeDaemonTables();
    installMcastModule(nullptr);
    setUdpSocketsEnabled(true);
    freeInterfaces();
    zoxqm_Close();
  }

  // A service of the texts, unlocked again, with a reference kept.
  DaemonService* open(const char* service, const char* network) {
    DaemonService* s = nullptr;
    const zoxqm_status st = openService(&s, service, network);
    EXPECT_EQ(st, ZOXQM_OK) << zoxqmStatus_GetText(st);
    if (s == nullptr) return nullptr;
    retainService(s);
    unlockService(s);
    held_.push_back(s);
    return s;
  }

  size_t countOps(McastOp op) {
    size_t n = 0;
    for (const McastRecord& r : module_.records()) n += r.op == op;
    return n;
  }

  ~CoreTest() override {
    for (DaemonService* s : held_) releaseService(s);
  }

  McastRecorder module_;
  std::vector<DaemonService*> held_;
};
