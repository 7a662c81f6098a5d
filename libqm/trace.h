/*
 * Tracing: per-module trace lines through the diagnostics output, switched
 * on at library open from "_QM_TRACING_MODULES" and "_QM_TRACING_FILE".
 *
 * Any thread may trace; lines are serialised by the print lock. A module
 * may carry a subject filter: trace lines that carry a message are written
 * only when the message's subject matches it.
 */
#ifndef LIBQM_TRACE_H
#define LIBQM_TRACE_H

#include "libqm/platform/derror.h"
#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZOXQM_ENUM_BASE {
  ZOXQM_TRACE_DQ = 0,
  ZOXQM_TRACE_DQ_DETAIL = 1,
  ZOXQM_TRACE_ADV = 2,
  ZOXQM_TRACE_RECV = 3,
  ZOXQM_TRACE_ZOXQM = 4,
  ZOXQM_TRACE_EVENTS = 5,
  ZOXQM_TRACE_MSG = 6,
  ZOXQM_TRACE_MSG_DETAIL = 7,
  ZOXQM_TRACE_QUEUE = 8,
  ZOXQM_TRACE_QGROUP = 9,
  ZOXQM_TRACE_TPORT = 10,
  ZOXQM_TRACE_DISP = 11,
  ZOXQM_TRACE_CM = 12,
  ZOXQM_TRACE_FT = 13
} _zoxqmTraceModule;
#define TRACE_MODULE_COUNT 14

struct __zoxqmSublist;

/* One row per module, indexed by _zoxqmTraceModule. Other subsystems read
 * `enabled` directly (relaxed atomic loads); rows change only under the
 * print lock. `filter` is the module's subject filter (a subscription
 * tree), NULL when it has none. */
typedef struct _zoxqmTraceItem {
  const char* name;
  zoxqm_bool enabled;
  struct __zoxqmSublist* filter;
} _zoxqmTraceItem;
extern _zoxqmTraceItem _zoxqmTraceItemTab[TRACE_MODULE_COUNT];

/* True once tracing is on; read without a lock so that a disabled trace
 * costs one load. */
extern zoxqm_bool _zoxqmTraceEnabled;
#define ZOXQM_TRACING() (__atomic_load_n(&_zoxqmTraceEnabled, __ATOMIC_RELAXED) != 0)

/* A trace line of `module`, behind one relaxed load: while tracing is off
 * the arguments are not even evaluated. */
#define ZOXQM_TRACE(module, ...)                                   \
  do {                                                             \
    if (ZOXQM_TRACING()) _zoxqmTrace_Print((module), __VA_ARGS__); \
  } while (0)
/* A text argument that may be NULL. */
#define ZOXQM_TRACE_STR(s) ((s) != NULL ? (s) : "<NULL>")

/* modules: "NAME[=subject],..." (a name selects the first module whose name
 * begins with it); file: NULL/"" keep, "stdout"/"stderr" (either case), or
 * a path opened for appending. ZOXQM_OK; ZOXQM_INVALID_ARG empty item or a file that cannot be
 * opened; ZOXQM_NOT_FOUND unknown module (tracing stays off); ZOXQM_INVALID_SUBJECT bad subject;
 * ZOXQM_NO_MEMORY. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTrace_Init(const char* modules, const char* file,
                                              const char* banner);
/* One line when the module is on. */
void _zoxqmTrace_Print(_zoxqmTraceModule module, const char* format, ...) ZOXQM_PRINTF(2, 3);
/* One line with the message's subject and text form, when the module is on
 * and its filter (if any) matches. ZOXQM_INVALID_MSG bad message; ZOXQM_INVALID_SUBJECT bad "sub";
 * the text form's status. */
zoxqm_status _zoxqmTrace_PrintMsg(_zoxqmTraceModule module, zoxqmMsg message, const char* format,
                                  ...) ZOXQM_PRINTF(3, 4);
void _zoxqmTrace_DisableModules(void);
/* The settings, to standard error. */
void _zoxqmTrace_PrintTraceOptions(void);
/* Tracing off; a trace file is closed. */
void _zoxqmTrace_Stop(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_TRACE_H */
