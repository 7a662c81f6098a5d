/*
 * The member calls from a C program that links libzoxqmft64 beside
 * libzoxqm64, as an application does: a lone member of goal 1 on the
 * process transport is told to prepare, then to activate, and its
 * destroy's completion runs. Exits 0 when every check held.
 */
#include <stdio.h>
#include <string.h>

#include "zoxqm/dispatcher.h"
#include "zoxqm/ft.h"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

static int failures = 0;
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

static int actions[8];
static int numActions = 0;
static int completed = 0;

static void onAction(zoxqmftMember member, const char* group, zoxqmftAction action, void* closure) {
  (void)member;
  (void)closure;
  CHECK(strcmp(group, "calls") == 0);
  if (numActions < 8) actions[numActions++] = (int)action;
}

static void onComplete(zoxqmftMember member, void* closure) {
  (void)member;
  CHECK(closure == &completed);
  completed = 1;
}

int main(void) {
  zoxqmftMember member = 0;
  zoxqm_u16 weight = 0;
  const char* group = NULL;
  int rounds = 0;
  CHECK(zoxqm_Open() == ZOXQM_OK);
  CHECK(strcmp(zoxqmft_Version(), "8.4.5") == 0);
  CHECK(zoxqmftMember_Create(&member, ZOXQM_DEFAULT_QUEUE, onAction, ZOXQM_PROCESS_TRANSPORT,
                             "calls", 7, 1, 0.05, 0.1, 0.3, &completed) == ZOXQM_OK);
  CHECK(zoxqmftMember_GetWeight(member, &weight) == ZOXQM_OK && weight == 7);
  CHECK(zoxqmftMember_GetGroupName(member, &group) == ZOXQM_OK && strcmp(group, "calls") == 0);
  /* Up to a minute of dispatching for the two actions. */
  while (numActions < 2 && rounds++ < 600) (void)zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.1);
  CHECK(numActions == 2 && actions[0] == ZOXQMFT_PREPARE_TO_ACTIVATE &&
        actions[1] == ZOXQMFT_ACTIVATE);
  CHECK(zoxqmftMember_DestroyEx(member, onComplete) == ZOXQM_OK);
  CHECK(zoxqmftMember_Destroy(member) == ZOXQM_INVALID_ARG);
  rounds = 0;
  while (!completed && rounds++ < 600) (void)zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.1);
  CHECK(completed);
  CHECK(numActions == 2); /* no DEACTIVATE on destroy */
  CHECK(zoxqm_Close() == ZOXQM_OK);
  return failures == 0 ? 0 : 1;
}
