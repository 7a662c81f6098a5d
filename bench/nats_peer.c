/* A small client of the NATS text protocol for the benchmarks that set the
 * certified transport and the queue beside JetStream: no client library,
 * only what a persistent, acknowledged flow needs on loopback.
 *
 *   nats_peer js-pub PORT N SIZE STORAGE [WINDOW]   publishes N messages
 *       of SIZE bytes on a stream subject with a reply subject, keeping at
 *       most WINDOW (default 256) publish acknowledgements outstanding;
 *       prints the acknowledged rate. A window of 1 sends one message at a
 *       time, for the consumer's latency without queueing.
 *   nats_peer js-sub PORT N SIZE STORAGE   a push consumer with explicit
 *       acknowledgement; prints "ready" once the consumer exists, then,
 *       after N messages, the rate from the first message's send to the
 *       last one's receipt and the send-to-receipt latency.
 *
 * Both make sure the stream exists ("QMBENCH" on "qmbench.js", STORAGE
 * "memory" or "file", the same configuration, so either may come first).
 *
 * A work queue (bench/dq_compare.sh), on the stream "QMWQ" of subject
 * "qmbench.wq" with "retention":"workqueue" (a message goes once it is
 * acknowledged):
 *   nats_peer wq-pub PORT N SIZE STORAGE [WINDOW]   as js-pub, to it.
 *   nats_peer wq-work PORT BATCH SIZE STORAGE   a worker on the durable
 *       pull consumer "QMWORK" (explicit acknowledgement), several of them
 *       sharing it: keeps pull requests of BATCH messages outstanding and
 *       acknowledges each message at once; prints "ready", runs until
 *       killed.
 *   nats_peer wq-drain PORT N 0 STORAGE   returns once the stream took N
 *       messages and holds none (all acknowledged).
 *
 * A queue group of plain NATS (no stream; STORAGE is ignored):
 *   nats_peer q-pub PORT N SIZE - [PACE_US]   publishes N messages on
 *       "qmbench.q"; with PACE_US, one at a time, PACE_US microseconds
 *       apart (the send-to-receipt latency without queueing).
 *   nats_peer q-sub PORT 0 SIZE -   a member of the queue group "workers"
 *       on it; prints "ready", and once half a second passed without a
 *       message after the first, "q-sub got=<k> first_sent_ns=<t>
 *       last_ns=<t> lat_us_p50=<median send-to-receipt>" (CLOCK_MONOTONIC)
 *       and ends.
 * Each message carries its send time (CLOCK_MONOTONIC) in its first 8
 * bytes. Any error from the server ends the program with status 1. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { kDefaultWindow = 256, kReadBuf = 1 << 20, kWriteBuf = 1 << 16 };
/* Subscription ids: a consumer's messages arrive with the stream subject
 * they were published on, so the id tells them apart. */
enum { kApiSid = 1, kDeliverSid = 2, kAckSid = 3 };

static const char* kStream = "QMBENCH";
static const char* kSubject = "qmbench.js";
static const char* kRetention = "limits";
static const char kWorkConsumer[] = "QMWORK";
static const char kDeliver[] = "qmbench.deliver";
/* The inboxes of this process alone ("_INBOX.qmbench.<kind>.<pid>"): every
 * subscriber of an inbox gets what comes to it, so with one inbox for all a
 * worker could take another's API reply for its own (and say "ready" before
 * its consumer exists), every worker would get every message pulled by any
 * of them, and every program the publisher's acknowledgements. */
static char kApiInbox[64], kPullInbox[64], kAckInbox[64];

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void die(const char* what) {
  fprintf(stderr, "nats_peer: %s\n", what);
  exit(1);
}

typedef struct {
  int fd;
  char* in;
  size_t inLen, inOff;
  char* out;
  size_t outLen;
  int idle; /* set when a read waited out the socket's receive time-out */
} Conn;

static void flush_out(Conn* c) {
  size_t off = 0;
  while (off < c->outLen) {
    const ssize_t n = write(c->fd, c->out + off, c->outLen - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write failed");
    }
    off += (size_t)n;
  }
  c->outLen = 0;
}

