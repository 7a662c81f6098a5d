// Whether the library is open: two flags written by open and close, read
// by every call with one acquire load each.
#include "libqm/runtime/open_state.h"

namespace {

zoxqm_bool gOpen = ZOXQM_FALSE;
zoxqm_bool gOpening = ZOXQM_FALSE;

}  // namespace

extern "C" {

zoxqm_bool _zoxqm_IsOpen(void) {
  return __atomic_load_n(&gOpen, __ATOMIC_ACQUIRE) != ZOXQM_FALSE ||
                 __atomic_load_n(&gOpening, __ATOMIC_ACQUIRE) != ZOXQM_FALSE
             ? ZOXQM_TRUE
             : ZOXQM_FALSE;
}

void _zoxqmOpenState_SetOpen(zoxqm_bool open) {
  __atomic_store_n(&gOpen, open ? ZOXQM_TRUE : ZOXQM_FALSE, __ATOMIC_RELEASE);
}

void _zoxqmOpenState_SetOpening(zoxqm_bool opening) {
  __atomic_store_n(&gOpening, opening ? ZOXQM_TRUE : ZOXQM_FALSE, __ATOMIC_RELEASE);
}

}  // extern "C"
