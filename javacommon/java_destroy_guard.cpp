#include "javacommon/java_destroy_guard.hpp"

namespace {

// The certified transport whose callback this thread is running (0: none).
thread_local zoxqmcmTransport callbackOf = 0;

// The completion of a destroy nobody waits for.
void nothingToSignal(zoxqmcmTransport, void*) {}

}  // namespace

extern "C" void signalReadyToReturn(zoxqmcmTransport, void* guard) {
  auto* g = static_cast<__destroyExGuard*>(guard);
  // Signalled under the mutex: the waiter cannot see `done` and leave
  // (ending the guard) before this thread has let go of it.
  std::lock_guard<std::mutex> hold(g->mutex);
  g->done = true;
  g->condition.notify_one();
}

zoxqm_status zoxqmJava_DestroyCmTransportAndWait(zoxqmcmTransport cm) {
  // Inside the transport's own callback the completion runs only once that
  // callback returns: waiting here would wait for ever.
  if (cm != 0 && callbackOf == cm) return zoxqmcmTransport_DestroyEx(cm, nothingToSignal, nullptr);
  __destroyExGuard guard;
  // Not locked across the call: with no callback running the library runs
  // the completion on this thread before it returns.
  const zoxqm_status s = zoxqmcmTransport_DestroyEx(cm, signalReadyToReturn, &guard);
  if (s != ZOXQM_OK) return s;
  std::unique_lock<std::mutex> hold(guard.mutex);
  guard.condition.wait(hold, [&] { return guard.done; });
  return ZOXQM_OK;
}

ZoxqmJavaCmCallbackMark::ZoxqmJavaCmCallbackMark(zoxqmcmTransport cm) : previous_(callbackOf) {
  callbackOf = cm;
}

ZoxqmJavaCmCallbackMark::~ZoxqmJavaCmCallbackMark() { callbackOf = previous_; }
