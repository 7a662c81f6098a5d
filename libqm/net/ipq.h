/*
 * The framed message stream (IPQ): whole messages in both directions over
 * one connected stream socket. Framing is in ipq_frame.hpp.
 *
 * Conventions
 * - Calls return a zoxqm_status; text goes into caller buffers and is
 *   NUL-terminated.
 * - A stream is reference counted: the creator's reference goes with
 *   _zoxqmIPQ_Destroy(Ex); every armed socket callback and every timer holds
 *   one more until its destruction completes. The last reference frees the
 *   record and runs the completion callback.
 * - One recursive lock guards the record. Senders on any thread enqueue and
 *   may write directly; reads and the data callback run on the data queue,
 *   timers on the timer queue (3). Lock order: network record, then stream,
 *   then socket. Data, peer-gone and limit callbacks run with the stream's
 *   lock released, so they may enqueue or destroy. The IO thread's
 *   gathered write is made with the lock released, so senders keep
 *   enqueuing meanwhile; one write is in the socket at a time.
 * - Messages handed to the data callback belong to it (it destroys them);
 *   enqueued messages are not taken: the stream keeps its own reference to
 *   their bytes.
 */
#ifndef ZOXQM_LIBQM_IPQ_H
#define ZOXQM_LIBQM_IPQ_H

#include <stddef.h>

#include "libqm/containers/buffer.h"
#include "libqm/containers/dpa.h"
#include "libqm/containers/dpq.h"
#include "libqm/containers/pool.h"
#include "libqm/net/sd_sockvec.h"
#include "libqm/net/sd_tcp.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/platform/sd_thread.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Which backlog limit a limit callback reports. */
typedef enum ZOXQM_ENUM_BASE {
  IPQ_NO_LIMIT = 0,
  IPQ_TIME_LIMIT = 1,
  IPQ_MSG_COUNT_LIMIT = 2, /* no check raises it */
  IPQ_BYTE_SIZE_LIMIT = 3
} zoxqmIPQLimit;

/* Batch modes of _zoxqmIPQ_SetBatchMode. */
#define ZOXQM_IPQ_DEFAULT_BATCH 0u
#define ZOXQM_IPQ_TIMER_BATCH 1u

/* The transport record a link negotiates; the stream reads its sizes and
 * outbound limit at creation. Fields in host order. */
typedef struct _zoxqmIPQTransportRec {
  zoxqm_u32 msgType;   /* 0 reject, 1 accept, 2 offer, 3 counter-offer */
  zoxqm_u32 queueType; /* must be 2 */
  zoxqm_u32 flags;
  zoxqm_u16 outboundLimit; /* initial size limit of the pending output; 0 none */
  zoxqm_u16 numQueues;
  zoxqm_u32 alignment_1;
  zoxqm_u32 inboundSize;  /* 0 or 0x04000000 */
  zoxqm_u32 outboundSize; /* at most 0x04000000; 0 stands for that */
  zoxqm_u8 alignment_2[36];
} _zoxqmIPQTransportRec;

/* The largest frame a stream accepts in either direction, and the cap of
 * both sizes in a transport record. */
#define ZOXQM_IPQ_MAX_FRAME 0x04000000u

/* Fills a first offer: all zero but msgType 2, queueType 2 and both sizes
 * ZOXQM_IPQ_MAX_FRAME. ZOXQM_INVALID_ARG for NULL. */
zoxqm_status _zoxqmIPQ_DescribeTransport(_zoxqmIPQTransportRec* rec);

/* Turns a received record into the answer, in place. A msgType other than
 * 2 or 3, a queueType other than 2 or numQueues other than 1 gives a reject
 * (msgType 0). Otherwise the directions swap (the answer's inboundSize is
 * the received outboundSize and the other way round); the sizes are
 * unsigned, and one above ZOXQM_IPQ_MAX_FRAME becomes that cap. The answer
 * is a counter-offer (3) when the received record was an offer or a size was
 * capped, else an accept (1). flags, outboundLimit and the padding stay.
 * 0; ZOXQM_INVALID_ARG for NULL; ZOXQM_INIT_FAILURE when the answer is an
 * accept that a stream would refuse (inboundSize neither 0 nor the cap): the
 * negotiation has ended on a record no stream can be built from. */
