// Client sessions inside one process: the daemon core of core_fixture.hpp,
// and test clients that talk to it over a framed stream on loopback TCP, as
// a program on the library would after its link handshake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "libqm/net/ipq.h"
#include "libqm/net/sd_tcp_testkit.hpp"
#include "libqm/runtime/evm.h"
#include "libqm/transport/tnet.h"
#include "qmd/client/admission.h"
#include "qmd/client/client_end.h"
#include "qmd/client/client_listener.h"
#include "qmd/client/client_steps.h"
#include "qmd/client/client_table.h"
#include "qmd/client/idle_exit.h"
#include "qmd/client/link_client.h"
#include "qmd/core/core_fixture.hpp"
#include "zoxqm/event.h"

// An init message as the library builds it: plain top-level fields,
// numbers as I32.
struct InitFields {
  std::string service;
  std::string network = "127.0.0.1";
  const char* session = nullptr;  // the second init's
  double rli = -1;                // < 0: none
  bool readyCheck = true;
  const char* descr = nullptr;
  int vmaj = 8;
};

inline zoxqmMsg MakeInit(const InitFields& f) {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "mtype", "I", 0));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "userid", "tester", 0));
  if (f.session != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "session", f.session, 0));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "service", f.service.c_str(), 0));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "network", f.network.c_str(), 0));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "vmaj", f.vmaj, 0));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "vmin", 4, 0));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "vupd", 5, 0));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "pid", 4242, 0));
  EXPECT_QM_OK(zoxqmMsg_AddBoolEx(m, "rc", f.readyCheck ? ZOXQM_TRUE : ZOXQM_FALSE, 0));
  if (f.descr != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "descr", f.descr, 0));
  if (f.rli >= 0) EXPECT_QM_OK(zoxqmMsg_AddF64Ex(m, "rli", f.rli, 0));
  return m;
}

// One client: its end of the stream, what the daemon sent it, and whether
// the daemon closed the link.
class TestClient {
 public:
  TestClient() {
    zoxqm::tcp::testing::Pair pair;
    pair.Connect(false, ZOXQM_EVM_IO_QUEUE);
    _zoxqmIPQ daemonSide = nullptr;
    EXPECT_QM_OK(_zoxqmIPQ_Create(&daemonSide, nullptr, pair.server));
    pair.server = nullptr;
    EXPECT_QM_OK(_zoxqmIPQ_Create(&stream_, nullptr, pair.client));
    pair.client = nullptr;
    EXPECT_QM_OK(_zoxqmIPQ_SetPeerGoneCB(stream_, ZOXQM_EVM_IO_QUEUE, OnGone, this));
    EXPECT_QM_OK(_zoxqmIPQ_SetDataCB(stream_, ZOXQM_EVM_IO_QUEUE, OnData, this));
    createLinkClient(daemonSide, kHandshakeTimeout);
  }
  ~TestClient() {
    Close();
    std::lock_guard<std::mutex> g(mu_);
    for (zoxqmMsg m : got_) zoxqmMsg_Destroy(m);
  }
  // Closes the client's side (the daemon sees its peer go) and waits until
  // no callback of the stream can run any more.
  void Close() {
    if (stream_ == nullptr) return;
    (void)_zoxqmIPQ_DestroyEx(stream_, ZOXQM_FALSE, OnComplete);
    stream_ = nullptr;
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return complete_; });
  }
  void Send(zoxqmMsg m) {
    EXPECT_QM_OK(_zoxqmIPQ_Enqueue(stream_, m, ZOXQM_FALSE));
    zoxqmMsg_Destroy(m);
  }
  // Stops and restarts reading what the daemon sends: a client that falls
  // behind.
  void PauseReading() { EXPECT_QM_OK(_zoxqmIPQ_PauseRead(stream_)); }
  void ResumeReading() { EXPECT_QM_OK(_zoxqmIPQ_ResumeRead(stream_)); }
  // The n-th message the daemon sent (0-based), waiting for it; NULL when
  // it does not come. Owned by the client.
  zoxqmMsg Received(size_t n, double seconds = 30) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::duration<double>(seconds), [&] { return got_.size() > n; });
    return got_.size() > n ? got_[n] : nullptr;
  }
  size_t ReceivedCount() {
    std::lock_guard<std::mutex> g(mu_);
    return got_.size();
  }
  std::vector<std::string> Subjects() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (zoxqmMsg m : got_) out.push_back(SubjectOf(m));
    return out;
  }
  bool WaitGone(double seconds = 30) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::duration<double>(seconds), [&] { return gone_; });
  }
  bool Gone() {
    std::lock_guard<std::mutex> g(mu_);
    return gone_;
  }
  // The send subject ("sub" of the envelope the daemon sent).
  static std::string SubjectOf(zoxqmMsg m) {
    const zoxqm_u8* wire = _zoxqmMsg_GetSubjectLight(m);
    char text[256] = "";
    if (wire != nullptr) _zoxqmSubject_ToString(text, sizeof text, wire);
    return text;
  }

 private:
  static void OnData(_zoxqmIPQ, _zoxqmDpa msgs, void* arg) {
    auto* c = static_cast<TestClient*>(arg);
    std::lock_guard<std::mutex> g(c->mu_);
    for (zoxqm_u32 i = 0; i < msgs->nU; ++i) c->got_.push_back(static_cast<zoxqmMsg>(msgs->a[i]));
    c->cv_.notify_all();
  }
  static void OnGone(_zoxqmIPQ, void* arg) {
    auto* c = static_cast<TestClient*>(arg);
    std::lock_guard<std::mutex> g(c->mu_);
    c->gone_ = true;
    c->cv_.notify_all();
  }
  static void OnComplete(_zoxqmIPQ, void* arg) {
    auto* c = static_cast<TestClient*>(arg);
    std::lock_guard<std::mutex> g(c->mu_);
    c->complete_ = true;
    c->cv_.notify_all();
  }

  _zoxqmIPQ stream_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<zoxqmMsg> got_;
  bool gone_ = false;
  bool complete_ = false;
};

