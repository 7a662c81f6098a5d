// qmcache_config: prepares a cache's store file for tests.
//
//   qmcache_config [-memory-only] STORE < commands
//
// Opens the store (qmcache must not be running on it), reads it as the
// cache does at start, runs one operation per line of its standard input
// through the cache's own calls and prints "<status> <text>" for each, then
// closes the store. The lines:
//   add SUBJECT replace|merge       remove SUBJECT
//   params NAME=VALUE ...           NAME: service network daemon ft weight
//                                   group ftservice ftnetwork hb act
//   user NAME CREDENTIAL            nouser
// The exit status is 0 when every line succeeded, else 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>

#include "qmcache/cache.h"
#include "zoxqm/library.h"
#include "zoxqm/status.h"

namespace {

// One "NAME=VALUE" of a params line; false for an unknown name.
bool setParam(const std::string& word) {
  const size_t eq = word.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = word.substr(0, eq);
  const std::string value = word.substr(eq + 1);
  CacheParams& p = gCache.params;
  if (name == "service")
    p.setText(CacheParams::kService, value);
  else if (name == "network")
    p.setText(CacheParams::kNetwork, value);
  else if (name == "daemon")
    p.setText(CacheParams::kDaemon, value);
  else if (name == "group")
    p.setText(CacheParams::kFtGroup, value);
  else if (name == "ftservice")
    p.setText(CacheParams::kFtService, value);
  else if (name == "ftnetwork")
    p.setText(CacheParams::kFtNetwork, value);
  else if (name == "ft")
    p.setFtEnabled(value == "1");
  else if (name == "weight")
    p.setFtWeight(static_cast<zoxqm_u16>(strtoul(value.c_str(), nullptr, 10)));
  else if (name == "hb")
    p.setHeartbeat(strtod(value.c_str(), nullptr));
  else if (name == "act")
    p.setActivation(strtod(value.c_str(), nullptr));
  else
    return false;
  return true;
}

int run(std::istringstream& in, char* text, size_t size) {
  std::string op;
  in >> op;
  if (op == "add") {
    std::string subject, mode;
    in >> subject >> mode;
    return cacheAddSubject(subject.c_str(), mode == "merge", text, size);
  }
  if (op == "remove") {
    std::string subject;
    in >> subject;
    return cacheRemoveSubject(subject.c_str(), text, size);
  }
  if (op == "params") {
    std::string word;
    while (in >> word)
      if (!setParam(word)) return ZOXQM_INVALID_ARG;
    return cacheParamsWrite();
  }
  if (op == "user") {
    std::string name, credential;
    in >> name >> credential;
    return cacheUserSet(name.c_str(), credential.c_str());
  }
  if (op == "nouser") return cacheUserRemove();
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  if (argc > 1 && strcmp(argv[1], "-memory-only") == 0) {
    gCache.memoryOnly = true;
    ++arg;
  }
  if (argc != arg + 1) {
    fprintf(stderr, "usage: %s [-memory-only] STORE < commands\n", argv[0]);
    return 2;
  }
  if (zoxqm_Open() != ZOXQM_OK) return 2;
  gCache.defaults = CacheParams::Defaults();
  gCache.params = gCache.defaults;
  gCache.idle = true;
  zoxqm_status s = cacheOpenStore(argv[arg]);
  if (s == ZOXQM_OK) s = cacheScanStore();
  if (s != ZOXQM_OK) {
    printf("%d open: %s %s\n", s, zoxqmStatus_GetText(s), gCache.scanError.c_str());
    return 1;
  }
  int failures = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::istringstream in(line);
    char text[512] = "";
    const int status = run(in, text, sizeof text);
    if (status != 0) ++failures;
    printf("%d %s\n", status, status == -1 ? "unknown line" : text);
    fflush(stdout);
  }
  cacheCloseStore();
  cacheClearEntries();
  zoxqm_Close();
  return failures == 0 ? 0 : 1;
}