zoxqm_status _zoxqmIPQ_CheckTransport(_zoxqmIPQTransportRec* rec);

/* Statistics of the streams' shared pools, for the daemons' memory report:
 * allocated and available entries of four pools. Streams keep no shared
 * pools, so every counter given (NULL ones are skipped) becomes 0; the
 * bytes held, returned, are 0. */
zoxqm_u64 _zoxqmIPQ_PoolMemory(zoxqm_u32* allocated0, zoxqm_u32* available0, zoxqm_u32* allocated1,
                               zoxqm_u32* available1, zoxqm_u32* allocated2, zoxqm_u32* available2,
                               zoxqm_u32* allocated3, zoxqm_u32* available3);

struct __zoxqmIPQ;
typedef struct __zoxqmIPQ* _zoxqmIPQ;

/* Receives a read's messages in stream order; owns them (the array itself
 * is the stream's and is emptied after the call). Runs on the data queue. */
typedef void (*_zoxqmIPQDataCB)(_zoxqmIPQ ipq, _zoxqmDpa msgs, void* arg);
/* The peer closed or the stream broke; runs on the reading thread. */
typedef void (*_zoxqmIPQPeerGoneCB)(_zoxqmIPQ ipq, void* arg);
/* A backlog limit was passed: the messages waiting before any drop, the
 * messages and bytes dropped. Runs on the timer queue. */
typedef void (*_zoxqmIPQLimitCB)(_zoxqmIPQ ipq, zoxqmIPQLimit which, zoxqm_u32 waiting,
                                 zoxqm_u32 dropped, zoxqm_u64 bytesDropped, void* arg);
/* The last reference went: the record is being freed. */
typedef void (*_zoxqmIPQCompleteCB)(_zoxqmIPQ ipq, void* arg);
/* A write brought the backlog down to the level asked for; runs on the IO
 * thread. */
typedef void (*_zoxqmIPQDrainedCB)(_zoxqmIPQ ipq, void* arg);

/* One piece of pending output: bytes [off, size) of buf holding `count`
 * messages. */
typedef struct __zoxqmIPQActive {
  zoxqm_f64 enqueueTime;                /* when it expires for the time limit */
  _zoxqmBuffer buf;                     /* one reference held; NULL: no item */
  zoxqm_u32 off;                        /* first unsent byte */
  zoxqm_u32 size;                       /* end offset */
  zoxqm_u32 count;                      /* messages in it */
  zoxqm_u8 coalesced;                   /* buf is the stream's own coalescing buffer */
  zoxqm_u8 frontQueued;                 /* queued at the front (high priority) */
  struct _zoxqmPoolBlockRec_tag* block; /* the item pool's */
} __zoxqmIPQActive;

typedef struct __zoxqmIPQAccounting {
  zoxqm_u32 attempts;
  zoxqm_u32 failures;
  zoxqm_u32 partials;
  zoxqm_u32 reuses; /* reads into a spare read buffer */
  zoxqm_u32 messages;
  zoxqm_u64 bytes;
  zoxqm_u64 bytesQueued;
  zoxqm_u64 backlogPeak;
  zoxqm_bool doingStats; /* the trace lines are kept */
  char given[1024];
  char received[1024];
  zoxqm_u32 count;
  zoxqm_u32 zeroSends;
} __zoxqmIPQAccounting;

/* Senders' wait window of a new stream (16 MiB). */
#define ZOXQM_IPQ_DEFAULT_WINDOW 0x1000000u

