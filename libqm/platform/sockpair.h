/*
 * Socket pairs: a connected pair of local stream sockets, the building
 * block of the IO wakeup and of the clock-leap thread's wakeup.
 */
#ifndef LIBQM_SOCKPAIR_H
#define LIBQM_SOCKPAIR_H

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a connected pair of local stream sockets, both close-on-exec. The
 * caller owns both descriptors. ZOXQM_SOCKET_LIMIT (67) when the pair cannot
 * be made (descriptor limit, memory); ZOXQM_INVALID_ARG for NULL outs. */
ZOXQM_NODISCARD zoxqm_status _zoxqmSocketPair_Create(int* readSocket, int* writeSocket);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_SOCKPAIR_H */
