// qmrd: the routing daemon, the communications daemon with the router
// manager. It needs a store file (-store), where its configuration lives.
#include "qmd/main/daemon_entry.h"
#include "qmd/router/router_manager.h"

int main(int argc, char** argv) { return runDaemon(argc, argv, installRouterManager); }
