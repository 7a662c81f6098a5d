// The portable thread layer: threads started through the process-wide
// thread hook, thread-local keys (wrapped and bare) and once-controls.
//
// The hook lets the library wrap every thread it starts (for example to
// register the thread's per-thread data and free it at exit). It is read
// when a thread is created, so changing it affects only later threads.

#include "libqm/platform/sd_thread.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "libqm/platform/derror.h"
#include "libqm/threads/pthreads/sd_threadp.h"

namespace {

// Set once while the library starts; atomic so that a late change is still
// a well-defined read for threads being created.
std::atomic<_zoxqmThreadHookEntry> gThreadHook{nullptr};

// What the creator hands to a hooked thread: the body and its argument,
// and the hook that was set when the thread was created.
struct HookStart {
  __zoxqmThreadHookInfo info;
  _zoxqmThreadHookEntry hook;
};

// Runs on the new thread: frees the start record and runs the hook.
void* hookWrapper(void* arg) {
  auto* start = static_cast<HookStart*>(arg);
  const __zoxqmThreadHookInfo info = start->info;
  const _zoxqmThreadHookEntry hook = start->hook;
  free(start);
  return hook(info.func, info.func_arg);
}

// Starts func(funcArg) in `t`, through the hook when one is set.
zoxqm_status startThread(___zoxqmThread* t, _zoxqmThreadEntry func, void* funcArg) {
  const _zoxqmThreadHookEntry hook = gThreadHook.load(std::memory_order_acquire);
  if (hook == nullptr) return __zoxqmThread_Create(t, func, funcArg);
  auto* start = static_cast<HookStart*>(malloc(sizeof(HookStart)));
  if (start == nullptr) return ZOXQM_NO_MEMORY;
  start->info.func = func;
  start->info.func_arg = funcArg;
  start->hook = hook;
  const zoxqm_status s = __zoxqmThread_Create(t, hookWrapper, start);
  if (s != ZOXQM_OK) free(start);
  return s;
}

}  // namespace

// The POSIX level reports through here: it sits below the diagnostics log.
extern "C" void __zoxqmThread_ReportOsError(int err, const char* call) {
  _zoxqm_derror("Unexpected OS error %d from %s", err, call);
}

extern "C" zoxqm_status _zoxqmThread_Create(___zoxqmThread** out, _zoxqmThreadEntry func,
                                            void* funcArg) {
  if (out == nullptr || func == nullptr) return ZOXQM_INVALID_ARG;
  auto* t = static_cast<___zoxqmThread*>(calloc(1, sizeof(___zoxqmThread)));
  if (t == nullptr) return ZOXQM_NO_MEMORY;
  const zoxqm_status s = startThread(t, func, funcArg);
  if (s != ZOXQM_OK) {
    free(t);
    return s;
  }
  t->flags = ZOXQM_WRAPPER_ALLOCATED;
  *out = t;
  return ZOXQM_OK;
}

extern "C" zoxqm_status _zoxqmThread_CreateInBuffer(___zoxqmThread* t, size_t size,
                                                    _zoxqmThreadEntry func, void* funcArg) {
  if (t == nullptr || func == nullptr || size < sizeof(___zoxqmThread)) return ZOXQM_INVALID_ARG;
  memset(static_cast<void*>(t), 0, size);
  return startThread(t, func, funcArg);
}

extern "C" zoxqm_status _zoxqmThread_Join(___zoxqmThread* t) {
  if (t == nullptr) return ZOXQM_INVALID_ARG;
  return __zoxqmThread_Join(t);
}

extern "C" zoxqm_status _zoxqmThread_Detach(___zoxqmThread* t) {
  if (t == nullptr) return ZOXQM_INVALID_ARG;
  return __zoxqmThread_Detach(t);
}

extern "C" zoxqm_status _zoxqmThread_Destroy(___zoxqmThread* t) {
  if (t == nullptr) return ZOXQM_INVALID_ARG;
  const zoxqm_status s = __zoxqmThread_Destroy(t);
  if (s == ZOXQM_OK && (t->flags & ZOXQM_WRAPPER_ALLOCATED)) free(t);
  return s;
}

extern "C" zoxqm_bool _zoxqmThread_IsCurrentThread(const ___zoxqmThread* t) {
  if (t == nullptr) return ZOXQM_FALSE;
  return __zoxqmThread_IsCurrentThread(t);
}

