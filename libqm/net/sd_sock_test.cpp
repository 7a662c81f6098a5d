// Tests of the socket descriptor helpers and gather lists.

#include "libqm/net/sd_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "libqm/net/sd_sockvec.h"
#include "qm_test.hpp"

namespace {

// Exercises the gather list and the descriptor helpers against real kernel sockets, with all
// traffic over loopback in a single thread. Each network test binds to port 0 first, so the kernel
// picks a free port that later steps connect or send to, and results are checked by asking the
// kernel directly. Most descriptors sit in a small owner that closes them at scope end unless the
// number is negative. Buffer sizing and the keep-alive variable are process-wide state, so the
// tests that touch them put them in a known condition and clear them again.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor number twice, the second time perhaps hitting an
  // unrelated socket.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

zoxqm_ipaddr32 loopback() { return htonl(INADDR_LOOPBACK); }

TEST(SocketVector, KeepsOneSpareEntryAndDoublesWhenFull) {
  _zoxqmSocketVector sv = _zoxqmSocketVector_Create(4);
  ASSERT_NE(sv, nullptr);
  char b[4];
  for (int i = 0; i < 3; i++) ASSERT_TRUE(_zoxqmSocketVector_Add(sv, b, 1));
  EXPECT_EQ(sv->nA, 4u);
  // With capacity 4 and three entries one slot is spare; this add would use it up, so the capacity
  // doubles to 8.
  ASSERT_TRUE(_zoxqmSocketVector_Add(sv, b, 1));
  EXPECT_EQ(sv->nA, 8u);
  EXPECT_EQ(sv->nU, 4u);
  EXPECT_EQ(sv->nB, 4u);
  _zoxqmSocketVector_Destroy(sv);
  _zoxqmSocketVector_Destroy(nullptr);
}

TEST(SocketVector, RemoveBytesConsumesWholeAndPartialEntries) {
  struct Case {
    const char* name;
    zoxqm_u32 bytes;
    zoxqm_u32 wantDropped;
    zoxqm_u32 wantEntries;
    zoxqm_u32 wantBytes;
    int firstBuffer;  // index of the buffer the first entry points into
    zoxqm_u32 firstOffset;
  };
  // The list holds 4 + 4 + 8 = 16 bytes. Removing 10 uses up both 4-byte entries and 2 bytes of
  // the third, so 2 entries are dropped, 6 bytes remain and the first entry starts at d + 2. A
  // firstBuffer of -1 skips the pointer check because no entry is left.
  const Case cases[] = {
      {"nothing", 0, 0, 3, 16, 0, 0},
      {"inside the first", 3, 0, 3, 13, 0, 3},
      {"exactly the first", 4, 1, 2, 12, 1, 0},
      {"into the third", 10, 2, 1, 6, 2, 2},
      {"all", 16, 3, 0, 0, -1, 0},
      {"more than all", 20, 3, 0, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char a[4], b[4], d[8];
    char* bufs[] = {a, b, d};
    _zoxqmSocketVector sv = _zoxqmSocketVector_Create(4);
    ASSERT_NE(sv, nullptr);
    ASSERT_TRUE(_zoxqmSocketVector_Add(sv, a, 4));
    ASSERT_TRUE(_zoxqmSocketVector_Add(sv, b, 4));
    ASSERT_TRUE(_zoxqmSocketVector_Add(sv, d, 8));
    EXPECT_EQ(_zoxqmSocketVector_RemoveBytes(sv, c.bytes), c.wantDropped);
    EXPECT_EQ(sv->nU, c.wantEntries);
    EXPECT_EQ(sv->nB, c.wantBytes);
    if (c.firstBuffer >= 0) {
      EXPECT_EQ(sv->va[0].iov_base, bufs[c.firstBuffer] + c.firstOffset);
    }
    // The lengths must still add up to nB, which fails if a partly consumed entry has its pointer
    // advanced but not its length reduced.
    zoxqm_u32 sum = 0;
    for (zoxqm_u32 i = 0; i < sv->nU; i++) sum += static_cast<zoxqm_u32>(sv->va[i].iov_len);
    EXPECT_EQ(sum, sv->nB);
    _zoxqmSocketVector_Destroy(sv);
  }
}

TEST(SocketVector, RemoveMovesTheRestToTheFront) {
  _zoxqmSocketVector sv = _zoxqmSocketVector_Create(2);
  char x[10];
  for (int i = 0; i < 5; i++) ASSERT_TRUE(_zoxqmSocketVector_Add(sv, x + i, i + 1));
  // Entry i has length i + 1, so dropping two removes 1 + 2 bytes and leaves 3 + 4 + 5.
  _zoxqmSocketVector_Remove(sv, 2);
  EXPECT_EQ(sv->nU, 3u);
  EXPECT_EQ(sv->nB, 3u + 4 + 5);
  EXPECT_EQ(sv->va[0].iov_base, x + 2);
  // Asking for 7 with only 3 left empties the list.
  _zoxqmSocketVector_Remove(sv, 7);
  EXPECT_EQ(sv->nU, 0u);
  EXPECT_EQ(sv->nB, 0u);
  _zoxqmSocketVector_Destroy(sv);
}

TEST(Socket, ValidityAndBlockingMode) {
  EXPECT_FALSE(_zoxqmSocket_IsValid(-1));
  // Held as a plain int because the test closes it midway and then probes the stale number; an Fd
  // would close it again.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(_zoxqmSocket_IsValid(fd));
  EXPECT_EQ(_zoxqmSocket_SetBlockingMode(fd, ZOXQM_FALSE), 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(_zoxqmSocket_SetBlockingMode(fd, ZOXQM_TRUE), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
  EXPECT_FALSE(_zoxqmSocket_IsValid(fd));
  EXPECT_EQ(_zoxqmSocket_SetBlockingMode(fd, ZOXQM_TRUE), -1);
}

int keepalive(int fd) {
  // Starts at -1 so that a failed getsockopt cannot pass for off or on.
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
  return v;
}

TEST(Socket, KeepaliveHonoursTheDisableVariable) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(s.fd, 0);
  unsetenv("ZOXQM_DISABLE_SO_KEEPALIVE");
  EXPECT_EQ(_zoxqmSocket_SetKeepaliveMode(s.fd, ZOXQM_TRUE), 0);
  EXPECT_EQ(keepalive(s.fd), 1);
  EXPECT_EQ(_zoxqmSocket_SetKeepaliveMode(s.fd, ZOXQM_FALSE), 0);
  EXPECT_EQ(keepalive(s.fd), 0);
  // An empty value still counts as set. The option is off at this point, so a return of 0 with
  // keep-alive still 0 shows that setsockopt was skipped.
  setenv("ZOXQM_DISABLE_SO_KEEPALIVE", "", 1);
  EXPECT_EQ(_zoxqmSocket_SetKeepaliveMode(s.fd, ZOXQM_TRUE), 0);
  EXPECT_EQ(keepalive(s.fd), 0);
  // Must come before the next call, which would otherwise return 0 without ever looking at the bad
  // descriptor.
  unsetenv("ZOXQM_DISABLE_SO_KEEPALIVE");
  EXPECT_EQ(_zoxqmSocket_SetKeepaliveMode(-1, ZOXQM_TRUE), -1);
}

int bufSize(int fd, int opt) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, SOL_SOCKET, opt, &v, &len);
  // Halved as in the library, because Linux reports double the size granted.
  return v / 2;
}

TEST(Socket, BufferEnlargementRemembersWhatTheSystemGranted) {
  __zoxqmSocket_ResetBufferSizing();
  Fd a(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  Fd b(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  // Read before any enlargement, since the library records its default from the first socket it
  // sizes in a direction.
  const int freshSize = bufSize(a.fd, SO_RCVBUF);
  // With a default of 16 MB or more no enlargement happens and the largest size would stay -1.
  ASSERT_LT(freshSize, 0x1000000);

  // The first enlargement asks for 16 MB; the system may grant less (the
  // unprivileged limit), and what it granted is remembered.
  const zoxqm_i32 largest = _zoxqmSocket_GetMaximumBufferSize(a.fd, ZOXQM_TRUE);
  EXPECT_GT(largest, 0);
  EXPECT_EQ(largest, bufSize(a.fd, SO_RCVBUF));
  // This call enlarges again, but the default was stored the first time, so it still matches the
  // fresh size and not the current one.
  EXPECT_EQ(_zoxqmSocket_GetDefaultBufferSize(a.fd, ZOXQM_TRUE), freshSize);

  // Another socket gets the remembered size at once.
  EXPECT_TRUE(_zoxqmSocket_SetMaximumBufferSize(b.fd, ZOXQM_TRUE));
  EXPECT_EQ(bufSize(b.fd, SO_RCVBUF), largest);

  // The send direction is sized apart.
  EXPECT_GT(_zoxqmSocket_GetMaximumBufferSize(a.fd, ZOXQM_FALSE), 0);

  // A target size replaces the 16 MB probe.
  EXPECT_QM_STATUS(_zoxqmSocket_SetTargetMaximumBufferSize(-1), ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(_zoxqmSocket_SetTargetMaximumBufferSize(65536));
  // The target overwrites the remembered size, even when that was larger.
  EXPECT_EQ(_zoxqmSocket_GetMaximumBufferSize(b.fd, ZOXQM_TRUE), 65536);
  EXPECT_EQ(bufSize(b.fd, SO_RCVBUF), 65536);

  EXPECT_FALSE(_zoxqmSocket_SetMaximumBufferSize(-1, ZOXQM_TRUE));
  __zoxqmSocket_ResetBufferSizing();
}

zoxqm_ipport16 boundPort(int fd) {
  struct sockaddr_in sa;
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
  return sa.sin_port;
}

TEST(Socket, BindFallsBackToAFreePortOnlyWhenAsked) {
  Fd first(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  zoxqm_ipport16 taken = 0;
  ASSERT_TRUE(_zoxqm_Bind(first.fd, loopback(), 0, &taken));
  ASSERT_NE(taken, 0);
  EXPECT_EQ(taken, boundPort(first.fd));
  ASSERT_EQ(listen(first.fd, 4), 0);

  Fd strict(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Without a place to store the port there is no fallback, so the address conflict is reported as
  // failure.
  EXPECT_FALSE(_zoxqm_Bind(strict.fd, loopback(), taken, nullptr));

  Fd lenient(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  zoxqm_ipport16 got = 0;
  // The first bind fails and leaves the socket unbound, so the second attempt with port 0 can
  // succeed.
  EXPECT_TRUE(_zoxqm_Bind(lenient.fd, loopback(), taken, &got));
  EXPECT_NE(got, taken);
  EXPECT_EQ(got, boundPort(lenient.fd));

  Fd zero(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(_zoxqm_Bind(zero.fd, loopback(), 0, nullptr));
}

TEST(Socket, AcceptAndConnect) {
  Fd l(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  zoxqm_ipport16 port = 0;
  ASSERT_TRUE(_zoxqm_Bind(l.fd, loopback(), 0, &port));
  // The backlog lets the connect below complete before accept is called, so one thread can play
  // both sides.
  ASSERT_EQ(listen(l.fd, 4), 0);
  Fd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(_zoxqm_Connect(c.fd, loopback(), port));
  int a = -1;
  struct sockaddr_in peer;
  ASSERT_TRUE(_zoxqm_Accept(l.fd, &a, &peer));
  Fd accepted(a);
  EXPECT_NE(fcntl(a, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(peer.sin_addr.s_addr, loopback());
  EXPECT_EQ(peer.sin_port, boundPort(c.fd));
  // c is connected, not listening, so accept fails; a is written only on success and keeps its
  // value.
  EXPECT_FALSE(_zoxqm_Accept(c.fd, &a, nullptr));

  // Nothing listens on a closed port.
  Fd gone(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  zoxqm_ipport16 free = 0;
  ASSERT_TRUE(_zoxqm_Bind(gone.fd, loopback(), 0, &free));
  close(gone.fd);
  // The next socket may well reuse this number, and the destructor would then close it a second
  // time.
  gone.fd = -1;
  Fd c2(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(_zoxqm_Connect(c2.fd, loopback(), free));
}

TEST(Socket, RecvMsgReportsSourceAndDestination) {
  Fd r(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  zoxqm_ipport16 port = 0;
  // Bound to any address, so the destination checked below has to come from the packet itself.
  ASSERT_TRUE(_zoxqm_Bind(r.fd, htonl(INADDR_ANY), 0, &port));
  int on = 1;
  // Without this option no IP_PKTINFO message arrives and dst would stay 0.
  ASSERT_EQ(setsockopt(r.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
  zoxqm_ipport16 sport = 0;
  ASSERT_TRUE(_zoxqm_Bind(s.fd, loopback(), 0, &sport));
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = loopback();
  to.sin_port = port;
  ASSERT_EQ(sendto(s.fd, "hello", 5, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to), 5);
  char buf[16];
  struct sockaddr_in from;
  zoxqm_ipaddr32 dst = 0;
  ASSERT_EQ(_zoxqmSocket_RecvMsg(r.fd, buf, sizeof buf, &from, &dst), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(from.sin_port, sport);
  EXPECT_EQ(dst, loopback());
  EXPECT_EQ(_zoxqmSocket_RecvMsg(-1, buf, sizeof buf, nullptr, nullptr), -1);
}

}  // namespace
