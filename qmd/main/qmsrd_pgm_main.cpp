// qmsrd-pgm: the secure routing daemon over PGM, the routing daemon with the secure
// daemon's store and its checks of client sessions. Its clients connect
// over TLS; its configuration and users live in its store (-store).
#include "qmd/main/daemon_entry.h"
#include "qmd/router/router_manager.h"

int main(int argc, char** argv) {
  // The daemon core reaches the router through this table from start-up on.
  installRouterManager();
  return runDaemon(argc, argv);
}
