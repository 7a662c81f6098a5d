// Shared between the event manager's files: the record and the IO thread.
#pragma once

#include "libqm/runtime/evm.h"

namespace zoxqm::evm {

extern __zoxqmEvm g_evm;
// Whether the event manager runs (read without the lock by its threads).
bool Running();
// The clock of every deadline: monotonic seconds.
double ClockNow();
// The IO thread's body (evm_io.cpp).
void* IoThread(void*);
// Forgets the kernel's interest list (manager's lock held, IO thread gone).
void ResetIoWatch();
// Called first by the IO and timer threads: _zoxqmEvm_IsManagerThread is
// then a read of the calling thread's own flag, taking no lock.
void MarkManagerThread();

}  // namespace zoxqm::evm
