// Hosts made of network namespaces on one switch, each with a daemon from
// the build and qm_probe clients of its own daemon: the kit of the
// multi-host tests that run a daemon program and talk through probes. A
// test program using it defines QM_PROBE.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "netns.hpp"
#include "probe_client.hpp"
#include "qmd_fixture.hpp"

namespace qmtest {

class ProbeHosts {
 public:
  // `count` hosts 10.<subnet>.0.1, .2, ...; clients use `network`.
  ProbeHosts(int count, int subnet, std::string network)
      : subnet_(subnet), network_(std::move(network)) {
    namespaces_ = harness_.addSwitchedHosts(count, subnet);
    daemons_.resize(namespaces_.size());
  }
  bool ok() const { return !namespaces_.empty(); }
  NetnsHarness& harness() { return harness_; }
  const std::string& ns(int i) const { return namespaces_[static_cast<size_t>(i)]; }
  std::string address(int i) const {
    return "10." + std::to_string(subnet_) + ".0." + std::to_string(i + 1);
  }
  QmdDaemon& qmd(int i) { return *daemons_[static_cast<size_t>(i)]; }

  // A daemon of `program` on host i, not started; `prefix` words go in
  // front of the program ("env NAME=value", setpriv to run it as another
  // user).
  std::unique_ptr<QmdDaemon> make(int i, std::vector<std::string> args, bool multicast,
                                  const std::vector<std::string>& prefix,
                                  const std::string& program) {
    return std::make_unique<QmdDaemon>(onHost(ns(i), std::move(args), multicast, prefix), program);
  }
  // Host i's daemon, started anew (after the one before it stopped, in an
  // earlier second: instance ids count seconds, and a daemon back within
  // the same second would look like the one before), once it takes
  // clients.
  bool start(int i, std::vector<std::string> args, const std::string& program,
             const std::vector<std::string>& prefix = {}) {
    auto& d = daemons_[static_cast<size_t>(i)];
    if (d != nullptr) {
      d->stop();
      const time_t stopped = time(nullptr);
      waitUntil([&] { return time(nullptr) > stopped; });
    }
    d = make(i, std::move(args), true, prefix, program);
    const bool started = d->start();
    EXPECT_TRUE(started) << d->log();
    return started;
  }
  // A client of `d` on host i for `service`, once the daemon has taken it
  // in.
  std::unique_ptr<Probe> client(int i, QmdDaemon& d, const std::string& service = "7600") {
    auto p = std::make_unique<Probe>(QM_PROBE, "ipc:" + std::to_string(d.port()),
                                     std::vector<std::string>{"ZOXQM_IPC_DIR=" + d.ipcDir()},
                                     std::vector<std::string>{"ip", "netns", "exec", ns(i)},
                                     service, network_);
    EXPECT_TRUE(p->started()) << p->errorOutput() << d.log();
    return p;
  }
  std::unique_ptr<Probe> client(int i) { return client(i, qmd(i)); }

 private:
  NetnsHarness harness_;
  std::vector<std::string> namespaces_;
  std::vector<std::unique_ptr<QmdDaemon>> daemons_;
  int subnet_;
  std::string network_;
};

}  // namespace qmtest
