// Trace modules, their subject filters and trace lines.
//
// Settings change rarely (open, close) and are read by every trace call:
// the enabled flags are read without a lock, and each line, with its filter
// lookup (the subscription tree is not thread-safe), runs under the print
// lock.
#include "libqm/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqm/msg/msg.h"
#include "libqm/platform/sd_lock.hpp"
#include "libqm/platform/sd_thread.h"
#include "libqm/subject/sublist.h"

using zoxqm::MutexLock;

namespace {

using TraceItem = _zoxqmTraceItem;

// Switches per-module tracing on from a settings string and writes trace lines through the
// diagnostics output. Init parses the modules into table rows, then picks the output, and sets the
// global flag last. The print calls test the flags without the lock and do their writing under it.
// Stopping clears the global flag and closes a trace file but leaves rows and filters as they are;
// disabling the modules clears those.
___zoxqmMutex* _printLock = nullptr;
FILE* _outfile = nullptr;
_zoxqmThreadOnce g_lockOnce = PTHREAD_ONCE_INIT;

// On failure the lock stays NULL, which every user checks.
void MakeLock() { (void)_zoxqmMutex_Create(&_printLock); }

// The print lock, made on first use. The once orders its making before
// every use on any thread: a thread that finds a module on through the
// relaxed flags may otherwise still see no lock, or half a lock.
___zoxqmMutex* PrintLock() {
  _zoxqmThread_Once(&g_lockOnce, MakeLock);
  return _printLock;
}

bool ModuleOn(_zoxqmTraceModule module) {
  // The unsigned cast turns a negative module into a huge number, so one comparison rejects both
  // ends before the table is indexed.
  return ZOXQM_TRACING() && static_cast<zoxqm_u32>(module) < TRACE_MODULE_COUNT &&
         __atomic_load_n(&_zoxqmTraceItemTab[module].enabled, __ATOMIC_RELAXED);
}

// Writes a whole line through the diagnostics output, module as context.
void Line(_zoxqmTraceModule module, const char* format, ...) ZOXQM_PRINTF(2, 3);
void Line(_zoxqmTraceModule module, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  _zoxqm_vderror(_zoxqmTraceItemTab[module].name, format, ap);
  va_end(ap);
}

// Matches a prefix, case-sensitively, and the first row wins: "DQ" gives row 0, "DQ_" gives row 1
// and "M" gives MSG. The length is needed because the name may be followed by '=' or ',' instead
// of a terminator.
int SelectModule(const char* name, size_t len) {
  for (int i = 0; i < TRACE_MODULE_COUNT; ++i)
    if (strncmp(_zoxqmTraceItemTab[i].name, name, len) == 0 &&
        strlen(_zoxqmTraceItemTab[i].name) >= len)
      return i;
  return -1;
}

bool IsStdout(const char* f) { return strcmp(f, "stdout") == 0 || strcmp(f, "STDOUT") == 0; }
bool IsStderr(const char* f) { return strcmp(f, "stderr") == 0 || strcmp(f, "STDERR") == 0; }

}  // namespace