static void put(Conn* c, const void* p, size_t n) {
  if (c->outLen + n > kWriteBuf) flush_out(c);
  if (n > kWriteBuf) {
    c->outLen = 0;
    const char* b = p;
    size_t off = 0;
    while (off < n) {
      const ssize_t w = write(c->fd, b + off, n - off);
      if (w < 0 && errno != EINTR) die("write failed");
      if (w > 0) off += (size_t)w;
    }
    return;
  }
  memcpy(c->out + c->outLen, p, n);
  c->outLen += n;
}

static void put_str(Conn* c, const char* s) { put(c, s, strlen(s)); }

/* Reads more bytes into the input buffer; false at end of stream. */
static int fill(Conn* c) {
  if (c->inOff > 0) {
    memmove(c->in, c->in + c->inOff, c->inLen - c->inOff);
    c->inLen -= c->inOff;
    c->inOff = 0;
  }
  if (c->inLen == kReadBuf) die("a server line longer than the read buffer");
  for (;;) {
    const ssize_t n = read(c->fd, c->in + c->inLen, kReadBuf - c->inLen);
    if (n > 0) {
      c->inLen += (size_t)n;
      return 1;
    }
    if (n == 0) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c->idle = 1;
      return 1;
    }
    if (errno != EINTR) die("read failed");
  }
}

typedef struct {
  char reply[256];
  int sid;
  const char* payload;
  size_t size;
} Msg;

/* The next MSG from the server, answering PINGs and skipping +OK and INFO
 * on the way. The payload points into the input buffer until the next
 * call. Whatever was queued for writing goes out before the call waits. */
static void next_msg(Conn* c, Msg* m) {
  for (;;) {
    char* start = c->in + c->inOff;
    char* eol = memmem(start, c->inLen - c->inOff, "\r\n", 2);
    if (eol == NULL) {
      flush_out(c);
      if (!fill(c)) die("the server closed the connection");
      if (c->idle) {
        c->idle = 0;
        m->sid = 0; /* nothing came within the receive time-out */
        return;
      }
      continue;
    }
    const size_t lineLen = (size_t)(eol - start);
    if (lineLen >= 4 && strncmp(start, "MSG ", 4) == 0) {
      char line[1024];
      if (lineLen >= sizeof line) die("a MSG line too long");
      memcpy(line, start, lineLen);
      line[lineLen] = '\0';
      char* words[6];
      int count = 0;
      for (char *save = NULL, *w = strtok_r(line, " ", &save); w != NULL && count < 6;
           w = strtok_r(NULL, " ", &save))
        words[count++] = w;
      if (count != 4 && count != 5) die("a malformed MSG line");
      const size_t size = strtoul(words[count - 1], NULL, 10);
      const size_t need = lineLen + 2 + size + 2;
      if (c->inLen - c->inOff < need) {
        if (need > kReadBuf) die("a message larger than the read buffer");
        flush_out(c);
        if (!fill(c)) die("the server closed the connection");
        continue;
      }
      m->sid = atoi(words[2]);
      snprintf(m->reply, sizeof m->reply, "%s", count == 5 ? words[3] : "");
      m->payload = start + lineLen + 2;
      m->size = size;
      c->inOff += need;
      return;
    }
    if (lineLen >= 4 && strncmp(start, "PING", 4) == 0) put_str(c, "PONG\r\n");
    if (lineLen >= 4 && strncmp(start, "-ERR", 4) == 0) {
      fprintf(stderr, "nats_peer: %.*s\n", (int)lineLen, start);
      exit(1);
    }
    c->inOff += lineLen + 2;
  }
}

static Conn* dial(int port) {
  Conn* c = calloc(1, sizeof *c);
  if (c == NULL) die("out of memory");
  c->in = malloc(kReadBuf);
  c->out = malloc(kWriteBuf);
  if (c->in == NULL || c->out == NULL) die("out of memory");
  c->fd = socket(AF_INET, SOCK_STREAM, 0);
  if (c->fd < 0) die("socket failed");
  const int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c->fd, (struct sockaddr*)&a, sizeof a) != 0) die("connect failed");
  put_str(c, "CONNECT {\"verbose\":false,\"pedantic\":false,\"protocol\":1}\r\n");
  return c;
}

