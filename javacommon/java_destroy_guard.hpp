// What both Java bindings share around a certified transport's blocking
// destroy: the guard the calling Java thread waits on, the completion that
// releases it, and the per-thread mark of a certified callback running, so
// that a destroy called from inside its own transport's callback never
// waits for itself.
#ifndef ZOXQM_JAVACOMMON_JAVA_DESTROY_GUARD_HPP
#define ZOXQM_JAVACOMMON_JAVA_DESTROY_GUARD_HPP

#include <condition_variable>
#include <mutex>

#include "zoxqm/cm.h"

// Lives on the stack of the destroy native. `done` is set by the completion
// under the mutex: the completion may run on the destroying thread before
// the wait begins, and a wake-up without it is spurious.
struct __destroyExGuard {
  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
};

extern "C" {
// The destroy's completion: marks the guard done and wakes its waiter.
void signalReadyToReturn(zoxqmcmTransport cm, void* guard);
}

// zoxqmcmTransport_DestroyEx, returning once the transport is gone. A
// refused destroy returns its status at once. Called on a thread inside a
// callback of the same transport (see ZoxqmJavaCmCallbackMark), it returns
// without waiting: the completion can only run when that callback returns.
zoxqm_status zoxqmJava_DestroyCmTransportAndWait(zoxqmcmTransport cm);

// Marks the calling thread as running a callback of certified transport
// `cm` for the length of a scope (the older binding's push callbacks call
// Java from inside the library's callback).
class ZoxqmJavaCmCallbackMark {
 public:
  explicit ZoxqmJavaCmCallbackMark(zoxqmcmTransport cm);
  ~ZoxqmJavaCmCallbackMark();
  ZoxqmJavaCmCallbackMark(const ZoxqmJavaCmCallbackMark&) = delete;
  ZoxqmJavaCmCallbackMark& operator=(const ZoxqmJavaCmCallbackMark&) = delete;

 private:
  zoxqmcmTransport previous_;
};

#endif  // ZOXQM_JAVACOMMON_JAVA_DESTROY_GUARD_HPP
