/*
 * What the tests' OpenPGM programs share: errors, the clock, options, and
 * a socket bound to "<interface address>;<group>" and a data-destination
 * port, joined, connected and non-blocking. The receive and NAK options are
 * set on every socket: a source listens for NAKs, and pgm_connect wants
 * them.
 */
#pragma once

#include <pgm/pgm.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double openpgm_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void openpgm_fail(const char* what, pgm_error_t* err) {
  fprintf(stderr, "%s: %s\n", what, err != NULL && err->message != NULL ? err->message : "?");
  exit(2);
}

static void openpgm_set(pgm_sock_t* sock, int option, const void* value, socklen_t length) {
  if (!pgm_setsockopt(sock, IPPROTO_PGM, option, value, length)) {
    fprintf(stderr, "setsockopt %d failed\n", option);
    exit(2);
  }
}

static void openpgm_set_int(pgm_sock_t* sock, int option, int value) {
  openpgm_set(sock, option, &value, sizeof value);
}

/* A new socket (the library started); the caller sets its own options and
 * then calls openpgm_connect. */
static pgm_sock_t* openpgm_socket(void) {
  pgm_error_t* err = NULL;
  if (!pgm_init(&err)) openpgm_fail("pgm_init", err);
  pgm_sock_t* sock = NULL;
  if (!pgm_socket(&sock, AF_INET, SOCK_SEQPACKET, IPPROTO_PGM, &err))
    openpgm_fail("pgm_socket", err);
  openpgm_set_int(sock, PGM_PASSIVE, 0);
  openpgm_set_int(sock, PGM_MTU, 1500);
  openpgm_set_int(sock, PGM_RXW_SQNS, 4096);
  openpgm_set_int(sock, PGM_PEER_EXPIRY, pgm_secs(300));
  openpgm_set_int(sock, PGM_SPMR_EXPIRY, pgm_msecs(250));
  openpgm_set_int(sock, PGM_NAK_BO_IVL, pgm_msecs(50));
  openpgm_set_int(sock, PGM_NAK_RPT_IVL, pgm_secs(2));
  openpgm_set_int(sock, PGM_NAK_RDATA_IVL, pgm_secs(2));
  openpgm_set_int(sock, PGM_NAK_DATA_RETRIES, 50);
  openpgm_set_int(sock, PGM_NAK_NCF_RETRIES, 50);
  openpgm_set_int(sock, PGM_NOBLOCK, 1);
  return sock;
}

/* Binds to the interface of `network` and `port`, joins its group (which
 * is also where it sends) and connects. */
static void openpgm_connect(pgm_sock_t* sock, const char* network, unsigned port) {
  pgm_error_t* err = NULL;
  struct pgm_addrinfo_t* res = NULL;
  if (!pgm_getaddrinfo(network, NULL, &res, &err)) openpgm_fail("pgm_getaddrinfo", err);
  struct pgm_sockaddr_t addr;
  memset(&addr, 0, sizeof addr);
  addr.sa_port = (uint16_t)port;
  addr.sa_addr.sport = DEFAULT_DATA_SOURCE_PORT;
  if (!pgm_gsi_create_from_hostname(&addr.sa_addr.gsi, &err)) openpgm_fail("gsi", err);
  struct pgm_interface_req_t ifreq;
  memset(&ifreq, 0, sizeof ifreq);
  ifreq.ir_interface = res->ai_recv_addrs[0].gsr_interface;
  if (!pgm_bind3(sock, &addr, sizeof addr, &ifreq, sizeof ifreq, &ifreq, sizeof ifreq, &err))
    openpgm_fail("pgm_bind3", err);
  for (unsigned i = 0; i < res->ai_recv_addrs_len; i++)
    openpgm_set(sock, PGM_JOIN_GROUP, &res->ai_recv_addrs[i], sizeof(struct group_req));
  openpgm_set(sock, PGM_SEND_GROUP, &res->ai_send_addrs[0], sizeof(struct group_req));
  pgm_freeaddrinfo(res);
  openpgm_set_int(sock, PGM_MULTICAST_LOOP, 0);
  openpgm_set_int(sock, PGM_MULTICAST_HOPS, 16);
  if (!pgm_connect(sock, &err)) openpgm_fail("pgm_connect", err);
}
