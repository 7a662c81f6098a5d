// The shared pseudo-random generator (rand_r on one process-wide seed, under
// a mutex) and unpredictable bytes from getrandom(2).

#include "libqm/platform/sd_rand.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_lock.hpp"
#include "libqm/platform/sd_thread.h"
#include "libqm/platform/sd_time.h"

namespace {

___zoxqmMutex gRandLock;  // built in place on first use
unsigned int gSeed = 0;   // under gRandLock
bool gRandReady = false;  // written once under the once-control
_zoxqmThreadOnce gRandOnce = ZOXQM_THREAD_ONCE_INIT;

unsigned int clockSeed() {
  _zoxqmTimeValueRec now{};
  _zoxqm_GetCurrentTime(&now);
  return static_cast<unsigned int>(now.sec << 8) | ((now.nsec >> 16) & 0xffu);
}

void setUp() {
  if (_zoxqmMutex_CreateInBuffer(&gRandLock, sizeof gRandLock) != ZOXQM_OK) {
    _zoxqm_derror("Out of memory initializing random");
    return;
  }
  gSeed = clockSeed();
  gRandReady = true;
}

}  // namespace

extern "C" void _zoxqm_Randomize(void) {
  _zoxqmThread_Once(&gRandOnce, setUp);
  if (!gRandReady) return;
  zoxqm::MutexLock guard(&gRandLock);
  gSeed = clockSeed();
}

extern "C" zoxqm_i32 _zoxqm_Rand(void) {
  _zoxqmThread_Once(&gRandOnce, setUp);
  if (!gRandReady) return 0;
  zoxqm::MutexLock guard(&gRandLock);
  return rand_r(&gSeed);
}

extern "C" zoxqm_status _zoxqm_RandomBytes(void* buf, size_t len) {
  if (buf == nullptr && len != 0) return ZOXQM_INVALID_ARG;
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ZOXQM_OS_ERROR;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return ZOXQM_OK;
}
