// Shared between the stream's source files (ipq: life, modes and queries;
// ipq_write: the backlog, writes, limits and ping; ipq_read: the read
// paths): the lock guard, references, output arming and the peer-gone path.
#pragma once

#include "libqm/net/ipq.h"

namespace zoxqm::ipq {

inline constexpr zoxqm_u32 kCoalesceMax = 2048;       // messages up to this share buffers
inline constexpr zoxqm_u32 kWriteBound = 131072;      // bytes gathered per write
inline constexpr zoxqm_u32 kWriteRounds = 4;          // IO-thread writes per callback
inline constexpr zoxqm_u32 kReadMax = 163840;         // bytes read per call
inline constexpr zoxqm_u32 kDirectFrame = 16384;      // frames this long are read in place
inline constexpr int kLocalSendBuffer = 1 << 20;      // send buffer of a local socket
inline constexpr zoxqm_u32 kGrowStart = 262144;       // a frame header alone reserves at most this
inline constexpr zoxqm_u32 kTimerBatchMax = 0x20000;  // timer batching writes past this
// A single message of at least this size that fills most of its own buffer
// (half or more) is queued by reference instead: copying it into a coalescing
// buffer costs more than one more entry of the gathered write, and holding
// its buffer holds at most twice its bytes. Smaller ones, and those cut
// from a large shared read buffer, are still copied.
inline constexpr zoxqm_u32 kReferenceMin = 1024;
inline constexpr zoxqm_f64 kCheckInterval = 0.5;
inline constexpr zoxqm_f64 kFlushInterval = 0.025;
// A stream whose previous write finished less than this long ago is in a
// burst: what is enqueued waits for the IO thread's next gathered write
// instead of costing a write call of its own. A sender in a loop comes back
// within a microsecond or two; a request/reply client waits a round trip
// (tens of microseconds at the least), and handing its request to the IO
// thread would add a wake-up to every one, so the gap stays well below that.
inline constexpr zoxqm_f64 kIdleGap = 5e-6;
// The IO thread, asked to flush a stream whose sender is still enqueuing,
// leaves a backlog under kHoldBytes to grow while more keeps coming, for at
// most kHoldMax: a thread that keeps up would otherwise write each few
// messages as they come, one write call (and one wake-up) per handful.
// A sender that has stopped is written at once on the next look.
inline constexpr zoxqm_u32 kHoldBytes = 32768;
inline constexpr zoxqm_f64 kHoldMax = 50e-6;
inline constexpr zoxqm_f64 kPingInterval = 60.0;
inline constexpr zoxqm_f64 kCloseWait = 5.0;  // graceful close gives up after this
                                              // long without progress
inline constexpr zoxqmQueue kTimerQueue = 3;

// The message, byte and peak-backlog counters: the administration pages
// read them without the stream's lock while the stream's threads count,
// and a reset may store zeros meanwhile, so every access is a relaxed
// atomic (an add, not a load and a store, so that no reset is lost).
template <class T>
inline T statRead(const T& counter) {
  return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}
template <class T, class U>
inline void statAdd(T& counter, U n) {
  __atomic_fetch_add(&counter, static_cast<T>(n), __ATOMIC_RELAXED);
}
template <class T>
inline void statSet(T& counter, T value) {
  __atomic_store_n(&counter, value, __ATOMIC_RELAXED);
}

// Holds one level of the stream's lock for the guard's lifetime.
class StreamLock {
 public:
  explicit StreamLock(_zoxqmIPQ q) : q_(q) { _zoxqmMutex_Lock(&q_->lock); }
  ~StreamLock() { _zoxqmMutex_Unlock(&q_->lock); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  _zoxqmIPQ q_;
};

void retain(_zoxqmIPQ q);
// Drops one reference; the last frees the stream. Never with the lock held
// when it may be the last.
void release(_zoxqmIPQ q);

// Seconds on the clock that stamps items.
zoxqm_f64 now();

// Output arming (lock held; nothing is armed on an invalid stream).
void armWrite(_zoxqmIPQ q);
void armFlush(_zoxqmIPQ q);
// Write-available outside timer batching, the flush timer in it.
void armOutput(_zoxqmIPQ q);
void cancelOutput(_zoxqmIPQ q);
// Hands the pending output to the IO thread's next write (lock held);
// false when the callback could not be armed.
bool armIoFlush(_zoxqmIPQ q);
// Destroys a timer that holds a stream reference; the reference goes when
// the destruction completes.
void removeTimer(_zoxqmIPQ q, zoxqmEvent* id);
zoxqm_status addTimer(_zoxqmIPQ q, zoxqmEvent* id, zoxqm_f64 interval,
                      void (*cb)(zoxqmEvent, zoxqmMsg, void*));

// The buffer size for a frame of `length` bytes of which `have` are read:
// the frame's whole length only once it is small enough or its bytes have
// come; before that twice what has come, so a header announcing a large
// frame reserves little and the buffer grows with the bytes.
inline zoxqm_u32 frameBufferSize(zoxqm_u32 length, zoxqm_u32 have) {
  const zoxqm_u32 grown =
      have > kGrowStart / 2 ? (have > length / 2 ? length : 2 * have) : kGrowStart;
  return grown < length ? grown : length;
}

// The process-wide bound on partly read frames (lock held): the stream's
// frame buffer is to be `size` bytes. False, with nothing charged, when
// that would pass the bound. Buffers no larger than one read's are never
// charged. releaseFrameBytes gives the stream's charge back.
bool holdFrameBytes(_zoxqmIPQ q, zoxqm_u32 size);
void releaseFrameBytes(_zoxqmIPQ q);
zoxqm_u64 frameBytesHeld();
zoxqm_u64 frameBudget();

// Lets the kept read buffers go (lock held).
void releaseReadSpares(_zoxqmIPQ q);
// Stops the read callback (lock held).
void stopReading(_zoxqmIPQ q);

// Writes the active item and what follows it (lock held). ZOXQM_OK also
// when the socket is full (write-available is then armed);
// ZOXQM_INVALID_IO_SOURCE when the socket is dead (the item is dropped).
// unlocked: the socket call runs with the lock released, which the caller
// holds exactly once (the IO thread's flush). While another thread's such
// write is in progress a non-blocking caller leaves its bytes to it, a
// blocking or closing one waits for it.
zoxqm_status sendActive(_zoxqmIPQ q, bool unlocked = false);
// Whether the IO thread leaves the backlog for more to come (lock held; see
// kHoldBytes): only while what is queued is small, the sender has enqueued
// since the previous look and the hold has not lasted kHoldMax.
bool holdForMore(_zoxqmIPQ q);
// Waits until no write runs with the lock released (lock held once).
void waitForWriter(_zoxqmIPQ q);
// Releases an item's buffer and counts its messages out (lock held).
void dropItemBytes(_zoxqmIPQ q, __zoxqmIPQActive* item);
void freeItems(_zoxqmIPQ q);

// One read step of Dequeue (lock held); noWait: never waits for the peer.
zoxqm_status dequeueStep(_zoxqmIPQ q, zoxqmMsg* msg, bool noWait);
// The read callback of the socket (closure: the stream).
void onReadable(_zoxqmTcpSocket s, void* closure);
// Marks the stream ended and runs the peer-gone callback once, with the
// lock released (the caller holds exactly the levels it passes).
void peerGone(_zoxqmIPQ q);

}  // namespace zoxqm::ipq