// Sessions that have not ended.
// Waits until the IO thread has finished what it was doing (a session's
// end runs in one callback there): a callback queued now on its queue runs
// only after that.
inline bool SyncIOQueue() {
  // The timer may fire again before its destroy takes effect: its flag
  // lives until the destroy's completion, not on this stack.
  auto* ran = new std::atomic<bool>(false);
  zoxqmEvent timer = 0;
  if (zoxqmEvent_CreateTimer(
          &timer, ZOXQM_EVM_IO_QUEUE,
          [](zoxqmEvent, zoxqmMsg, void* flag) {
            static_cast<std::atomic<bool>*>(flag)->store(true);
          },
          0.0, ran) != ZOXQM_OK) {
    delete ran;
    return false;
  }
  const bool done = WaitFor([&] { return ran->load(); });
  (void)zoxqmEvent_DestroyEx(timer, [](zoxqmEvent, void* flag) {  // ours: valid
    delete static_cast<std::atomic<bool>*>(flag);
  });
  return done;
}

inline size_t LiveSessions() {
  std::vector<ClientSession*> all = liveSessions();
  for (ClientSession* s : all) releaseClient(s);
  return all.size();
}

class ClientSessionTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    gDaemon.startSeconds = 0x5F000000;
    gDaemon.startNanoseconds = 0;
    resetClientAdmission();
  }
  void TearDown() override {
    endEveryClientSession();
    // A peer-gone end may still run on the IO thread: it leaves the tables
    // before it leaves the live set and the count.
    EXPECT_TRUE(WaitFor([] {
      return clientTableSize() == 0 && LiveSessions() == 0 && connectedClientCount() == 0;
    }));
    EXPECT_EQ(LiveSessions(), 0u);
    EXPECT_EQ(connectedClientCount(), 0u);
    releaseClientTable();
    resetClientAdmission();
    setIdleExitInterval(60);
    CoreTest::TearDown();
  }
};

// The "data" of a reply (the reply's).
inline zoxqmMsg ReplyData(zoxqmMsg reply) {
  zoxqmMsg data = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetMsgEx(reply, "data", &data, 0));
  return data;
}
