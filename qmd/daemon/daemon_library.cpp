// The daemon's hook table and its library-side operations.
#include "qmd/daemon/daemon_library.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "libqm/lib_hooks.h"
#include "libqm/msg/handler.h"
#include "libqm/runtime/zoxqmid.h"
#include "libqm/trace.h"
#include "libqm/transport/tnet.h"
#include "libqm/transport/transport.h"
#include "libqm/transport/transport.hpp"
#include "qmd/daemon/daemon_steps.h"
#include "qmd/daemon/diagnostics.h"
#include "qmd/process/privileges.h"
#include "qmd/udp/accumulator.h"

namespace {

// The run functions below read this copy when the library calls them and take a null member as a
// step with nothing to do, which is reported as ZOXQM_OK where a status is due.
DaemonLifecycle gLifecycle{};
// The library is handed the address of this table, so it has static storage instead of living on
// the installer's stack.
QmLibraryHooks gHooks{};

zoxqm_status runStart() { return gLifecycle.start != nullptr ? gLifecycle.start() : ZOXQM_OK; }
void runShutdown() {
  if (gLifecycle.shutdown != nullptr) gLifecycle.shutdown();
}
void runRelease() {
  // The two members are tested separately, so the pools are released even without a release step.
  // They go last because release may still need what openPools made.
  if (gLifecycle.release != nullptr) gLifecycle.release();
  if (gLifecycle.releasePools != nullptr) gLifecycle.releasePools();
}
zoxqm_status runOpenPools() {
  return gLifecycle.openPools != nullptr ? gLifecycle.openPools() : ZOXQM_OK;
}
zoxqm_status runOpenThreads() {
  return gLifecycle.openThreads != nullptr ? gLifecycle.openThreads() : ZOXQM_OK;
}
void runOpenFailed() {
  if (gLifecycle.openFailed != nullptr) gLifecycle.openFailed();
}

// A daemon never takes an empty STRING from a peer: every string it reads
// carries at least its NUL.
zoxqm_status decodeStringRefusingEmpty(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                       zoxqmMsgDataType* dt) {
  const zoxqm_u8* start = *cursor;
  const zoxqm_status s = _zoxqmHandler_DecodeBytes(cursor, f, dt);
  // The size is known only after decoding, so the cursor has already moved and is put back to the
  // field's start on refusal. A string holding just its NUL has size 1 and passes.
  if (s == ZOXQM_OK && f->size == 0) {
    *cursor = start;
    return ZOXQM_CORRUPT_MSG;
  }
  return s;
}

// The facts come from the init reply of the transport's current link; a
// transport between links (or never connected) has none. The reply's fields
// and the link change with the transport locked, so its lock is enough.
bool linkFacts(zoxqmTransport transport, DaemonConnectionFacts* out) {
  const zoxqm::transport::TransportRef t(transport, true);
  if (!t) return false;
  __zoxqmNetwork* net = t->type == ZOXQM_TRANSPORT_NETWORK ? t->connection : nullptr;
  bool connected = net != nullptr && net->daemonLink != nullptr;
  // An in-process link is judged by its session instead of by daemonLink, and that pointer is read
  // under the network's own lock.
  if (net != nullptr && net->inDaemon) {
    _zoxqmMutex_Lock(net->lock);
    connected = net->internalSession != nullptr;
    _zoxqmMutex_Unlock(net->lock);
  }
  // On false the output stays unwritten, so callers must not read it then.
  if (connected) {
    out->versionMajor = net->daemonVersionMajor;
    out->versionMinor = net->daemonVersionMinor;
    out->localAddress = net->ipAddress;
    out->commId = net->commId;
  }
  return connected;
}
// Both the daemon id and the port answer go through this pointer, and the setter keeps it from
// becoming null.
ConnectionFactsReader gFacts = linkFacts;

// True for a transport with an in-process link (fixed when it is made).
bool inDaemonTransport(zoxqmTransport transport) {
  const zoxqm::transport::TransportRef t(transport, true);
  return t && t->type == ZOXQM_TRANSPORT_NETWORK && t->connection != nullptr &&
         t->connection->inDaemon;
}

// 0 with the transport's connection facts; 2 unknown, 27 none.
zoxqm_status connectionFacts(zoxqmTransport transport, DaemonConnectionFacts* facts) {
  bool network = false;
  {
    // This reference ends with the block, before the reader looks the transport up again by id. If
    // the transport goes away in between, linkFacts returns false and the answer is
    // ZOXQM_NOT_PERMITTED.
    const zoxqm::transport::TransportRef t(transport, false);
    if (!t) return ZOXQM_INVALID_TRANSPORT;
    network = t->type == ZOXQM_TRANSPORT_NETWORK;
  }
  if (!network || !gFacts(transport, facts)) return ZOXQM_NOT_PERMITTED;
  return ZOXQM_OK;
}

}  // namespace

