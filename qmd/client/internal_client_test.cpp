// ctest-labels: unit concurrency
// ctest-timeout: 600
// In-process clients against the daemon core in this process: transports
// made with _zoxqmTransport_CreateInternal on the library with the daemon's
// hooks, beside link clients on loopback streams; suspension of both kinds
// of session from threads other than the IO thread.
#include "qmd/client/internal_client.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libqm/transport/tnet.h"
#include "libqm/zoxqm.h"
#include "log_capture.hpp"
#include "qmd/client/client_end.h"
#include "qmd/client/client_fixture.hpp"
#include "qmd/client/client_init.h"
#include "qmd/client/client_messages.h"
#include "qmd/client/client_service.h"
#include "qmd/client/client_steps.h"
#include "qmd/client/client_subscriptions.h"
#include "qmd/client/suspension.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/daemon/daemon_library.h"
#include "qmd/daemon/daemon_steps.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

// What a listener of an in-process transport received, in order.
struct Inbox {
  std::mutex mu;
  std::vector<std::string> subjects;
  std::vector<zoxqm_i32> values;
  static void OnMessage(zoxqmEvent, zoxqmMsg m, void* arg) {
    auto* in = static_cast<Inbox*>(arg);
    const char* subject = nullptr;
    (void)zoxqmMsg_GetSendSubject(m, &subject);
    zoxqm_i32 v = -1;
    (void)zoxqmMsg_GetI32Ex(m, "n", &v, 0);
    std::lock_guard<std::mutex> g(in->mu);
    in->subjects.push_back(subject != nullptr ? subject : "");
    in->values.push_back(v);
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return subjects.size();
  }
};

// Local deliveries of one subject (host status advisories come and go
// beside them), in order.
std::vector<Delivered> DeliveredOn(const std::string& subject) {
  std::vector<Delivered> out;
  for (const Delivered& d : Deliveries::get().all())
    if (d.subject == subject) out.push_back(d);
  return out;
}

zoxqmMsg Numbered(const char* subject, zoxqm_i32 n, size_t padding = 0) {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, subject));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "n", n, 0));
  if (padding > 0) {
    std::vector<zoxqm_u8> pad(padding, 0x5A);
    EXPECT_QM_OK(zoxqmMsg_AddOpaqueEx(m, "pad", pad.data(), static_cast<zoxqm_u32>(pad.size()), 0));
  }
  return m;
}

// A listener of an in-process transport on a queue of its own.
struct Subscription {
  zoxqmQueue q = 0;
  zoxqmEvent l = 0;
  Inbox got;
  ~Subscription() {
    if (l != 0) (void)zoxqmEvent_Destroy(l);  // its own listener
    if (q != 0) (void)zoxqmQueue_Destroy(q);  // its own queue
  }
  // Dispatches until `n` messages have come.
  bool WaitFor(size_t n) {
    return ::WaitFor(
        [&] {
          (void)zoxqmQueue_TimedDispatch(q, 0.05);  // a time-out only means nothing came yet
          return got.size() >= n;
        },
        30);
  }
};

class InProcessTest : public ClientSessionTest {
 protected:
  void SetUp() override {
    DaemonLifecycle lifecycle{};
    lifecycle.internalLink = inProcessLinkOps();
    lifecycle.internalDaemonId = daemonIdOfTransport;
    installDaemonLibraryHooks(lifecycle);
    ClientSessionTest::SetUp();
  }
  void TearDown() override {
    for (zoxqmTransport t : transports_) (void)zoxqmTransport_Destroy(t);  // some are gone
    // The link's end runs on the timer thread: every session is gone, and
    // uncounted, before the tables are checked.
    EXPECT_TRUE(WaitFor([] { return LiveSessions() == 0 && connectedClientCount() == 0; }));
    ClientSessionTest::TearDown();
    releaseClientDelivery();
    removeDaemonLibraryHooks();
  }

