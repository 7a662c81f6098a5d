/*
 * Test helper started in place of the daemon: records how it was started.
 * It writes to the file named by ZOXQM_SPAWN_RECORD (through a temporary
 * file and a rename, so a reader never sees half a record):
 *   argc=<n>
 *   arg=<argument>          one line per argument, argv[0] included
 *   stdin_null=<0|1>        standard input is /dev/null
 *   stdout_null=<0|1>       standard output is /dev/null
 *   fd=<n>                  one line per open descriptor above 2
 */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int isDevNull(int fd) {
  struct stat a, b;
  if (fstat(fd, &a) != 0 || stat("/dev/null", &b) != 0) return 0;
  return S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

int main(int argc, char** argv) {
  const char* record = getenv("ZOXQM_SPAWN_RECORD");
  if (record == NULL) return 2;
  int fds[64];
  int nfds = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d != NULL) {
    struct dirent* e;
    while ((e = readdir(d)) != NULL && nfds < 64) {
      const int fd = atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(d)) fds[nfds++] = fd;
    }
    closedir(d);
  }
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", record);
  FILE* f = fopen(tmp, "w");
  if (f == NULL) return 3;
  fprintf(f, "argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) fprintf(f, "arg=%s\n", argv[i]);
  fprintf(f, "stdin_null=%d\nstdout_null=%d\n", isDevNull(0), isDevNull(1));
  for (int i = 0; i < nfds; ++i) fprintf(f, "fd=%d\n", fds[i]);
  fclose(f);
  return rename(tmp, record) == 0 ? 0 : 4;
}
