// ctest-labels: unit concurrency
// Tests of the stream socket: creation and filters, connect and accept,
// the data path in each blocking mode, thresholds and peeks.

#include "libqm/net/sd_tcp.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libqm/net/sd_sock.h"
#include "libqm/net/sd_tcp_testkit.hpp"
#include "libqm/platform/derror.h"
#include "libqm/zoxqm.h"
#include "libqm/zoxqm_open.h"

namespace {

using namespace zoxqm::tcp::testing;

// The fixture's base supplies queue_, the event queue that most sockets here are created on. The
// tests use real kernel sockets, over loopback or a local path, so where timing matters they poll
// or pump until a state is reached and don't rely on fixed sleeps.
class TcpSocket : public OpenLibrary {};

// Counts the calls of a registered filter.
struct FilterLog {
  // Hooks are plain function pointers without a context argument, so the counters have to be
  // static. They keep their values from one test to the next, which is why tests compare against a
  // value read beforehand.
  static inline std::atomic<int> sends{0};
  static inline std::atomic<int> accepts{0};
  // What the next accept hook call returns; a test sets it before it accepts.
  static inline _zoxqmTcpSocketError acceptResult = ZOXQMTCPSOCKET_OK;
  static _zoxqmTcpSocketError Send(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len, zoxqm_u32* sent) {
    sends++;
    // Writes straight to the descriptor. Going through _zoxqmTcpSocket_Send would call this hook
    // again without end.
    const ssize_t n = send(__zoxqmTcpSocket_GetSocket(s), buf, len, MSG_NOSIGNAL);
    if (n < 0) return ZOXQMTCPSOCKET_FAIL;
    *sent = static_cast<zoxqm_u32>(n);
    return ZOXQMTCPSOCKET_OK;
  }
  static _zoxqmTcpSocketError Accept(_zoxqmTcpSocket) {
    accepts++;
    return acceptResult;
  }
};

// The socket trace lines go to the diagnostics log only once connection
// debugging is switched on.
TEST_F(TcpSocket, TraceLinesOnlyWithConnectionDebugging) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    // Clears the bits at the start of each pass, so that the silent case doesn't depend on what
    // ran before.
    _zoxqm_ChangeDebugBits(0, ~0u);
    if (debug) _zoxqm_DebugConnections();
    testing::internal::CaptureStderr();
    {
      // The pair lives in an inner block so that its sockets are destroyed while stderr is still
      // captured; otherwise the closing lines would miss the log.
      Pair p;
      p.Connect(true, 2);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("invoked connect for local socket ") != std::string::npos, debug) << log;
    EXPECT_EQ(log.find("closing local socket ") != std::string::npos, debug) << log;
  }
  // Switches debugging off again for the tests that follow.
  _zoxqm_ChangeDebugBits(0, ~0u);
}

