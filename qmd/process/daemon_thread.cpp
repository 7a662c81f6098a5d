// Built with exceptions (qmd/CMakeLists.txt): the one place where the
// daemon catches what the standard library throws.
#include "qmd/process/daemon_thread.h"

#include <new>
#include <system_error>

#include "libqm/containers/pool.h"
#include "libqm/platform/derror.h"

zoxqm_status startDaemonThread(std::thread* thread, void* (*body)(void* arg), void* arg) {
  try {
    *thread = std::thread(_zoxqmPool_ThreadHook, body, arg);
  } catch (const std::system_error& e) {
    _zoxqm_derror("unable to start a thread: %s", e.what());
    return ZOXQM_OS_ERROR;
  } catch (const std::bad_alloc&) {
    _zoxqm_derror("unable to start a thread: out of memory");
    return ZOXQM_NO_MEMORY;
  }
  return ZOXQM_OK;
}
