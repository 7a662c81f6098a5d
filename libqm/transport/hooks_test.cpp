// ctest-labels: unit concurrency
// Transport hooks: run order (also after a destroy), stopping on a status,
// message replacement, lifetime against the transport, long lists, and a
// before-destroy hook that still sends on its transport.
#include "libqm/transport/hooks.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/runtime/rt_testing.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using namespace zoxqm::rt::testing;

void FreeTransport(void* p) {
  _zoxqmTransportHook_FreeLists(static_cast<_zoxqmTransport>(p));
  free(p);
}

struct Trace {
  std::string order;
};

struct HookArg {
  Trace* trace;
  char name;
  zoxqm_status result;
};

zoxqm_status Record(zoxqmTransport, zoxqmMsg*, void* closure) {
  auto* a = static_cast<HookArg*>(closure);
  a->trace->order += a->name;
  return a->result;
}

class HooksTest : public OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    auto* t = static_cast<_zoxqmTransport>(malloc(sizeof(__zoxqmTransport)));
    ASSERT_QM_OK(_zoxqmObjectId_CreateInBuffer(t, sizeof(*t), ZOXQM_OBJ_TRANSPORT, FreeTransport));
    ASSERT_QM_OK(_zoxqmObjectId_Set(t, &tid_));
  }
  void TearDown() override {
    DestroyTransport();
    OpenLibrary::TearDown();
  }
  void DestroyTransport() {
    void* p = nullptr;
    if (_zoxqmObjectId_GetEx(tid_, ZOXQM_OBJ_TRANSPORT, &p, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE) ==
        ZOXQM_OK)
      _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  }
  // Runs the list of a kind as the transport does: transport locked.
  zoxqm_status Run(zoxqmTransportHookType type, zoxqmMsg* msg) {
    void* p = nullptr;
    zoxqm_status s = _zoxqmObjectId_GetEx(tid_, ZOXQM_OBJ_TRANSPORT, &p, ZOXQM_TRUE, 0);
    if (s != ZOXQM_OK) return s;
    auto* t = static_cast<_zoxqmTransport>(p);
    s = zoxqmTransportHook_RunHooks(t, *_zoxqmTransportHook_List(t, type), msg);
    _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
    return s;
  }
  zoxqmTransport tid_ = 0;
};

TEST_F(HooksTest, RunInCreationOrderAndDestroyMovesTheLastIntoPlace) {
  Trace trace;
  HookArg a1{&trace, '1', ZOXQM_OK}, a2{&trace, '2', ZOXQM_OK}, a3{&trace, '3', ZOXQM_OK};
  zoxqmTransportHook h1, h2, h3;
  ASSERT_QM_OK(zoxqmTransportHook_CreateDisconnectHook(&h1, tid_, Record, &a1));
  ASSERT_QM_OK(zoxqmTransportHook_CreateDisconnectHook(&h2, tid_, Record, &a2));
  ASSERT_QM_OK(zoxqmTransportHook_CreateDisconnectHook(&h3, tid_, Record, &a3));
  ASSERT_QM_OK(Run(DISCONNECT_HOOK, nullptr));
  EXPECT_EQ(trace.order, "123");
  ASSERT_QM_OK(zoxqmTransportHook_Destroy(h1));
  trace.order.clear();
  ASSERT_QM_OK(Run(DISCONNECT_HOOK, nullptr));
  EXPECT_EQ(trace.order, "32");
  // Other kinds have their own lists.
  trace.order.clear();
  ASSERT_QM_OK(Run(RECONNECT_HOOK, nullptr));
  EXPECT_EQ(trace.order, "");
  ASSERT_QM_OK(zoxqmTransportHook_Destroy(h2));
  ASSERT_QM_OK(zoxqmTransportHook_Destroy(h3));
}

