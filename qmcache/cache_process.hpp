// The cache program as a child process of a test, its store prepared by
// qmcache_config, and snapshot requests made through a qm_probe. A test
// program using it defines QMCACHE_PROGRAM and QMCACHE_CONFIG.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "probe_client.hpp"
#include "qmd_fixture.hpp"

namespace cachetest {

inline bool exitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Runs qmcache_config on `store` with `lines`: its output.
inline std::string configure(const std::string& store, const std::string& lines,
                             const std::vector<std::string>& flags = {}) {
  std::vector<std::string> argv{QMCACHE_CONFIG};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(store);
  qmtest::ChildProcess tool(argv);
  tool.writeLine(lines);
  tool.closeStdin();
  tool.wait(60);
  return tool.restOfOutput();
}

// A qmcache process whose log (its standard error) goes to a file.
class Cache {
 public:
  // `prefix`: words put in front (ip netns exec <ns>); `env`: "NAME=value"
  // entries for its environment.
  Cache(std::string store, std::string log, std::vector<std::string> args,
        std::vector<std::string> prefix = {}, std::vector<std::string> env = {})
      : store_(std::move(store)),
        log_(std::move(log)),
        args_(std::move(args)),
        prefix_(std::move(prefix)),
        env_(std::move(env)) {}

  void start() {
    std::string command = "exec \"$0\" -store \"$1\"";
    for (size_t i = 0; i < args_.size(); ++i) command += " \"$" + std::to_string(i + 2) + "\"";
    command += " 2>>\"" + log_ + "\" >/dev/null";
    std::vector<std::string> argv = prefix_;
    for (const std::string& a :
         {std::string("/bin/sh"), std::string("-c"), command, std::string(QMCACHE_PROGRAM), store_})
      argv.push_back(a);
    argv.insert(argv.end(), args_.begin(), args_.end());
    from_ = qmtest::readWholeFile(log_).size();
    process_ = std::make_unique<qmtest::ChildProcess>(argv, env_);
    process_->closeStdin();
  }
  // The log of this run so far.
  std::string log() const {
    const std::string all = qmtest::readWholeFile(log_);
    return all.size() > from_ ? all.substr(from_) : "";
  }
  bool waitForLog(const std::string& text, double seconds = 60) const {
    return qmtest::waitUntil([&] { return log().find(text) != std::string::npos; }, seconds);
  }
  int stop(int sig) {
    ::kill(process_->pid(), sig);
    return process_->wait(60);
  }
  int wait(double seconds = 60) { return process_->wait(seconds); }

 private:
  std::string store_, log_;
  std::vector<std::string> args_, prefix_, env_;
  size_t from_ = 0;
  std::unique_ptr<qmtest::ChildProcess> process_;
};

// Asks until a snapshot of `subject` gets `expected` replies (an update or
// a new listener may still be on its way); the last "snap" line seen.
inline std::string snapshotUntil(qmtest::Probe& requester, const std::string& subject,
                                 long expected, double seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const size_t before = requester.seen("snap ").size();
    requester.command("snapshot " + subject + " 2 " + std::to_string(expected));
    const std::string done = requester.waitFor("snapped ", 30);
    if (done == "snapped " + std::to_string(expected)) {
      const auto snaps = requester.seen("snap ");
      return snaps.size() > before ? snaps.back() : "";
    }
  }
  return "";
}

// The number of replies to one snapshot that waits `seconds` for them.
inline long snapshotCount(qmtest::Probe& requester, const std::string& subject, double seconds) {
  requester.command("snapshot " + subject + " " + std::to_string(seconds));
  const std::string done = requester.waitFor("snapped ", seconds + 30);
  return done.empty() ? -1 : std::stol(done.substr(8));
}

}  // namespace cachetest
