// Starting the daemon.
//
// The daemon is started with a double fork: the intermediate child starts
// the daemon and exits at once, and is reaped here, so the daemon is
// adopted by init and never becomes our zombie. Everything the children
// need is prepared before the first fork; after it they call only
// async-signal-safe functions (the process may have other threads).
// Descriptors of the library are close-on-exec, so the daemon inherits
// only standard input and output (on /dev/null) and standard error.

#include "libqm/platform/sd_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_str.h"

namespace {

bool runnable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Whether exec would find the program: `dirPath` (may be NULL), else the
// name itself when it holds a '/', else a directory of PATH.
bool findable(const char* dirPath, const char* name) {
  if (dirPath != nullptr && runnable(dirPath)) return true;
  if (strchr(name, '/') != nullptr) return runnable(name);
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end == start ? "." : dirs.substr(start, end - start);
    if (runnable(dir + "/" + name)) return true;
    start = end + 1;
  }
  return false;
}

[[noreturn]] void runDaemon(const char* dirPath, const char* name, char* const argv[]) {
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  if (dirPath != nullptr) execv(dirPath, argv);
  execvp(name, argv);
  _exit(127);
}

}  // namespace

extern "C" zoxqm_bool _zoxqm_SpawnDaemonIn(const char* binDir, const char* daemonName,
                                           const char* listen) {
  if (daemonName == nullptr || daemonName[0] == '\0') return ZOXQM_TRUE;
  char* dirPath = nullptr;
  if (binDir != nullptr && binDir[0] != '\0') {
    dirPath = _zoxqm_astrcat3(binDir, "/", daemonName);
    if (dirPath == nullptr) return ZOXQM_TRUE;
  }
  if (!findable(dirPath, daemonName)) {
    // Said here, or the client would only see that no daemon answered.
    _zoxqm_derror("Unable to start the daemon: %s was not found on PATH%s%s.", daemonName,
                  dirPath != nullptr ? " nor in " : "", dirPath != nullptr ? binDir : "");
    free(dirPath);
    return ZOXQM_TRUE;
  }
  char listenFlag[] = "-listen";
  char noPermanent[] = "-no-permanent";
  char* const argv[] = {const_cast<char*>(daemonName), listenFlag,
                        const_cast<char*>(listen != nullptr ? listen : ""), noPermanent, nullptr};

  const pid_t child = fork();
  if (child == 0) {
    const pid_t daemon = fork();
    if (daemon == 0) runDaemon(dirPath, daemonName, argv);
    _exit(daemon < 0 ? 1 : 0);
  }
  if (child > 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  free(dirPath);
  return ZOXQM_TRUE;
}

extern "C" zoxqm_bool _zoxqm_SpawnDaemon(const char* daemonName, const char* listen) {
  return _zoxqm_SpawnDaemonIn(nullptr, daemonName, listen);
}
