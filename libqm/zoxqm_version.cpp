// The library's version texts and the calls that exist for programs built
// for the in-process variant of the library.
#include "libqm/runtime/rt_lock.hpp"
#include "libqm/zoxqm.h"
#include "zoxqm/library.h"

extern "C" {

// Gives out fixed version values and refuses the in-process calls with a status, touching no
// state. The last two functions switch one flag in the process-wide record under the library lock.
const char* const libzoxqm_version = "8.4.5";
const int libzoxqm_version_major = 8;
const int libzoxqm_version_minor = 4;
const int libzoxqm_version_update = 5;
const char* const libzoxqm_banner =
    "\n"
    "ZOX/Velmoranza API\n"
    "Copyright (c) the ZOX/Velmoranza authors.\n"
    "All rights reserved.\n"
    "\n"
    "Version 8.4.5 V6 2/6/2016\n";

const char* zoxqm_Version(void) { return libzoxqm_version; }
zoxqm_status zoxqm_OpenEx(const char*) { return ZOXQM_IPM_ONLY; }
zoxqm_status zoxqm_SetQMParameters(int, char**) { return ZOXQM_IPM_ONLY; }
zoxqm_bool zoxqm_IsIPM(void) { return ZOXQM_FALSE; }

void zoxqm_EnableQMDMReadyCheck(void) {
  // The first zoxqm_Open makes the lock; before that the call has no effect.
  if (__libzoxqmGlobal.lock == nullptr) return;
  zoxqm::rt::MutexHold lib(__libzoxqmGlobal.lock);
  __atomic_store_n(&__libzoxqmGlobal.qmdmReadyCheck, ZOXQM_TRUE, __ATOMIC_RELAXED);
}
// A change made here outlasts a close: zoxqm_Open sets the flag only while `initialized` is still
// false.
void zoxqm_DisableQMDMReadyCheck(void) {
  if (__libzoxqmGlobal.lock == nullptr) return;
  zoxqm::rt::MutexHold lib(__libzoxqmGlobal.lock);
  __atomic_store_n(&__libzoxqmGlobal.qmdmReadyCheck, ZOXQM_FALSE, __ATOMIC_RELAXED);
}

}  // extern "C"
