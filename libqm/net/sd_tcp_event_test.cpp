// ctest-labels: unit concurrency
// Tests of the stream socket's event side: callback completions, shunts,
// preempts, event queues, and the local-socket safety rules.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "libqm/net/sd_tcp.h"
#include "libqm/net/sd_tcp_testkit.hpp"
#include "zoxqm/event.h"
#include "zoxqm/queue.h"

namespace {

using namespace zoxqm::tcp::testing;

class TcpEvents : public OpenLibrary {};

struct Log {
  static inline std::atomic<int> reads{0}, writes{0}, completions{0};
  static inline std::thread::id completionThread;
  static inline std::atomic<bool> inCallback{false};
  static void Reset() {
    reads = 0;
    writes = 0;
    completions = 0;
  }
  static void Read(_zoxqmTcpSocket, void*) { reads++; }
  static void Write(_zoxqmTcpSocket, void*) { writes++; }
  static void Complete(_zoxqmTcpSocket, void* closure) {
    EXPECT_FALSE(inCallback.load());
    EXPECT_EQ(closure, &reads);
    completionThread = std::this_thread::get_id();
    completions++;
  }
};

TEST_F(TcpEvents, ClearingFromInsideTheCallbackDefersTheCompletion) {
  Pair p;
  p.Connect(false, queue_);
  Log::Reset();
  // The callback clears itself, sets itself again and clears once more:
  // the completion runs twice, after the callback, on this thread.
  auto cb = [](_zoxqmTcpSocket s, void*) {
    Log::inCallback = true;
    Log::reads++;
    EXPECT_QM_OK(_zoxqmTcpSocket_ClearReadAvailableEx(s, Log::Complete));
    EXPECT_QM_OK(_zoxqmTcpSocket_SetReadAvailable(s, Log::Read, &Log::reads));
    EXPECT_QM_OK(_zoxqmTcpSocket_ClearReadAvailableEx(s, Log::Complete));
    EXPECT_EQ(Log::completions.load(), 0);
    // The socket's lock is not held while an owner callback runs.
    EXPECT_EQ(s->lockDepth, 0u);
    Log::inCallback = false;
  };
  ASSERT_QM_OK(_zoxqmTcpSocket_SetReadAvailable(p.server, cb, &Log::reads));
  zoxqm_u32 n = 0;
  ASSERT_EQ(_zoxqmTcpSocket_Send(p.client, "x", 1, &n), ZOXQMTCPSOCKET_OK);
  ASSERT_TRUE(PumpUntil(p.server, [] { return Log::reads.load() == 1; }));
  EXPECT_EQ(Log::completions.load(), 2);
  EXPECT_EQ(Log::completionThread, std::this_thread::get_id());
  EXPECT_EQ(p.server->readEvent, 0u);

  // With no invocation running, the completion runs before the clear
  // returns, on the clearing thread.
  ASSERT_QM_OK(_zoxqmTcpSocket_SetReadAvailable(p.server, Log::Read, &Log::reads));
  std::thread other([&] {
    EXPECT_QM_OK(_zoxqmTcpSocket_ClearReadAvailableEx(p.server, Log::Complete));
    EXPECT_EQ(Log::completionThread, std::this_thread::get_id());
  });
  other.join();
  EXPECT_EQ(Log::completions.load(), 3);

  // The write side the same: a stream that re-arms and clears its write
  // callback again while an invocation runs holds a reference per clear,
  // and each clear's completion must come.
  auto wcb = [](_zoxqmTcpSocket s, void*) {
    Log::inCallback = true;
    Log::writes++;
    EXPECT_QM_OK(_zoxqmTcpSocket_ClearWriteAvailableEx(s, Log::Complete));
    EXPECT_QM_OK(_zoxqmTcpSocket_SetWriteAvailable(s, Log::Write, &Log::reads));
    EXPECT_QM_OK(_zoxqmTcpSocket_ClearWriteAvailableEx(s, Log::Complete));
    EXPECT_EQ(Log::completions.load(), 3);
    Log::inCallback = false;
  };
  ASSERT_QM_OK(_zoxqmTcpSocket_SetWriteAvailable(p.server, wcb, &Log::reads));
  ASSERT_TRUE(PumpUntil(p.server, [] { return Log::writes.load() == 1; }));
  EXPECT_EQ(Log::completions.load(), 5);
  EXPECT_QM_STATUS(_zoxqmTcpSocket_ClearWriteAvailableEx(p.server, nullptr), ZOXQM_INVALID_EVENT);
}

// A callback whose event cannot be made is not registered: the owner got
// the failure and holds nothing for it, so no later re-arming may call it.
TEST_F(TcpEvents, ACallbackThatCannotBeArmedIsNotKept) {
  Pair p;
  p.Connect(false, queue_);
  Log::Reset();
  // The event manager refuses a negative descriptor. (Closing the socket's
  // descriptor instead would race with any thread of the process that opens
  // a file and is given its number.) Nothing is armed on the socket, so no
  // other thread reads the field meanwhile.
  const int fd = p.server->socket;
  p.server->socket = -1;
  EXPECT_NE(_zoxqmTcpSocket_SetWriteAvailable(p.server, Log::Write, nullptr), ZOXQM_OK);
  EXPECT_NE(_zoxqmTcpSocket_SetReadAvailable(p.server, Log::Read, nullptr), ZOXQM_OK);
  EXPECT_EQ(p.server->writeCallback, nullptr);
  EXPECT_EQ(p.server->readCallback, nullptr);
  EXPECT_EQ(p.server->writeEvent, 0u);
  EXPECT_EQ(p.server->readEvent, 0u);
  p.server->socket = fd;
  EXPECT_QM_STATUS(_zoxqmTcpSocket_ClearWriteAvailableEx(p.server, nullptr), ZOXQM_INVALID_EVENT);
}

TEST_F(TcpEvents, ShuntsRouteReadinessToTheOtherCallback) {
  Pair p;
  p.Connect(false, queue_);
  Log::Reset();
  ASSERT_QM_OK(_zoxqmTcpSocket_SetReadAvailable(p.server, Log::Read, nullptr));
  ASSERT_QM_OK(_zoxqmTcpSocket_SetWriteAvailable(p.server, Log::Write, nullptr));
  EXPECT_NE(p.server->readEvent, 0u);
  EXPECT_NE(p.server->writeEvent, 0u);

  __zoxqmTcpSocket_ShuntReadToWrite(p.server);
  EXPECT_NE(p.server->readEvent, 0u);
  EXPECT_EQ(p.server->writeEvent, 0u);
  zoxqm_u32 n = 0;
  ASSERT_EQ(_zoxqmTcpSocket_Send(p.client, "x", 1, &n), ZOXQMTCPSOCKET_OK);
  ASSERT_TRUE(PumpUntil(p.server, [] { return Log::writes.load() > 0; }));
  EXPECT_EQ(Log::reads.load(), 0);

  __zoxqmTcpSocket_RemoveShunt(p.server);
  EXPECT_NE(p.server->readEvent, 0u);
  EXPECT_NE(p.server->writeEvent, 0u);
  Log::Reset();
  ASSERT_TRUE(PumpUntil(p.server, [] { return Log::reads.load() > 0 && Log::writes.load() > 0; }));

  // Write readiness to the read callback: only the write event is armed.
  __zoxqmTcpSocket_ShuntWriteToRead(p.server);
  EXPECT_EQ(p.server->readEvent, 0u);
  EXPECT_NE(p.server->writeEvent, 0u);
  char buf[4];
  ASSERT_EQ(_zoxqmTcpSocket_Recv(p.server, buf, sizeof buf, &n), ZOXQMTCPSOCKET_OK);
  Log::Reset();
  ASSERT_TRUE(PumpUntil(p.server, [] { return Log::reads.load() > 0; }));
  EXPECT_EQ(Log::writes.load(), 0);
  __zoxqmTcpSocket_RemoveShunt(p.server);

  // Clearing both callbacks leaves no event armed.
  EXPECT_QM_OK(_zoxqmTcpSocket_ClearReadAvailableEx(p.server, nullptr));
  EXPECT_QM_OK(_zoxqmTcpSocket_ClearWriteAvailableEx(p.server, nullptr));
  EXPECT_EQ(p.server->readEvent, 0u);
  EXPECT_EQ(p.server->writeEvent, 0u);
}

TEST_F(TcpEvents, PreemptsRunUnderTheLockBeforeTheOwner) {
  Pair p;
  p.Connect(false, queue_);
  Log::Reset();
  static std::atomic<int> preempts;
  preempts = 0;
  ASSERT_QM_OK(_zoxqmTcpSocket_SetReadAvailable(p.server, Log::Read, nullptr));
  ASSERT_QM_OK(__zoxqmTcpSocket_SetWriteEventPreempt(p.server, [](_zoxqmTcpSocket s) {
    EXPECT_GE(s->lockDepth, 1u);
    preempts++;
  }));
  ASSERT_TRUE(PumpUntil(p.server, [] { return preempts.load() > 0; }));
  EXPECT_EQ(Log::writes.load(), 0);
  __zoxqmTcpSocket_ClearWriteEventPreempt(p.server);
  EXPECT_EQ(p.server->writeEvent, 0u);  // no write callback
  __zoxqmTcpSocket_ClearReadEventPreempt(p.server);
  EXPECT_NE(p.server->readEvent, 0u);  // the read callback keeps it

  // A filter finishing its handshake completes the connection and the
  // owner sees the socket writable.
  ASSERT_QM_OK(_zoxqmTcpSocket_SetWriteAvailable(p.server, Log::Write, nullptr));
  __zoxqmTcpSocket_Lock(p.server);
  p.server->status = ZOXQMTCPSOCKET_PENDING;
  __zoxqmTcpSocket_ConnectionComplete(p.server, ZOXQM_TRUE);
  __zoxqmTcpSocket_Unlock(p.server);
  EXPECT_EQ(p.server->status, ZOXQMTCPSOCKET_CONNECTED);
  EXPECT_EQ(Log::writes.load(), 1);

  void* priv = &preempts;
  __zoxqmTcpSocket_SetGuildingPrivate(p.server, priv);
  EXPECT_EQ(__zoxqmTcpSocket_GetGuildingPrivate(p.server), priv);
}

TEST_F(TcpEvents, EventsMoveToAnotherQueue) {
  Pair p;
  p.Connect(false, queue_);
  ASSERT_QM_OK(_zoxqmTcpSocket_SetReadAvailable(p.server, Log::Read, nullptr));
  const zoxqmEvent before = p.server->readEvent;
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  ASSERT_QM_OK(_zoxqmTcpSocket_SetEventQueue(p.server, q));
  EXPECT_NE(p.server->readEvent, before);
  zoxqmQueue got = 0;
  ASSERT_QM_OK(zoxqmEvent_GetQueue(p.server->readEvent, &got));
  EXPECT_EQ(got, q);
  EXPECT_EQ(p.server->writeEvent, 0u);
  // A firing of the old event is ignored.
  Log::Reset();
  __zoxqmTcpSocket_ReadEventHandler(before, nullptr, p.server);
  EXPECT_EQ(Log::reads.load(), 0);
}

TEST_F(TcpEvents, DestroyFromInsideTheCallbackKeepsTheRecordUntilItReturns) {
  Pair p;
  p.Connect(true, queue_);
  static _zoxqmTcpSocket* victim;
  victim = &p.server;
  Log::Reset();
  ASSERT_QM_OK(_zoxqmTcpSocket_SetReadAvailable(
      p.server,
      [](_zoxqmTcpSocket s, void*) {
        _zoxqmTcpSocket_Destroy(s);
        *victim = nullptr;
        Log::reads++;
      },
      nullptr));
  zoxqm_u32 n = 0;
  ASSERT_EQ(_zoxqmTcpSocket_Send(p.client, "x", 1, &n), ZOXQMTCPSOCKET_OK);
  _zoxqmTcpSocket s = p.server;
  ASSERT_TRUE(PumpUntil(s, [] { return Log::reads.load() == 1; }));
  // ASan reports a use after free here if the handler lost its reference.
}

// A clear while the callback runs, then the socket destroyed before the
// callback returns (an owner abandoning a connect whose completion is
// being reported): the clear's completion still comes, once, so that the
// owner can free what it gave the callback.
TEST_F(TcpEvents, AClearsCompletionSurvivesTheSocketsDestroy) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    Pair p;
    p.Connect(true, queue_);
    static _zoxqmTcpSocket* victim;
    static bool clearWrite;
    victim = &p.server;
    clearWrite = write;
    Log::Reset();
    auto cb = [](_zoxqmTcpSocket s, void*) {
      Log::inCallback = true;
      Log::reads++;
      EXPECT_QM_OK(clearWrite ? _zoxqmTcpSocket_ClearWriteAvailableEx(s, Log::Complete)
                              : _zoxqmTcpSocket_ClearReadAvailableEx(s, Log::Complete));
      _zoxqmTcpSocket_Destroy(s);
      *victim = nullptr;
      EXPECT_EQ(Log::completions.load(), 0);
      Log::inCallback = false;
    };
    if (write) {
      ASSERT_QM_OK(_zoxqmTcpSocket_SetWriteAvailable(p.server, cb, &Log::reads));
    } else {
      ASSERT_QM_OK(_zoxqmTcpSocket_SetReadAvailable(p.server, cb, &Log::reads));
      zoxqm_u32 n = 0;
      ASSERT_EQ(_zoxqmTcpSocket_Send(p.client, "x", 1, &n), ZOXQMTCPSOCKET_OK);
    }
    _zoxqmTcpSocket s = p.server;
    ASSERT_TRUE(PumpUntil(s, [] { return Log::reads.load() == 1; }));
    EXPECT_EQ(Log::completions.load(), 1);
  }
}