TEST_F(TcpSocket, FilterKindsMustBeRegisteredAndAreCopiedAtCreation) {
  _zoxqmTcpSocket s = nullptr;
  // Nothing in this test has registered this kind yet, so creation must fail and not fall back to
  // an unfiltered socket.
  EXPECT_EQ(_zoxqmTcpSocket_CreateConnect(&s, ZOXQMTCPSOCKET_GUILD_SSL_WEB, queue_, ZOXQM_FALSE),
            ZOXQMTCPSOCKET_INVALID);
  // A number that no registration stands behind is refused in the same way.
  EXPECT_EQ(_zoxqmTcpSocket_CreateConnect(&s, static_cast<_zoxqmTcpSocketGuildingType>(7), 2,
                                          ZOXQM_FALSE),
            ZOXQMTCPSOCKET_INVALID);
  __zoxqmTcpSocketGuilding none = {};
  EXPECT_FALSE(__zoxqmTcpSocket_RegisterGuilding(&none));
  __zoxqmTcpSocketGuilding bad = {};
  // The limit marks the end of the kinds and is not itself one that can be registered.
  bad.type = ZOXQMTCPSOCKET_GUILDLIMIT;
  EXPECT_FALSE(__zoxqmTcpSocket_RegisterGuilding(&bad));

  __zoxqmTcpSocketGuilding g = {};
  g.type = ZOXQMTCPSOCKET_GUILD_ZCOMPR;
  // The other hooks stay null, so a socket of this kind sends through the filter but receives with
  // plain recv().
  g.sendHook = FilterLog::Send;
  ASSERT_TRUE(__zoxqmTcpSocket_RegisterGuilding(&g));
  ASSERT_EQ(_zoxqmTcpSocket_CreateConnect(&s, ZOXQMTCPSOCKET_GUILD_ZCOMPR, queue_, ZOXQM_FALSE),
            ZOXQMTCPSOCKET_OK);
  EXPECT_EQ(__zoxqmTcpSocket_GetGuildingType(s), ZOXQMTCPSOCKET_GUILD_ZCOMPR);
  EXPECT_EQ(s->guilding.sendHook, FilterLog::Send);
  __zoxqmTcpSocketGuilding other = {};
  // Registers the same kind again, now without hooks, to show that a later registration replaces
  // the entry but doesn't reach into a socket made earlier.
  other.type = ZOXQMTCPSOCKET_GUILD_ZCOMPR;
  ASSERT_TRUE(__zoxqmTcpSocket_RegisterGuilding(&other));
  EXPECT_EQ(s->guilding.sendHook, FilterLog::Send);  // the old copy stays
  _zoxqmTcpSocket_Destroy(s);
  // Puts the hooked version back, because the listener created next copies whatever is registered
  // at that moment.
  ASSERT_TRUE(__zoxqmTcpSocket_RegisterGuilding(&g));

  // The filter's send hook carries the data.
  Pair p;
  ASSERT_EQ(
      _zoxqmTcpSocket_CreateListen(&p.listener, ZOXQMTCPSOCKET_GUILD_ZCOMPR, queue_, ZOXQM_FALSE),
      ZOXQMTCPSOCKET_OK);
  // Port 0 lets the kernel choose a free one; the client reads it back from boundPort.
  ASSERT_EQ(_zoxqmTcpSocket_BindInet(p.listener, Loopback(), 0, ZOXQM_TRUE), ZOXQMTCPSOCKET_OK);
  ASSERT_EQ(_zoxqmTcpSocket_Listen(p.listener), ZOXQMTCPSOCKET_OK);
  // The client has no filter, so its side proves that the hook put the real bytes on the wire.
  ASSERT_EQ(
      _zoxqmTcpSocket_CreateConnect(&p.client, ZOXQMTCPSOCKET_GUILD_NONE, queue_, ZOXQM_FALSE),
      ZOXQMTCPSOCKET_OK);
  // In blocking mode the connect has finished when the call returns, so no event loop is needed.
  _zoxqmTcpSocket_SetBlockingMode(p.client, ZOXQMTCPSOCKET_BLOCKING);
  ASSERT_EQ(_zoxqmTcpSocket_ConnectInet(p.client, Loopback(), p.listener->boundPort),
            ZOXQMTCPSOCKET_OK);
  _zoxqmTcpSocket_SetBlockingMode(p.listener, ZOXQMTCPSOCKET_BLOCKING);
  ASSERT_EQ(_zoxqmTcpSocket_Accept(p.listener, &p.server, queue_), ZOXQMTCPSOCKET_OK);
  // The accepted socket was never given a kind by the test; it takes the hooks over from the
  // listener.
  EXPECT_EQ(p.server->guilding.sendHook, FilterLog::Send);
  const int before = FilterLog::sends;
  zoxqm_u32 n = 0;
  ASSERT_EQ(_zoxqmTcpSocket_Send(p.server, "abc", 3, &n), ZOXQMTCPSOCKET_OK);
  EXPECT_EQ(n, 3u);
  // Three bytes fit in one chunk and the mode isn't synchronous, so the send loop calls the hook
  // exactly once.
  EXPECT_EQ(FilterLog::sends, before + 1);
  char buf[3];
  ASSERT_EQ(_zoxqmTcpSocket_Recv(p.client, buf, 3, &n), ZOXQMTCPSOCKET_OK);
  EXPECT_EQ(std::string(buf, n), "abc");
}

