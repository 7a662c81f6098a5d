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
#include <cjson/cJSON.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "zox_wire.hpp"

namespace {

struct Connection {
  int fd;
  uint32_t id;
  std::mutex writeLock;
  void send(const std::string& frame) {
    std::lock_guard<std::mutex> hold(writeLock);
    (void)zoxwire::writeAll(fd, frame);
  }
};

std::string gUser, gPassword, gDescription;
std::set<std::string> gEndpoints;
std::mutex gLock;  // the tables below
std::map<uint32_t, std::shared_ptr<Connection>> gConnections;
// endpoint -> (connection id, subscriber id)
std::multimap<std::string, std::pair<uint32_t, uint32_t>> gSubscribers;
uint32_t gNextConnection = 1;

bool validKind(int k) { return (k >= 0 && k <= 11) || k == 2048; }

bool loadRealm(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  cJSON* root = cJSON_Parse(text.c_str());
  if (root == nullptr) return false;
  const cJSON* user = cJSON_GetObjectItemCaseSensitive(root, "user");
  const cJSON* password = cJSON_GetObjectItemCaseSensitive(root, "password");
  if (cJSON_IsString(user)) gUser = user->valuestring;
  if (cJSON_IsString(password)) gPassword = password->valuestring;
  cJSON* description = cJSON_CreateObject();
  cJSON* formats = cJSON_GetObjectItemCaseSensitive(root, "formats");
  cJSON* endpoints = cJSON_GetObjectItemCaseSensitive(root, "endpoints");
  bool ok = cJSON_IsArray(formats) && cJSON_IsArray(endpoints);
  const cJSON* f2 = nullptr;
  cJSON_ArrayForEach(f2, formats) {
    const cJSON* field = nullptr;
    cJSON_ArrayForEach(field, cJSON_GetObjectItemCaseSensitive(f2, "fields")) {
      const cJSON* k = cJSON_GetObjectItemCaseSensitive(field, "kind");
      if (!cJSON_IsNumber(k) || !validKind(k->valueint)) ok = false;
    }
  }
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, endpoints) {
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(e, "name");
    if (cJSON_IsString(name)) gEndpoints.insert(name->valuestring);
  }
  if (ok) {
    cJSON_AddItemToObject(description, "formats", cJSON_Duplicate(formats, 1));
    cJSON_AddItemToObject(description, "endpoints", cJSON_Duplicate(endpoints, 1));
    char* printed = cJSON_PrintUnformatted(description);
    gDescription = printed;
    free(printed);
  }
  cJSON_Delete(description);
  cJSON_Delete(root);
  return ok;
}

void publish(uint32_t from, const std::string& endpoint, std::string_view message) {
  std::vector<std::pair<std::shared_ptr<Connection>, uint32_t>> targets;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto range = gSubscribers.equal_range(endpoint);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.first == from) continue;
      auto c = gConnections.find(it->second.first);
      if (c != gConnections.end()) targets.emplace_back(c->second, it->second.second);
    }
  }
  for (auto& [c, sub] : targets) {
    zoxwire::Writer w('D');
    w.u32(sub).raw(message.data(), message.size());
    c->send(w.frame());
  }
}

void toInbox(const std::string& inbox, std::string_view message) {
  const size_t colon = inbox.find(':');
  if (colon == std::string::npos) return;
  const uint32_t conn = static_cast<uint32_t>(strtoul(inbox.c_str(), nullptr, 10));
  const uint32_t sub = static_cast<uint32_t>(strtoul(inbox.c_str() + colon + 1, nullptr, 10));
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto it = gConnections.find(conn);
    if (it == gConnections.end()) return;
    c = it->second;
  }
  zoxwire::Writer w('D');
  w.u32(sub).raw(message.data(), message.size());
  c->send(w.frame());
}

void serve(int fd) {
  auto c = std::make_shared<Connection>();
  c->fd = fd;
  char op = 0;
  std::string body;
  std::string user, password, application;
  if (!zoxwire::readFrame(fd, &op, &body) || op != 'H') {
    close(fd);
    return;
  }
  zoxwire::Reader r(body);
  if (!r.str(&user) || !r.str(&password) || !r.str(&application)) {
    close(fd);
    return;
  }
  if (!gUser.empty() && (user != gUser || password != gPassword)) {
    zoxwire::Writer w('X');
    w.str("Authentication failed for user '" + user + "'");
    c->send(w.frame());
    close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(gLock);
    c->id = gNextConnection++;
    gConnections[c->id] = c;
  }
  zoxwire::Writer welcome('W');
  welcome.u32(c->id).str(gDescription);
  c->send(welcome.frame());
  while (zoxwire::readFrame(fd, &op, &body)) {
    zoxwire::Reader in(body);
    uint32_t sub = 0;
    std::string name;
    if (op == 'S' && in.u32(&sub) && in.str(&name) && gEndpoints.count(name) != 0) {
      std::lock_guard<std::mutex> hold(gLock);
      gSubscribers.emplace(name, std::make_pair(c->id, sub));
    } else if (op == 'U' && in.u32(&sub)) {
      std::lock_guard<std::mutex> hold(gLock);
      for (auto it = gSubscribers.begin(); it != gSubscribers.end();)
        it = it->second == std::make_pair(c->id, sub) ? gSubscribers.erase(it) : std::next(it);
    } else if (op == 'P' && in.str(&name)) {
      publish(c->id, name, in.rest());
    } else if (op == 'I' && in.str(&name)) {
      toInbox(name, in.rest());
    }
  }
  {
    std::lock_guard<std::mutex> hold(gLock);
    gConnections.erase(c->id);
    for (auto it = gSubscribers.begin(); it != gSubscribers.end();)
      it = it->second.first == c->id ? gSubscribers.erase(it) : std::next(it);
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: vtq_realm <realm file> <socket path>\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!loadRealm(argv[1])) {
    fprintf(stderr, "vtq_realm: cannot read realm file %s\n", argv[1]);
    return 1;
  }
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  const std::string path = argv[2];
  if (path.size() >= sizeof a.sun_path) {
    fprintf(stderr, "vtq_realm: socket path too long\n");
    return 1;
  }
  memcpy(a.sun_path, path.data(), path.size());
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 64) != 0) {
    perror("vtq_realm");
    return 1;
  }
  // The daemons under test run as another user.
  chmod(path.c_str(), 0777);
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
