// The six checks that walk the border router's paths and subscriptions in
// stages: guid paths (kinds 4, 5), name paths (2, 3), subscriptions (0, 1).
// Scheduling a check unschedules the later stages and is refused while an
// earlier stage is scheduled or any DR check is pending; an "all" check
// also unschedules the "changed" check of its stage. Each run walks its
// list a few items at a time; what they walk comes with the path and
// subscription tables, so today a run finds its list empty and starts the
// next stage.
#include "qmd/router/border_state.h"
#include "qmd/router/router_timers.h"

namespace {

struct CheckKind {
  zoxqm_f64 firstDelay;
  int stage;  // 0 guid paths, 1 name paths, 2 subscriptions
  int next;   // the check a finished run schedules, -1 none
  int items;  // per run
  zoxqm_f64 pause;
  const char* text;
};

const CheckKind kKinds[6] = {
    {0.5, 2, 1, 10, 0.2, "scheduling all subscriptions check: %d."},
    {0.2, 2, -1, 10, 0.2, "scheduling specific subscriptions check: %d."},
    {0.5, 1, 3, 1, 0.02, "scheduling all name paths check: %d."},
    {0.5, 1, 0, 1, 0.02, "scheduling specific name paths check: %d."},
    {0.5, 0, 5, 1, 0.02, "scheduling all guid paths check: %d."},
    {0.5, 0, 2, 1, 0.02, "scheduling specific guid paths check: %d."},
};

// One item of the check's walk; false when it is over. The subscription
// walks come with the border subscriptions.
bool checkStep(int kind) { return kind >= 2 ? brPathCheckStep(kind) : brSubCheckStep(kind); }

bool isAll(int kind) { return kind % 2 == 0; }

void unschedule(BorderState* b, int kind) {
  BorderCheck& check = b->checks[kind];
  if (!check.scheduled) return;
  check.scheduled = false;
  RouterManager* m = routerManager();
  RouterInstance* saved = m->current;
  m->current = b->borderInstance;
  stopTimer(&check.timer, __FILE__, __LINE__);
  m->current = saved;
}

void onCheckTimer(void* closure) {
  BorderState* b = borderState();
  const int kind = static_cast<int>(reinterpret_cast<intptr_t>(closure));
  if (b == nullptr) return;
  BorderCheck& check = b->checks[kind];
  ++check.runs;
  for (int i = 0; i < kKinds[kind].items; ++i) {
    if (!check.scheduled) break;  // a step scheduled a DR check or an earlier stage
    if (checkStep(kind)) continue;
    // The walk is over: the stage is done.
    unschedule(b, kind);
    // The name paths are settled: which zones this router imports into.
    if (kind == 3) brZoneExportsCheck();
    if (kKinds[kind].next >= 0) brScheduleCheck(kKinds[kind].next, 10 + kind);
    brSendPendingPaths();
    return;
  }
  if (check.scheduled) resetTimer(check.timer, kKinds[kind].pause);
  brSendPendingPaths();
}

}  // namespace

void brScheduleCheck(int kind, int caller) {
  BorderState* b = borderState();
  if (b == nullptr || kind < 0 || kind > 5 || b->drChecksPending != 0 || !b->active) return;
  const int stage = kKinds[kind].stage;
  for (int k = 0; k < 6; ++k)
    if (b->checks[k].scheduled && kKinds[k].stage < stage) return;
  if (!isAll(kind) && b->checks[kind - 1].scheduled) return;
  for (int k = 0; k < 6; ++k)
    if (kKinds[k].stage > stage) unschedule(b, k);
  if (isAll(kind)) unschedule(b, kind + 1);
  if (routerDebug(kBorderDebugChecks) || routerDebug(kBorderDebugTrace))
    routerLog(kKinds[kind].text, caller);
  BorderCheck& check = b->checks[kind];
  brRestartPathWalk(kind);
  brRestartSubWalk(kind);
  if (check.scheduled) {
    resetTimer(check.timer, kKinds[kind].firstDelay);
    return;
  }
  check.scheduled = true;
  startBorderTimer(&check.timer, onCheckTimer, reinterpret_cast<void*>(static_cast<intptr_t>(kind)),
                   kKinds[kind].firstDelay, __FILE__, __LINE__);
}

void brUnscheduleAllChecks() {
  BorderState* b = borderState();
  if (b == nullptr) return;
  for (int k = 0; k < 6; ++k) unschedule(b, k);
}