  zoxqmTransport Internal(const char* service = "7600") {
    zoxqmTransport t = 0;
    EXPECT_QM_OK(_zoxqmTransport_CreateInternal(&t, service, "127.0.0.1", nullptr));
    if (t != 0) transports_.push_back(t);
    return t;
  }
  // The session behind an in-process transport (the test's reference).
  ClientSession* SessionOf(zoxqmTransport t) {
    ClientSession* s = clientOfTransport(t);
    if (s != nullptr) held_.emplace_back(s, releaseClient);
    return s;
  }
  // A link client through both inits on service 7600.
  std::unique_ptr<TestClient> Named(const char* name) {
    auto c = std::make_unique<TestClient>();
    InitFields f;
    f.service = "7600";
    c->Send(MakeInit(f));
    f.session = name;
    c->Send(MakeInit(f));
    EXPECT_NE(c->Received(1), nullptr);
    return c;
  }
  static zoxqmMsg LinkMessage(const char* type, const char* subject, zoxqm_i32 n = 0) {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    EXPECT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(m, "sub", subject, 0));
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "mtype", type, 0));
    zoxqmMsg data = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&data));
    EXPECT_QM_OK(zoxqmMsg_AddI32Ex(data, "n", n, 0));
    EXPECT_QM_OK(zoxqmMsg_AddMsgEx(m, "data", data, 0));
    zoxqmMsg_Destroy(data);
    return m;
  }
  // A listener on `subject` of `t`, known to the daemon once it returns.
  std::unique_ptr<Subscription> Subscribe(zoxqmTransport t, const char* subject) {
    auto sub = std::make_unique<Subscription>();
    EXPECT_QM_OK(zoxqmQueue_Create(&sub->q));
    EXPECT_QM_OK(
        zoxqmEvent_CreateListener(&sub->l, sub->q, Inbox::OnMessage, t, subject, &sub->got));
    EXPECT_QM_OK(syncTransport(t));
    return sub;
  }
  // Runs fn on a thread of its own (never the IO thread) and waits for it.
  template <typename Fn>
  static void OnOtherThread(Fn fn) {
    std::thread t(fn);
    t.join();
  }

  std::vector<zoxqmTransport> transports_;
  std::vector<std::unique_ptr<ClientSession, void (*)(ClientSession*)>> held_;
};

// The session of an in-process transport: named by the init the library
// handed over, described as internal, never held for the manager's ready
// check, and its daemon id is its service's. The ready check is on again
// afterwards, whatever it was before.
TEST_F(InProcessTest, ConnectsAsAnInternalSession) {
  installClientDelivery();
  zoxqm_DisableQMDMReadyCheck();
  const zoxqmTransport t = Internal();
  ASSERT_NE(t, 0u);
  EXPECT_TRUE(__libzoxqmGlobal.qmdmReadyCheck);
  ClientSession* s = SessionOf(t);
  ASSERT_NE(s, nullptr);
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    EXPECT_TRUE(s->internal);
    EXPECT_EQ(s->descr, "internal");
    EXPECT_FALSE(s->readyCheck.load());
    EXPECT_EQ(s->session.rfind("7F000001.", 0), 0u) << s->session;
  }
  const char* id = nullptr;
  ASSERT_QM_OK(zoxqmTransport_GetDaemonId(t, &id));
  ASSERT_NE(id, nullptr);
  DaemonService* service = nullptr;
  ASSERT_TRUE(acquireService(&service, htons(7600)));
  const std::string expected = service->name->name;
  unlockService(service);
  EXPECT_EQ(id, expected);
  free(const_cast<char*>(id));
  // No stream: nothing to block on, and the call says so with 0.
  EXPECT_QM_OK(zoxqmTransport_SetBlockingOnExcessiveBacklog(t, ZOXQM_TRUE));
  EXPECT_QM_OK(syncTransport(t));
}