/* The backlog. Under the stream's lock. */
typedef struct __zoxqmIPQPending {
  _zoxqmDpq list;          /* of __zoxqmIPQActive*, head first */
  zoxqm_f64 time_limit;    /* s; 0 none */
  zoxqm_u32 size_limit;    /* bytes; 0 none */
  zoxqm_u32 msg_count;     /* messages waiting, the active item's included */
  zoxqm_u64 byte_size;     /* unsent bytes queued, the active item's excluded */
  zoxqm_f64 now;           /* cached time that stamps items */
  zoxqm_bool writeEnabled; /* a write-available callback is armed */
  zoxqmEvent timerEvent;   /* the 0.5 s limit check */
  zoxqmEvent flushEvent;   /* the 0.025 s flush timer */
  zoxqm_u32 window_size;   /* senders wait while byte_size exceeds it */
  ___zoxqmCondition wait_cond;
  zoxqm_bool sender_waiting;
  zoxqm_bool drop_msgs;
  _zoxqmIPQLimitCB callback;
  void* arg;
  /* Drops made by enqueues to keep under the size limit, told by the next
   * check: the most messages waiting before one, messages, bytes. */
  zoxqm_u32 held_waiting;
  zoxqm_u32 held_dropped;
  zoxqm_u64 held_bytes;
} __zoxqmIPQPending;

/* Read buffers a busy stream keeps besides its spare: by default, and at
 * most (_zoxqmIPQ_SetHeldReads). */
#define ZOXQM_IPQ_HELD_READS 3
#define ZOXQM_IPQ_HELD_READS_MAX 16

/* Read position: the buffer being filled and the bytes in it. */
typedef struct __zoxqmIPQIn {
  _zoxqmBuffer buf; /* NULL: no partial frame, reading starts with `head` */
  zoxqm_u32 bytes;
  /* A read buffer of a busy stream that its messages still shared when it
   * was done with; the next read takes it again once they have let go. */
  _zoxqmBuffer spare;
  /* Older ones of its read buffers that were still held (a forwarder's
   * outgoing queue holds them until written): each is read into again once
   * let go, instead of a fresh buffer faulting in its pages. */
  _zoxqmBuffer held[ZOXQM_IPQ_HELD_READS_MAX];
  zoxqm_u32 heldLimit; /* slots of `held` in use, ZOXQM_IPQ_HELD_READS by default */
  zoxqm_u32 heldNext;  /* the slot a buffer replaces when all are in use */
  /* A large frame being read into space the daemon's hook reserved: its
   * bytes start at pieceAt, `bytes` of them are in (buf is then NULL). */
  _zoxqmBuffer piece;
  zoxqm_u32 pieceAt;
  /* Bytes of `buf` charged to the process-wide bound on partly read
   * frames (ipq_frame_budget.cpp). */
  zoxqm_u32 charged;
  /* The whole frames of the last read, not yet made into messages: their
   * offsets in cutBuf, each counted in cutBuf's references. */
  _zoxqmBuffer cutBuf;
  zoxqm_u32* cutAt;
  zoxqm_u32 cutCount;
  zoxqm_u32 cutRoom;
  /* Messages handed to the data callback at a time (0: a read's all). */
  zoxqm_u32 run;
} __zoxqmIPQIn;