extern "C" _zoxqmThreadId _zoxqmThread_Current(void) {
  return static_cast<_zoxqmThreadId>(pthread_self());
}

extern "C" _zoxqmThreadId _zoxqmThread_ThreadId(const ___zoxqmThread* t) {
  return t == nullptr ? 0 : static_cast<_zoxqmThreadId>(t->thread);
}

extern "C" zoxqm_status _zoxqmThread_Once(_zoxqmThreadOnce* once, void (*init)(void)) {
  if (once == nullptr || init == nullptr) return ZOXQM_INVALID_ARG;
  return __zoxqmThread_Once(once, init);
}

extern "C" void _zoxqmThread_SetGlobalHook(_zoxqmThreadHookEntry hook) {
  gThreadHook.store(hook, std::memory_order_release);
}

// ---- Thread-local keys ---------------------------------------------------

extern "C" zoxqm_status _zoxqmThreadLocal_CreateEx(___zoxqmThreadLocal** out,
                                                   void (*destructor)(void*)) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  auto* k = static_cast<___zoxqmThreadLocal*>(calloc(1, sizeof(___zoxqmThreadLocal)));
  if (k == nullptr) return ZOXQM_NO_MEMORY;
  const zoxqm_status s = __zoxqmThreadLocal_CreateEx(k, destructor);
  if (s != ZOXQM_OK) {
    free(k);
    return s;
  }
  k->flags = ZOXQM_WRAPPER_ALLOCATED;
  *out = k;
  return ZOXQM_OK;
}

extern "C" zoxqm_status _zoxqmThreadLocal_Create(___zoxqmThreadLocal** out) {
  return _zoxqmThreadLocal_CreateEx(out, nullptr);
}

extern "C" zoxqm_status _zoxqmThreadLocal_CreateInBuffer(___zoxqmThreadLocal* k, size_t size) {
  if (k == nullptr || size < sizeof(___zoxqmThreadLocal)) return ZOXQM_INVALID_ARG;
  memset(static_cast<void*>(k), 0, size);
  return __zoxqmThreadLocal_Create(k);
}

extern "C" zoxqm_status _zoxqmThreadLocal_Clear(___zoxqmThreadLocal* k) {
  if (k == nullptr) return ZOXQM_INVALID_ARG;
  return __zoxqmThreadLocal_Destroy(k);
}

extern "C" zoxqm_status _zoxqmThreadLocal_Destroy(___zoxqmThreadLocal* k) {
  if (k == nullptr) return ZOXQM_INVALID_ARG;
  const zoxqm_status s = __zoxqmThreadLocal_Destroy(k);
  if (s == ZOXQM_OK && (k->flags & ZOXQM_WRAPPER_ALLOCATED)) free(k);
  return s;
}

extern "C" zoxqm_status _zoxqmThreadLocal_Set(___zoxqmThreadLocal* k, void* value) {
  if (k == nullptr) return ZOXQM_INVALID_ARG;
  return __zoxqmThreadLocal_Set(k, value);
}

extern "C" zoxqm_status _zoxqmThreadLocal_Get(___zoxqmThreadLocal* k, void** out) {
  if (k == nullptr || out == nullptr) return ZOXQM_INVALID_ARG;
  return __zoxqmThreadLocal_Get(k, out);
}

// ---- Bare integer keys -----------------------------------------------------

extern "C" zoxqm_status _zoxqmThread_CreateKey(zoxqm_i32* key) {
  if (key == nullptr) return ZOXQM_INVALID_ARG;
  ___zoxqmThreadLocal k{};
  const zoxqm_status s = __zoxqmThreadLocal_Create(&k);
  if (s == ZOXQM_OK) *key = static_cast<zoxqm_i32>(k.key);
  return s;
}

extern "C" zoxqm_status _zoxqmThread_DestroyKey(zoxqm_i32 key) {
  ___zoxqmThreadLocal k{0, static_cast<pthread_key_t>(key)};
  return __zoxqmThreadLocal_Destroy(&k);
}

extern "C" zoxqm_status _zoxqmThread_Set(zoxqm_i32 key, void* value) {
  ___zoxqmThreadLocal k{0, static_cast<pthread_key_t>(key)};
  return __zoxqmThreadLocal_Set(&k, value);
}

extern "C" zoxqm_status _zoxqmThread_Get(zoxqm_i32 key, void** out) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  ___zoxqmThreadLocal k{0, static_cast<pthread_key_t>(key)};
  return __zoxqmThreadLocal_Get(&k, out);
}
