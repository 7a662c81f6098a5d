// The inbound queue of a listen or point-to-point network: payloads that
// the multicast module reassembled, chained by the receive threads and
// unpacked in place by the network's own inbound thread, which distributes
// them locally in batches.
//
// The receive threads and the inbound thread meet only under the queue's
// mutex: enqueueing appends to the open chain, and the thread takes the
// whole chain at once (head and tail both cleared), so a taken chain is never
// appended to. Entries come from one bounded pool shared by every queue.
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libqm/containers/buffer.h"
#include "libqm/containers/dpa.h"
#include "zoxqm/types.h"

struct DaemonNetwork;

// One payload waiting for its inbound thread; holds one buffer reference.
struct InboundBuffer {
  _zoxqmBuffer buffer;
  zoxqm_ipport16 port;         // service port
  zoxqm_ipport16 sourcePort;   // the sender's port (each message's srcPort)
  zoxqm_ipaddr32 source;       // the sending daemon
  zoxqm_ipaddr32 destination;  // the group it was sent to, or 0
  zoxqm_u32 length;
  zoxqm_u32 offset;
  time_t arrival;  // the seconds clock when queued
  InboundBuffer* next;
  bool multicast;  // broadcast data, else point-to-point
  bool restarted;  // restart notices of a remote daemon
  bool late;       // waited reliability + 15 s or more
};

// Payloads dropped for want of a pool entry, per sender, until the inbound
// thread tells the local clients.
struct InboundDrop {
  zoxqm_ipaddr32 source;
  zoxqm_ipport16 sourcePort;
  bool multicast;
  zoxqm_u32 messages;
};
// Senders told apart in one round of drops; more share the last record.
constexpr zoxqm_u32 kInboundDropSenders = 8;

struct InboundQueue {
  std::mutex mutex;
  std::condition_variable wakeup;
  // Under the mutex:
  InboundBuffer* head = nullptr;
  InboundBuffer* tail = nullptr;
  bool stop = false;
  InboundDrop drops[kInboundDropSenders] = {};
  zoxqm_u32 dropCount = 0;
  // Payloads dropped for a full pool and not yet in the log: the inbound
  // thread writes one line for them at most once a second, so an overflow
  // cannot flood the log with a line per payload.
  zoxqm_u64 dropsUnlogged = 0;
  std::chrono::steady_clock::time_point nextDropLine{};
  zoxqm_u64 buffersQueued = 0, buffersTaken = 0;
  zoxqm_u64 bytesQueued = 0, bytesTaken = 0;
  std::thread thread;  // joined by stopInboundThread
};

// The pool's bound: at most this many payloads wait in all queues together.
constexpr zoxqm_u32 kMaxInboundEntries = 1u << 16;
// A batch is unpacked once the bytes collected since the last exceed this.
constexpr zoxqm_u32 kInboundBatchBytes = 0x1EFFF;
// Room of a batch: entries past it are dropped, logged and counted as loss.
constexpr zoxqm_u32 kInboundBatchEntries = 4096;

// Starts the network's inbound thread, which holds a network reference.
// false when the thread cannot start.
bool startInboundThread(DaemonNetwork* network);
// Wakes and joins the thread, then returns what is still queued to the pool.
// Called with no lock held.
void stopInboundThread(DaemonNetwork* network);

// The module's hand-over (a receive thread): one buffer reference comes with
// the call. A network without a queue, or a full pool, drops the payload; the
// drop counts as loss, and for a full pool the inbound thread then gives the
// local clients one DATALOSS advisory per sender with the messages lost: the
// sender's daemon already counts them as delivered, so nothing else would
// tell. The inbound thread also logs "out of memory queuing buffer." with the
// payloads dropped since its last such line: at once for the first drop,
// then at most once a second while drops go on, and once more for the last
// of them (or when the thread stops).
void enqueueInbound(DaemonNetwork* network, _zoxqmBuffer buffer, zoxqm_ipport16 port,
                    zoxqm_ipaddr32 source, zoxqm_ipaddr32 destination, zoxqm_u32 length,
                    zoxqm_u32 offset, bool multicast, bool restarted, zoxqm_ipport16 sourcePort);