typedef struct __zoxqmIPQ {
  _zoxqmTcpSocket tcpSocket; /* owned */
  zoxqm_u32 references;
  zoxqm_bool isValid;
  zoxqm_u8 doBatch;    /* nesting of explicit batches */
  zoxqm_u8 timerBatch; /* timer batch mode; stays once set */
  _zoxqmIPQCompleteCB completeCB;
  zoxqm_u8 head[8];
  __zoxqmIPQIn in;
  __zoxqmIPQActive out; /* the item being written; out.buf NULL: none */
  /* A coalescing buffer written out whole, kept for the next one; a stream
   * idle for a ping interval lets it go (and its read spare). */
  _zoxqmBuffer outSpare;
  __zoxqmIPQPending pending;
  zoxqm_bool blockOnExcessiveBacklog;
  zoxqm_u32 doStats;
  __zoxqmIPQAccounting inStats;
  __zoxqmIPQAccounting outStats;
  zoxqm_bool active; /* set by reads and writes; the ping clears it */
  zoxqm_bool blocking;
  zoxqm_bool activeIncoming; /* set by reads */
  zoxqm_u32 batchWrite;      /* coalescing buffer size */
  zoxqm_u32 blindRead;       /* fresh read buffer size */
  zoxqm_u32 maxFrame;        /* inbound size: longer frames end the stream */
  _zoxqmIPQDataCB onData;
  zoxqmQueue onDataQueue;
  void* onDataArg;
  _zoxqmDpa msgs;
  zoxqmEvent pingEvent;
  _zoxqmIPQPeerGoneCB onPeerGone;
  void* onPeerGoneArg;
  zoxqm_u8 ping[8];
  zoxqm_u8 term[8];
  _zoxqmPool activePool;
  _zoxqmSocketVector sendVector;
  ___zoxqmMutex lock;
  zoxqm_u32 generalFlag;
  zoxqm_f64 lastWrite; /* when the previous write finished (monotonic s) */
  /* The kernel's queue at GetBacklog's previous look and when that look
   * was; the latest time the peer is known to have taken bytes: the look
   * before one that found the queue shorter (0: never). */
  zoxqm_u64 kernelQueued;
  zoxqm_f64 kernelLooked;
  zoxqm_f64 peerTook;
  zoxqm_bool readArmed; /* a read-available callback is registered */
  zoxqm_bool peerGone;  /* the peer-gone callback has run */
  /* 1 while a thread reads and delivers (atomic): with direct reads a
   * waiting dispatcher may read as well as the IO thread, one at a time. */
  volatile zoxqm_u8 reading;
  /* The IO thread's write runs with the lock released: `writing` while it
   * is in the socket call, `inflight` items of `pending.list` (from its
   * head, `out` besides) are in that call and stay where they are until
   * it ends; `writeWaiters` wait on pending.wait_cond for it to end. */
  zoxqm_bool writing;
  zoxqm_u32 inflight;
  zoxqm_u32 writeWaiters;
  /* The IO thread's hold of a small backlog while the sender goes on:
   * outStats.messages at its previous look, and when the hold began (0:
   * none). */
  zoxqm_u32 holdSeen;
  zoxqm_f64 holdSince;
  /* Told once when the IO thread's writes bring the unsent bytes down to
   * drainedAt (NULL: nobody waits). */
  _zoxqmIPQDrainedCB onDrained;
  void* onDrainedArg;
  zoxqm_u64 drainedAt;
} __zoxqmIPQ;

/* ---- Life ------------------------------------------------------------- */

/* A stream on the connected socket s (taken over; destroyed on failure).
 * rec NULL: the defaults. ZOXQM_INVALID_TRANSPORT for a record with
 * queueType other than 2, inboundSize other than 0 or 0x04000000 or
 * outboundSize above 0x04000000; ZOXQM_INVALID_ARG for NULL arguments;
 * ZOXQM_NO_MEMORY. The socket is made non-blocking; the 60 s ping timer
 * starts. Reading starts with _zoxqmIPQ_SetDataCB. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_Create(_zoxqmIPQ* ipq, const _zoxqmIPQTransportRec* rec,
                                              _zoxqmTcpSocket s);
/* Closes the stream: invalid at once; reading, ping and output stop;
 * waiting senders wake. graceful: everything queued is written, the close
 * marker goes and the peer's close is awaited, as long as the peer makes
 * progress; after 5 s without any the close gives up. completion runs
 * (with onDataArg) when the last reference goes. ZOXQM_INVALID_ARG for
 * NULL or a stream already destroyed. A graceful close that could not send
 * everything logs the messages and bytes lost, sends no close marker (a TCP
 * peer gets a reset) and returns ZOXQM_TIMEOUT (the peer stalled) or
 * ZOXQM_INVALID_IO_SOURCE (the socket failed); the stream is gone either
 * way. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_DestroyEx(_zoxqmIPQ ipq, zoxqm_bool graceful,
                                                 _zoxqmIPQCompleteCB completion);
zoxqm_status _zoxqmIPQ_Destroy(_zoxqmIPQ ipq, zoxqm_bool graceful);
/* One more reference, for a caller that uses the stream without the lock
 * that keeps it from being destroyed (a sender that may wait on the
 * backlog); Release gives it back and may free the record. */
