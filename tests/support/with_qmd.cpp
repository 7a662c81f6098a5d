// Runs one command beside a qmd of its own, for test programs that cannot
// start the daemon themselves (the Java tests):
//
//   with_qmd <qmd program> <command> [<argument> ...]
//
// The daemon gets a free port and directory (qmd_fixture.hpp); the command
// runs with ZOXQM_TEST_QMD_PORT set to the port and ZOXQM_IPC_DIR to the
// daemon's socket directory, and with this program's standard streams. The
// exit status is the command's (2 when the daemon did not start); when the
// command fails, the end of the daemon's log follows on standard error.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "qmd_fixture.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <qmd program> <command> [<argument> ...]\n", argv[0]);
    return 2;
  }
  qmtest::QmdDaemon qmd(qmtest::QmdDaemon::Settings{}, argv[1]);
  if (!qmd.start()) {
    fprintf(stderr, "%s: qmd did not start:\n%s\n", argv[0], qmd.log().c_str());
    return 2;
  }
  qmd.useIpcDirHere();
  setenv("ZOXQM_TEST_QMD_PORT", std::to_string(qmd.port()).c_str(), 1);
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  while (child > 0 && waitpid(child, &status, 0) < 0) {
  }
  const int rc = child < 0 ? 2 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (rc != 0) {
    const std::string log = qmd.log();
    fprintf(stderr, "--- end of the qmd log ---\n%s\n",
            log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
  }
  qmd.stop();
  return rc;
}
