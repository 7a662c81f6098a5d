/* The examples' "ssl:" daemons: before the transport is made, the user
 * and password (read from a file, so it shows in no process list) and the
 * daemon's certificate to pin (a PEM file) go to the secure link library.
 * A daemon argument that does not begin with "ssl:" needs none of them. */
#ifndef ZOXQM_EXAMPLE_SECURE_H
#define ZOXQM_EXAMPLE_SECURE_H

#include <stdio.h>
#include <string.h>

#include "zoxqm/secure.h"
#include "zoxqm/status.h"

/* The first line of a file (without its line break) into buf; 0 on
 * failure, with a line on standard error. */
static int example_read_file(const char* path, char* buf, size_t size, int whole) {
  FILE* f = fopen(path, "r");
  size_t n;
  if (f == NULL) {
    perror(path);
    return 0;
  }
  n = fread(buf, 1, size - 1, f);
  fclose(f);
  buf[n] = '\0';
  if (n == size - 1) {
    fprintf(stderr, "%s: too long\n", path);
    return 0;
  }
  if (!whole) buf[strcspn(buf, "\r\n")] = '\0';
  return 1;
}

/* For an "ssl:" daemon: user, password file and certificate file from
 * argv[0..2] (argc of them given). 1 when the transport may be made. */
static int example_secure_credentials(const char* daemon, int argc, char** argv) {
  static char password[256];
  static char pem[16384];
  zoxqm_status s;
  if (strncmp(daemon, "ssl:", 4) != 0) {
    if (argc == 0) return 1;
    fprintf(stderr, "a user, password file and certificate go with an \"ssl:\" daemon only\n");
    return 0;
  }
  if (argc != 3) {
    fprintf(stderr, "an \"ssl:\" daemon needs <user> <password file> <daemon certificate file>\n");
    return 0;
  }
  if (!example_read_file(argv[1], password, sizeof password, 0) ||
      !example_read_file(argv[2], pem, sizeof pem, 1))
    return 0;
  s = zoxqmSecureDaemon_SetUserNameWithPassword(argv[0], password);
  memset(password, 0, sizeof password);
  if (s == ZOXQM_OK) s = zoxqmSecureDaemon_SetDaemonCert(daemon, pem);
  if (s != ZOXQM_OK) {
    fprintf(stderr, "secure daemon %s: %s\n", daemon, zoxqmStatus_GetText(s));
    return 0;
  }
  return 1;
}

#endif