void setConnectionFactsReader(ConnectionFactsReader reader) {
  gFacts = reader != nullptr ? reader : linkFacts;
}

void installDaemonLibraryHooks(const DaemonLifecycle& lifecycle) {
  // Stored before the table is installed, so that a step called through the table finds its
  // lifecycle member.
  gLifecycle = lifecycle;
  gHooks = QmLibraryHooks{};
  gHooks.afterPools = runOpenPools;
  gHooks.afterProcessTransport = runOpenThreads;
  gHooks.openFailed = runOpenFailed;
  gHooks.openLastStep = runStart;
  gHooks.closeFirstStep = runShutdown;
  gHooks.afterThreadsStopped = runRelease;
  gHooks.threadStart = setNormalPriority;
  gHooks.reserveMessageSpace = reserveClientFrame;
  gHooks.readerOutOfMemory = logMemoryPools;
  gHooks.profileCallback = profileDispatchedCallback;
  gHooks.threadLeaving = freeCallingThreadData;
  gHooks.getDaemonId = daemonIdOfConnection;
  gHooks.getCommId = _zoxqmTransport_GetSrcPort;
  gHooks.internalLink = lifecycle.internalLink;
  gHooks.mapLargeBlocks = ZOXQM_TRUE;
  gHooks.daemonLogLines = ZOXQM_TRUE;
  gHooks.compressAfterMarker = ZOXQM_TRUE;
  qmlibInstallHooks(&gHooks);
  // The decoder sits in a library table outside the hooks, so removing the hooks does not undo
  // this; removeDaemonLibraryHooks restores the entry itself.
  _decoders[ZOXQMMSG_TYPE_STRING] = decodeStringRefusingEmpty;
}

void removeDaemonLibraryHooks() {
  qmlibInstallHooks(nullptr);
  _decoders[ZOXQMMSG_TYPE_STRING] = _zoxqmHandler_DecodeBytes;
  // Cleared after the hooks are out. A reader set by setConnectionFactsReader stays in place.
  gLifecycle = DaemonLifecycle{};
}

zoxqm_status daemonIdOfConnection(zoxqmTransport transport, const char** id) {
  // Cleared before the first check, so that the error returns leave the caller a null id, not an
  // old pointer.
  if (id != nullptr) *id = nullptr;
  if (inDaemonTransport(transport)) {
    if (id == nullptr) return ZOXQM_INVALID_ARG;
    if (gLifecycle.internalDaemonId == nullptr) return ZOXQM_NOT_FOUND;
    return gLifecycle.internalDaemonId(transport, id);
  }
  DaemonConnectionFacts facts{};
  const zoxqm_status s = connectionFacts(transport, &facts);
  if (s != ZOXQM_OK) return s;
  // Versions 7.9 and 8.1 stop here with a null id, while 8.2 and 9.0 go on. The null test on id
  // comes later, so an old daemon gives ZOXQM_OK even without an output pointer.
  if (facts.versionMajor < 8 || (facts.versionMajor == 8 && facts.versionMinor < 2))
    return ZOXQM_OK;
  if (id == nullptr) return ZOXQM_INVALID_ARG;
  char* text = nullptr;
  if (asprintf(&text, "%08X.DAEMON.%X%lX", static_cast<unsigned>(ntohl(facts.localAddress)),
               static_cast<unsigned>(getpid()), static_cast<unsigned long>(time(nullptr))) < 0)
    return ZOXQM_NO_MEMORY;
  *id = text;
  return ZOXQM_OK;
}

extern "C" zoxqm_status _zoxqmTransport_GetSrcPort(zoxqmTransport transport, zoxqm_u16* port) {
  _zoxqmTrace_Print(ZOXQM_TRACE_TPORT, "_zoxqmTransport_GetSrcPort(%u)", transport);
  DaemonConnectionFacts facts{};
  const zoxqm_status s = connectionFacts(transport, &facts);
  if (s != ZOXQM_OK) return s;
  // The value is passed on in network order. With a null port the call only tells whether the
  // transport has a connection.
  if (port != nullptr) *port = facts.commId;
  return ZOXQM_OK;
}