// A managed daemon holds new clients: an in-process connect waits until
// holding ends, is counted as admitted meanwhile, and gives that count back
// once its init is answered, so the next hold does not wait for it.
TEST_F(InProcessTest, ConnectWaitsForAdmission) {
  gDaemonOptions.managed = true;
  ASSERT_TRUE(admissionHolding());
  std::atomic<bool> started{false}, made{false};
  zoxqmTransport t = 0;
  std::thread creator([&] {
    started.store(true);
    EXPECT_QM_OK(_zoxqmTransport_CreateInternal(&t, "7600", "127.0.0.1", nullptr));
    made.store(true);
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SyncIOQueue());
  EXPECT_FALSE(made.load());
  EXPECT_EQ(LiveSessions(), 0u) << "no session before admission";
  resumeDelayedClients(0, ZOXQM_OK);  // holding ends
  creator.join();
  ASSERT_NE(t, 0u);
  transports_.push_back(t);
  std::thread holder([] { holdClientAdmission(); });
  holder.join();  // returns: nothing is left counted as admitted
  EXPECT_TRUE(admissionHolding());
  gDaemonOptions.managed = false;
}

// A refused init fails the create with the daemon's status and leaves no
// session behind.
TEST_F(InProcessTest, RefusedInitFailsTheCreate) {
  zoxqmTransport t = 0;
  EXPECT_EQ(_zoxqmTransport_CreateInternal(&t, "no-such-udp-service", "127.0.0.1", nullptr),
            ZOXQM_SERVICE_NOT_FOUND);
  EXPECT_EQ(t, 0u);
  EXPECT_TRUE(WaitFor([] { return LiveSessions() == 0; }));
}

// Without the daemon's in-process link the library cannot connect one.
TEST(InProcessNoDaemon, CreateInternalNeedsTheDaemonsLink) {
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmTransport t = 0;
  EXPECT_EQ(_zoxqmTransport_CreateInternal(&t, "7600", nullptr, nullptr),
            ZOXQM_DAEMON_NOT_CONNECTED);
  EXPECT_EQ(t, 0u);
  EXPECT_TRUE(__libzoxqmGlobal.qmdmReadyCheck);
  zoxqm_Close();
}

// A sync on a transport that is not one fails with the log line and leaves
// no queue behind.
TEST_F(InProcessTest, SyncFailureSaysSoAndCleansUp) {
  LogCapture log;
  zoxqmQueue probe = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&probe));
  EXPECT_EQ(syncTransport(123456), ZOXQM_INVALID_TRANSPORT);
  EXPECT_TRUE(log.contains("transport initialization sync failed - "));
  // The sync's queue was made after the probe and destroyed again: the next
  // id is not taken by anything alive.
  const zoxqmQueue syncQueue = probe + 1;
  zoxqm_u32 count = 0;
  EXPECT_EQ(zoxqmQueue_GetCount(syncQueue, &count), ZOXQM_INVALID_QUEUE);
  (void)zoxqmQueue_Destroy(probe);
}

// Both ways between an in-process transport and a link client, and between
// two in-process transports; inbox replies reach the in-process transport.
TEST_F(InProcessTest, DeliveryBothWaysWithLinkClients) {
  installClientDelivery();
  const zoxqmTransport a = Internal(), b = Internal();
  auto link = Named("7F000001.link");
  link->Send(LinkMessage("L", "to.link"));
  auto toA = Subscribe(a, "to.a");
  auto toB = Subscribe(b, "to.b");
  // The link client's listen is in once its own inbox publish comes back.
  const size_t before = link->ReceivedCount();
  link->Send(LinkMessage("L", "_INBOX.7F000001.link.>"));
  link->Send(LinkMessage("D", "_INBOX.7F000001.link.1"));
  ASSERT_NE(link->Received(before), nullptr);

  zoxqmMsg m = Numbered("to.link", 1);
  ASSERT_QM_OK(zoxqmTransport_Send(a, m));
  zoxqmMsg_Destroy(m);
  m = Numbered("to.b", 2);
  ASSERT_QM_OK(zoxqmTransport_Send(a, m));
  zoxqmMsg_Destroy(m);
  link->Send(LinkMessage("D", "to.a", 3));
  ASSERT_TRUE(toA->WaitFor(1) && toB->WaitFor(1));
  EXPECT_EQ(toA->got.values, (std::vector<zoxqm_i32>{3}));
  EXPECT_EQ(toB->got.values, (std::vector<zoxqm_i32>{2}));
  ASSERT_NE(link->Received(before + 1), nullptr);
  std::vector<std::string> linkGot = link->Subjects();
  EXPECT_NE(std::find(linkGot.begin(), linkGot.end(), "to.link"), linkGot.end());
}

