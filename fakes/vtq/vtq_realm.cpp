// vtq_realm: the stand-in VTQ realm server for the bridge's tests.
//
//   vtq_realm <realm file> <socket path>
//
// The realm file (JSON) names the formats with their typed fields, the
// endpoints with their send and receive switches and, optionally, the one
// user and password that may connect:
//   {"user": "u", "password": "p",
//    "formats": [{"name": "Quote", "fields": [{"name": "px", "kind": 3}]}],
//    "endpoints": [{"name": "quotes", "send": true, "receive": true}]}
// It serves the realm on the local socket (realm URL "vtq+unix://<path>")
// and writes "ready" on standard output once it listens. A publish on an
// endpoint goes to every subscriber of that endpoint on the other
// connections; a send to an inbox goes to that inbox's subscriber.
//
// A line "count" on standard input is answered with "open <endpoint
// subscribers> <inbox subscribers>", the subscribers open at that moment.
#include <signal.h>
#include <stdio.h>

#include <iostream>
#include <string>
#include <thread>

#include "realm_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: vtq_realm <realm file> <socket path>\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!vtqrealm::loadRealm(argv[1])) {
    fprintf(stderr, "vtq_realm: cannot read realm file %s\n", argv[1]);
    return 1;
  }
  const int listener = vtqrealm::listenOn(argv[2]);
  if (listener < 0) {
    perror("vtq_realm");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  std::thread([] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line != "count") continue;
      const auto [endpoints, inboxes] = vtqrealm::openSubscribers();
      printf("open %zu %zu\n", endpoints, inboxes);
      fflush(stdout);
    }
  }).detach();
  vtqrealm::acceptLoop(listener);
}
