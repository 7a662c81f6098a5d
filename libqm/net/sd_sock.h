/*
 * Plain functions on operating-system socket descriptors (sd_sock, sd_bind,
 * sd_accept, sd_connect): validity, blocking mode, keep-alive, buffer
 * sizing, datagram receive with the packet's destination address, bind,
 * accept and connect.
 *
 * Conventions
 * - Addresses and ports are zoxqm_ipaddr32 / zoxqm_ipport16 values in network
 *   byte order; they go into socket addresses without swapping.
 * - Every descriptor these calls make is close-on-exec from the start.
 * - The buffer sizing state is process-wide and unlocked: size sockets from
 *   one thread (the daemons do it at start-up).
 */
#ifndef ZOXQM_LIBQM_SD_SOCK_H
#define ZOXQM_LIBQM_SD_SOCK_H

#include <netinet/in.h>
#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True when fd >= 0 and the descriptor is open. */
zoxqm_bool _zoxqmSocket_IsValid(int fd);

/* Clears O_NONBLOCK when shouldBlock, sets it otherwise. 0, or -1 with errno
 * when fcntl fails. */
int _zoxqmSocket_SetBlockingMode(int fd, zoxqm_bool shouldBlock);

/* Sets SO_KEEPALIVE to 1 or 0 and returns setsockopt's result. With the
 * environment variable ZOXQM_DISABLE_SO_KEEPALIVE set (any value) it does
 * nothing and returns 0. */
int _zoxqmSocket_SetKeepaliveMode(int fd, zoxqm_bool enable);

/* Size that later enlargements ask for (0: none, use 16 MB).
 * ZOXQM_INVALID_ARG for a negative size. */
ZOXQM_NODISCARD zoxqm_status _zoxqmSocket_SetTargetMaximumBufferSize(zoxqm_i32 size);

/* Enlarges the receive (isRecvSocket) or send buffer of fd: to the target
 * size when one is set; else to the largest size reached so far, or, when
 * that does not hold, to 16 MB unless the system default is already that
 * large. Remembers the default and the size the system granted. True on
 * success. */
zoxqm_bool _zoxqmSocket_SetMaximumBufferSize(int fd, zoxqm_bool isRecvSocket);

/* Enlarge as above, then return the largest size reached / the default size
 * of that direction (-1 while unknown). */
zoxqm_i32 _zoxqmSocket_GetMaximumBufferSize(int fd, zoxqm_bool isRecvSocket);
zoxqm_i32 _zoxqmSocket_GetDefaultBufferSize(int fd, zoxqm_bool isRecvSocket);

/* Forgets the process-wide sizing state (defaults, sizes reached, target);
 * for tests. */
void __zoxqmSocket_ResetBufferSizing(void);

/* Receives one datagram of at most len bytes into buf. srcAddr (may be NULL)
 * gets the sender's address; when the packet carries IP_PKTINFO, *dst (may
 * be NULL) gets its destination address (network order). Returns the byte
 * count, or -1 with errno. */
int _zoxqmSocket_RecvMsg(int fd, void* buf, size_t len, struct sockaddr_in* srcAddr,
                         zoxqm_ipaddr32* dst);

/* Binds fd to address:port. Port 0 needs ephemeralPort. When the bind fails
 * and ephemeralPort is given, binds to any free port instead; with
 * ephemeralPort the port bound is stored there. False on failure. */
zoxqm_bool _zoxqm_Bind(int fd, zoxqm_ipaddr32 address, zoxqm_ipport16 port,
                       zoxqm_ipport16* ephemeralPort);

/* Accepts one connection into *acceptFd (close-on-exec); *address (may be
 * NULL) gets the peer's address. False on failure (errno kept). */
zoxqm_bool _zoxqm_Accept(int fd, int* acceptFd, struct sockaddr_in* address);

/* Connects fd to address:port. True on success; false with errno kept
 * (EINPROGRESS for a non-blocking socket whose connect goes on). */
zoxqm_bool _zoxqm_Connect(int fd, zoxqm_ipaddr32 address, zoxqm_ipport16 port);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SD_SOCK_H */
