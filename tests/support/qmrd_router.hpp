// A routing daemon for tests: qmrd from the build (QMD_PROGRAM) with its
// own store, prepared by the configuration tool (QMRD_CONFIG) before it
// starts.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qmd_fixture.hpp"

namespace qmtest {

// One qmrd with its store.
class QmrdRouter {
 public:
  explicit QmrdRouter(std::string name) : name_(std::move(name)) {}
  // Inside a network namespace (its TCP port is not reachable from here);
  // with `multicast` its networks may use multicast groups (hosts of a
  // switch).
  // `environment` ("NAME=value") is set for the daemon.
  QmrdRouter(std::string name, const std::string& ns, bool multicast = false,
             const std::vector<std::string>& environment = {})
      : name_(std::move(name)), daemon_(inNamespace(ns, multicast, environment), QMD_PROGRAM) {}

  const std::string& name() const { return name_; }
  QmdDaemon& daemon() { return daemon_; }

  // Writes the configuration lines into the store; false (with the tool's
  // output in *out) when a line failed.
  bool configure(const std::vector<std::string>& lines, std::string* out) {
    const std::string input = daemon_.dir() / "commands";
    {
      std::ofstream f(input);
      for (const std::string& l : lines) f << l << "\n";
    }
    const std::string command = std::string(QMRD_CONFIG) + " '" + store() + "' < '" + input +
                                "' 2>>'" + (daemon_.dir() / "config.log") + "'";
    FILE* p = popen(command.c_str(), "r");
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) *out += buf;
    const int raw = p != nullptr ? pclose(p) : -1;
    // The daemon drops to nobody when started as root.
    if (geteuid() == 0) (void)chown(store().c_str(), 65534, 65534);
    return raw != -1 && WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
  }

  bool start(const std::vector<std::string>& more = {}) {
    if (!started_) {
      daemon_.addArgs({"-store", store()});
      daemon_.addArgs(more);
      started_ = true;
    }
    return daemon_.start();
  }
  bool waitForLog(const std::string& text, double seconds = 90) const {
    return daemon_.waitForLog(text, seconds);
  }
  std::string log() const { return daemon_.log(); }
  size_t count(const std::string& text) const {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  std::string store() const { return daemon_.dir() / "store"; }

  // The last routing table the router logged (-debug 3): node -> {first
  // hop, cost}; empty before the first.
  using Table = std::map<std::string, std::pair<std::string, unsigned>>;
  Table lastRoutingTable() const { return lastRoutingTable(log(), name_); }
  static Table lastRoutingTable(const std::string& log, const std::string& router) {
    const std::string head = "0: Routing Table for " + router + ":";
    const size_t at = log.rfind(head);
    Table t;
    if (at == std::string::npos) return t;
    std::istringstream in(log.substr(at + head.size()));
    std::string line;
    static const std::regex row(R"(:\s+(\S+): through (\S+)\s*:\tcost = (\d+)\.$)");
    std::getline(in, line);  // the rest of the head line
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, row)) break;  // the empty line ends it
      t[m[1]] = {m[2], static_cast<unsigned>(std::stoul(m[3]))};
    }
    return t;
  }

 private:
  static QmdDaemon::Settings inNamespace(const std::string& ns, bool multicast,
                                         const std::vector<std::string>& environment) {
    QmdDaemon::Settings settings;
    settings.multicast = multicast;
    settings.command = {"ip", "netns", "exec", ns};
    if (!environment.empty()) {
      settings.command.push_back("env");
      settings.command.insert(settings.command.end(), environment.begin(), environment.end());
    }
    settings.expectTcp = false;
    return settings;
  }

  std::string name_;
  QmdDaemon daemon_;
  bool started_ = false;
};

// The name the zone of a border router's interface has now, from the
// router's log: made at "Zone up" for the interface whose BR name is
// `brName` ("i:/br:<router>:<border router>" with -descriptive), then
// renamed when the zone takes its designated router's name. Empty before
// the zone is up.
inline std::string borderZoneName(const std::string& log, const std::string& brName) {
  const std::regex up("Zone up: ([^,]+), " + brName + " ");
  static const std::regex renamed(R"(Changing zone name: old = ([^,]+), new = ([^ ]+)\.)");
  std::string zone;
  size_t at = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), up), end; it != end; ++it) {
    zone = (*it)[1];
    at = static_cast<size_t>(it->position());
  }
  for (std::sregex_iterator it(log.begin() + static_cast<long>(at), log.end(), renamed), end;
       it != end; ++it)
    if ((*it)[1] == zone) zone = (*it)[2];
  return zone;
}

// One step of a test whose steps run in order on one set of daemons: left
// out after a fatal failure, named in the failures it makes, its time
// printed.
inline void timedStep(const char* name, const std::function<void()>& body) {
  if (::testing::Test::HasFatalFailure()) return;
  SCOPED_TRACE(name);
  const auto start = std::chrono::steady_clock::now();
  body();
  std::printf("%s: %.1f s\n", name,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  std::fflush(stdout);
}

}  // namespace qmtest
