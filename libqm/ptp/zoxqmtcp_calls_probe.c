/*
 * The point-to-point engine's C calls used from C, as a daemon's network
 * layer uses them: two engines on loopback, a 1 MiB message from one to
 * the other, a send that may wait, the closure that the error callback
 * gets, and a send to a peer that has gone, reported as loss when the
 * sender closes. Exits 0 when every check held; prints each failure.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "libqm/ptp/zoxqmtcp.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

#define LOOPBACK 0x7F000001u /* host order */
#define BIG (1024u * 1024u)

static int failures = 0;
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* What one engine's callbacks saw; under `lock`. */
typedef struct {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int messages;  /* messages received */
  int bigIntact; /* a 1 MiB message arrived with its bytes intact */
  int small;     /* the small message arrived */
  int losses;    /* error callbacks */
  int lossDirection;
  unsigned lossBytes;
  void* lossClosure; /* the closure the error callback got */
} Seen;

static Seen seenA = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0, -1, 0, NULL};
static Seen seenB = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0, -1, 0, NULL};
static int otherClosure; /* A's closure after _zoxqmTcp_SetClosure */

static unsigned char Pattern(unsigned i) { return (unsigned char)(i * 7u + (i >> 11)); }

static void OnMessages(zoxqm_ipaddr32 peer, _zoxqmDpa msgs, void* closure) {
  Seen* s = (Seen*)closure;
  zoxqm_u32 i;
  (void)peer;
  pthread_mutex_lock(&s->lock);
  for (i = 0; i < msgs->nU; ++i) {
    zoxqmMsg m = (zoxqmMsg)msgs->a[i];
    const void* data = NULL;
    zoxqm_u32 size = 0;
    const char* text = NULL;
    if (zoxqmMsg_GetOpaqueEx(m, "big", &data, &size, 0) == ZOXQM_OK && size == BIG) {
      const unsigned char* b = (const unsigned char*)data;
      unsigned k;
      int intact = 1;
      for (k = 0; k < BIG && intact; ++k) intact = b[k] == Pattern(k);
      s->bigIntact += intact;
    } else if (zoxqmMsg_GetStringEx(m, "small", &text, 0) == ZOXQM_OK && strcmp(text, "x") == 0) {
      ++s->small;
    }
    ++s->messages;
    zoxqmMsg_Destroy(m); /* the callback's */
  }
  pthread_cond_broadcast(&s->changed);
  pthread_mutex_unlock(&s->lock);
}

static void OnError(zoxqm_u8 direction, zoxqm_ipaddr32 peer, zoxqm_ipport16 port, zoxqm_u32 bytes,
                    void* closure) {
  Seen* s = closure == &otherClosure ? &seenA : (Seen*)closure;
  (void)peer;
  (void)port;
  pthread_mutex_lock(&s->lock);
  ++s->losses;
  s->lossDirection = direction;
  s->lossBytes = bytes;
  s->lossClosure = closure;
  pthread_cond_broadcast(&s->changed);
  pthread_mutex_unlock(&s->lock);
}

/* Waits up to 60 s until *field reaches `want`. */
static int WaitFor(Seen* s, const int* field, int want) {
  struct timespec until;
  int reached;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 60;
  pthread_mutex_lock(&s->lock);
  while (*field < want && pthread_cond_timedwait(&s->changed, &s->lock, &until) == 0) {
  }
  reached = *field >= want;
  pthread_mutex_unlock(&s->lock);
  return reached;
}

static zoxqmMsg Small(void) {
  zoxqmMsg m = NULL;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK || zoxqmMsg_AddStringEx(m, "small", "x", 0) != ZOXQM_OK)
    exit(2);
  return m;
}

/* One message in a list, sent to the port. */
static zoxqm_status SendOne(_zoxqmTcp e, zoxqm_ipport16 port, zoxqmMsg m, zoxqm_bool wait) {
  _zoxqmDpa list = _zoxqmDpa_Create(1);
  zoxqm_status s;
  if (list == NULL || !_zoxqmDpa_Add(list, m)) exit(2);
  s = _zoxqmTcp_Send(e, LOOPBACK, port, list, wait);
  _zoxqmDpa_Destroy(list);
  return s;
}

