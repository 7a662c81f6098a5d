// The daemon's threads are std::threads, started here so that a thread that
// cannot be had is a status, not the end of the process (the daemon builds
// without exceptions, and std::thread reports that failure by throwing),
// and so that the body runs with a pool cache of the client library, as
// the library's own threads do.
#pragma once

#include <thread>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"

// Starts body(arg) on a new thread held by *thread (which must hold none):
// ZOXQM_OK; ZOXQM_OS_ERROR when the system has no thread to give, or
// ZOXQM_NO_MEMORY (both logged; *thread is left holding none). The body runs between the library's
// registration of the thread's pool cache and its flush.
ZOXQM_NODISCARD zoxqm_status startDaemonThread(std::thread* thread, void* (*body)(void* arg),
                                               void* arg);
