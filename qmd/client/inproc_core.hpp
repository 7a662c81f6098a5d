// The daemon core in a test or benchmark process, as far as client
// sessions need it: the library opened with the daemon's hooks (in-process
// links included), a loopback interface table, the in-memory multicast
// stand-in, client delivery and the TCP client listener on `port`. Clients
// use the loopback network "127.0.0.1", so nothing leaves the host; link
// clients reach the daemon with the text linkSpec() returns.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "qmd/client/client_listener.h"
#include "qmd/client/client_steps.h"
#include "qmd/client/client_table.h"
#include "qmd/client/internal_client.h"
#include "qmd/daemon/daemon_library.h"
#include "qmd/daemon/daemon_steps.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/mcast/null_module.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/udp/interfaces.h"
#include "qmd/udp/receive_ports.h"
#include "zoxqm/library.h"

class InProcessCore {
 public:
  // 0, or the step that failed.
  zoxqm_status open() {
    DaemonLifecycle lifecycle{};
    lifecycle.internalLink = inProcessLinkOps();
    lifecycle.internalDaemonId = daemonIdOfTransport;
    installDaemonLibraryHooks(lifecycle);
    zoxqm_status s = zoxqm_Open();
    if (s != ZOXQM_OK) return s;
    opened_ = true;
    resetDaemonOptions();
    gDaemonOptions.reliability = 60;
    gDaemonOptions.maxConsumerBuffer = 64u << 20;
    const InterfaceEntry lo = {"lo", inet_addr("127.0.0.0"), inet_addr("127.0.0.1"),
                               inet_addr("127.255.255.255"), inet_addr("255.0.0.0")};
    if (setInterfaceTable(&lo, 1) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
    gDaemon.hostAddress = inet_addr("127.0.0.1");
    gDaemon.servicePort = htons(7500);
    gDaemon.shuttingDown = false;
    installMcastModule(&module_);
    setUdpSocketsEnabled(false);
    if ((s = createDaemonTables()) != ZOXQM_OK) return s;
    installClientDelivery();
    // The port is free when picked but given back: a test running beside
    // this one may take it first, so a failed bind picks again.
    for (int tries = 1;; ++tries) {
      listen_ = std::to_string(freePort());
      gDaemonOptions.listenSpec = listen_.c_str();
      s = openTcpClientListener(0);
      if (s != ZOXQM_OS_ERROR || tries == 5) return s;
    }
  }
  // What the daemon's shutdown and release do for these parts.
  void close() {
    if (!opened_) return;
    closeClientListeners();
    endEveryClientSession();
    destroyAllServices();
    closeAllNetworks();
    zoxqm_Close();
    releaseClientDelivery();
    releaseClientTable();
    freeDaemonTables();
    installMcastModule(nullptr);
    setUdpSocketsEnabled(true);
    freeInterfaces();
    removeDaemonLibraryHooks();
    opened_ = false;
  }
  ~InProcessCore() { close(); }
  std::string linkSpec() const { return "tcp:127.0.0.1:" + listen_; }

 private:
  // A loopback port nothing listens on (the system's pick, given back).
  static int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
  }

  McastNullModule module_;
  std::string listen_;
  bool opened_ = false;
};
