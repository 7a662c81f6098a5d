// The stand-in VTQ realm (fakes/vtq/vtq_realm) as a child process, serving
// a small realm for the bridge's tests on a local socket in a directory of
// its own. VTQ_REALM names the program.
//
//   qmtest::VtqRealm realm;                 // formats and endpoints below
//   ASSERT_TRUE(realm.start()) << realm.errorOutput();
//   realm.url()                              // "vtq+unix://<dir>/realm.sock"
//   realm.openInboxes()                      // inbox subscribers open at the realm
//   realm.openEndpointSubscribers()          // endpoint subscribers open there
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "child_process.hpp"
#include "qmd_fixture.hpp"

namespace qmtest {

// The realm of the tests: formats of every kind the bridge maps, and
// endpoints with each of the send and receive switches off.
inline const char* kTestRealm = R"({
  "user": "bridge", "password": "s3cret pass",
  "formats": [
    {"name": "Quote", "fields": [{"name": "px", "kind": 3}, {"name": "qty", "kind": 1},
                                 {"name": "sym", "kind": 5}]},
    {"name": "Types", "fields": [{"name": "l", "kind": 1}, {"name": "d", "kind": 3},
      {"name": "s", "kind": 5}, {"name": "o", "kind": 0}, {"name": "t", "kind": 10},
      {"name": "la", "kind": 2}, {"name": "da", "kind": 4}, {"name": "sa", "kind": 6},
      {"name": "sym", "kind": 5}, {"name": "odd", "kind": 7}]},
    {"name": "Req", "fields": [{"name": "sym", "kind": 5}, {"name": "px", "kind": 3},
                               {"name": "r", "kind": 9}]},
    {"name": "Trade", "fields": [{"name": "venue", "kind": 5}, {"name": "sym", "kind": 5},
                                 {"name": "px", "kind": 3}, {"name": "r", "kind": 9}]}
  ],
  "endpoints": [
    {"name": "q1", "send": true, "receive": true},
    {"name": "q2", "send": true, "receive": true},
    {"name": "noRecv", "send": true, "receive": false},
    {"name": "noSend", "send": false, "receive": true}
  ]
})";

class VtqRealm {
 public:
  explicit VtqRealm(std::string realm = kTestRealm) : realm_(std::move(realm)) {}
  ~VtqRealm() { stop(); }
  VtqRealm(const VtqRealm&) = delete;
  VtqRealm& operator=(const VtqRealm&) = delete;

  bool start() {
    std::ofstream(dir_ / "realm.json") << realm_;
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{VTQ_REALM, dir_ / "realm.json", socketPath()});
    std::string line;
    return process_->readLine(&line, 60) && line == "ready";
  }
  void stop(int sig = SIGTERM) {
    if (process_ == nullptr) return;
    ::kill(process_->pid(), sig);
    process_->wait(60);
    process_.reset();
  }
  // Stops or lets go of the realm server without ending it (SIGSTOP, SIGCONT).
  void signal(int sig) {
    if (process_ != nullptr) ::kill(process_->pid(), sig);
  }
  // The inbox subscribers open at the realm (-1 when it does not answer).
  long openInboxes() { return openSubscribers().second; }
  // The endpoint subscribers open at the realm (-1 when it does not answer).
  long openEndpointSubscribers() { return openSubscribers().first; }
  // Both counts: endpoint subscribers, inbox subscribers.
  std::pair<long, long> openSubscribers() {
    if (process_ == nullptr) return {-1, -1};
    process_->writeLine("count");
    std::string line;
    while (process_->readLine(&line, 60))
      if (line.rfind("open ", 0) == 0) {
        char* end = nullptr;
        const long endpoints = strtol(line.c_str() + 5, &end, 10);
        return {endpoints, strtol(end, nullptr, 10)};
      }
    return {-1, -1};
  }
  std::string socketPath() const { return dir_ / "realm.sock"; }
  std::string url() const { return "vtq+unix://" + socketPath(); }
  const SharedTestDir& dir() const { return dir_; }

 private:
  std::string realm_;
  SharedTestDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qmtest
