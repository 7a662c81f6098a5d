/*
 * The framed message stream (IPQ): whole messages in both directions over
 * one connected stream socket. Framing is in ipq_frame.hpp.
 *
 * Conventions: calls return a zoxqm_status; text goes into caller buffers
 * and is NUL-terminated.
 */
#ifndef ZOXQM_LIBQM_IPQ_H
#define ZOXQM_LIBQM_IPQ_H

#include <stddef.h>

#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A byte count as text for statistics lines: "0"; else in K (below 2^20),
 * M (from 2^20) or G (from 2^30), as
 * "%.0f %s" when the count divides evenly by the unit, else "%.3f %s".
 * ZOXQM_INVALID_ARG for a NULL buffer or one too small for the text and its
 * NUL (the buffer is then left untouched). */
zoxqm_status _zoxqm_Bytes2String(zoxqm_u64 count, char* buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_IPQ_H */
