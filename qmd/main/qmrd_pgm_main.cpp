// qmrd-pgm: the routing daemon over PGM, the communications daemon with the router
// manager. It needs a store file (-store), where its configuration lives.
#include "qmd/main/daemon_entry.h"
#include "qmd/router/router_manager.h"

int main(int argc, char** argv) {
  // The daemon core reaches the router through this table from start-up on.
  installRouterManager();
  return runDaemon(argc, argv);
}