// The init runs on the creating thread: once the create has returned, the
// session is named and its init answered, with nothing left for the
// distribution thread. Later publications go through that thread, in
// batches of at most the batch limit, in order.
TEST_F(InProcessTest, InitAtOnceLaterMessagesInBatchesInOrder) {
  const zoxqmTransport t = Internal();
  ClientSession* s = SessionOf(t);
  ASSERT_NE(s, nullptr);
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    EXPECT_FALSE(s->session.empty());
  }
  // The listen on the inbox tree came after the init: the distribution
  // thread takes it.
  EXPECT_TRUE(WaitFor([&] { return internalQueueLength(s) == 0; }));
  // Held back while suspended, so the thread takes them as one list.
  OnOtherThread([&] { ASSERT_QM_OK(suspendClient(s)); });
  constexpr int kCount = 200;
  constexpr size_t kPad = 3000;  // about 40 such messages fill a batch
  for (int i = 0; i < kCount; ++i) {
    zoxqmMsg m = Numbered("batch.x", i, kPad);
    ASSERT_QM_OK(zoxqmTransport_Send(t, m));
    zoxqmMsg_Destroy(m);
  }
  EXPECT_EQ(internalQueueLength(s), static_cast<size_t>(kCount));
  EXPECT_EQ(DeliveredOn("batch.x").size(), 0u);
  OnOtherThread([&] { ASSERT_QM_OK(resumeClient(s)); });
  ASSERT_TRUE(
      WaitFor([&] { return DeliveredOn("batch.x").size() >= static_cast<size_t>(kCount); }));
  const std::vector<Delivered> all = DeliveredOn("batch.x");
  ASSERT_EQ(all.size(), static_cast<size_t>(kCount));
  size_t batches = 1;
  for (size_t i = 1; i < all.size(); ++i) batches += all[i].batch != all[i - 1].batch;
  // Each message is a little over kPad bytes: whole batches of at most
  // 131072 bytes, so at least five, and not one per message.
  EXPECT_GE(batches, static_cast<size_t>((kCount * kPad) / kDefaultBatchLimit) + 1);
  EXPECT_LE(batches, static_cast<size_t>(kCount / 20));
}

// A suspended in-process session takes nothing; what is published meanwhile
// is handled in order after the resume. Both calls come from other
// threads.
TEST_F(InProcessTest, SuspendedInProcessSessionTakesNothingUntilResumed) {
  installClientDelivery();
  const zoxqmTransport pub = Internal(), sub = Internal();
  ClientSession* s = SessionOf(pub);
  ASSERT_NE(s, nullptr);
  auto listener = Subscribe(sub, "s.>");
  OnOtherThread([&] { ASSERT_QM_OK(suspendClient(s)); });
  // What the new transport sent of its own (its second init) may still be
  // queued on a loaded machine: counted from here.
  const size_t queued = internalQueueLength(s);
  for (int i = 0; i < 50; ++i) {
    zoxqmMsg m = Numbered("s.n", i);
    ASSERT_QM_OK(zoxqmTransport_Send(pub, m));
    zoxqmMsg_Destroy(m);
  }
  EXPECT_EQ(internalQueueLength(s), queued + 50u);
  // Nothing was taken: the queue still holds all and nothing arrived.
  (void)zoxqmQueue_TimedDispatch(listener->q, 0.0);  // empty: polls only
  EXPECT_EQ(listener->got.size(), 0u);
  OnOtherThread([&] { ASSERT_QM_OK(resumeClient(s)); });
  ASSERT_TRUE(listener->WaitFor(50));
  std::vector<zoxqm_i32> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  std::lock_guard<std::mutex> g(listener->got.mu);
  EXPECT_EQ(listener->got.values, want);
}