// With events on queue 2 the event manager's IO thread watches the socket
// and runs the callbacks: a megabyte goes through, read in the callback.
TEST_F(TcpEvents, TheIoThreadRunsTheCallbacks) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "tcp");
    Pair p;
    p.Connect(local, 2);
    struct Sink {
      std::atomic<zoxqm_u64> bytes{0};
      std::atomic<bool> offThread{true};
      std::thread::id test = std::this_thread::get_id();
      std::atomic<int> completions{0};
    } sink;
    ASSERT_QM_OK(_zoxqmTcpSocket_SetReadAvailable(
        p.server,
        [](_zoxqmTcpSocket s, void* c) {
          auto* k = static_cast<Sink*>(c);
          if (std::this_thread::get_id() == k->test) k->offThread = false;
          char buf[65536];
          zoxqm_u32 n = 0;
          while (_zoxqmTcpSocket_Recv(s, buf, sizeof buf, &n) == ZOXQMTCPSOCKET_OK) k->bytes += n;
        },
        &sink));
    ASSERT_EQ(_zoxqmTcpSocket_SetBlockingMode(p.client, ZOXQMTCPSOCKET_SYNCHRONOUS),
              ZOXQMTCPSOCKET_OK);
    std::vector<char> data(1 << 20, 'z');
    zoxqm_u32 sent = 0;
    ASSERT_EQ(_zoxqmTcpSocket_Send(p.client, data.data(), 1 << 20, &sent), ZOXQMTCPSOCKET_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink.bytes < (1u << 20) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(sink.bytes.load(), 1u << 20);
    EXPECT_TRUE(sink.offThread.load());
    // Clearing from this thread while the IO thread may be inside the
    // callback: the completion runs exactly once.
    ASSERT_QM_OK(_zoxqmTcpSocket_ClearReadAvailableEx(
        p.server, [](_zoxqmTcpSocket, void* c) { static_cast<Sink*>(c)->completions++; }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sink.completions.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    EXPECT_EQ(sink.completions.load(), 1);
  }
}

// ---- Local sockets -------------------------------------------------------

class LocalSocket : public OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    char tmpl[] = "/tmp/zoxqm-ipc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    unsetenv("ZOXQM_IPC_DIR");
    std::filesystem::remove_all(root_);
    OpenLibrary::TearDown();
  }
  // The socket's system error after a failed bind lands in `osError`.
  _zoxqmTcpSocketError Bind(const std::string& path, _zoxqmTcpSocket* out, int* osError = nullptr) {
    _zoxqmTcpSocket s = nullptr;
    _zoxqmTcpSocketError e =
        _zoxqmTcpSocket_CreateListen(&s, ZOXQMTCPSOCKET_GUILD_NONE, queue_, ZOXQM_TRUE);
    if (e != ZOXQMTCPSOCKET_OK) return e;
    e = _zoxqmTcpSocket_BindLocal(s, path.c_str());
    if (osError != nullptr) *osError = s->lastOsError;
    if (e == ZOXQMTCPSOCKET_OK) e = _zoxqmTcpSocket_Listen(s);
    if (e != ZOXQMTCPSOCKET_OK || out == nullptr) {
      _zoxqmTcpSocket_Destroy(s);
      return e;
    }
    *out = s;
    return e;
  }
  std::string root_;
};