// The accept hook's result decides what Accept returns and in which state the new socket starts.
// WOULDBLOCK is no failure: Accept succeeds and hands out a PENDING socket whose handshake is
// still under way.
TEST_F(TcpSocket, AcceptHookDecidesTheNewSocketsFate) {
  __zoxqmTcpSocketGuilding g = {};
  g.type = ZOXQMTCPSOCKET_GUILD_SSL_D2C;
  g.acceptHook = FilterLog::Accept;
  ASSERT_TRUE(__zoxqmTcpSocket_RegisterGuilding(&g));
  // hook is what the filter answers, want what Accept must return, and status the new socket's
  // state, which is checked only when a socket is handed out.
  struct Case {
    const char* name;
    _zoxqmTcpSocketError hook;
    _zoxqmTcpSocketError want;
    _zoxqmTcpSocketStatus status;
  };
  const Case cases[] = {
      {"ok", ZOXQMTCPSOCKET_OK, ZOXQMTCPSOCKET_OK, ZOXQMTCPSOCKET_CONNECTED},
      {"handshake", ZOXQMTCPSOCKET_WOULDBLOCK, ZOXQMTCPSOCKET_OK, ZOXQMTCPSOCKET_PENDING},
      {"refused", ZOXQMTCPSOCKET_FAIL, ZOXQMTCPSOCKET_FAIL, ZOXQMTCPSOCKET_CLOSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterLog::acceptResult = c.hook;
    _zoxqmTcpSocket l = nullptr, cl = nullptr, sv = nullptr;
    ASSERT_EQ(_zoxqmTcpSocket_CreateListen(&l, ZOXQMTCPSOCKET_GUILD_SSL_D2C, queue_, ZOXQM_FALSE),
              ZOXQMTCPSOCKET_OK);
    ASSERT_EQ(_zoxqmTcpSocket_BindInet(l, Loopback(), 0, ZOXQM_TRUE), ZOXQMTCPSOCKET_OK);
    ASSERT_EQ(_zoxqmTcpSocket_Listen(l), ZOXQMTCPSOCKET_OK);
    ASSERT_EQ(_zoxqmTcpSocket_CreateConnect(&cl, ZOXQMTCPSOCKET_GUILD_NONE, queue_, ZOXQM_FALSE),
              ZOXQMTCPSOCKET_OK);
    // The result is ignored because a non-blocking connect may report that it is still under way;
    // the poll below shows when the connection has arrived.
    _zoxqmTcpSocket_ConnectInet(cl, Loopback(), l->boundPort);
    struct pollfd pf = {l->socket, POLLIN, 0};
    // Waits until the listener is readable, so that Accept can't find an empty queue and skip the
    // hook.
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    const int accepts = FilterLog::accepts;
    EXPECT_EQ(_zoxqmTcpSocket_Accept(l, &sv, queue_), c.want);
    // The hook must run once for each accepted connection, in the refused case too.
    EXPECT_EQ(FilterLog::accepts, accepts + 1);
    if (c.want == ZOXQMTCPSOCKET_OK) {
      ASSERT_NE(sv, nullptr);
      EXPECT_EQ(sv->status, c.status);
      EXPECT_EQ(sv->type, ZOXQMTCPSOCKET_ACCEPT);
      EXPECT_EQ(sv->connectAddress, Loopback());
      _zoxqmTcpSocket_Destroy(sv);
    } else {
      // After a refusal the caller gets no socket, so there is nothing for it to destroy.
      EXPECT_EQ(sv, nullptr);
    }
    _zoxqmTcpSocket_Destroy(cl);
    _zoxqmTcpSocket_Destroy(l);
  }
}

// Each life call is tried in a state that doesn't allow it and must be turned away without
// changing the socket: c is still OPEN when it is closed further down.
TEST_F(TcpSocket, StateRulesOfTheLifeCalls) {
  _zoxqmTcpSocket c = nullptr, l = nullptr, x = nullptr;
  ASSERT_EQ(_zoxqmTcpSocket_CreateConnect(&c, ZOXQMTCPSOCKET_GUILD_NONE, queue_, ZOXQM_FALSE),
            ZOXQMTCPSOCKET_OK);
  ASSERT_EQ(_zoxqmTcpSocket_CreateListen(&l, ZOXQMTCPSOCKET_GUILD_NONE, queue_, ZOXQM_FALSE),
            ZOXQMTCPSOCKET_OK);
  EXPECT_EQ(c->status, ZOXQMTCPSOCKET_OPEN);
  EXPECT_EQ(_zoxqmTcpSocket_Open(c), ZOXQMTCPSOCKET_INVALID);                 // not CLOSED
  EXPECT_EQ(_zoxqmTcpSocket_Listen(l), ZOXQMTCPSOCKET_INVALID);               // not bound
  EXPECT_EQ(_zoxqmTcpSocket_Accept(l, &x, queue_), ZOXQMTCPSOCKET_INVALID);   // not listening
  EXPECT_EQ(_zoxqmTcpSocket_BindLocal(l, "/tmp/x"), ZOXQMTCPSOCKET_INVALID);  // TCP socket
  // Only sockets made for connecting may connect; l was created as a listener.
  EXPECT_EQ(_zoxqmTcpSocket_ConnectInet(l, Loopback(), htons(1)), ZOXQMTCPSOCKET_INVALID);
  zoxqm_u32 n = 0;
  char b[4];
  // c is OPEN but was never connected. The state check answers before any system call is made.
  EXPECT_EQ(_zoxqmTcpSocket_Send(c, "x", 1, &n), ZOXQMTCPSOCKET_NOTCONNECTED);
  EXPECT_EQ(_zoxqmTcpSocket_Recv(c, b, 4, &n), ZOXQMTCPSOCKET_NOTCONNECTED);
  // No connect is under way, so the wait reports EOF and not a timeout.
  EXPECT_QM_STATUS(_zoxqmTcpSocket_WaitForConnectionComplete(c, 0.1), ZOXQM_EOF);
  EXPECT_QM_STATUS(_zoxqmTcpSocket_SetReadAvailable(
                       c, [](_zoxqmTcpSocket, void*) {}, nullptr),
                   ZOXQM_INVALID_IO_SOURCE);
  EXPECT_QM_STATUS(_zoxqmTcpSocket_ClearReadAvailableEx(c, nullptr), ZOXQM_INVALID_EVENT);
  EXPECT_EQ(_zoxqmTcpSocket_Close(c), ZOXQMTCPSOCKET_OK);
  EXPECT_EQ(c->status, ZOXQMTCPSOCKET_CLOSED);
  // Closing a closed socket is allowed and changes nothing.
  EXPECT_EQ(_zoxqmTcpSocket_Close(c), ZOXQMTCPSOCKET_OK);
  // Open works only from CLOSED, which is why the same call failed at the top of the test and
  // succeeds here.
  EXPECT_EQ(_zoxqmTcpSocket_Open(c), ZOXQMTCPSOCKET_OK);  // reopened
  _zoxqmTcpSocket_Destroy(c);
  _zoxqmTcpSocket_Destroy(l);
  EXPECT_EQ(_zoxqmTcpSocket_Destroy(nullptr), ZOXQMTCPSOCKET_INVALID);
}

// Checks the two translation steps apart from each other: errno to socket error, then socket error
// to library status. The second loses detail, as WOULDBLOCK and BADFD both become ZOXQM_IO_FAILED.
TEST_F(TcpSocket, MappingsOfErrorsAndResults) {
  // EPERM stands for the codes without a mapping of their own, which end as FAIL.
  struct {
    int err;
    _zoxqmTcpSocketError want;
  } errs[] = {{EBADF, ZOXQMTCPSOCKET_BADFD},
              {ENETDOWN, ZOXQMTCPSOCKET_BADFD},
              {EAGAIN, ZOXQMTCPSOCKET_WOULDBLOCK},
              {EINPROGRESS, ZOXQMTCPSOCKET_WOULDBLOCK},
              {ENOBUFS, ZOXQMTCPSOCKET_NOMEMORY},
              {EMFILE, ZOXQMTCPSOCKET_FDLIMIT},
              {ECONNREFUSED, ZOXQMTCPSOCKET_CONNREFUSED},
              {EPERM, ZOXQMTCPSOCKET_FAIL}};
  for (const auto& c : errs) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(_zoxqmTcpSocket_MapError(c.err), c.want);
  }
  struct {
    _zoxqmTcpSocketError r;
    zoxqm_status want;
  } res[] = {{ZOXQMTCPSOCKET_OK, ZOXQM_OK},
             {ZOXQMTCPSOCKET_INVALID, ZOXQM_INVALID_ARG},
             {ZOXQMTCPSOCKET_WOULDBLOCK, ZOXQM_IO_FAILED},
             {ZOXQMTCPSOCKET_BADFD, ZOXQM_IO_FAILED},
             {ZOXQMTCPSOCKET_NOMEMORY, ZOXQM_NO_MEMORY},
             {ZOXQMTCPSOCKET_FDLIMIT, ZOXQM_SOCKET_LIMIT},
             {ZOXQMTCPSOCKET_CONNREFUSED, ZOXQM_OS_ERROR}};
  for (const auto& c : res) {
    SCOPED_TRACE(c.r);
    EXPECT_EQ(_zoxqmTcpSocket_MapStatus(c.r), c.want);
  }
}

