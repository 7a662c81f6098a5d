// The throughput programs as the tests run them: a listener process whose
// output is kept line by line and waited on, and a sender run to its end.
// The tests define QMPERFSEND and QMPERFLISTEN (the built programs).
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace perftest {

// A running qmperflisten (or qmperfsend) whose standard output is read
// into lines.
class Program {
 public:
  explicit Program(std::vector<std::string> argv, std::vector<std::string> env = {})
      : child_(std::move(argv), std::move(env)) {
    child_.closeStdin();
  }

  // Reads lines until one equal to `line` (or, with prefix, beginning with
  // it) has come; false at the end of output or after `seconds`.
  bool waitFor(const std::string& line, double seconds = 60, bool prefix = false) {
    for (;;) {
      for (; seen_ < lines_.size(); ++seen_) {
        const std::string& l = lines_[seen_];
        if (prefix ? l.rfind(line, 0) == 0 : l == line) {
          ++seen_;
          return true;
        }
      }
      std::string next;
      if (!child_.readLine(&next, seconds)) return false;
      lines_.push_back(next);
    }
  }
  // Reads the rest until the exit: the wait status (-1 after `seconds`).
  int wait(double seconds = 120) {
    std::string next;
    while (child_.readLine(&next, seconds)) lines_.push_back(next);
    return child_.wait(seconds);
  }
  // How many lines read so far begin with `prefix`.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // The lines read so far that begin with `prefix`.
  std::vector<std::string> linesWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out + child_.restOfOutput() + "\n[stderr]\n" + child_.errorOutput();
  }
  const std::string& errorOutput() const { return child_.errorOutput(); }
  pid_t pid() const { return child_.pid(); }
  void signal(int sig) { ::kill(child_.pid(), sig); }

 private:
  qmtest::ChildProcess child_;
  std::vector<std::string> lines_;
  size_t seen_ = 0;
};

inline std::vector<std::string> withArgs(std::vector<std::string> argv,
                                         const std::vector<std::string>& more) {
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// A listener that has said "Ready...".
inline std::unique_ptr<Program> readyListener(std::vector<std::string> argv,
                                              std::vector<std::string> env = {}) {
  auto p = std::make_unique<Program>(std::move(argv), std::move(env));
  if (!p->waitFor("Ready...", 60)) ADD_FAILURE() << "listener not ready:\n" << p->text();
  return p;
}

// Splits a CSV line of the sender at ", ".
inline std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = line.find(", ", from);
    out.push_back(line.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 2;
  }
}

}  // namespace perftest