TEST_F(HooksTest, FirstNonZeroStatusStopsTheRun) {
  Trace trace;
  HookArg a1{&trace, '1', ZOXQM_OK}, a2{&trace, '2', ZOXQM_NOT_PERMITTED},
      a3{&trace, '3', ZOXQM_OK};
  std::vector<zoxqmTransportHook> hooks(3);
  ASSERT_QM_OK(zoxqmTransportHook_CreateSendHook(&hooks[0], tid_, Record, "A.>", &a1));
  ASSERT_QM_OK(zoxqmTransportHook_CreateSendHook(&hooks[1], tid_, Record, nullptr, &a2));
  ASSERT_QM_OK(zoxqmTransportHook_CreateSendHook(&hooks[2], tid_, Record, nullptr, &a3));
  zoxqmMsg m = NewMsg();
  EXPECT_QM_STATUS(Run(SEND_HOOK, &m), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(trace.order, "12");
  _zoxqmQueueItem_Release(m);
  for (auto h : hooks) ASSERT_QM_OK(zoxqmTransportHook_Destroy(h));
}

TEST_F(HooksTest, AReplacedMessageIsReleasedAndTheNewOneKept) {
  static zoxqmMsg seen = nullptr;
  zoxqmTransportHook swap, look;
  ASSERT_QM_OK(zoxqmTransportHook_CreateDeliveryHook(
      &swap, tid_,
      [](zoxqmTransport, zoxqmMsg* m, void*) {
        zoxqmMsg fresh = nullptr;
        const zoxqm_status s = _zoxqmQueueItem_Create(&fresh);
        if (s == ZOXQM_OK) *m = fresh;  // the library releases the old one
        return s;
      },
      nullptr, nullptr));
  ASSERT_QM_OK(zoxqmTransportHook_CreateDeliveryHook(
      &look, tid_,
      [](zoxqmTransport, zoxqmMsg* m, void*) {
        seen = *m;
        return ZOXQM_OK;
      },
      nullptr, nullptr));
  zoxqmMsg original = NewMsg();
  _zoxqmMsg_Retain(original);  // ours, to watch the run's release
  zoxqmMsg m = original;
  ASSERT_QM_OK(Run(DELIVERY_HOOK, &m));
  EXPECT_NE(m, original);
  EXPECT_EQ(seen, m);             // later hooks see the new message
  EXPECT_EQ(original->refs, 1u);  // the run released its one reference
  EXPECT_FALSE(m->can_destroy);   // the new one is the library's
  _zoxqmMsg_Release(original);
  _zoxqmQueueItem_Release(m);
  ASSERT_QM_OK(zoxqmTransportHook_Destroy(swap));
  ASSERT_QM_OK(zoxqmTransportHook_Destroy(look));
}

TEST_F(HooksTest, LifetimeAgainstTheTransport) {
  Trace trace;
  HookArg a{&trace, 'x', ZOXQM_OK};
  zoxqmTransportHook h = nullptr;
  struct Case {
    const char* name;
    zoxqm_status got, want;
  } cases[] = {
      {"out NULL", zoxqmTransportHook_CreateReconnectHook(nullptr, 0, Record, &a),
       ZOXQM_INVALID_ARG},
      {"callback NULL, bad transport", zoxqmTransportHook_CreateReconnectHook(&h, 0, nullptr, &a),
       ZOXQM_INVALID_ARG},
      {"bad transport", zoxqmTransportHook_CreateReconnectHook(&h, 0xFFFFFF00u, Record, &a),
       ZOXQM_INVALID_TRANSPORT},
      {"queue id as transport", zoxqmTransportHook_CreateReconnectHook(&h, 1, Record, &a),
       ZOXQM_INVALID_TRANSPORT},
      {"destroy NULL", zoxqmTransportHook_Destroy(nullptr), ZOXQM_INVALID_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  ASSERT_QM_OK(zoxqmTransportHook_CreateAfterDestroyHook(&h, tid_, Record, &a));
  DestroyTransport();
  zoxqmTransportHook late = nullptr;
  EXPECT_QM_STATUS(zoxqmTransportHook_CreateBeforeDestroyHook(&late, tid_, Record, &a),
                   ZOXQM_INVALID_TRANSPORT);
  EXPECT_QM_OK(zoxqmTransportHook_Destroy(h));  // only freed
}

TEST_F(HooksTest, LongListsAndHooksThatChangeTheList) {
  // The first hook destroys a later hook of the same run and adds a new one:
  // the run goes on over what it started with (the new hook, whose closure
  // would crash Record, is not called by it).
  struct Changer {
    zoxqmTransportHook victim = nullptr;
    zoxqmTransport tid = 0;
    zoxqmTransportHook added = nullptr;
  } changer;
  changer.tid = tid_;
  zoxqmTransportHook first = nullptr;
  ASSERT_QM_OK(zoxqmTransportHook_CreateListenStartHook(
      &first, tid_,
      [](zoxqmTransport, zoxqmMsg*, void* c) {
        auto* ch = static_cast<Changer*>(c);
        if (ch->victim == nullptr) return ZOXQM_OK;
        zoxqmTransportHook_Destroy(ch->victim);
        ch->victim = nullptr;
        return zoxqmTransportHook_CreateListenStartHook(&ch->added, ch->tid, Record, nullptr,
                                                        nullptr);
      },
      nullptr, &changer));
  Trace trace;
  std::vector<HookArg> args(100, HookArg{&trace, '.', ZOXQM_OK});
  std::vector<zoxqmTransportHook> hooks(100);
  for (int i = 0; i < 100; ++i)
    ASSERT_QM_OK(
        zoxqmTransportHook_CreateListenStartHook(&hooks[i], tid_, Record, nullptr, &args[i]));
  changer.victim = hooks[50];
  zoxqmMsg m = NewMsg();
  ASSERT_QM_OK(Run(LISTEN_START_HOOK, &m));
  EXPECT_EQ(trace.order.size(), 100u);
  ASSERT_NE(changer.added, nullptr);
  // The next run no longer has the destroyed hook.
  ASSERT_QM_OK(zoxqmTransportHook_Destroy(changer.added));
  trace.order.clear();
  ASSERT_QM_OK(Run(LISTEN_START_HOOK, &m));
  EXPECT_EQ(trace.order.size(), 99u);
  hooks.erase(hooks.begin() + 50);
  hooks.push_back(first);
  for (auto h : hooks) ASSERT_QM_OK(zoxqmTransportHook_Destroy(h));
  _zoxqmQueueItem_Release(m);
}

// A before-destroy hook runs while its transport still sends: its last
// words go out (a certified transport says goodbye to its peers so). The
// library's last close destroys the process transport and runs its hooks.
TEST(HooksOnATransport, ABeforeDestroyHookStillSends) {
  ASSERT_QM_OK(zoxqm_Open());
  zoxqm_status said = ZOXQM_NOT_FOUND;
  zoxqmTransportHook h = nullptr;
  ASSERT_QM_OK(zoxqmTransportHook_CreateBeforeDestroyHook(
      &h, ZOXQM_PROCESS_TRANSPORT,
      [](zoxqmTransport t, zoxqmMsg*, void* closure) {
        zoxqmMsg m = nullptr;
        zoxqm_status s = zoxqmMsg_Create(&m);
        if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(m, "last.words");
        if (s == ZOXQM_OK) s = zoxqmTransport_Send(t, m);
        if (m != nullptr) zoxqmMsg_Destroy(m);
        *static_cast<zoxqm_status*>(closure) = s;
        return ZOXQM_OK;
      },
      &said));
  ASSERT_QM_OK(zoxqm_Close());
  EXPECT_EQ(said, ZOXQM_OK);
  EXPECT_QM_OK(zoxqmTransportHook_Destroy(h));  // only freed
}

}  // namespace