TEST_F(TcpSocket, NonBlockingConnectGoesPendingThenConnected) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "tcp");
    Pair p;
    p.Connect(local, queue_);
    // The handlers that watched the connect must be gone once it has completed; the timeout test
    // shows the exception event set while a connect is pending.
    EXPECT_TRUE(p.client->readPreemptCallback == nullptr);
    EXPECT_EQ(p.client->exceptionEvent, 0u);
    // A timeout of 0 is enough because the state is already settled.
    EXPECT_QM_OK(_zoxqmTcpSocket_WaitForConnectionComplete(p.client, 0));
    EXPECT_EQ(p.server->status, ZOXQMTCPSOCKET_CONNECTED);
    EXPECT_EQ(_zoxqmTcpSocket_IsLocal(p.server), local ? ZOXQM_TRUE : ZOXQM_FALSE);
    if (local) {
      // An accepted local socket carries the listener's path, as the connecting side has no bound
      // name of its own.
      EXPECT_STREQ(p.server->pathname, p.listener->pathname);
    }
  }
}

// A listener that never accepts and whose backlog is full: connects to it
// stay pending.
struct Backlogged {
  int fd = -1;
  zoxqm_ipport16 port = 0;
  std::vector<int> fillers;
  Backlogged() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    _zoxqm_Bind(fd, Loopback(), 0, &port);
    // Linux still lets a connection or so in with a backlog of 0, so the listener alone wouldn't
    // be full.
    listen(fd, 0);
    // Four connects are more than that backlog holds. Their sockets are kept open in fillers,
    // since closing them could free places in the queue.
    for (int i = 0; i < 4; i++) {
      // Non-blocking, or the constructor itself would hang on the first connect that finds the
      // queue full.
      int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      _zoxqm_Connect(f, Loopback(), port);
      fillers.push_back(f);
    }
  }
  ~Backlogged() {
    for (int f : fillers) close(f);
    close(fd);
  }
};

TEST_F(TcpSocket, WaitForConnectionCompleteTimesOut) {
  Backlogged b;
  _zoxqmTcpSocket c = nullptr;
  ASSERT_EQ(_zoxqmTcpSocket_CreateConnect(&c, ZOXQMTCPSOCKET_GUILD_NONE, queue_, ZOXQM_FALSE),
            ZOXQMTCPSOCKET_OK);
  ASSERT_EQ(_zoxqmTcpSocket_ConnectInet(c, Loopback(), b.port), ZOXQMTCPSOCKET_WOULDBLOCK);
  EXPECT_EQ(c->status, ZOXQMTCPSOCKET_PENDING);
  // While the connect is pending an exception event is registered on the socket.
  EXPECT_NE(c->exceptionEvent, 0u);
  // The timeout leaves the socket PENDING, so the send below and the second wait still meet an
  // unfinished connect.
  EXPECT_QM_STATUS(_zoxqmTcpSocket_WaitForConnectionComplete(c, 0.1), ZOXQM_TIMEOUT);
  zoxqm_u32 n = 0;
  // A non-blocking socket gets WOULDBLOCK from the state check while it is pending; the byte is
  // not queued for later.
  EXPECT_EQ(_zoxqmTcpSocket_Send(c, "x", 1, &n), ZOXQMTCPSOCKET_WOULDBLOCK);

  // A waiter on another thread leaves when the socket is closed.
  std::atomic<int> got{-1};
  // A timeout of -1 waits without limit, so only the close below can end this thread.
  std::thread waiter([&] { got = _zoxqmTcpSocket_WaitForConnectionComplete(c, -1); });
  while (true) {
    __zoxqmTcpSocket_Lock(c);
    // Read under the socket's lock. Closing before the waiter is counted here would test a wait on
    // a closed socket and not the waking of a waiting thread.
    const bool waiting = c->wakeupRefs > 0;
    __zoxqmTcpSocket_Unlock(c);
    if (waiting) break;
    std::this_thread::yield();
  }
  _zoxqmTcpSocket_Close(c);
  waiter.join();
  // EOF tells the waiter that the connect ended without a connection, as opposed to ZOXQM_TIMEOUT.
  EXPECT_EQ(got, ZOXQM_EOF);
  _zoxqmTcpSocket_Destroy(c);
}