// A link session's reading stops: its publications stay with the client
// (the IO thread runs, but reads nothing of them) and come once it resumes.
TEST_F(InProcessTest, SuspendedLinkSessionStopsReading) {
  auto c = Named("7F000001.c");
  ClientSession* s = nullptr;
  for (ClientSession* each : liveSessions()) {
    if (s == nullptr && !each->internal) {
      s = each;
      held_.emplace_back(each, releaseClient);
    } else {
      releaseClient(each);
    }
  }
  ASSERT_NE(s, nullptr);
  OnOtherThread([&] { ASSERT_QM_OK(suspendClient(s)); });
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    EXPECT_EQ(s->suspension, 1);
    EXPECT_EQ(s->suspendEvent, 0u);
  }
  c->Send(LinkMessage("D", "held.x"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SyncIOQueue());
  EXPECT_EQ(DeliveredOn("held.x").size(), 0u);
  OnOtherThread([&] { ASSERT_QM_OK(resumeClient(s)); });
  EXPECT_TRUE(WaitFor([] { return DeliveredOn("held.x").size() == 1; }, 30));
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    EXPECT_EQ(s->suspension, 0);
  }
  // An ended session cannot be suspended: the request finds nothing.
  LogCapture log;
  c->Close();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    return !s->active;
  }));
  zoxqm_status st = ZOXQM_OK;
  OnOtherThread([&] { st = suspendClient(s); });
  EXPECT_EQ(st, ZOXQM_DAEMON_NOT_CONNECTED);
  EXPECT_TRUE(log.contains("failed to process suspend request."));
}

// Destroying the transport ends its session through a timer of its own, so
// the destroy never runs the session's end on the caller's thread.
TEST_F(InProcessTest, DestroyingTheLinkEndsTheSession) {
  const zoxqmTransport t = Internal();
  ASSERT_EQ(LiveSessions(), 1u);
  ASSERT_QM_OK(zoxqmTransport_Destroy(t));
  EXPECT_TRUE(WaitFor([] { return LiveSessions() == 0; }));
  EXPECT_EQ(clientOfTransport(t), nullptr);
}

// The service on `port` has one client and its three networks, each active
// and none lingering towards its close.
void expectServiceOfOneClientInUse(zoxqm_ipport16 port) {
  DaemonService* service = nullptr;
  ASSERT_TRUE(acquireService(&service, port));
  EXPECT_EQ(service->clients.size(), 1u);
  DaemonNetwork* networks[] = {service->sendNetwork, service->listenNetwork, service->p2pNetwork};
  for (DaemonNetwork* n : networks) {
    EXPECT_NE(n, nullptr);
    if (n == nullptr) continue;
    std::lock_guard<std::recursive_mutex> hold(n->mutex);
    EXPECT_TRUE(n->active);
    EXPECT_EQ(n->lingerTimer, 0u);
  }
  unlockService(service);
}

// A session whose service shuts down between its opening and its attach
// (the service's last other session ended there, on another thread in the
// daemon) is still attached: the service is opened again. The service
// ends active with its networks in use.
TEST_F(InProcessTest, ServiceClosedWhileASessionAttachesIsOpenedAgain) {
  installClientDelivery();
  const zoxqmTransport first = Internal();
  ASSERT_NE(first, 0u);
  static ClientSession* ending = nullptr;
  static int opened = 0;
  ending = SessionOf(first);
  ASSERT_NE(ending, nullptr);
  opened = 0;
  setServiceOpenedObserver([](DaemonService*, ClientSession*) {
    ++opened;
    if (ClientSession* s = std::exchange(ending, nullptr)) endClientSession(nullptr, s);
  });
  zoxqmTransport second = 0;
  const zoxqm_status made = _zoxqmTransport_CreateInternal(&second, "7600", "127.0.0.1", nullptr);
  setServiceOpenedObserver(nullptr);
  ASSERT_EQ(made, ZOXQM_OK);
  transports_.push_back(second);
  EXPECT_EQ(opened, 2);  // the first opening found the service that then closed
  ASSERT_QM_OK(syncTransport(second));
  expectServiceOfOneClientInUse(htons(7600));
}