void _zoxqmIPQ_Retain(_zoxqmIPQ ipq);
void _zoxqmIPQ_Release(_zoxqmIPQ ipq);

/* ---- Writing ---------------------------------------------------------- */

/* Queues the message's wire bytes (a reference to its buffer, or a copy in
 * a coalescing buffer for messages of at most 2048 bytes) and writes what
 * the socket takes. highPriority queues it before everything but the item
 * being written. ZOXQM_DAEMON_NOT_CONNECTED for an invalid stream,
 * ZOXQM_INVALID_MSG for a message without wire form, ZOXQM_INVALID_IO_SOURCE
 * when the socket is dead, ZOXQM_NO_MEMORY (nothing queued). With blocking
 * on excessive backlog, waits while the backlog exceeds the window. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_Enqueue(_zoxqmIPQ ipq, zoxqmMsg msg,
                                               zoxqm_bool highPriority);
/* Queues the messages of msgs inside one batch; runs of messages that lie
 * back to back in one buffer go as one item. Messages without wire form
 * are skipped. The first failure ends the call. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_EnqueueDpa(_zoxqmIPQ ipq, _zoxqmDpa msgs,
                                                  zoxqm_bool highPriority);

/* Backlog limits, checked every 0.5 s while output is pending: drop (drop
 * queued items, oldest first, to get under the size limit or when older
 * than the time limit), time limit in s, size limit in bytes (0: none), the
 * callback told of every limit passed. With drop and a size limit, every
 * enqueue keeps the queued bytes under the limit at once (the output held
 * is then at most the limit plus the item being written) and the next check
 * reports those drops. High-priority items are stepped over by size drops
 * while younger than the time limit, so a notice queued for a slow reader
 * reaches it; the time limit bounds how many pile up. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_SetLimits(_zoxqmIPQ ipq, zoxqm_bool drop,
                                                 zoxqm_u32 timeLimit, zoxqm_u32 sizeLimit,
                                                 _zoxqmIPQLimitCB callback, void* arg);
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_SetBlockingOnExcessiveBacklog(_zoxqmIPQ ipq, zoxqm_bool on);
/* Blocking mode: every write and read completes on the calling thread.
 * Returns the previous mode (false for an invalid stream). */
zoxqm_bool _zoxqmIPQ_SetBlockingMode(_zoxqmIPQ ipq, zoxqm_bool on);
/* ZOXQM_IPQ_TIMER_BATCH sets timer batching for good; DEFAULT is accepted
 * only while it is off; else ZOXQM_NOT_PERMITTED. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_SetBatchMode(_zoxqmIPQ ipq, zoxqm_u32 mode);
/* Explicit batch: nothing is written until the outermost FlushBatch. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_Batch(_zoxqmIPQ ipq);
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_FlushBatch(_zoxqmIPQ ipq);
/* Writes carry only the item being written; once it is fully written the
 * flag (1 or 2) is or-ed into the socket's flag word. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_SetFlag(_zoxqmIPQ ipq, zoxqm_u32 flag);

/* ---- Reading ---------------------------------------------------------- */