// A failed connect is reported through one callback only: the read callback if there is one, else
// the write callback. The two cases cover both choices.
TEST_F(TcpSocket, RefusedConnectCompletesDisconnected) {
  struct Case {
    const char* name;
    bool readCallback;
  };
  for (const Case& c : {Case{"read callback", true}, Case{"write callback only", false}}) {
    SCOPED_TRACE(c.name);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    zoxqm_ipport16 port = 0;
    // Binding to port 0 and closing again yields a port number that was free a moment ago, so a
    // connect to it should be refused.
    ASSERT_TRUE(_zoxqm_Bind(fd, Loopback(), 0, &port));
    close(fd);  // nothing listens there now
    _zoxqmTcpSocket s = nullptr;
    ASSERT_EQ(_zoxqmTcpSocket_CreateConnect(&s, ZOXQMTCPSOCKET_GUILD_NONE, queue_, ZOXQM_FALSE),
              ZOXQMTCPSOCKET_OK);
    const _zoxqmTcpSocketError e = _zoxqmTcpSocket_ConnectInet(s, Loopback(), port);
    // The kernel may refuse a loopback connect within the call itself. Then no callback is due and
    // there is nothing more to check in this pass.
    if (e == ZOXQMTCPSOCKET_CONNREFUSED) {  // refused at once: stays OPEN
      EXPECT_EQ(s->status, ZOXQMTCPSOCKET_OPEN);
      _zoxqmTcpSocket_Destroy(s);
      continue;
    }
    ASSERT_EQ(e, ZOXQMTCPSOCKET_WOULDBLOCK);
    // Static because the callbacks are lambdas without captures, passed as plain function
    // pointers; hence the reset at the start of each pass.
    static std::atomic<int> reads, writes;
    reads = 0;
    writes = 0;
    if (c.readCallback)
      ASSERT_QM_OK(_zoxqmTcpSocket_SetReadAvailable(
          s, [](_zoxqmTcpSocket, void*) { reads++; }, nullptr));
    ASSERT_QM_OK(_zoxqmTcpSocket_SetWriteAvailable(
        s, [](_zoxqmTcpSocket, void*) { writes++; }, nullptr));
    // Runs the socket's events until the pending state ends, which is when the callbacks are due.
    ASSERT_TRUE(PumpUntil(s, [&] { return s->status != ZOXQMTCPSOCKET_PENDING; }));
    EXPECT_EQ(s->status, ZOXQMTCPSOCKET_DISCONNECTED);
    // The counts are 1 and 0 with a read callback and 0 and 1 without, so a completion reported
    // twice would fail as well.
    EXPECT_EQ(reads.load(), c.readCallback ? 1 : 0);
    EXPECT_EQ(writes.load(), c.readCallback ? 0 : 1);
    EXPECT_QM_STATUS(_zoxqmTcpSocket_WaitForConnectionComplete(s, 0), ZOXQM_EOF);
    _zoxqmTcpSocket_Destroy(s);
  }
}

TEST_F(TcpSocket, SendRespectsTheBoundUnlessSynchronous) {
  Pair p;
  p.Connect(false, queue_);
  // More than twice the bound of 131072 bytes, so one bounded call can't send it all.
  std::vector<char> big(300000, 'x');
  zoxqm_u32 sent = 0;
  ASSERT_EQ(_zoxqmTcpSocket_Send(p.client, big.data(), 300000, &sent), ZOXQMTCPSOCKET_OK);
  // How much the kernel takes depends on its buffers, so only the limits are checked.
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, 131072u);

  // Synchronous: all of it, while the peer drains.
  std::atomic<zoxqm_u64> drained{0};
  // The bytes of the first send are still unread and count too: if it sent 131072, the reader has
  // to see 431072 in all.
  const zoxqm_u64 want = sent + 300000;
  // The synchronous send waits whenever the socket's buffer is full, so the draining has to happen
  // on another thread.
  std::thread reader([&] {
    // In blocking mode Recv waits for data; otherwise the first empty moment would give WOULDBLOCK
    // and end the loop early.
    _zoxqmTcpSocket_SetBlockingMode(p.server, ZOXQMTCPSOCKET_BLOCKING);
    std::vector<char> buf(65536);
    while (drained < want) {
      zoxqm_u32 n = 0;
      if (_zoxqmTcpSocket_Recv(p.server, buf.data(), 65536, &n) != ZOXQMTCPSOCKET_OK) break;
      drained += n;
    }
  });
  ASSERT_EQ(_zoxqmTcpSocket_SetBlockingMode(p.client, ZOXQMTCPSOCKET_SYNCHRONOUS),
            ZOXQMTCPSOCKET_OK);
  ASSERT_EQ(_zoxqmTcpSocket_Send(p.client, big.data(), 300000, &sent), ZOXQMTCPSOCKET_OK);
  EXPECT_EQ(sent, 300000u);
  reader.join();
  EXPECT_EQ(drained.load(), want);
  // The counter covers both sends, the bounded one and the synchronous one.
  EXPECT_EQ(_zoxqmTcpSocket_GetStats(p.client, ZOXQMTCPSOCKET_OUTBYTES), want);
  EXPECT_EQ(_zoxqmTcpSocket_GetStats(p.server, ZOXQMTCPSOCKET_INBYTES), want);
  _zoxqmTcpSocket_ResetStats(p.client);
  EXPECT_EQ(_zoxqmTcpSocket_GetStats(p.client, ZOXQMTCPSOCKET_OUTBYTES), 0u);
  // A null socket reads as 0 and is not an error the caller has to handle.
  EXPECT_EQ(_zoxqmTcpSocket_GetStats(nullptr, ZOXQMTCPSOCKET_OUTBYTES), 0u);

  // Synchronous mode refuses vectored sends.
  _zoxqmSocketVector sv = _zoxqmSocketVector_Create(4);
  _zoxqmSocketVector_Add(sv, big.data(), 10);
  // The list is valid, so only the client's synchronous mode can be the reason for the refusal.
  EXPECT_EQ(_zoxqmTcpSocket_Sendv(p.client, sv, &sent), ZOXQMTCPSOCKET_INVALID);
  _zoxqmSocketVector_Destroy(sv);
}

