// The stand-in realm server's workings, shared by the vtq_realm program and
// the tests that host a realm in their own process: one process holds one
// realm (its tables are process-wide).
//
//   if (!vtqrealm::loadRealm(realmFile)) ...;
//   int listener = vtqrealm::listenOn(socketPath);   // -1 on failure
//   std::thread(vtqrealm::acceptLoop, listener).detach();
#pragma once

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
#include <vector>

#include "zox_wire.hpp"

namespace vtqrealm {

// One client's socket. The tables and the targets gathered by a publish share ownership, so the
// object outlives its removal from gConnections while another thread is still sending to it.
// Several serve threads may write to the same client, and writeLock keeps their frames from mixing
// on the stream.
struct Connection {
  int fd;
  uint32_t id;
  std::mutex writeLock;
  void send(const std::string& frame) {
    std::lock_guard<std::mutex> hold(writeLock);
    (void)zoxwire::writeAll(fd, frame);
  }
};

// Filled by loadRealm and then read by the serve threads without gLock, so loading has to be
// finished before acceptLoop starts. An empty gUser turns the login check off.
inline std::string gUser, gPassword, gDescription;
inline std::set<std::string> gEndpoints;
inline std::mutex gLock;  // the tables below
inline std::map<uint32_t, std::shared_ptr<Connection>> gConnections;
// endpoint -> (connection id, subscriber id)
inline std::multimap<std::string, std::pair<uint32_t, uint32_t>> gSubscribers;
// The open inbox subscribers: (connection id, subscriber id) -> inbox text.
inline std::map<std::pair<uint32_t, uint32_t>, std::string> gInboxes;
// Their texts -> (connection id, subscriber id).
inline std::map<std::string, std::pair<uint32_t, uint32_t>> gInboxTexts;
// Ids start at 1, so the 0 that toInbox parses from an inbox without digits before its colon
// matches no connection.
inline uint32_t gNextConnection = 1;

inline bool validKind(int k) { return (k >= 0 && k <= 11) || k == 2048; }

// Returns false when the file can't be read or parsed, when "formats" or "endpoints" is not an
// array, or when a field's kind is missing or refused by validKind. User, password and endpoint
// names may already be stored by then, so false means don't serve.
inline bool loadRealm(const char* path) {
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
    // Duplicates are added because root still owns the originals and both trees are deleted below.
    // The description goes to clients in the welcome frame, so it takes these two arrays and
    // leaves user and password out.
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

// Collects the targets under gLock and writes to them after releasing it, so a client that is slow
// to read doesn't block the tables. A connection with two subscribers on the endpoint gets two
// frames, each with its own subscriber id.
inline void publish(uint32_t from, const std::string& endpoint, std::string_view message) {
  std::vector<std::pair<std::shared_ptr<Connection>, uint32_t>> targets;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto range = gSubscribers.equal_range(endpoint);
    for (auto it = range.first; it != range.second; ++it) {
      // A publisher's own connection is passed over, even if it subscribes to the endpoint.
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

// An inbox is the text of an open inbox subscriber, or else
// "<any prefix><connection>:<subscriber>".
inline void toInbox(const std::string& inbox, std::string_view message) {
  uint32_t conn = 0, sub = 0;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> hold(gLock);
    // The exact text wins over the numeric form, so an inbox with a text of its own is found even
    // if that text happens to contain a colon.
    if (auto named = gInboxTexts.find(inbox); named != gInboxTexts.end()) {
      conn = named->second.first;
      sub = named->second.second;
    } else {
      const size_t colon = inbox.rfind(':');
      if (colon == std::string::npos || colon == 0) return;
      // Walks back over the digits before the last colon: in "abc12:7" the colon is at 5 and
      // digits stops at 3, giving connection 12 and subscriber 7.
      size_t digits = colon;
      while (digits > 0 && inbox[digits - 1] >= '0' && inbox[digits - 1] <= '9') --digits;
      conn = static_cast<uint32_t>(strtoul(inbox.c_str() + digits, nullptr, 10));
      sub = static_cast<uint32_t>(strtoul(inbox.c_str() + colon + 1, nullptr, 10));
    }
    auto it = gConnections.find(conn);
    if (it == gConnections.end()) return;
    c = it->second;
  }
  zoxwire::Writer w('D');
  w.u32(sub).raw(message.data(), message.size());
  c->send(w.frame());
}

// Closes an inbox subscriber's entries (under gLock); its text goes only
// while it still names this subscriber.
inline void forgetInbox(std::pair<uint32_t, uint32_t> id) {
  auto it = gInboxes.find(id);
  if (it == gInboxes.end()) return;
  if (auto named = gInboxTexts.find(it->second); named != gInboxTexts.end() && named->second == id)
    gInboxTexts.erase(named);
  // Erased last, because the text looked up above is stored in this entry.
  gInboxes.erase(it);
}

// Runs one client from login to hang-up on its own thread and closes fd on every way out. The
// first frame must be 'H' with user, password and application; the answer is 'X' with a reason, or
// 'W' with the connection id and realm description. Malformed requests and unknown ops after that
// are skipped without a reply.
inline void serve(int fd) {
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
    // A subscription to an endpoint the realm file doesn't name is dropped silently.
    if (op == 'S' && in.u32(&sub) && in.str(&name) && gEndpoints.count(name) != 0) {
      std::lock_guard<std::mutex> hold(gLock);
      gSubscribers.emplace(name, std::make_pair(c->id, sub));
    } else if (op == 'B' && in.u32(&sub) && in.str(&name)) {
      std::lock_guard<std::mutex> hold(gLock);
      gInboxes[std::make_pair(c->id, sub)] = name;
      // A later bind of the same text takes it over, and messages then go to the newer subscriber.
      gInboxTexts[name] = std::make_pair(c->id, sub);
    } else if (op == 'U' && in.u32(&sub)) {
      std::lock_guard<std::mutex> hold(gLock);
      forgetInbox(std::make_pair(c->id, sub));
      // The table is keyed by endpoint but 'U' carries just the subscriber id, so the whole table
      // is scanned.
      for (auto it = gSubscribers.begin(); it != gSubscribers.end();)
        it = it->second == std::make_pair(c->id, sub) ? gSubscribers.erase(it) : std::next(it);
    } else if (op == 'P' && in.str(&name)) {
      // Called without gLock, since publish and toInbox lock it themselves and std::mutex is not
      // recursive.
      publish(c->id, name, in.rest());
    } else if (op == 'I' && in.str(&name)) {
      toInbox(name, in.rest());
    }
  }
  {
    // The entries go before fd is closed, so that no later lookup finds a descriptor number the
    // system may have reused.
    std::lock_guard<std::mutex> hold(gLock);
    gConnections.erase(c->id);
    for (auto it = gSubscribers.begin(); it != gSubscribers.end();)
      it = it->second.first == c->id ? gSubscribers.erase(it) : std::next(it);
    // Keys sort by connection first, so this connection's inboxes are adjacent, starting at
    // subscriber 0. The iterator moves on before forgetInbox erases the entry it pointed to.
    for (auto it = gInboxes.lower_bound(std::make_pair(c->id, 0u));
         it != gInboxes.end() && it->first.first == c->id;)
      forgetInbox((it++)->first);
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

// A listening local socket at `path` (replacing what is there), open to
// every user: the daemons under test run as another one. -1 on failure.
inline int listenOn(const std::string& path) {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, which leaves room for the terminating zero that the
  // cleared struct provides.
  if (path.size() >= sizeof a.sun_path) return -1;
  memcpy(a.sun_path, path.data(), path.size());
  // bind fails if the path already exists, for example as a socket left by an earlier run.
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 64) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  // Done after bind, which creates the socket file with the umask applied; on Linux, connecting
  // needs write permission on it.
  chmod(path.c_str(), 0777);
  return listener;
}

// The subscribers open at the realm: on endpoints, and on inboxes.
inline std::pair<size_t, size_t> openSubscribers() {
  // Both sizes are read under one lock, so they describe the same moment.
  std::lock_guard<std::mutex> hold(gLock);
  return {gSubscribers.size(), gInboxes.size()};
}

// Serves every connection on a thread of its own; never returns.
inline void acceptLoop(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // serve takes over fd. A failed accept is skipped and the loop tries again.
    if (fd >= 0) std::thread(serve, fd).detach();
  }
}

}  // namespace vtqrealm