TEST_F(LocalSocket, BuildLocalPathTakesOneNameComponent) {
  unsetenv("ZOXQM_IPC_DIR");
  struct Case {
    const char* name;
    const char* in;
    size_t len;
    zoxqm_status want;
    const char* path;
  };
  const Case cases[] = {
      {"service with prefix", "ipc:7500", 64, ZOXQM_OK, "/tmp/zoxco/ipc.7500"},
      {"bare service", "7500", 64, ZOXQM_OK, "/tmp/zoxco/ipc.7500"},
      {"last colon wins", "a:b:c", 64, ZOXQM_OK, "/tmp/zoxco/ipc.c"},
      {"slash", "ipc:../x", 64, ZOXQM_INVALID_ARG, nullptr},
      {"nested", "ipc:a/b", 64, ZOXQM_INVALID_ARG, nullptr},
      {"dot dot", "ipc:..", 64, ZOXQM_INVALID_ARG, nullptr},
      {"empty", "ipc:", 64, ZOXQM_INVALID_ARG, nullptr},
      {"too small", "7500", 10, ZOXQM_OS_ERROR, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[64];
    EXPECT_QM_STATUS(_zoxqmTcpSocket_BuildLocalPath(buf, c.len, c.in), c.want);
    if (c.path != nullptr) {
      EXPECT_STREQ(buf, c.path);
    }
  }
  char buf[64];
  EXPECT_QM_STATUS(_zoxqmTcpSocket_BuildLocalPath(buf, sizeof buf, nullptr), ZOXQM_INVALID_ARG);
  setenv("ZOXQM_IPC_DIR", root_.c_str(), 1);
  ASSERT_QM_OK(_zoxqmTcpSocket_BuildLocalPath(buf, sizeof buf, "ipc:7500"));
  EXPECT_EQ(std::string(buf), root_ + "/ipc.7500");
}

TEST_F(LocalSocket, PathsThatDoNotFitAreRefusedNotCut) {
  const std::string longPath = root_ + "/" + std::string(120, 'p');
  EXPECT_EQ(Bind(longPath, nullptr), ZOXQMTCPSOCKET_INVALID);
  _zoxqmTcpSocket c = nullptr;
  ASSERT_EQ(_zoxqmTcpSocket_CreateConnect(&c, ZOXQMTCPSOCKET_GUILD_NONE, queue_, ZOXQM_TRUE),
            ZOXQMTCPSOCKET_OK);
  EXPECT_EQ(_zoxqmTcpSocket_ConnectLocal(c, longPath.c_str()), ZOXQMTCPSOCKET_INVALID);
  EXPECT_EQ(c->status, ZOXQMTCPSOCKET_OPEN);
  _zoxqmTcpSocket_Destroy(c);
  // Nothing was created under a shortened name.
  EXPECT_TRUE(std::filesystem::is_empty(root_));
}

TEST_F(LocalSocket, TheSocketDirectoryIsMadeStickyAndChecked) {
  // A missing directory is made sticky and open to all, whatever the umask.
  const std::string made = root_ + "/made";
  const mode_t old = umask(077);
  _zoxqmTcpSocket l = nullptr;
  ASSERT_EQ(Bind(made + "/ipc.1", &l), ZOXQMTCPSOCKET_OK);
  umask(old);
  struct stat st;
  ASSERT_EQ(lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(lstat((made + "/ipc.1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0777u);  // any local user may connect
  _zoxqmTcpSocket_Destroy(l);

  // A symlink in place of the directory, or a directory others may write
  // to without the sticky bit, is not used.
  const std::string real = root_ + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  EXPECT_EQ(Bind(link + "/ipc.2", nullptr), ZOXQMTCPSOCKET_FAIL);
  const std::string open = root_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  EXPECT_EQ(Bind(open + "/ipc.3", nullptr), ZOXQMTCPSOCKET_FAIL);
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  EXPECT_EQ(Bind(open + "/ipc.3", nullptr), ZOXQMTCPSOCKET_OK);
  // A plain file where the directory should be.
  std::ofstream(root_ + "/file") << "x";
  EXPECT_EQ(Bind(root_ + "/file/ipc.4", nullptr), ZOXQMTCPSOCKET_FAIL);
}

// A directory that cannot be made or used fails the bind with its cause in
// the socket's system error, which the daemon's report prints; it was once
// left 0 ("Success"), e.g. for a daemon whose directory a finished test had
// removed.
TEST_F(LocalSocket, AnUnusableDirectoryCarriesItsCause) {
  std::ofstream(root_ + "/file") << "x";
  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink(root_.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    int want;
  };
  const Case cases[] = {
      {"parent removed", root_ + "/gone/ipc/ipc.1", ENOENT},
      {"a file in the path", root_ + "/file/sub/ipc.2", ENOTDIR},
      {"a file in its place", root_ + "/file/ipc.3", EPERM},
      {"a symlink in its place", link + "/ipc.4", EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int osError = -1;
    EXPECT_EQ(Bind(c.path, nullptr, &osError), ZOXQMTCPSOCKET_FAIL);
    EXPECT_EQ(osError, c.want) << strerror(osError);
  }
}

TEST_F(LocalSocket, OnlyStaleSocketsOfThisUserAreRemoved) {
  const std::string live = root_ + "/ipc.live";
  _zoxqmTcpSocket l = nullptr;
  ASSERT_EQ(Bind(live, &l), ZOXQMTCPSOCKET_OK);
  EXPECT_TRUE(_zoxqmTcpSocket_IsLocalInUse(live.c_str()));
  EXPECT_TRUE(std::filesystem::exists(live));

  // A socket file nobody listens on any more.
  const std::string stale = root_ + "/ipc.stale";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, stale.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);
  close(fd);
  EXPECT_FALSE(_zoxqmTcpSocket_IsLocalInUse(stale.c_str()));
  EXPECT_FALSE(std::filesystem::exists(stale));

  // Something that is not a socket is left alone.
  const std::string plain = root_ + "/ipc.plain";
  std::ofstream(plain) << "keep";
  EXPECT_FALSE(_zoxqmTcpSocket_IsLocalInUse(plain.c_str()));
  EXPECT_TRUE(std::filesystem::exists(plain));
  EXPECT_FALSE(_zoxqmTcpSocket_IsLocalInUse((root_ + "/ipc.none").c_str()));
  _zoxqmTcpSocket_Destroy(l);
}

}  // namespace