// Checks that one vectored send respects both limits and gives the caller's list back unchanged.
TEST_F(TcpSocket, SendvBoundsEntriesAndBytes) {
  Pair p;
  p.Connect(false, queue_);
  std::vector<char> data(200000, 'y');
  // maxSent is the smaller limit for each case. Of 2000 one-byte entries at most 1024 go out,
  // which makes 1024 bytes; the other two cases reach the byte bound of 131072 first.
  struct Case {
    const char* name;
    zoxqm_u32 entries;
    zoxqm_u32 entryBytes;
    zoxqm_u32 maxSent;
  };
  const Case cases[] = {
      {"2000 entries of 1 byte", 2000, 1, 1024},
      {"one entry of 200000 bytes", 1, 200000, 131072},
      {"entries crossing the bound", 3, 60000, 131072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _zoxqmSocketVector sv = _zoxqmSocketVector_Create(8);
    for (zoxqm_u32 i = 0; i < c.entries; i++)
      ASSERT_TRUE(_zoxqmSocketVector_Add(sv, data.data(), c.entryBytes));
    zoxqm_u32 sent = 0;
    ASSERT_EQ(_zoxqmTcpSocket_Sendv(p.client, sv, &sent), ZOXQMTCPSOCKET_OK);
    EXPECT_GT(sent, 0u);
    // Only an upper limit, since the kernel may take less than it is offered.
    EXPECT_LE(sent, c.maxSent);
    // The list is left whole for the caller to consume.
    EXPECT_EQ(sv->nU, c.entries);
    // An entry cut for the call must have its length back, as in the third case, where the last
    // 60000 is sent as 11072.
    for (zoxqm_u32 i = 0; i < sv->nU; i++) EXPECT_EQ(sv->va[i].iov_len, c.entryBytes);
    _zoxqmSocketVector_Destroy(sv);
    // Drain what went out.
    std::vector<char> buf(262144);
    zoxqm_u32 got = 0, n = 0;
    while (got < sent) {
      struct pollfd pf = {p.server->socket, POLLIN, 0};
      ASSERT_EQ(poll(&pf, 1, 5000), 1);
      // Asks for no more than is still missing, so the loop ends exactly at what was sent and the
      // next case starts with an empty connection.
      ASSERT_EQ(_zoxqmTcpSocket_Recv(p.server, buf.data(), sent - got, &n), ZOXQMTCPSOCKET_OK);
      got += n;
    }
  }
}

TEST_F(TcpSocket, RecvReportsWouldBlockAndALostPeer) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "tcp");
    Pair p;
    p.Connect(local, queue_);
    char buf[16];
    zoxqm_u32 n = 0;
    // Nothing has been sent yet, and the non-blocking socket must say so without looking like a
    // lost peer.
    EXPECT_EQ(_zoxqmTcpSocket_Recv(p.server, buf, sizeof buf, &n), ZOXQMTCPSOCKET_WOULDBLOCK);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(_zoxqmTcpSocket_Send(p.client, "hello", 5, &n), ZOXQMTCPSOCKET_OK);
    // The client is gone before the server reads. Bytes already sent must still be delivered ahead
    // of the end of stream.
    _zoxqmTcpSocket_Destroy(p.client);
    // Cleared so that the pair doesn't destroy the same socket a second time.
    p.client = nullptr;
    struct pollfd pf = {p.server->socket, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    // Peek does not consume; Recv then gets the bytes, and the next call
    // learns that the peer is gone.
    ASSERT_EQ(_zoxqmTcpSocket_Peek(p.server, buf, 3, &n), ZOXQMTCPSOCKET_OK);
    EXPECT_EQ(std::string(buf, n), "hel");
    // The first three bytes come from the read-ahead buffer that the peek filled and the other two
    // from the socket, joined in the right order.
    ASSERT_EQ(_zoxqmTcpSocket_Recv(p.server, buf, sizeof buf, &n), ZOXQMTCPSOCKET_OK);
    EXPECT_EQ(std::string(buf, n), "hello");
    EXPECT_EQ(_zoxqmTcpSocket_Recv(p.server, buf, sizeof buf, &n), ZOXQMTCPSOCKET_NOTCONNECTED);
    // Sending to the vanished peer is a status, not a SIGPIPE.
    _zoxqmTcpSocketError e = ZOXQMTCPSOCKET_OK;
    // On TCP the first sends can still succeed, because the kernel learns of the closed peer only
    // from its answer. The loop gives that up to 100 tries.
    for (int i = 0; i < 100 && e == ZOXQMTCPSOCKET_OK; i++)
      e = _zoxqmTcpSocket_Send(p.server, "x", 1, &n);
    EXPECT_EQ(e, ZOXQMTCPSOCKET_NOTCONNECTED);
  }
}

