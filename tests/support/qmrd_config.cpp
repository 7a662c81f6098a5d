// qmrd_config: prepares a routing daemon's store file for tests.
//
//   qmrd_config STORE < commands
//
// Opens the store (qmrd must not be running on it), starts the router
// manager under -idle, which replays what the file holds, runs one
// configuration operation per line of its standard input and prints
// "<status> <error text>" for each, then stops the manager (the records
// stay). A word "-" stands for none. The lines:
//   router NAME                     norouter NAME
//   border NAME                     a border router (the only router)
//   neighbor ROUTER NAME HOST RPORT IFACE LPORT COST SSL COMPR [PEERPEM]
//                                   (NAME "-": a seek-any neighbour;
//                                   PEERPEM: a file with the certificate
//                                   the neighbour must show)
//   noneighbor ROUTER NAME
//   acceptany ROUTER IFACE PORT COST COMPR    noacceptany ROUTER
//   limit ROUTER KB
//   lan ROUTER LAN SERVICE NETWORK COST [ha]  nolan ROUTER LAN
//   import ROUTER LAN SUBJECT WEIGHT          noimport ROUTER LAN SUBJECT
//   export ROUTER LAN SUBJECT                 noexport ROUTER LAN SUBJECT
//   logging FLAGS
//   policy ROUTER FROM TO SUBJECT [beforeborder]
//   nopolicy ROUTER FROM TO SUBJECT
//   cert PEMFILE PASS               the certificate of slot 0 (and so of the
//                                   router links) with its encrypted key
// The exit status is 0 when every line succeeded, else 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "libqm/store/dr.h"
#include "qmd/admin/admin_users.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/secure/cert_holder.h"
#include "zoxqm/library.h"
#include "zoxqm/status.h"

namespace {

const char* word(const std::vector<std::string>& w, size_t i) {
  if (i >= w.size() || w[i] == "-") return nullptr;
  return w[i].c_str();
}
zoxqm_u32 number(const std::vector<std::string>& w, size_t i) {
  const char* t = word(w, i);
  return t != nullptr ? static_cast<zoxqm_u32>(strtoul(t, nullptr, 10)) : 0;
}
zoxqm_u16 port(const std::vector<std::string>& w, size_t i) {
  return static_cast<zoxqm_u16>(number(w, i));
}

// A whole file, or "" when it cannot be read.
std::string fileText(const char* path) {
  if (path == nullptr) return "";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool gHolderMade = false;

// One line: its status, or -1 for a line that names no operation.
int run(const std::vector<std::string>& w, char* buf, size_t size) {
  const std::string& op = w[0];
  auto need = [&](size_t n) { return w.size() >= n; };
  if (op == "router" && need(2)) return addRouter(word(w, 1), 0, buf, size);
  if (op == "border" && need(2)) return addRouter(word(w, 1), 1, buf, size);
  if (op == "norouter" && need(2)) return removeRouter(word(w, 1));
  if (op == "neighbor" && need(10)) {
    const std::string peer = fileText(word(w, 10));
    return addNeighbor(word(w, 1), word(w, 2), word(w, 3), port(w, 4), word(w, 5), port(w, 6),
                       number(w, 7), number(w, 8) != 0, peer.empty() ? nullptr : peer.c_str(),
                       number(w, 9) != 0, false, buf, size);
  }
  if (op == "cert" && need(3)) {
    if (!gHolderMade) {
      const zoxqm_status s = certHolderInit(gDaemon.store, nullptr, "");
      if (s != ZOXQM_OK) return s;
      gHolderMade = true;
    }
    return certHolderSetFromFile(0, word(w, 1), word(w, 2), buf, size);
  }
  if (op == "noneighbor" && need(3)) return removeNeighbor(word(w, 1), word(w, 2));
  if (op == "acceptany" && need(6))
    return enableAcceptAny(word(w, 1), word(w, 2), port(w, 3), number(w, 4), number(w, 5) != 0, buf,
                           size);
  if (op == "noacceptany" && need(2)) return disableAcceptAny(word(w, 1));
  if (op == "limit" && need(3)) return setNeighborBufferLimit(word(w, 1), word(w, 2), buf, size);
  if (op == "lan" && need(6))
    return addLocalNetwork(word(w, 1), word(w, 2), word(w, 3), word(w, 4),
                           w.size() > 6 && w[6] == "ha", number(w, 5), false, buf, size);
  if (op == "nolan" && need(3)) return removeLocalNetwork(word(w, 1), word(w, 2));
  if (op == "import" && need(5))
    return addImportSubject(word(w, 1), word(w, 2), word(w, 3), number(w, 4), buf, size);
  if (op == "noimport" && need(4)) return removeImportSubject(word(w, 1), word(w, 2), word(w, 3));
  if (op == "export" && need(4))
    return addExportSubject(word(w, 1), word(w, 2), word(w, 3), buf, size);
  if (op == "noexport" && need(4)) return removeExportSubject(word(w, 1), word(w, 2), word(w, 3));
  if (op == "logging" && need(2)) return setLoggingFlags(number(w, 1), buf, size);
  if (op == "policy" && need(5))
    return setBorderPolicy(word(w, 1), word(w, 2), word(w, 3), word(w, 4), true,
                           w.size() > 5 && w[5] == "beforeborder", 0, buf, size);
  if (op == "nopolicy" && need(5))
    return setBorderPolicy(word(w, 1), word(w, 2), word(w, 3), word(w, 4), false, false, 0, buf,
                           size);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s STORE < commands\n", argv[0]);
    return 2;
  }
  if (zoxqm_Open() != ZOXQM_OK) return 2;
  gDaemonOptions.idle = true;
  resetAdminUsers();
  zoxqm_status s = _zoxqmDr_Open(&gDaemon.store, argv[1], ZOXQM_DR_CREATE | ZOXQM_DR_SYNC);
  if (s != ZOXQM_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], zoxqmStatus_GetText(s));
    zoxqm_Close();
    return 2;
  }
  // The administrators' record holds the logging flags.
  s = _zoxqmDr_Scan(gDaemon.store, onStoreRecord, nullptr);
  if (s == ZOXQM_OK) s = rmanInit();
  int failed = s != ZOXQM_OK;
  std::string line;
  while (s == ZOXQM_OK && std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty() || words[0][0] == '#') continue;
    char buf[1024] = "";
    const int status = run(words, buf, sizeof buf);
    if (status == -1) {
      printf("? unknown line: %s\n", line.c_str());
      failed = 1;
    } else {
      printf("%d %s\n", status, buf);
      if (status != 0) failed = 1;
    }
    fflush(stdout);
  }
  rmanShutdown();
  rmanFree();
  if (gHolderMade) {
    certHolderDetachStore();
    certHolderClose();
  }
  if (gDaemon.store != nullptr) (void)_zoxqmDr_Close(gDaemon.store);
  gDaemon.store = nullptr;
  zoxqm_Close();
  return failed;
}