// The last transport of a service destroyed and at once replaced, as a
// router's local network is removed and added again: the old session's end
// runs on the timer thread and shuts the service down while a new one is
// attaching. Threads churning the one service make that meeting frequent.
// Every transport is made, and the service it ends on is active with its
// networks kept, none of them lingering towards its close.
TEST_F(InProcessTest, LastTransportOfAServiceReplacedAtOnce) {
  installClientDelivery();
  constexpr int kThreads = 4, kRounds = 150;
  std::atomic<int> failures{0};
  std::atomic<zoxqm_status> firstFailure{ZOXQM_OK};
  std::vector<std::thread> churn;
  for (int i = 0; i < kThreads; ++i)
    churn.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        zoxqmTransport t = 0;
        const zoxqm_status s = _zoxqmTransport_CreateInternal(&t, "7600", "127.0.0.1", nullptr);
        if (s != ZOXQM_OK) {
          zoxqm_status none = ZOXQM_OK;
          firstFailure.compare_exchange_strong(none, s);
          failures.fetch_add(1);
          continue;
        }
        (void)zoxqmTransport_Destroy(t);  // its end comes later, on the timer thread
      }
    });
  for (std::thread& t : churn) t.join();
  EXPECT_EQ(failures.load(), 0) << "first status " << firstFailure.load();
  const zoxqmTransport last = Internal();
  ASSERT_NE(last, 0u);
  // The destroyed transports' ends run one after another on the timer
  // thread, each joining its session's thread: hundreds of them take
  // seconds on a loaded machine, more under a sanitizer. They must keep
  // coming: the wait fails once none has ended for 30 s.
  size_t live = LiveSessions();
  while (live > 1) {
    const size_t before = live;
    ASSERT_TRUE(WaitFor(
        [&] {
          live = LiveSessions();
          return live < before;
        },
        30))
        << live << " sessions stopped ending";
  }
  ASSERT_EQ(live, 1u);
  ASSERT_QM_OK(syncTransport(last));
  expectServiceOfOneClientInUse(htons(7600));
}

// The daemon's shutdown ends every session while in-process publishers are
// still sending and the transports are still alive; the close that follows
// destroys the transports. Nothing waits for ever (and ThreadSanitizer
// sees every hand-over).
TEST_F(InProcessTest, ShutdownWithLiveInProcessSessions) {
  installClientDelivery();
  const zoxqmTransport a = Internal(), b = Internal();
  auto listener = Subscribe(b, "load.>");
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread publisher([&] {
    zoxqmMsg m = Numbered("load.x", 0);
    while (!stop.load()) {
      if (zoxqmTransport_Send(a, m) != ZOXQM_OK) break;  // the session has ended
      sent.fetch_add(1);
    }
    zoxqmMsg_Destroy(m);
  });
  std::thread dispatcher([&] {
    while (!stop.load()) (void)zoxqmQueue_TimedDispatch(listener->q, 0.01);  // empty: loop
  });
  ASSERT_TRUE(WaitFor([&] { return listener->got.size() > 100; }));
  endEveryClientSession();
  publisher.join();
  stop.store(true);
  dispatcher.join();
  EXPECT_EQ(LiveSessions(), 0u);
  EXPECT_GT(sent.load(), 100);
}

}  // namespace

namespace {

// Secure checks that refuse everything: they must not touch in-process
// sessions.
zoxqm_status refuseAll(ClientSession*) { return ZOXQM_NOT_PERMITTED; }
zoxqm_status moveElsewhere(ClientSession* s) {
  s->serviceText = "7601";
  return ZOXQM_OK;
}
bool nothing(const zoxqm_u8*) { return false; }
const SecureInitChecks kRefuseAll = {refuseAll, moveElsewhere, nullptr, nullptr};
const SecureSubjectChecks kNothing = {nothing, nothing};

}  // namespace

// In-process sessions are the daemon's own: the secure checks neither
// refuse them nor change their pair, and their publishes and listens go
// through unchecked.
TEST_F(InProcessTest, SecureChecksLeaveInProcessSessionsAlone) {
  installClientDelivery();
  installSecureInitChecks(&kRefuseAll);
  installSecureSubjectChecks(&kNothing);
  const zoxqmTransport a = Internal("7600"), b = Internal("7600");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ClientSession* s = SessionOf(a);
  ASSERT_NE(s, nullptr);
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    EXPECT_EQ(s->serviceText, "7600");
  }
  auto toB = Subscribe(b, "to.b");
  zoxqmMsg m = Numbered("to.b", 7);
  ASSERT_QM_OK(zoxqmTransport_Send(a, m));
  zoxqmMsg_Destroy(m);
  EXPECT_TRUE(toB->WaitFor(1));
  EXPECT_EQ(toB->got.values, (std::vector<zoxqm_i32>{7}));
  installSecureInitChecks(nullptr);
  installSecureSubjectChecks(nullptr);
}