// The kernel's queue holds what the peer has not taken: it stays while the
// peer reads nothing (a TCP peer's buffer full too) and empties as it
// reads. A listener has no such queue.
TEST_F(TcpSocket, KernelQueueShrinksOnlyAsThePeerReads) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "tcp");
    Pair p;
    p.Connect(local, queue_);
    std::vector<char> chunk(16384, 'x');
    zoxqm_u32 n = 0;
    zoxqm_u64 written = 0;
    // Non-blocking sends run until the kernel takes no more, which leaves the peer's buffer and
    // the local queue full.
    while (_zoxqmTcpSocket_Send(p.client, chunk.data(), chunk.size(), &n) == ZOXQMTCPSOCKET_OK &&
           n > 0)
      written += n;
    ASSERT_GT(written, 0u);
    // Loopback TCP acknowledges what fits in the peer's buffer: what stays
    // queued is what the unread buffer holds back.
    zoxqm_u64 queued = 0;
    ASSERT_QM_OK(_zoxqmTcpSocket_GetKernelQueued(p.client, &queued));
    EXPECT_GT(queued, 0u);
    if (local) {  // (TCP segments still on their way may be acknowledged meanwhile)
      zoxqm_u64 again = 0;
      // With no reader and no sender at work, two readings in a row must agree.
      ASSERT_QM_OK(_zoxqmTcpSocket_GetKernelQueued(p.client, &again));
      EXPECT_EQ(again, queued) << "nothing read, nothing taken";
    }

    zoxqm_u64 read = 0;
    std::vector<char> buf(65536);
    while (read < written) {
      struct pollfd pf = {p.server->socket, POLLIN, 0};
      // Waits for data before each receive, since the server socket is non-blocking and bytes may
      // still be on their way.
      ASSERT_EQ(poll(&pf, 1, 30000), 1);
      ASSERT_EQ(_zoxqmTcpSocket_Recv(p.server, buf.data(), buf.size(), &n), ZOXQMTCPSOCKET_OK);
      read += n;
    }
    // The last acknowledgement may come a moment after the bytes.
    for (int i = 0; i < 30000; ++i) {
      ASSERT_QM_OK(_zoxqmTcpSocket_GetKernelQueued(p.client, &queued));
      if (queued == 0) break;
      // Polling no descriptors is a sleep of one millisecond, so the loop waits about 30 seconds
      // at most.
      poll(nullptr, 0, 1);
    }
    EXPECT_EQ(queued, 0u);
  }
  zoxqm_u64 queued = 0;
  EXPECT_EQ(_zoxqmTcpSocket_GetKernelQueued(nullptr, &queued), ZOXQM_INVALID_ARG);
  Pair p;
  p.Connect(false, queue_);
  EXPECT_EQ(_zoxqmTcpSocket_GetKernelQueued(p.client, nullptr), ZOXQM_INVALID_ARG);
  // A listener carries no data, so the question fails in the system and not in the argument check.
  EXPECT_EQ(_zoxqmTcpSocket_GetKernelQueued(p.listener, &queued), ZOXQM_OS_ERROR);
}