/* One JetStream API request; the reply must not carry an error. */
static void api(Conn* c, const char* subject, const char* body) {
  char head[512];
  snprintf(head, sizeof head, "PUB %s %s %zu\r\n", subject, kApiInbox, strlen(body));
  put_str(c, head);
  put_str(c, body);
  put_str(c, "\r\n");
  Msg m;
  do next_msg(c, &m);
  while (m.sid != kApiSid);
  if (memmem(m.payload, m.size, "\"error\"", 7) != NULL) {
    fprintf(stderr, "nats_peer: %s: %.*s\n", subject, (int)m.size, m.payload);
    exit(1);
  }
}

static void ensure_stream(Conn* c, const char* storage) {
  char subject[128], body[256];
  snprintf(subject, sizeof subject, "$JS.API.STREAM.CREATE.%s", kStream);
  snprintf(body, sizeof body,
           "{\"name\":\"%s\",\"subjects\":[\"%s\"],\"storage\":\"%s\",\"retention\":\"%s\"}",
           kStream, kSubject, storage, kRetention);
  api(c, subject, body);
}

static int cmp_i64(const void* a, const void* b) {
  const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return (x > y) - (x < y);
}

static void publish(Conn* c, long n, size_t size, long window) {
  char* payload = calloc(1, size);
  if (payload == NULL) die("out of memory");
  char head[128];
  const int headLen = snprintf(head, sizeof head, "PUB %s %s %zu\r\n", kSubject, kAckInbox, size);
  long sent = 0, acked = 0;
  const int64_t t0 = now_ns();
  while (acked < n) {
    while (sent < n && sent - acked < window) {
      const int64_t t = now_ns();
      memcpy(payload, &t, sizeof t);
      put(c, head, (size_t)headLen);
      put(c, payload, size);
      put(c, "\r\n", 2);
      sent++;
    }
    Msg m;
    next_msg(c, &m);
    if (m.sid != kAckSid) continue;
    if (memmem(m.payload, m.size, "\"error\"", 7) != NULL) {
      fprintf(stderr, "nats_peer: publish refused: %.*s\n", (int)m.size, m.payload);
      exit(1);
    }
    acked++;
  }
  const double secs = (double)(now_ns() - t0) / 1e9;
  printf("js-pub size=%zu n=%ld acked_msgs_per_s=%.0f\n", size, n, (double)n / secs);
  free(payload);
}

static void consume(Conn* c, long n, size_t size) {
  char line[512];
  snprintf(line, sizeof line, "SUB %s %d\r\n", kDeliver, kDeliverSid);
  put_str(c, line);
  char subject[128], body[512];
  snprintf(subject, sizeof subject, "$JS.API.CONSUMER.CREATE.%s", kStream);
  snprintf(body, sizeof body,
           "{\"stream_name\":\"%s\",\"config\":{\"deliver_subject\":\"%s\","
           "\"ack_policy\":\"explicit\",\"deliver_policy\":\"all\",\"max_ack_pending\":65536}}",
           kStream, kDeliver);
  api(c, subject, body);
  printf("ready\n");
  fflush(stdout);
  int64_t* lat = malloc((size_t)n * sizeof *lat);
  if (lat == NULL) die("out of memory");
  int64_t first = 0, last = 0;
  for (long got = 0; got < n;) {
    Msg m;
    next_msg(c, &m);
    if (m.sid != kDeliverSid) continue;
    if (m.size != size) die("a message of another size");
    int64_t sentAt;
    memcpy(&sentAt, m.payload, sizeof sentAt);
    last = now_ns();
    if (got == 0) first = sentAt;
    lat[got++] = last - sentAt;
    if (m.reply[0] != '\0') {
      snprintf(line, sizeof line, "PUB %s 0\r\n\r\n", m.reply);
      put_str(c, line);
    }
  }
  flush_out(c);
  qsort(lat, (size_t)n, sizeof *lat, cmp_i64);
  const double secs = (double)(last - first) / 1e9;
  printf("js-sub size=%zu n=%ld e2e_msgs_per_s=%.0f lat_us_p50=%.1f p99=%.1f\n", size, n,
         secs > 0 ? (double)n / secs : 0, (double)lat[n / 2] / 1e3,
         (double)lat[(n * 99) / 100] / 1e3);
  free(lat);
}

