// Tests of NGDP broadcasts between hosts: hosts made of network namespaces
// joined by a switch, a qmd from the build on each (a port and a
// local-socket directory of its own), and the example programs as each
// daemon's clients. A test program using it defines QMD_PROGRAM,
// QM_LISTENER and QM_SENDER.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "netns.hpp"

namespace bcasthosts {

namespace fs = std::filesystem;
using qmtest::ChildProcess;

const char* const kService = "7600";
const char* const kNetwork = "eth0;239.77.1.1;239.77.1.1";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hosts with a qmd each; the programs of a host talk to its daemon only
// (a port and a local-socket directory of its own).
class Hosts {
 public:
  explicit Hosts(int count, int subnet) {
    namespaces_ = harness_.addSwitchedHosts(count, subnet);
    char tmpl[] = "/tmp/qmd_bcast_XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 01777);
  }
  ~Hosts() {
    daemons_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return !namespaces_.empty(); }
  qmtest::NetnsHarness& harness() { return harness_; }
  // The namespace of daemon i: its own host, unless it was placed on
  // another's (daemons sharing a port).
  const std::string& ns(int i) const {
    auto it = placed_.find(i);
    return namespaces_[static_cast<size_t>(it != placed_.end() ? it->second : i)];
  }
  void place(int daemon, int host) { placed_[daemon] = host; }
  std::string log(int i) const { return (dir_ / ("qmd" + std::to_string(i) + ".log")).string(); }
  std::string daemon(int i) const { return "tcp:" + std::to_string(7700 + i); }
  std::vector<std::string> env(int i) const {
    const fs::path ipc = dir_ / ("ipc" + std::to_string(i));
    fs::create_directories(ipc);
    chmod(ipc.c_str(), 01777);
    return {"ZOXQM_IPC_DIR=" + ipc.string()};
  }

  // Starts host i's daemon and waits until it is up.
  void start(int i, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {
        "ip",          "netns",    "exec", ns(i),     QMD_PROGRAM,
        "-foreground", "-logfile", log(i), "-listen", std::to_string(7700 + i)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto d = std::make_unique<ChildProcess>(argv, env(i));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(qmtest::catchesSignal(d->pid(), SIGTERM) &&
             readFile(log(i)).find("Command line") != std::string::npos) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(qmtest::catchesSignal(d->pid(), SIGTERM)) << readFile(log(i));
    daemons_[i] = std::move(d);
  }

  // Stops host i's daemon (SIGTERM) and waits for it.
  void stop(int i) {
    auto it = daemons_.find(i);
    if (it == daemons_.end()) return;
    kill(it->second->pid(), SIGTERM);
    it->second->wait(60);
    daemons_.erase(it);
    // A new start waits for its own start-up lines.
    std::error_code ec;
    fs::rename(log(i), log(i) + ".before", ec);
  }

  // A listener on host i, returned once its subscription is in place.
  std::unique_ptr<ChildProcess> listener(int i, const std::string& subject, long count) {
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns(i), QM_LISTENER, kService, kNetwork,
                                 daemon(i), subject, std::to_string(count)},
        env(i));
    std::string line;
    EXPECT_TRUE(p->readLine(&line, 60)) << p->errorOutput();
    EXPECT_EQ(line, "ready");
    return p;
  }
  // A publisher of `count` numbered messages on host i, running.
  std::unique_ptr<ChildProcess> startSender(int i, const std::string& subject, long count) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns(i), QM_SENDER, kService, kNetwork,
                                 daemon(i), subject, std::to_string(count)},
        env(i));
  }
  // Publishes `count` numbered messages from host i; its exit status.
  int send(int i, const std::string& subject, long count) {
    return startSender(i, subject, count)->wait(240);
  }

 private:
  qmtest::NetnsHarness harness_;
  std::vector<std::string> namespaces_;
  fs::path dir_;
  std::map<int, std::unique_ptr<ChildProcess>> daemons_;
  std::map<int, int> placed_;
};

// Reads `count` lines "<k> <subject> {n=<n> ...}" and checks that each
// subject's numbers run 1, 2, 3 ... with none twice or missing.
inline void expectInOrder(ChildProcess& p, long count,
                          const std::map<std::string, long>& perSubject) {
  std::map<std::string, long> next;
  for (long k = 0; k < count; ++k) {
    std::string line;
    ASSERT_TRUE(p.readLine(&line, 120)) << "after " << k << " lines: " << p.errorOutput();
    std::istringstream in(line);
    long index = 0;
    std::string subject, field;
    in >> index >> subject >> field;
    const size_t eq = field.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    const long n = std::stol(field.substr(eq + 1));
    ASSERT_EQ(n, ++next[subject]) << "out of order or repeated: " << line;
  }
  for (const auto& [subject, total] : perSubject) EXPECT_EQ(next[subject], total) << subject;
}

}  // namespace bcasthosts
