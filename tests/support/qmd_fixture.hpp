// A qmd daemon from the build, run by a test as a real child process.
//
// Each QmdDaemon has its own directory (mode 01777, so the daemon can still
// write there after it drops to 65534) holding its log file and its local
// socket directory (ZOXQM_IPC_DIR for the daemon), and its own free TCP
// port; it runs in the foreground with -no-multicast, so nothing leaves the
// host and daemons of parallel tests never meet (Settings::multicast leaves
// it out, for daemons on hosts of their own). start() returns once the
// daemon listens; nothing waits on a fixed sleep.
//
//   qmtest::QmdDaemon qmd;                 // or QmdDaemon qmd({"-debug", "10"});
//   ASSERT_TRUE(qmd.start()) << qmd.log();
//   connect to 127.0.0.1:qmd.port() or qmd.ipcPath()
//   qmd.useIpcDirHere();                   // library clients of this process
//                                          // find its local socket (call it
//                                          // before zoxqm_Open)
//   qmd.waitForLog("some line");
//   qmd.stop();  qmd.restart();  qmd.kill(SIGKILL);
//
// Arguments given replace nothing: -foreground, -logfile, -listen and
// -no-multicast come first, and a later -listen given by the test wins
// (the option parser keeps the last). Programs other than qmd (or qmd under
// prlimit) go through `command`, the words put in front of the program.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "test_ports.hpp"

namespace qmtest {

// Waits until `ready` holds, checking every 10 ms; false after `seconds`.
template <typename Ready>
bool waitUntil(Ready ready, double seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A URL a daemon announces in its log ("Http interface - http://<host>:
// <port>/" and the like), from the last complete line that holds `line`
// (the announcement up to the host: "Https interface - https://").
struct LoggedUrl {
  std::string url;   // "<scheme>://<host>:<port>/", "" when none yet
  std::string host;  // "<host>"
  int port = -1;
};
// The log is read while the daemon writes it, and a line that crosses a
// page of the file can be read in part: a port cut short in it would name
// another port. Only a line whose end was written counts, and only a
// "<host>:<port>/" after `line`.
inline LoggedUrl loggedUrl(const std::string& text, const std::string& line) {
  LoggedUrl found;
  // The last announcement, once its line is whole (an earlier one may be
  // a former run's, when the daemon was started again).
  const size_t end = text.rfind('\n');
  const size_t at = line.empty() ? std::string::npos : text.rfind(line);
  if (end == std::string::npos || at == std::string::npos || at > end) return found;
  const size_t from = at + line.size();
  const size_t eol = text.find('\n', from);
  const size_t slash = text.find('/', from);
  const size_t colon = text.rfind(':', slash);
  if (slash == std::string::npos || slash > eol || colon == std::string::npos || colon < from)
    return found;
  const std::string digits = text.substr(colon + 1, slash - colon - 1);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return found;
  const int port = atoi(digits.c_str());
  if (port <= 0 || port > 65535) return found;
  // The URL begins after the announcement's last space ("https://").
  const size_t space = line.rfind(' ');
  const size_t begin = at + (space == std::string::npos ? 0 : space + 1);
  found.url = text.substr(begin, slash + 1 - begin);
  found.host = text.substr(from, colon - from);
  found.port = port;
  return found;
}

inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The daemon waits for its stop once its handlers for SIGINT and SIGTERM
// are in place.
inline bool waitingForStop(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGTERM - 1) & 1) && (mask >> (SIGINT - 1) & 1);
  }
  return false;
}

