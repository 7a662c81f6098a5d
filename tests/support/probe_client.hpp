// The qm_probe program (tests/support/qm_probe.cpp) as a child process:
// one library client whose commands and answers are lines.
//
//   qmtest::Probe p(QM_PROBE, "tcp:127.0.0.1:" + std::to_string(port));
//   ASSERT_TRUE(p.started());
//   ASSERT_TRUE(p.listen("a.>", false));
//   p.command("send a.b 0 100 0");  std::string answer = p.waitFor("sent ");
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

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
  // Stops the program (SIGSTOP) and waits until each of its threads is
  // stopped; false when one still runs after `seconds`. kill() returns
  // before the stop: one thread takes the signal and then stops the others,
  // and on a loaded machine the rest can go on for a good while (reading
  // their sockets, answering, running callbacks) before it gets there.
  bool stop(double seconds = 60) {
    signal(SIGSTOP);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!allThreadsStopped()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Ends the program: its wait status, -1 when it did not end in time.
  // waitOutputs false: does not wait for the end of its outputs, which a
  // daemon it started may hold open.
  int quit(double seconds = 60, bool waitOutputs = true) {
    command("quit");
    return waitOutputs ? child_.wait(seconds) : child_.waitExit(seconds);
  }
  const std::string& errorOutput() const { return child_.errorOutput(); }

 private:
  // Every thread's state in /proc is "T" (stopped) or "t" (stopped by a
  // tracer); false when the threads cannot be read.
  bool allThreadsStopped() const {
    const std::string dir = "/proc/" + std::to_string(child_.pid()) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool stopped = true, any = false;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      FILE* f = fopen((dir + "/" + e->d_name + "/stat").c_str(), "r");
      if (f == nullptr) continue;  // the thread ended meanwhile
      char buf[512];
      const size_t n = fread(buf, 1, sizeof buf - 1, f);
      fclose(f);
      buf[n] = '\0';
      // "tid (name) S ...": the name may hold ") ", the state follows the
      // last one.
      const char* close = strrchr(buf, ')');
      if (close == nullptr || close[1] != ' ') continue;
      any = true;
      if (close[2] != 'T' && close[2] != 't') stopped = false;
    }
    closedir(d);
    return any && stopped;
  }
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