static void pull(Conn* c, long batch) {
  char subject[128], body[128], head[300];
  snprintf(subject, sizeof subject, "$JS.API.CONSUMER.MSG.NEXT.%s.%s", kStream, kWorkConsumer);
  snprintf(body, sizeof body, "{\"batch\":%ld,\"expires\":1000000000}", batch);
  snprintf(head, sizeof head, "PUB %s %s %zu\r\n", subject, kPullInbox, strlen(body));
  put_str(c, head);
  put_str(c, body);
  put_str(c, "\r\n");
  flush_out(c);
}

static void work(Conn* c, long batch, size_t size) {
  char line[512];
  snprintf(line, sizeof line, "SUB %s %d\r\n", kPullInbox, kDeliverSid);
  put_str(c, line);
  char subject[160], body[512];
  snprintf(subject, sizeof subject, "$JS.API.CONSUMER.DURABLE.CREATE.%s.%s", kStream,
           kWorkConsumer);
  snprintf(body, sizeof body,
           "{\"stream_name\":\"%s\",\"config\":{\"durable_name\":\"%s\","
           "\"ack_policy\":\"explicit\",\"deliver_policy\":\"all\",\"max_ack_pending\":65536}}",
           kStream, kWorkConsumer);
  api(c, subject, body);
  /* From now on a quiet half second asks again: requests expire after 1 s. */
  const struct timeval wait = {0, 500000};
  setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  printf("ready\n");
  fflush(stdout);
  const long half = batch > 1 ? batch / 2 : 1;
  pull(c, batch);
  pull(c, batch);
  for (long got = 0;;) {
    Msg m;
    next_msg(c, &m);
    if (m.sid == 0) {
      pull(c, batch);
      continue;
    }
    if (m.sid != kDeliverSid || m.reply[0] == '\0') continue;
    if (m.size != size) die("a message of another size");
    snprintf(line, sizeof line, "PUB %s 0\r\n\r\n", m.reply);
    put_str(c, line);
    if (++got % half == 0) pull(c, half);
  }
}

/* Whether the stream's state shows `key` equal to (or, with atLeast, at
 * least) `value`. */
static int state_has(const Msg* m, const char* key, long value, int atLeast) {
  const char* at = memmem(m->payload, m->size, key, strlen(key));
  if (at == NULL) return 0;
  const long v = atol(at + strlen(key));
  return atLeast ? v >= value : v == value;
}

static void drain(Conn* c, long n) {
  char subject[128];
  snprintf(subject, sizeof subject, "$JS.API.STREAM.INFO.%s", kStream);
  for (;;) {
    char head[256];
    snprintf(head, sizeof head, "PUB %s %s 0\r\n\r\n", subject, kApiInbox);
    put_str(c, head);
    Msg m;
    do next_msg(c, &m);
    while (m.sid != kApiSid);
    if (state_has(&m, "\"messages\":", 0, 0) && state_has(&m, "\"last_seq\":", n, 1)) return;
    const struct timespec pause = {0, 2000000};
    nanosleep(&pause, NULL);
  }
}

static void queue_publish(Conn* c, long n, size_t size, long paceUs) {
  char* payload = calloc(1, size);
  if (payload == NULL) die("out of memory");
  char head[128];
  const int headLen = snprintf(head, sizeof head, "PUB qmbench.q %zu\r\n", size);
  const struct timespec pace = {paceUs / 1000000, (paceUs % 1000000) * 1000};
  for (long i = 0; i < n; ++i) {
    const int64_t t = now_ns();
    memcpy(payload, &t, sizeof t);
    put(c, head, (size_t)headLen);
    put(c, payload, size);
    put(c, "\r\n", 2);
    if (paceUs > 0) {
      flush_out(c);
      nanosleep(&pace, NULL);
    }
  }
  /* A PING answered: the server has read everything before it. */
  put_str(c, "PING\r\n");
  flush_out(c);
  for (;;) {
    if (!fill(c)) die("the server closed the connection");
    if (memmem(c->in + c->inOff, c->inLen - c->inOff, "PONG", 4) != NULL) break;
  }
  free(payload);
}