/* Lets a dispatcher about to sleep read the stream itself, while it waits
 * for what the stream delivers (_zoxqmTcpSocket_SetDirectRead): a stream
 * without filter reading on queue 2. ZOXQM_INVALID_ARG otherwise. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_SetDirectRead(_zoxqmIPQ ipq);

/* How many read buffers a busy stream keeps for reuse besides its spare (1
 * to ZOXQM_IPQ_HELD_READS_MAX; else ZOXQM_INVALID_ARG). A reader whose
 * messages wait in a queue for another thread holds a read buffer per
 * read's worth of that backlog: the more it keeps, the fewer reads go into
 * fresh memory that faults its pages in. A stream going quiet still lets
 * them all go. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_SetHeldReads(_zoxqmIPQ ipq, zoxqm_u32 count);

/* How many messages of a read the data callback gets at a time (0, the
 * default: all of them). The messages of a run are made just before the
 * callback, so a run that fits the processor's cache is still in it
 * while the callback reads them. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_SetDeliveryRun(_zoxqmIPQ ipq, zoxqm_u32 count);

/* Sets the receiver and starts reading with socket events on `queue`. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_SetDataCB(_zoxqmIPQ ipq, zoxqmQueue queue,
                                                 _zoxqmIPQDataCB cb, void* arg);
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_GetDataCB(_zoxqmIPQ ipq, zoxqmQueue* queue,
                                                 _zoxqmIPQDataCB* cb, void** arg);
/* The peer-gone callback (queue unused: it runs on the reading thread). */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_SetPeerGoneCB(_zoxqmIPQ ipq, zoxqmQueue queue,
                                                     _zoxqmIPQPeerGoneCB cb, void* arg);
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_SetCompletionArg(_zoxqmIPQ ipq, void* arg);
/* One blocking read step: *msg is a whole message (the caller's) or NULL
 * when none is complete yet. ZOXQM_INVALID_IO_SOURCE for a broken, closed
 * or misframed stream; ZOXQM_NO_MEMORY. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_Dequeue(_zoxqmIPQ ipq, zoxqmMsg* msg);
/* Stops reading and the ping / restarts both / also stops output arming. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_PauseRead(_zoxqmIPQ ipq);
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_ResumeRead(_zoxqmIPQ ipq);
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_Stop(_zoxqmIPQ ipq);

/* ---- Queries ---------------------------------------------------------- */

/* Unsent bytes (0 for NULL). */
zoxqm_u64 _zoxqmIPQ_CalcPending(_zoxqmIPQ ipq);
/* A forwarder that pauses its reading while this stream's backlog is long
 * asks to be told when it is short again: cb runs once, on the IO thread,
 * when a write of that thread leaves `bytes` unsent or fewer. FALSE, with
 * nothing asked, when the backlog is that short already, when no write of
 * the IO thread is pending (a batch still filling) or for an ended stream;
 * a later call replaces an earlier one. Nobody is told when the stream
 * ends first (its peer-gone callback says so). Pause first and ask then:
 * the answer can come as soon as the call has been made. */
zoxqm_bool _zoxqmIPQ_TellWhenDrained(_zoxqmIPQ ipq, zoxqm_u64 bytes, _zoxqmIPQDrainedCB cb,
                                     void* arg);
/* The backlog as a writer that paces itself sees it: the unsent bytes (as
 * CalcPending), the size limit (0: none) and the seconds since the stream
 * last made progress (-1 before its first write): a write moved bytes to
 * the socket, or the peer took bytes the socket held. A peer that reads
 * slowly leaves a full socket unwritable for long (a local one wakes its
 * writer only once three quarters of its buffer are read), so only the
 * kernel's queue tells it from one that stopped: each call compares it
 * with the previous call's, and a shorter one counts as progress at the
 * time of that previous call (the take came after it, perhaps just after).
 * Callers that ask often see a reading peer as progressing; one asked
 * after a long pause judges by the writes alone at first.
 * ZOXQM_INVALID_ARG for NULL arguments, ZOXQM_DAEMON_NOT_CONNECTED for an
 * invalid stream. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_GetBacklog(_zoxqmIPQ ipq, zoxqm_u64* pending,
                                                  zoxqm_u32* sizeLimit, zoxqm_f64* sinceProgress);
/* The bytes the peer has taken from the stream so far: those written to
 * the socket less those the peer has not taken (see
 * _zoxqmTcpSocket_GetPeerUnread). It moves with every read of the peer,
 * even when its slow reading leaves the socket unwritable for long, and
 * stands still while it does not read. Asks the kernel twice on a local
 * socket: for release pacing, not for a per-message path. ZOXQM_INVALID_ARG for NULL arguments,
 * ZOXQM_DAEMON_NOT_CONNECTED for an invalid stream, ZOXQM_OS_ERROR when the kernel's queue cannot
 * be read. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIPQ_GetTaken(_zoxqmIPQ ipq, zoxqm_u64* taken);
/* Adds the output buffers and their unsent bytes to the counters; returns
 * the buffers' total size. */
