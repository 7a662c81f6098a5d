// Test helpers for the stream socket: an open library per test, a pump that
// plays the IO thread for one socket (poll() on its armed events, then the
// handlers it would run), and connected socket pairs over loopback TCP and
// a local socket.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "libqm/net/sd_tcp.h"
#include "qm_test.hpp"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"

namespace zoxqm::tcp::testing {

// Opens the library for each test. `queue_` is a queue nobody dispatches:
// sockets whose events go there are driven by Pump alone, so a test sees
// exactly the handler runs it causes.
class OpenLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_QM_OK(zoxqm_Open());
    ASSERT_QM_OK(zoxqmQueue_Create(&queue_));
  }
  void TearDown() override { EXPECT_QM_OK(zoxqm_Close()); }
  zoxqmQueue queue_ = 0;
};

inline zoxqm_ipaddr32 Loopback() { return htonl(INADDR_LOOPBACK); }

// Runs, once, the handler of every armed event of `s` whose condition
// poll() reports within timeoutMs. Returns how many ran.
inline int Pump(_zoxqmTcpSocket s, int timeoutMs) {
  __zoxqmTcpSocket_Lock(s);
  const zoxqmEvent r = s->readEvent, w = s->writeEvent, x = s->exceptionEvent;
  const int fd = s->socket;
  __zoxqmTcpSocket_Unlock(s);
  if (fd < 0 || (r == 0 && w == 0 && x == 0)) return 0;
  struct pollfd p = {fd, 0, 0};
  if (r != 0) p.events |= POLLIN;
  if (w != 0) p.events |= POLLOUT;
  if (poll(&p, 1, timeoutMs) <= 0) return 0;
  int ran = 0;
  if (r != 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
    __zoxqmTcpSocket_ReadEventHandler(r, nullptr, s);
    ran++;
  }
  if (w != 0 && (p.revents & (POLLOUT | POLLHUP | POLLERR))) {
    __zoxqmTcpSocket_WriteEventHandler(w, nullptr, s);
    ran++;
  }
  if (x != 0 && (p.revents & (POLLERR | POLLHUP))) {
    __zoxqmTcpSocket_ReadEventHandler(x, nullptr, s);
    ran++;
  }
  return ran;
}

// Pumps until pred() holds or 5 s pass.
inline bool PumpUntil(_zoxqmTcpSocket s, const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Pump(s, 10);
  }
  return true;
}

// Accepts the connection `client` made. A loopback port of the kernel's
// ephemeral range may be one another test reserved and handed to a program
// that connects to it later, so a stranger can sit in the backlog ahead of
// the client: connections from any other address are closed and skipped.
inline _zoxqmTcpSocketError AcceptFrom(_zoxqmTcpSocket listener, _zoxqmTcpSocket client,
                                       _zoxqmTcpSocket* server, zoxqmQueue queue) {
  for (;;) {
    struct pollfd p = {listener->socket, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return ZOXQMTCPSOCKET_WOULDBLOCK;
    const _zoxqmTcpSocketError e = _zoxqmTcpSocket_Accept(listener, server, queue);
    if (e != ZOXQMTCPSOCKET_OK) return e;
    sockaddr_storage mine{}, theirs{};
    socklen_t mineLen = sizeof mine, theirsLen = sizeof theirs;
    if (getsockname(client->socket, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0 ||
        getpeername((*server)->socket, reinterpret_cast<sockaddr*>(&theirs), &theirsLen) != 0 ||
        mine.ss_family != AF_INET || (mineLen == theirsLen && memcmp(&mine, &theirs, mineLen) == 0))
      return ZOXQMTCPSOCKET_OK;
    _zoxqmTcpSocket_Destroy(*server);
    *server = nullptr;
  }
}

// A connected pair: `client` made by connect, `server` by accept.
struct Pair {
  _zoxqmTcpSocket listener = nullptr;
  _zoxqmTcpSocket client = nullptr;
  _zoxqmTcpSocket server = nullptr;
  std::string dir;

  ~Pair() {
    _zoxqmTcpSocket_Destroy(client);
    _zoxqmTcpSocket_Destroy(server);
    _zoxqmTcpSocket_Destroy(listener);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Listens on loopback (TCP) or in a fresh directory (local), connects and
  // accepts; the client ends CONNECTED.
  void Connect(bool local, zoxqmQueue queue) {
    ASSERT_EQ(_zoxqmTcpSocket_CreateListen(&listener, ZOXQMTCPSOCKET_GUILD_NONE, queue,
                                           local ? ZOXQM_TRUE : ZOXQM_FALSE),
              ZOXQMTCPSOCKET_OK);
    ASSERT_EQ(_zoxqmTcpSocket_CreateConnect(&client, ZOXQMTCPSOCKET_GUILD_NONE, queue,
                                            local ? ZOXQM_TRUE : ZOXQM_FALSE),
              ZOXQMTCPSOCKET_OK);
    _zoxqmTcpSocketError e;
    if (local) {
      char tmpl[] = "/tmp/zoxqm-tcp-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      const std::string path = dir + "/ipc.test";
      ASSERT_EQ(_zoxqmTcpSocket_BindLocal(listener, path.c_str()), ZOXQMTCPSOCKET_OK);
      ASSERT_EQ(_zoxqmTcpSocket_Listen(listener), ZOXQMTCPSOCKET_OK);
      e = _zoxqmTcpSocket_ConnectLocal(client, path.c_str());
    } else {
      ASSERT_EQ(_zoxqmTcpSocket_BindInet(listener, Loopback(), 0, ZOXQM_TRUE), ZOXQMTCPSOCKET_OK);
      ASSERT_EQ(_zoxqmTcpSocket_Listen(listener), ZOXQMTCPSOCKET_OK);
      e = _zoxqmTcpSocket_ConnectInet(client, Loopback(), listener->boundPort);
    }
    ASSERT_TRUE(e == ZOXQMTCPSOCKET_OK || e == ZOXQMTCPSOCKET_WOULDBLOCK) << e;
    // accept() works before the client side has seen its completion.
    ASSERT_EQ(AcceptFrom(listener, client, &server, queue), ZOXQMTCPSOCKET_OK);
    if (queue == 2) {  // the IO thread completes it
      ASSERT_QM_OK(_zoxqmTcpSocket_WaitForConnectionComplete(client, 5));
    } else {
      ASSERT_TRUE(PumpUntil(client, [&] { return client->status != ZOXQMTCPSOCKET_PENDING; }));
    }
    ASSERT_EQ(client->status, ZOXQMTCPSOCKET_CONNECTED);
  }
};

}  // namespace zoxqm::tcp::testing