// The same with the arrival time given (enqueueInbound gives the seconds
// clock).
void enqueueInboundAt(DaemonNetwork* network, _zoxqmBuffer buffer, zoxqm_ipport16 port,
                      zoxqm_ipaddr32 source, zoxqm_ipaddr32 destination, zoxqm_u32 length,
                      zoxqm_u32 offset, bool multicast, bool restarted, zoxqm_ipport16 sourcePort,
                      time_t arrival);

// While one lives on a thread, an inbound queue that the thread's
// enqueueInbound finds idle is woken when it ends instead of at once: a
// receive thread handing over a batch of datagrams wakes each inbound
// thread once for the batch, and the woken thread takes the batch whole.
// Woken at once, the inbound thread took one payload a wake-up, and on a
// processor shared with the receive thread each datagram cost a switch to
// it and back. The queues to wake hold a network reference until then.
// A batch made inside another wakes its own queues when it ends; past
// kNetworks networks in a batch the rest are woken at once.
class InboundWakeBatch {
 public:
  InboundWakeBatch();
  ~InboundWakeBatch();
  InboundWakeBatch(const InboundWakeBatch&) = delete;
  InboundWakeBatch& operator=(const InboundWakeBatch&) = delete;
  // Whether the wake-up of `network`'s queue is left to the end.
  bool defer(DaemonNetwork* network);

 private:
  static constexpr zoxqm_u32 kNetworks = 8;
  InboundWakeBatch* outer_;
  DaemonNetwork* networks_[kNetworks] = {};
  zoxqm_u32 count_ = 0;
};

// A pool entry filled with a payload (owning the buffer reference), not
// queued; NULL when the pool is exhausted (the caller still owns the
// reference). For callers that process a chain themselves (fuzzing).
InboundBuffer* newInboundEntry(_zoxqmBuffer buffer, zoxqm_ipport16 port, zoxqm_ipaddr32 source,
                               zoxqm_ipaddr32 destination, zoxqm_u32 length, zoxqm_u32 offset,
                               bool multicast, bool restarted, zoxqm_ipport16 sourcePort,
                               time_t arrival);

// The inbound thread's work on one taken chain at time `now`: each entry
// marked late or not, gathered into batches and unpacked. `entries` is the
// thread's reused batch room (kInboundBatchEntries), `messages` its reused
// message list.
void processInboundChain(DaemonNetwork* network, InboundBuffer* chain, time_t now,
                         InboundBuffer** entries, _zoxqmDpa messages);
// Splits the payloads into messages made over their buffers and distributes
// them locally, one batch per run of equal multicast flags. Every entry goes
// back to the pool.
void unpackInbound(DaemonNetwork* network, InboundBuffer** entries, zoxqm_u32 count,
                   _zoxqmDpa messages);

// True while fewer than three quarters of the pool's entries are in use. A
// broadcast receiver asks before each hand-over and keeps its packets
// otherwise, so a burst released by a filled hole waits in its ring instead
// of being dropped here; the last quarter stays for point-to-point payloads
// and notices. Takes no lock.
bool inboundHasRoom();

// A receiver that keeps its messages for want of room asks to be woken when
// there is room again: `wake` then runs once, on the inbound thread that
// made the room, right after it returned a batch's entries and with no lock
// held. One waiter at a time (the build's module); arming again before the
// wake keeps one call. Returns inboundHasRoom() taken after arming, so a
// caller told true goes on itself (a wake may still follow).
bool inboundAwaitRoom(void (*wake)());

// Payload bytes queued to the network's inbound thread and not yet
// distributed by it (under the queue's mutex); 0 without a queue.
zoxqm_u64 inboundBytesWaiting(DaemonNetwork* network);

// Sets the pool's bound (kMaxInboundEntries unless a test sets another).
void setInboundEntryLimit(zoxqm_u32 limit);
// Entries the pool has made (its return) and of those the ones free.
zoxqm_u32 inboundPoolFigures(zoxqm_u32* available);
// Entries handed out by the pool and not yet returned (tests, reports).
zoxqm_u32 inboundEntriesInUse();