extern "C" {

zoxqm_bool _zoxqmTraceEnabled = ZOXQM_FALSE;

// Row order must follow the module enum, which indexes this table. It also decides which module a
// shortened name selects.
_zoxqmTraceItem _zoxqmTraceItemTab[TRACE_MODULE_COUNT] = {
    {"DQ", ZOXQM_FALSE, nullptr},    {"DQ_DETAIL", ZOXQM_FALSE, nullptr},
    {"ADV", ZOXQM_FALSE, nullptr},   {"RECV", ZOXQM_FALSE, nullptr},
    {"ZOXQM", ZOXQM_FALSE, nullptr}, {"EVENTS", ZOXQM_FALSE, nullptr},
    {"MSG", ZOXQM_FALSE, nullptr},   {"MSG_DETAIL", ZOXQM_FALSE, nullptr},
    {"QUEUE", ZOXQM_FALSE, nullptr}, {"QGROUP", ZOXQM_FALSE, nullptr},
    {"TPORT", ZOXQM_FALSE, nullptr}, {"DISP", ZOXQM_FALSE, nullptr},
    {"CM", ZOXQM_FALSE, nullptr},    {"FT", ZOXQM_FALSE, nullptr}};

// An error return leaves rows parsed so far enabled, but this call has then not set the global
// flag, which ModuleOn also requires.
zoxqm_status _zoxqmTrace_Init(const char* modules, const char* file, const char* banner) {
  if (modules == nullptr || modules[0] == '\0') return ZOXQM_OK;
  if (PrintLock() == nullptr) return ZOXQM_NO_MEMORY;
  MutexLock print(_printLock);
  for (const char* p = modules; *p != '\0';) {
    const char* end = strchr(p, ',');
    // For "DQ=a.b,MSG" the first item has length 6, name length 2 and subject length 3; the second
    // has length 3 and no subject.
    const size_t itemLen = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    // Rejects ",DQ" and "DQ,,MSG". A trailing comma passes, because the loop ends after stepping
    // over it.
    if (itemLen == 0) return ZOXQM_INVALID_ARG;
    // The search is bounded by the item, so an '=' in a later item is not taken for this one.
    const char* eq = static_cast<const char*>(memchr(p, '=', itemLen));
    const size_t nameLen = eq != nullptr ? static_cast<size_t>(eq - p) : itemLen;
    const int m = nameLen > 0 ? SelectModule(p, nameLen) : -1;
    if (m < 0) return ZOXQM_NOT_FOUND;
    TraceItem& item = _zoxqmTraceItemTab[m];
    __atomic_store_n(&item.enabled, ZOXQM_TRUE, __ATOMIC_RELAXED);
    if (eq != nullptr) {
      char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
      const size_t subjLen = itemLen - nameLen - 1;
      // "DQ=" gives length 0 and is refused; the upper bound keeps room for the terminator.
      if (subjLen == 0 || subjLen >= sizeof text) return ZOXQM_INVALID_SUBJECT;
      memcpy(text, eq + 1, subjLen);
      text[subjLen] = '\0';
      zoxqm_u8 subj[ZOXQM_SUBJECT_MAX_LENGTH];
      if (_zoxqmSubject_InitFromString(subj, sizeof subj, text) < 0) return ZOXQM_INVALID_SUBJECT;
      // Naming a module again adds to its tree, so "DQ=a,DQ=b" lets both subjects through.
      if (item.filter == nullptr && (item.filter = _zoxqmSublist_Create()) == nullptr)
        return ZOXQM_NO_MEMORY;
      // The tree stores items; the module number stands in for one.
      if (!_zoxqmSublist_Insert(item.filter, subj, &item)) return ZOXQM_NO_MEMORY;
    }
    p += itemLen;
    if (*p == ',') ++p;
  }
  if (file != nullptr && file[0] != '\0') {
    FILE* out = nullptr;
    if (IsStdout(file)) {
      out = stdout;
    } else if (IsStderr(file)) {
      out = stderr;
    } else {
      // Never wait for the file: a FIFO nobody reads would hold the open
      // (and the library lock) for good. A file that cannot be opened at
      // once leaves tracing off.
      const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
      if (fd >= 0) {
        // Replacing the status flags clears O_NONBLOCK, which was wanted only for the open; later
        // writes block normally.
        fcntl(fd, F_SETFL, O_APPEND);
        out = fdopen(fd, "a");
        // Without a stream nothing else owns the descriptor, so it is closed here.
        if (out == nullptr) close(fd);
      }
      if (out == nullptr) {
        _zoxqm_derror("trace file %s cannot be opened (%s); tracing stays off\n", file,
                      strerror(errno));
        return ZOXQM_INVALID_ARG;
      }
    }
    // Only a file opened by an earlier call is closed; the standard streams belong to the process.
    if (_outfile != nullptr && _outfile != stdout && _outfile != stderr) fclose(_outfile);
    _outfile = out;
    _zoxqm_SetDerrorOut(out);
  }
  _zoxqm_LogExactTime();
  __atomic_store_n(&_zoxqmTraceEnabled, ZOXQM_TRUE, __ATOMIC_RELEASE);
  if (banner != nullptr) _zoxqm_derror("%s", banner);
  return ZOXQM_OK;
}

void _zoxqmTrace_Print(_zoxqmTraceModule module, const char* format, ...) {
  // Subject filters are not consulted here, as there is no message to match.
  if (!ModuleOn(module)) return;
  MutexLock print(PrintLock());
  va_list ap;
  va_start(ap, format);
  _zoxqm_vderror(_zoxqmTraceItemTab[module].name, format, ap);
  va_end(ap);
}

zoxqm_status _zoxqmTrace_PrintMsg(_zoxqmTraceModule module, zoxqmMsg message, const char* format,
                                  ...) {
  if (!ModuleOn(module)) return ZOXQM_OK;
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  const zoxqm_u8* subj = nullptr;
  const zoxqm_status ss = _zoxqmMsg_SendSubject(message, &subj);
  // Other failures go on with a null subject, which prints as "<NULL>".
  if (ss == ZOXQM_INVALID_SUBJECT) return ss;
  char subjText[ZOXQM_SUBJECT_MAX_LENGTH + 1] = "<NULL>";
  if (subj != nullptr && _zoxqmSubject_ToString(subjText, sizeof subjText, subj) == nullptr)
    return ZOXQM_INVALID_SUBJECT;
  MutexLock print(PrintLock());
  TraceItem& item = _zoxqmTraceItemTab[module];
  // With a filter set, a message without a subject is dropped too, and the caller still gets
  // ZOXQM_OK. Filtering first spares unwanted messages the text conversion.
  if (item.filter != nullptr &&
      (subj == nullptr || _zoxqmSublist_Get(item.filter, subj) == nullptr))
    return ZOXQM_OK;
  const char* text = nullptr;
  const zoxqm_status ts = zoxqmMsg_ConvertToString(message, &text);
  if (ts != ZOXQM_OK) return ts;
  char line[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  // vsnprintf returns the full length wanted. At 1000 there are 24 bytes left, so 23 characters of
  // suffix fit; at 1024 or more the caller's text is already cut and the suffix is left out.
  if (static_cast<size_t>(n) < sizeof line)
    snprintf(line + n, sizeof line - static_cast<size_t>(n), ": (%s) %s", subjText,
             text != nullptr ? text : "");
  // Passing the line as an argument keeps percent signs in message text from being read as
  // conversions.
  Line(module, "%s", line);
  return ZOXQM_OK;
}

void _zoxqmTrace_DisableModules(void) {
  if (PrintLock() == nullptr) return;
  MutexLock print(_printLock);
  for (TraceItem& item : _zoxqmTraceItemTab) {
    __atomic_store_n(&item.enabled, ZOXQM_FALSE, __ATOMIC_RELAXED);
    // Done under the print lock because message lines search this tree under the same lock.
    item.filter = _zoxqmSublist_Destroy(item.filter);
  }
}

void _zoxqmTrace_PrintTraceOptions(void) {
  if (PrintLock() == nullptr) return;
  MutexLock print(_printLock);
  // The report goes straight to standard error, even when trace lines go to a file.
  fprintf(stderr, "Output directed to: %s",
          _outfile == nullptr || _outfile == stderr ? "stderr\n"
          : _outfile == stdout                      ? "stdout\n"
                                                    : "file\n");
  fprintf(stderr, "Mod\tVal\tFilter\n");
  for (const TraceItem& item : _zoxqmTraceItemTab) {
    fprintf(stderr, "%s\t%s\t", item.name, item.enabled ? "T" : "F");
    _zoxqmDpa all = item.filter != nullptr ? _zoxqmSublist_All(item.filter) : nullptr;
    if (all == nullptr) {
      fprintf(stderr, "None\n");
      continue;
    }
    _zoxqmSublist_Enumerate(
        item.filter,
        [](const zoxqm_u8* s, _zoxqmDpa, void*) -> void* {
          char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
          if (_zoxqmSubject_ToString(text, sizeof text, s) != nullptr) fprintf(stderr, "%s", text);
          return nullptr;
        },
        nullptr);
    fprintf(stderr, "\n");
  }
}

void _zoxqmTrace_Stop(void) {
  if (PrintLock() == nullptr) return;
  MutexLock print(_printLock);
  __atomic_store_n(&_zoxqmTraceEnabled, ZOXQM_FALSE, __ATOMIC_RELEASE);
  if (_outfile != nullptr && _outfile != stdout && _outfile != stderr) {
    // The diagnostics output is moved away before the close, so it is not left pointing at a
    // closed stream.
    _zoxqm_SetDerrorOut(stderr);
    fclose(_outfile);
  }
  _outfile = nullptr;
}

}  // extern "C"