static void queue_subscribe(Conn* c, size_t size) {
  char line[128];
  snprintf(line, sizeof line, "SUB qmbench.q workers %d\r\nPING\r\n", kDeliverSid);
  put_str(c, line);
  flush_out(c);
  for (;;) {
    if (!fill(c)) die("the server closed the connection");
    if (memmem(c->in + c->inOff, c->inLen - c->inOff, "PONG", 4) != NULL) break;
  }
  c->inOff = c->inLen;
  const struct timeval wait = {0, 500000};
  setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  printf("ready\n");
  fflush(stdout);
  long got = 0, room = 0;
  int64_t first = 0, last = 0;
  int64_t* lat = NULL;
  for (;;) {
    Msg m;
    next_msg(c, &m);
    if (m.sid == 0) {
      if (got > 0) break;
      continue;
    }
    if (m.sid != kDeliverSid) continue;
    if (m.size != size) die("a message of another size");
    int64_t sentAt;
    memcpy(&sentAt, m.payload, sizeof sentAt);
    if (got == 0 || sentAt < first) first = sentAt;
    last = now_ns();
    if (got == room) {
      room = room > 0 ? room * 2 : 4096;
      lat = realloc(lat, (size_t)room * sizeof *lat);
      if (lat == NULL) die("out of memory");
    }
    lat[got++] = last - sentAt;
  }
  qsort(lat, (size_t)got, sizeof *lat, cmp_i64);
  printf("q-sub got=%ld first_sent_ns=%lld last_ns=%lld lat_us_p50=%.1f\n", got, (long long)first,
         (long long)last, got > 0 ? (double)lat[got / 2] / 1e3 : 0.0);
  free(lat);
}

int main(int argc, char** argv) {
  const char* modes[] = {"js-pub", "js-sub", "wq-pub", "wq-work", "wq-drain", "q-pub", "q-sub"};
  int mode = -1;
  for (int i = 0; i < 7 && argc > 1; ++i)
    if (strcmp(argv[1], modes[i]) == 0) mode = i;
  if ((argc != 6 && argc != 7) || mode < 0) {
    fprintf(stderr,
            "usage: %s js-pub|js-sub|wq-pub|wq-work|wq-drain PORT N SIZE memory|file [WINDOW]\n",
            argv[0]);
    return 2;
  }
  if (mode >= 2) {
    kStream = "QMWQ";
    kSubject = "qmbench.wq";
    kRetention = "workqueue";
  }
  const int port = atoi(argv[2]);
  const long n = atol(argv[3]);
  const long size = atol(argv[4]);
  const char* storage = argv[5];
  const long window = argc == 7 ? atol(argv[6]) : kDefaultWindow;
  if (port <= 0 || port > 65535 || (n <= 0 && mode != 6) || (size < 8 && mode != 4) ||
      size > 1 << 20 || window <= 0 ||
      (mode < 5 && strcmp(storage, "memory") != 0 && strcmp(storage, "file") != 0)) {
    fprintf(stderr,
            "nats_peer: bad arguments (N > 0, 8 <= SIZE <= 1 MiB, memory or file, WINDOW > 0)\n");
    return 2;
  }
  snprintf(kApiInbox, sizeof kApiInbox, "_INBOX.qmbench.api.%ld", (long)getpid());
  snprintf(kPullInbox, sizeof kPullInbox, "_INBOX.qmbench.pull.%ld", (long)getpid());
  snprintf(kAckInbox, sizeof kAckInbox, "_INBOX.qmbench.ack.%ld", (long)getpid());
  Conn* c = dial(port);
  char subs[160];
  snprintf(subs, sizeof subs, "SUB %s %d\r\nSUB %s %d\r\n", kApiInbox, kApiSid, kAckInbox, kAckSid);
  put_str(c, subs);
  if (mode < 5) ensure_stream(c, storage);
  if (mode == 5)
    queue_publish(c, n, (size_t)size, argc == 7 ? window : 0);
  else if (mode == 6)
    queue_subscribe(c, (size_t)size);
  else if (mode == 0 || mode == 2)
    publish(c, n, (size_t)size, window);
  else if (mode == 1)
    consume(c, n, (size_t)size);
  else if (mode == 3)
    work(c, n, (size_t)size);
  else
    drain(c, n);
  close(c->fd);
  free(c->in);
  free(c->out);
  free(c);
  return 0;
}
