// The hook table. This file is compiled twice: with
// ZOXQM_LIBRARY_HOOKS for the static library that programs link, and
// without it for libzoxqm64.so, which then has no table and no installer.
#include "libqm/lib_hooks.h"

#ifdef ZOXQM_LIBRARY_HOOKS

namespace {
const QmLibraryHooks* g_hooks = nullptr;
}

extern "C" const QmLibraryHooks* qmlibHooks(void) {
  return __atomic_load_n(&g_hooks, __ATOMIC_ACQUIRE);
}

extern "C" void qmlibInstallHooks(const QmLibraryHooks* hooks) {
  __atomic_store_n(&g_hooks, hooks, __ATOMIC_RELEASE);
}

#else

extern "C" const QmLibraryHooks* qmlibHooks(void) { return nullptr; }

#endif