// True when something accepts connections on 127.0.0.1:port.
inline bool tcpAnswers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The pid of whoever listens on the local socket `path` (its peer
// credentials), -1 when nobody does.
inline pid_t localListenerPid(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  pid_t pid = -1;
  if (path.size() < sizeof a.sun_path) {
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
      pid = cred.pid;
  }
  close(fd);
  return pid;
}

// True when something accepts connections on the local socket `path`.
inline bool localAnswers(const std::string& path) { return localListenerPid(path) != -1; }

// A directory of the test's own, writable by every user, removed at the end.
struct SharedTestDir {
  std::filesystem::path path;
  SharedTestDir() {
    char tmpl[] = "/tmp/qmd_test_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
    chmod(path.c_str(), 01777);
  }
  ~SharedTestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  SharedTestDir(const SharedTestDir&) = delete;
  SharedTestDir& operator=(const SharedTestDir&) = delete;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

class QmdDaemon {
 public:
  struct Settings {
    std::vector<std::string> args;     // more qmd arguments
    std::vector<std::string> command;  // put in front of the program (e.g. prlimit)
    bool expectTcp = true;             // start() waits for the TCP listener
    bool expectIpc = true;             // ... and for the local one
    bool multicast = false;            // without -no-multicast (hosts of their own)
    bool loopbackAdmin = true;         // -http 127.0.0.1:0 (false: the daemon's default)
  };

#ifdef QMD_PROGRAM
  explicit QmdDaemon(std::vector<std::string> args = {}) : QmdDaemon(Settings{args, {}}) {}
  explicit QmdDaemon(Settings settings, std::string program = QMD_PROGRAM)
#else
  QmdDaemon(Settings settings, std::string program)
#endif
      : settings_(std::move(settings)), program_(std::move(program)) {
    port_ = freeTcpPort();
  }
  ~QmdDaemon() { kill(SIGKILL); }
  QmdDaemon(const QmdDaemon&) = delete;
  QmdDaemon& operator=(const QmdDaemon&) = delete;

  // Starts the daemon and waits until it listens (and has its stop handlers
  // in place); false when it exited or did not get there in `seconds`.
  bool start(double seconds = 60) {
    std::vector<std::string> argv = settings_.command;
    argv.push_back(program_);
    for (const std::string& a : {std::string("-foreground"), std::string("-logfile"), logPath(),
                                 std::string("-listen"), std::to_string(port_)})
      argv.push_back(a);
    if (!settings_.multicast) argv.push_back("-no-multicast");
    // The administration on loopback, on a port the system chooses (never
    // the default 7580, which parallel tests would share); a test's own
    // -http or -no-http comes later and wins.
    if (settings_.loopbackAdmin) {
      argv.push_back("-http");
      argv.push_back("127.0.0.1:0");
    }
    argv.insert(argv.end(), settings_.args.begin(), settings_.args.end());
    process_ = std::make_unique<ChildProcess>(argv, env());
    process_->closeStdin();
    return waitUntil([&] { return exited() || listening(); }, seconds) && !exited();
  }
  // Stops by `sig` and waits for the exit: the wait status, -1 when it did
  // not end within `seconds`.
  int stop(int sig = SIGTERM, double seconds = 60) {
    if (process_ == nullptr) return -1;
    if (process_->waitExit(0) == -1) ::kill(process_->pid(), sig);  // never a reaped pid
    const int status = process_->wait(seconds);
    lastErrorOutput_ = process_->errorOutput();
    process_.reset();
    return status;
  }
  // The same daemon again (same port, directory and arguments).
  bool restart(double seconds = 60) {
    stop();
    return start(seconds);
  }
  void kill(int sig) {
    if (process_ != nullptr) stop(sig, 60);
  }

  // More arguments for the next start; a -listen here wins over the
  // fixture's (the port stays the fixture's unless the value names another).
  void addArgs(const std::vector<std::string>& args) {
    settings_.args.insert(settings_.args.end(), args.begin(), args.end());
  }
  // Another socket directory (shared with another daemon, or one whose path
  // is too long) for the next start.
  void setIpcDir(const std::string& dir) { ipcDir_ = dir; }

  // Waits until the log holds `text`.
  bool waitForLog(const std::string& text, double seconds = 60) const {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, seconds);
  }
  // Whether the process has ended (it is reaped then).
  bool exited() { return process_ == nullptr || process_->waitExit(0) != -1; }

  pid_t pid() const { return process_ != nullptr ? process_->pid() : -1; }
  // The administration's HTTP port from the "Http interface - " line of
  // this run, waiting for it; -1 when it does not come.
  int httpPort(double seconds = 60) const { return adminPort("Http interface - http://", seconds); }
  // The same for HTTPS ("Https interface - https://").
  int httpsPort(double seconds = 60) const {
    return adminPort("Https interface - https://", seconds);
  }
  // The port of the last complete log line that announces `line`, waiting
  // for it.
  int adminPort(const std::string& line, double seconds) const {
    return adminUrl(line, seconds).port;
  }
  // The URL of that line (see loggedUrl), waiting for it.
  LoggedUrl adminUrl(const std::string& line, double seconds = 60) const {
    LoggedUrl found;
    waitUntil([&] { return (found = loggedUrl(log(), line)).port > 0; }, seconds);
    return found;
  }
  int port() const { return port_; }
  std::string log() const { return readWholeFile(logPath()); }
  std::string logPath() const { return dir_ / "log"; }
  std::string ipcDir() const { return ipcDir_.empty() ? dir_ / "ipc" : ipcDir_; }
  std::string ipcPath() const { return ipcDir() + "/ipc." + std::to_string(port_); }
  const SharedTestDir& dir() const { return dir_; }
  // Standard error of the last run that was stopped.
  const std::string& errorOutput() const { return lastErrorOutput_; }
  // For library clients in the test process: the daemon's socket directory.
  void useIpcDirHere() const { setenv("ZOXQM_IPC_DIR", ipcDir().c_str(), 1); }

 private:
  std::vector<std::string> env() const { return {"ZOXQM_IPC_DIR=" + ipcDir()}; }
  bool listening() const {
    if (!waitingForStop(pid())) return false;
    if (settings_.expectTcp && !tcpAnswers(port_)) return false;
    if (settings_.expectIpc &&
        log().find("Local IPC socket support available.") == std::string::npos)
      return false;
    return true;
  }

  Settings settings_;
  std::string program_;
  SharedTestDir dir_;
  int port_ = -1;
  std::unique_ptr<ChildProcess> process_;
  std::string lastErrorOutput_;
  std::string ipcDir_;
};

// The settings of a daemon on a host made of a network namespace: run by
// "ip netns exec <ns>" (and `user`, e.g. setpriv words, after it), its TCP
// port inside the host, multicast as asked.
inline QmdDaemon::Settings onHost(const std::string& ns, std::vector<std::string> args,
                                  bool multicast = true,
                                  const std::vector<std::string>& user = {}) {
  QmdDaemon::Settings settings;
  settings.args = std::move(args);
  settings.command = {"ip", "netns", "exec", ns};
  settings.command.insert(settings.command.end(), user.begin(), user.end());
  settings.expectTcp = false;  // its TCP port is inside the host
  settings.multicast = multicast;
  return settings;
}

// Stops the daemon: true when it exited 0 after logging its shutdown.
inline bool stopsCleanly(QmdDaemon& qmd) {
  const int status = qmd.stop();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         qmd.log().find("Shutting down.") != std::string::npos;
}

}  // namespace qmtest
