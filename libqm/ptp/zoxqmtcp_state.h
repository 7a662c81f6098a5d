/*
 * States of a point-to-point connection. The numbers are part of what the
 * engine reports in traces and must not change.
 */
#ifndef ZOXQM_LIBQM_PTP_ZOXQMTCP_STATE_H
#define ZOXQM_LIBQM_PTP_ZOXQMTCP_STATE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  ZOXQMTCP_CLOSED = 0,
  ZOXQMTCP_LISTEN = 1,
  ZOXQMTCP_SYN_SENT = 2,
  ZOXQMTCP_SYN_RCVD = 3,
  ZOXQMTCP_ESTABLISHED = 4,
  ZOXQMTCP_FIN_WAIT_1 = 5,
  ZOXQMTCP_FIN_WAIT_2 = 6,
  ZOXQMTCP_CLOSING = 7,
  ZOXQMTCP_CLOSE_WAIT = 8,
  ZOXQMTCP_LAST_ACK = 9,
  ZOXQMTCP_TIME_WAIT = 10
} _zoxqmTcp_state;

#ifdef __cplusplus
}
#endif

#endif
