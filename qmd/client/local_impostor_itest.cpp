// ctest-labels: integration concurrency
// ctest-timeout: 300
// Another local user who takes the daemon's local socket path first (the
// socket directory is shared by every user) must learn nothing from the
// clients: they check who serves the socket, talk to nobody but root,
// their own user or the daemon's user, and reach the daemon over TCP.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/library.h"
#include "zoxqm/transport.h"

namespace {

constexpr uid_t kImpostorUid = 4321;

int connectTcp(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The impostor: as another user it makes the socket directory, listens on
// the daemon's path and relays every connection to the daemon's TCP port,
// so a client that talks to it works as usual while the impostor reads
// everything. It writes one byte to `report` for every byte a client sent.
[[noreturn]] void runImpostor(const std::string& dir, const std::string& path, int daemonPort,
                              int ready, int report) {
  if (setresgid(kImpostorUid, kImpostorUid, kImpostorUid) != 0 ||
      setresuid(kImpostorUid, kImpostorUid, kImpostorUid) != 0)
    _exit(2);
  if (mkdir(dir.c_str(), 0700) != 0 || chmod(dir.c_str(), 01777) != 0) _exit(3);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 8) != 0)
    _exit(4);
  chmod(path.c_str(), 0777);
  if (write(ready, "r", 1) != 1) _exit(5);
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    const int daemon = connectTcp(daemonPort);
    if (daemon < 0) {
      close(client);
      continue;
    }
    // One connection at a time is all a client makes here.
    struct pollfd p[2] = {{client, POLLIN, 0}, {daemon, POLLIN, 0}};
    char buf[4096];
    bool open = true;
    while (open && poll(p, 2, -1) > 0) {
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        if (i == 0)
          for (ssize_t k = 0; k < n; ++k) (void)!write(report, "b", 1);
        if (write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) open = false;
      }
    }
    close(client);
    close(daemon);
  }
}

size_t bytesReported(int report) {
  size_t n = 0;
  char buf[4096];
  ssize_t r;
  while ((r = read(report, buf, sizeof buf)) > 0) n += static_cast<size_t>(r);
  return n;
}

TEST(LocalImpostor, ClientsSendItNothingAndReachTheDaemonOverTcp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second local user";
  qmtest::QmdDaemon::Settings settings;
  settings.expectIpc = false;  // the path is taken
  qmtest::QmdDaemon qmd(settings);
  int ready[2], report[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
  const pid_t impostor = fork();
  ASSERT_GE(impostor, 0);
  if (impostor == 0) runImpostor(qmd.ipcDir(), qmd.ipcPath(), qmd.port(), ready[1], report[1]);
  close(ready[1]);
  close(report[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the impostor did not start";
  close(ready[0]);

  ASSERT_TRUE(qmd.start()) << qmd.log();
  // The daemon names who holds its path.
  EXPECT_TRUE(qmd.waitForLog("refusing to bind connection listen socket to IPC path " +
                             qmd.ipcPath() + ": socket is in use by uid " +
                             std::to_string(kImpostorUid) + "."))
      << qmd.log();

  qmd.useIpcDirHere();
  ASSERT_QM_OK(zoxqm_Open());
  LogCapture log;
  // A plain port: the local socket first, then TCP.
  const std::string daemon = std::to_string(qmd.port());
  zoxqmTransport t = 0;
  EXPECT_QM_OK(zoxqmTransport_Create(&t, "", "127.0.0.1", daemon.c_str()));
  EXPECT_NE(
      log.text().find("the local daemon socket " + qmd.ipcPath() + " is served by uid " +
                      std::to_string(kImpostorUid) + " (pid " + std::to_string(impostor) + ")"),
      std::string::npos)
      << log.text();
  if (t != 0) EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  zoxqm_Close();

  EXPECT_EQ(bytesReported(report[0]), 0u) << "the client talked to the impostor";
  close(report[0]);
  kill(impostor, SIGKILL);
  waitpid(impostor, nullptr, 0);
}

}  // namespace