zoxqm_u64 _zoxqmIPQ_QueuedMemory(_zoxqmIPQ ipq, zoxqm_u32* buffers, zoxqm_u64* bytes);
/* The messages not yet (wholly) written to the socket; 0 for NULL. */
zoxqm_u32 _zoxqmIPQ_UnsentMessages(_zoxqmIPQ ipq);
zoxqm_bool _zoxqmIPQ_IsValid(_zoxqmIPQ ipq);
_zoxqmTcpSocket _zoxqmIPQ_GetSocket(_zoxqmIPQ ipq);
/* Whether anything was read since the last call (and clears it). */
zoxqm_bool _zoxqmIPQ_CheckActiveIncoming(_zoxqmIPQ ipq);
/* Statistics; 0 for NULL or an invalid stream. */
zoxqm_u64 _zoxqmIPQ_GetTotalIn(_zoxqmIPQ ipq);
zoxqm_u64 _zoxqmIPQ_GetTotalOut(_zoxqmIPQ ipq);
zoxqm_u64 _zoxqmIPQ_GetPeakBacklog(_zoxqmIPQ ipq);
zoxqm_u32 _zoxqmIPQ_GetInMsg(_zoxqmIPQ ipq);
zoxqm_u32 _zoxqmIPQ_GetOutMsg(_zoxqmIPQ ipq);
zoxqm_u32 _zoxqmIPQ_GetWriteAttempts(_zoxqmIPQ ipq);
zoxqm_u64 _zoxqmIPQ_GetSocketStats(_zoxqmIPQ ipq, _zoxqmTcpSocketStats which);
/* The bound on bytes held for partly read frames by all streams of the
 * process (frames larger than one read's buffer are charged as their
 * buffers grow; a stream whose frame would pass the bound is closed, and
 * the refusal logged). 0 restores the default (128 MiB). Returns the
 * previous bound. */
zoxqm_u64 _zoxqmIPQ_SetFrameBudget(zoxqm_u64 bytes);
/* Bytes charged to that bound now. */
zoxqm_u64 _zoxqmIPQ_GetFrameBytesHeld(void);
void _zoxqmIPQ_ResetStats(_zoxqmIPQ ipq);

/* A byte count as text for statistics lines: "0"; else in K (below 2^20),
 * M (from 2^20) or G (from 2^30), as
 * "%.0f %s" when the count divides evenly by the unit, else "%.3f %s".
 * ZOXQM_INVALID_ARG for a NULL buffer or one too small for the text and its
 * NUL (the buffer is then left untouched). */
ZOXQM_NODISCARD zoxqm_status _zoxqm_Bytes2String(zoxqm_u64 count, char* buffer, size_t length);

/* The timer handlers (closure: the stream), as the timer queue runs them.
 * Exposed so tests can run a check or a ping pass without waiting. */
void __zoxqmIPQ_PingTimer(zoxqmEvent event, zoxqmMsg msg, void* closure);
void __zoxqmIPQ_CheckTimer(zoxqmEvent event, zoxqmMsg msg, void* closure);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_IPQ_H */
