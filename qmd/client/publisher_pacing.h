// Publishers paced by their consumers: when a link client's output backs up
// past the pacing bound, the daemon stops reading the link sessions whose
// publications fed it, and reads them again once that output has drained
// to half the bound. A fast publisher so runs at its slowest local
// consumer's rate instead of having that consumer's output dropped.
//
// Only consumers that keep draining pace (their stream writes, or their
// reader takes bytes from its socket): one whose stream has moved no
// bytes for kPaceStallWindow lets its publishers go and paces nobody until
// it writes again; its output is then bounded by the slow-consumer limits
// (slow_consumer.h) as before, drops told by CLIENT.SLOWCONSUMER. A
// session never paces itself (a client that publishes to its own
// subscription would otherwise wait on its own reading), and the daemon's
// own messages (advisories, deliveries from the network and in-process
// clients) are never held here.
#pragma once

#include "libqm/net/ipq.h"
#include "qmd/client/client_session.h"
#include "zoxqm/types.h"

// A consumer that moved no bytes for this long (seconds) no longer paces.
constexpr zoxqm_f64 kPaceStallWindow = 2.0;
// How often paused publishers are looked at for a consumer that stalled or
// drained without telling (seconds).
constexpr zoxqm_f64 kPaceCheckInterval = 0.25;

// The bound in bytes: -pace-consumer-buffer, at most half the size limit
// (-max-consumer-buffer) when there is one; 0 when pacing is off.
zoxqm_u64 clientPaceBound();

// Marks the running thread as handling a batch of `publisher` (a link
// session) for its lifetime; deliveries made meanwhile note the consumers
// they leave behind, and the end of the scope pauses the publisher for
// them. Nests; no lock may be held at its end.
class PublisherPacingScope {
 public:
  explicit PublisherPacingScope(ClientSession* publisher);
  ~PublisherPacingScope();
  PublisherPacingScope(const PublisherPacingScope&) = delete;
  PublisherPacingScope& operator=(const PublisherPacingScope&) = delete;

 private:
  bool active_;
};

// After a delivery to `consumer` (locked by the caller): notes it when the
// running thread handles a publisher's batch and the consumer's unsent
// output is past the bound. Cheap when pacing does not apply.
void noteConsumerBacklog(ClientSession* consumer);

// The consumer's stream ends: the publishers it held are read again.
void forgetPacingConsumer(_zoxqmIPQ stream);

// Resumes every paused publisher and stops the check timer (shutdown).
void stopPublisherPacing();

// Publishers paused now, consumers pacing now (tests, reports).
zoxqm_u32 pacedPublisherCount();
zoxqm_u32 pacingConsumerCount();
