// A program started by a test as a real child process: arguments as given
// (no shell), standard input, output and error on pipes. Reads wait on the
// pipes with a deadline, never on a fixed sleep.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace qmtest {

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH) with argv and this process's
  // environment, with the "NAME=value" entries of `env` put over it. pid() is
  // -1 on failure.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& mine : env)
        replaced =
            replaced || entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
      if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    closeStdin();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output (without its newline); false at end of
  // output or when `seconds` pass first.
  bool readLine(std::string* line, double seconds = 30) {
    const auto end = deadline(seconds);
    for (;;) {
      const auto nl = outBuf_.find('\n');
      if (nl != std::string::npos) {
        *line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return true;
      }
      if (!fillOut(end)) return false;
    }
  }

  // False when the line could not be written whole; a child that has
  // ended makes it false too (its input is closed), where the write would
  // otherwise end this program with SIGPIPE before any check could say
  // which child it was and how it ended (the caller's next check of the
  // child does).
  bool writeLine(const std::string& line) {
    if (in_ < 0) return false;
    const std::string s = line + "\n";
    // SIGPIPE from a write goes to the writing thread: blocked here, and
    // taken back if this write raised it, it never reaches the program.
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    size_t done = 0;
    int error = 0;
    while (done < s.size()) {
      const ssize_t n = write(in_, s.data() + done, s.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (error == EPIPE && !alreadyPending) {
      const struct timespec now = {0, 0};
      while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return done == s.size();
  }
  void closeStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Waits for the exit (reading the rest of both outputs); the wait status,
  // or -1 when `seconds` pass first.
  int wait(double seconds = 60) {
    const auto end = deadline(seconds);
    while (fillOut(end)) {
    }
    while (!errClosed_ && fill(err_, &errBuf_, end)) {
    }
    return waitExit(end);
  }
  // Waits for the exit only: for a child whose own children keep its
  // outputs open.
  int waitExit(double seconds) { return waitExit(deadline(seconds)); }

 private:
  int waitExit(std::chrono::steady_clock::time_point end) {
    if (reaped_) return status_;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = status;
        return status;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      pollFor(-1, 5);
    }
  }

 public:
  // Output not yet read as lines, and everything written to standard error
  // (complete after wait()).
  const std::string& restOfOutput() const { return outBuf_; }
  const std::string& errorOutput() const { return errBuf_; }

 private:
  static std::chrono::steady_clock::time_point deadline(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
  }
  static void pollFor(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, fd >= 0 ? 1 : 0, ms);
  }
  // Reads what standard output has into outBuf_, taking in whatever
  // standard error has meanwhile: a child that fills the standard error
  // pipe (a sanitizer's report) would otherwise block before it ends its
  // output. false at end of output or past the deadline.
  bool fillOut(std::chrono::steady_clock::time_point end) {
    for (;;) {
      if (err_ < 0 || errClosed_) return fill(out_, &outBuf_, end);
      if (out_ < 0) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      const int r = poll(p, 2, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      if (p[1].revents != 0 && !fill(err_, &errBuf_, end)) errClosed_ = true;
      if (p[0].revents != 0) return fill(out_, &outBuf_, end);
    }
  }
  // Reads what is there into buf; false at end of stream or past the deadline.
  static bool fill(int fd, std::string* buf, std::chrono::steady_clock::time_point end) {
    if (fd < 0) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {fd, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf->append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;  // once reaped
  int in_ = -1, out_ = -1, err_ = -1;
  bool errClosed_ = false;  // standard error reached its end
  std::string outBuf_, errBuf_;
};

// Runs a program to its end: its wait status and outputs.
struct ProgramResult {
  int status = -1;
  std::string out, err;
  bool exitedWith(int code) const {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
  }
};

inline ProgramResult runProgram(const std::vector<std::string>& argv, double seconds = 60) {
  ChildProcess child(argv);
  child.closeStdin();
  ProgramResult r;
  r.status = child.wait(seconds);
  r.out = child.restOfOutput();
  r.err = child.errorOutput();
  return r;
}

// True once the process catches `sig` (its handler is installed), read
// from /proc/<pid>/status.
inline bool catchesSignal(int pid, int sig) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("SigCgt:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

}  // namespace qmtest