// What the peer has not taken, in bytes: on a local socket counted to the
// byte through a partly read buffer, where the kernel's own queue counts
// the buffers' memory and moves only when a whole one is read; on TCP what
// the peer has not acknowledged. No peer, no answer.
TEST_F(TcpSocket, PeerUnreadCountsBytesAsThePeerReads) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "tcp");
    Pair p;
    p.Connect(local, queue_);
    const char bytes[300] = {};
    zoxqm_u32 n = 0;
    // Three separate sends make 600 bytes in three buffers, so that a read can end in the middle
    // of one.
    for (zoxqm_u32 size : {100u, 200u, 300u}) {
      ASSERT_EQ(_zoxqmTcpSocket_Send(p.client, bytes, size, &n), ZOXQMTCPSOCKET_OK);
      ASSERT_EQ(n, size);
    }
    zoxqm_u64 unread = 0, queued = 0;
    char buf[600];
    if (local) {
      ASSERT_QM_OK(_zoxqmTcpSocket_GetPeerUnread(p.client, &unread));
      EXPECT_EQ(unread, 600u);
      // Reads with the system call itself, so the bytes leave the kernel without passing the
      // library's read-ahead buffer. Of 600 bytes 450 must remain.
      ASSERT_EQ(recv(p.server->socket, buf, 150, 0), 150);
      ASSERT_QM_OK(_zoxqmTcpSocket_GetPeerUnread(p.client, &unread));
      EXPECT_EQ(unread, 450u) << "half of the second buffer read";
      ASSERT_QM_OK(_zoxqmTcpSocket_GetKernelQueued(p.client, &queued));
      // The kernel's figure includes the overhead of the buffers that aren't fully read, so it has
      // to lie above the 450 bytes of data.
      EXPECT_GT(queued, 450u) << "two buffers' memory";
      zoxqm_u64 again = 0;
      ASSERT_QM_OK(_zoxqmTcpSocket_GetPeerUnread(p.client, &again));
      EXPECT_EQ(again, unread) << "nothing read, nothing taken";
    }
    // The local pass has already read 150 bytes, while the TCP pass starts here with all 600 still
    // to come.
    size_t read = local ? 150 : 0;
    while (read < 600) {
      struct pollfd pf = {p.server->socket, POLLIN, 0};
      ASSERT_EQ(poll(&pf, 1, 30000), 1);
      const ssize_t r = recv(p.server->socket, buf, sizeof buf, 0);
      ASSERT_GT(r, 0);
      read += static_cast<size_t>(r);
    }
    // A TCP acknowledgement may come a moment after the bytes.
    for (int i = 0; i < 30000; ++i) {
      ASSERT_QM_OK(_zoxqmTcpSocket_GetPeerUnread(p.client, &unread));
      if (unread == 0) break;
      poll(nullptr, 0, 1);
    }
    EXPECT_EQ(unread, 0u);
    EXPECT_EQ(_zoxqmTcpSocket_GetPeerUnread(p.client, nullptr), ZOXQM_INVALID_ARG);
    // A listener has no peer, so there is nothing to count and the call fails.
    EXPECT_EQ(_zoxqmTcpSocket_GetPeerUnread(p.listener, &unread), ZOXQM_OS_ERROR);
  }
  zoxqm_u64 unread = 0;
  EXPECT_EQ(_zoxqmTcpSocket_GetPeerUnread(nullptr, &unread), ZOXQM_INVALID_ARG);
}

TEST_F(TcpSocket, SynchronousRecvAndPeekWaitForTheWholeCount) {
  Pair p;
  p.Connect(true, queue_);
  // Only the reading side is synchronous; the writer sends small parts, so one recv() may return
  // less than was asked for.
  ASSERT_EQ(_zoxqmTcpSocket_SetBlockingMode(p.server, ZOXQMTCPSOCKET_SYNCHRONOUS),
            ZOXQMTCPSOCKET_OK);
  EXPECT_EQ(_zoxqmTcpSocket_GetBlockingMode(p.server), ZOXQMTCPSOCKET_SYNCHRONOUS);
  std::thread writer([&] {
    zoxqm_u32 n = 0;
    for (const char* part : {"ab", "cd", "ef", "gh"}) {
      _zoxqmTcpSocket_Send(p.client, part, 2, &n);
      std::this_thread::yield();
    }
  });
  char buf[8];
  zoxqm_u32 n = 0;
  // The peek has to repeat its fill until four bytes are buffered, even if they arrive as "ab" and
  // "cd".
  ASSERT_EQ(_zoxqmTcpSocket_Peek(p.server, buf, 4, &n), ZOXQMTCPSOCKET_OK);
  EXPECT_EQ(std::string(buf, n), "abcd");
  // Four bytes come from the buffer and the remaining four from the socket, so the count has to
  // run on across both sources.
  ASSERT_EQ(_zoxqmTcpSocket_Recv(p.server, buf, 8, &n), ZOXQMTCPSOCKET_OK);
  EXPECT_EQ(std::string(buf, n), "abcdefgh");
  writer.join();
}

TEST_F(TcpSocket, ReadThresholdHoldsTheCallbackBack) {
  Pair p;
  p.Connect(false, queue_);
  static std::atomic<int> calls;
  calls = 0;
  // Fewer than 8 waiting bytes must not reach the callback; they are gathered in the read-ahead
  // buffer.
  ASSERT_QM_OK(_zoxqmTcpSocket_SetReadThreshold(p.server, 8));
  ASSERT_QM_OK(_zoxqmTcpSocket_SetReadAvailable(
      p.server, [](_zoxqmTcpSocket, void*) { calls++; }, nullptr));
  zoxqm_u32 n = 0;
  ASSERT_EQ(_zoxqmTcpSocket_Send(p.client, "12345", 5, &n), ZOXQMTCPSOCKET_OK);
  // Waiting for the 5 bytes to be buffered proves that the event was handled, so the callback
  // count of 0 below is a decision and not just a delay.
  ASSERT_TRUE(PumpUntil(p.server, [&] { return p.server->readAheadBufferBytes == 5; }));
  EXPECT_EQ(calls.load(), 0);
  // This makes 9 bytes in all, one more than the threshold, so the callback is now due.
  ASSERT_EQ(_zoxqmTcpSocket_Send(p.client, "6789", 4, &n), ZOXQMTCPSOCKET_OK);
  ASSERT_TRUE(PumpUntil(p.server, [&] { return calls.load() == 1; }));
  char buf[16];
  // The buffer is sized to the threshold and holds 8 bytes; the ninth may still be in the socket.
  // One receive must return both parts in order.
  ASSERT_EQ(_zoxqmTcpSocket_Recv(p.server, buf, sizeof buf, &n), ZOXQMTCPSOCKET_OK);
  EXPECT_EQ(std::string(buf, n), "123456789");
}

}  // namespace