int main(void) {
  _zoxqmTcp a = NULL, b = NULL, busy = NULL;
  zoxqmMsg big = NULL;
  unsigned char* bytes;
  zoxqm_ipport16 portB;
  unsigned k;

  if (zoxqm_Open() != ZOXQM_OK) return 2;
  CHECK(_zoxqmTcp_Open(&a, LOOPBACK, 0, OnMessages, OnError, &seenA) == ZOXQM_OK);
  CHECK(_zoxqmTcp_Open(&b, LOOPBACK, 0, OnMessages, OnError, &seenB) == ZOXQM_OK);
  if (a == NULL || b == NULL) return 1;
  portB = _zoxqmTcp_GetPort(b);
  CHECK(portB != 0 && _zoxqmTcp_GetPort(a) != portB);
  CHECK(_zoxqmTcp_IsValid(a) && !_zoxqmTcp_IsValid(NULL));
  /* A taken port is refused, not replaced. */
  CHECK(_zoxqmTcp_Open(&busy, LOOPBACK, portB, OnMessages, OnError, NULL) == ZOXQM_PORT_BUSY);
  CHECK(busy == NULL);
  CHECK(_zoxqmTcp_Send(NULL, LOOPBACK, portB, NULL, ZOXQM_FALSE) == ZOXQM_INVALID_TRANSPORT);
  CHECK(_zoxqmTcp_Send(a, LOOPBACK, portB, NULL, ZOXQM_FALSE) == ZOXQM_NO_MEMORY);

  /* 1 MiB, fragmented on the way and whole on arrival. */
  bytes = (unsigned char*)malloc(BIG);
  if (bytes == NULL || zoxqmMsg_Create(&big) != ZOXQM_OK) return 2;
  for (k = 0; k < BIG; ++k) bytes[k] = Pattern(k);
  CHECK(zoxqmMsg_AddOpaqueEx(big, "big", bytes, BIG, 0) == ZOXQM_OK);
  free(bytes);
  CHECK(SendOne(a, portB, big, ZOXQM_FALSE) == ZOXQM_OK);
  zoxqmMsg_Destroy(big); /* the engine keeps its own copy */
  CHECK(WaitFor(&seenB, &seenB.bigIntact, 1));

  /* A send that may wait still arrives. */
  {
    zoxqmMsg m = Small();
    CHECK(SendOne(a, portB, m, ZOXQM_TRUE) == ZOXQM_OK);
    zoxqmMsg_Destroy(m);
    CHECK(WaitFor(&seenB, &seenB.small, 1));
  }

  /* B's answer acknowledges everything A sent: nothing of it is in flight
   * when B goes. */
  {
    zoxqmMsg m = Small();
    CHECK(SendOne(b, _zoxqmTcp_GetPort(a), m, ZOXQM_FALSE) == ZOXQM_OK);
    zoxqmMsg_Destroy(m);
    CHECK(WaitFor(&seenA, &seenA.small, 1));
  }

  /* The peer goes; a send to it is taken, and the sender's close reports it
   * lost to the closure set last. */
  _zoxqmTcp_SetClosure(a, &otherClosure);
  CHECK(_zoxqmTcp_Close(b, ZOXQM_FALSE));
  {
    zoxqmMsg m = Small();
    CHECK(SendOne(a, portB, m, ZOXQM_FALSE) == ZOXQM_OK);
    zoxqmMsg_Destroy(m);
  }
  CHECK(_zoxqmTcp_Close(a, ZOXQM_FALSE));
  pthread_mutex_lock(&seenA.lock);
  CHECK(seenA.losses == 1);
  CHECK(seenA.lossDirection == 0);
  CHECK(seenA.lossBytes == 1432);
  CHECK(seenA.lossClosure == &otherClosure);
  pthread_mutex_unlock(&seenA.lock);
  pthread_mutex_lock(&seenB.lock);
  CHECK(seenB.messages == 2);
  pthread_mutex_unlock(&seenB.lock);
  CHECK(_zoxqmTcp_Close(NULL, ZOXQM_TRUE));

  zoxqm_Close();
  if (failures == 0) printf("point-to-point calls: all checks held\n");
  return failures == 0 ? 0 : 1;
}
