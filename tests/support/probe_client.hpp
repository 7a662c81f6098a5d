// The qm_probe program (tests/support/qm_probe.cpp) as a child process:
// one library client whose commands and answers are lines.
//
//   qmtest::Probe p(QM_PROBE, "tcp:127.0.0.1:" + std::to_string(port));
//   ASSERT_TRUE(p.started());
//   ASSERT_TRUE(p.listen("a.>", false));
//   p.command("send a.b 0 100 0");  std::string answer = p.waitFor("sent ");
#pragma once

#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace qmtest {

class Probe {
 public:
  // `prefix`: words put in front of the program (e.g. ip netns exec <ns>);
  // `network`: the client's network (a host's own address on hosts made of
  // namespaces).
  // `extra`: more arguments after the daemon.
  Probe(const std::string& program, const std::string& daemon,
        const std::vector<std::string>& env = {}, std::vector<std::string> prefix = {},
        const std::string& service = "7600", const std::string& network = "127.0.0.1",
        const std::vector<std::string>& extra = {})
      : child_(withPrefix(std::move(prefix), {program, service, network, daemon}, extra), env) {
    started_ = !waitFor("ready", 60).empty();
  }
  bool started() const { return started_; }
  pid_t pid() const { return child_.pid(); }
  bool command(const std::string& line) { return child_.writeLine(line); }
  // Reads lines until one starts with `prefix`; that line, or "" when none
  // came within `seconds` (an absolute limit: a program that keeps printing
  // other lines cannot hold the wait open). Every line read, the one
  // returned included, is kept in seen().
  std::string waitFor(const std::string& prefix, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string line;
    for (;;) {
      const std::chrono::duration<double> left = end - std::chrono::steady_clock::now();
      if (left.count() <= 0 || !child_.readLine(&line, left.count())) return "";
      seen_.push_back(line);
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
  }
  // The first line seen so far that starts with `prefix`, or else
  // waitFor's: a program that prints from several threads can print the
  // line awaited before the one an earlier wait stopped at.
  std::string seenOrWaitFor(const std::string& prefix, double seconds = 60) {
    for (const auto& l : seen_)
      if (l.compare(0, prefix.size(), prefix) == 0) return l;
    return waitFor(prefix, seconds);
  }
  // Reads every line the program prints for `seconds` (an absolute limit,
  // however often lines come); they land in seen().
  void readFor(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string line;
    for (;;) {
      const std::chrono::duration<double> left = end - std::chrono::steady_clock::now();
      if (left.count() <= 0 || !child_.readLine(&line, left.count())) return;
      seen_.push_back(line);
    }
  }
  bool listen(const std::string& subject, bool loud) {
    command("listen " + subject + (loud ? " loud" : " quiet"));
    return waitFor("listening " + subject) == "listening " + subject;
  }
  // "count" of a listener: messages, last n, gaps, backwards; all -1 when
  // there was no answer.
  std::vector<long> count(const std::string& subject, double seconds = 60) {
    command("count " + subject);
    const std::string line = waitFor("count " + subject + " ", seconds);
    std::vector<long> out(4, -1);
    if (line.empty()) return out;
    std::istringstream in(line.substr(7 + subject.size()));
    for (long& v : out) in >> v;
    return out;
  }
  // Lines seen so far that start with `prefix`.
  std::vector<std::string> seen(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : seen_)
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }
  void signal(int sig) { ::kill(child_.pid(), sig); }
  // Ends the program: its wait status, -1 when it did not end in time.
  // waitOutputs false: does not wait for the end of its outputs, which a
  // daemon it started may hold open.
  int quit(double seconds = 60, bool waitOutputs = true) {
    command("quit");
    return waitOutputs ? child_.wait(seconds) : child_.waitExit(seconds);
  }
  const std::string& errorOutput() const { return child_.errorOutput(); }

 private:
  static std::vector<std::string> withPrefix(std::vector<std::string> prefix,
                                             const std::vector<std::string>& argv,
                                             const std::vector<std::string>& extra = {}) {
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    prefix.insert(prefix.end(), extra.begin(), extra.end());
    return prefix;
  }

  ChildProcess child_;
  bool started_ = false;
  std::vector<std::string> seen_;
};

// The sum of a numeric field ("dropped", ...) over advisory lines of the
// text form "{... name=value ...}".
inline long sumOfField(const std::vector<std::string>& lines, const std::string& field) {
  const std::regex re("[ {]" + field + "=(\\d+)");
  long sum = 0;
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, re)) sum += std::stol(m[1]);
  }
  return sum;
}

// Waits until a slow consumer's messages on `subject` and the drops its
// CLIENT.SLOWCONSUMER advisories (a loud listener) report add up to at
// least `total`; the two counts go to *received and *dropped.
inline bool waitAccountedFor(Probe& p, const std::string& subject, long total, long* received,
                             long* dropped, double seconds = 120) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    *received = p.count(subject)[0];
    *dropped = sumOfField(p.seen("msg _QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER"), "dropped");
    if (*received + *dropped >= total) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qmtest
