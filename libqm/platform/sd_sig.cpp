// Signal handlers through sigaction.

#include "libqm/platform/sd_sig.h"

#include <string.h>

// Wraps sigaction so that handlers are installed, saved, compared and put back as whole action
// records. A record filled by the set call can go to the restore call unchanged, mask and flags
// included.
extern "C" zoxqm_status _zoxqm_SetSigHandler(int sig, _zoxqmSigHandlerFunc function,
                                             _zoxqmSigHandlerRec* saved) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = function;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART, a blocking call interrupted by the handler can fail with EINTR.
  sa.sa_flags = 0;
  return sigaction(sig, &sa, saved) == 0 ? ZOXQM_OK : ZOXQM_INVALID_ARG;
}

extern "C" zoxqm_status _zoxqm_RestoreSigHandler(int sig, const _zoxqmSigHandlerRec* restored) {
  if (restored == nullptr) return ZOXQM_INVALID_ARG;
  return sigaction(sig, restored, nullptr) == 0 ? ZOXQM_OK : ZOXQM_INVALID_ARG;
}

extern "C" zoxqm_bool _zoxqm_CompareSigHandler(_zoxqmSigHandlerFunc function,
                                               const _zoxqmSigHandlerRec* rec) {
  // With SA_SIGINFO the handler is held in sa_sigaction, so sa_handler is not compared.
  if (rec == nullptr || (rec->sa_flags & SA_SIGINFO)) return ZOXQM_FALSE;
  return rec->sa_handler == function ? ZOXQM_TRUE : ZOXQM_FALSE;
}

extern "C" void _zoxqm_SignalAbort(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
}
