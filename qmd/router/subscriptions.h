// Subscription propagation: interest in a subject travels toward the
// local-network nodes that export it (the potential sources).
//
// For every subject somebody wants, an instance keeps one SubjectState:
// per slot the sources a neighbour asked for ("rsub") or that this router
// imports into a local network (`received`), per local peer the sources
// that peer asked for ("lsub"; entry 0 holds the local networks whose own
// clients want the subject), and per slot the sources this router has
// subscribed to (`sent`) and those waiting to be sent. A recomputation
// decides, per source, whether this router needs the subject and sends one
// subscription through the first hop toward that source, cancelling it
// where it went before when the path moved. On a local network only the
// best importer subscribes on its behalf.
//
// A move is make-before-break: the subscription through the new first hop
// goes out first, and the cancel through the old one is held until it has
// (so it goes in a later sender run). A subscription that returns to the
// slot it left before that cancel went out sends nothing there.
//
// Requests are queued per slot and written by a metered sender: at most
// 1300 bytes a message, 10 subjects a run and 8192 bytes per 0.02 s.
//
// Everything runs inside an entry of the router manager (the lock held,
// the instance current).
#pragma once

#include <stddef.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qmd/router/link_state.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/subject_bits.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

// Bounds of the metered sender.
constexpr zoxqm_u32 kSubscriptionMessageBytes = 1300;
constexpr zoxqm_u32 kSubscriptionSubjectsPerRun = 10;
constexpr zoxqm_u32 kSubscriptionBudget = 8192;
constexpr zoxqm_f64 kSubscriptionRefillSeconds = 0.02;

// The most subscriptions (a subject from one source) the instance holds
// for its neighbours and local-network peers in all, and the most any one
// neighbour or peer holds: far
// above what a network of real clients asks for, and what keeps one that
// subscribes without end from taking the router's memory. Past either,
// its further subscriptions are refused (a line a minute per neighbour or
// peer), its cancels still taken.
constexpr zoxqm_u64 kSubscriptionBound = 1000000;
constexpr zoxqm_u64 kSubscriptionShare = 250000;
// The bounds in force: the constants above unless ZOXQM_QMRD_SUBSCRIPTIONS
// ("<bound>,<share>", for tests) said otherwise when the router manager
// started; tests in process set them directly.
extern zoxqm_u64 gSubscriptionBound;
extern zoxqm_u64 gSubscriptionShare;
// Reads the variable above into the bounds in force.
void readSubscriptionBounds();

struct SubjectState {
  const std::string* name = nullptr;  // the key of the instance's table
  // The instance's list of all subjects, newest first (the work items
  // walk it toward the oldest).
  SubjectState* newer = nullptr;
  SubjectState* older = nullptr;
  SubjectBits bits;
  zoxqm_u64 lostInChange = 0;  // data no slot took while it was known here
  const std::string& subject() const { return *name; }
  // Nothing asked for, sent, queued, held or listed with a sender.
  bool empty() const { return bits.empty(); }
};

// The instance's subject state (NULL when it has none and `create` is
// false).
SubjectState* subjectState(RouterInstance* instance, const std::string& subject, bool create);

// The data path's question: the slots other than `arrival` that want data
// on `subject` (a published subject, matched against every subscribed
// pattern) from the source node `source`, connected neighbours and local
// networks alike. Added to *slots.
void interestedSlots(RouterInstance* instance, const std::string& subject, int source,
                     zoxqm_u32 arrival, SlotBits* slots);

// Data on `subject` from the source node named `source` that no slot
// takes: true when a subscription for it from that source is known here
// (asked for, made, queued or held), so that the data was lost in the
// window of a change; the subscribed subject then comes back in *pattern
// and the data it lost so far (this one counted) in *lost.
bool lostInChange(RouterInstance* instance, std::string_view subject, std::string_view source,
                  std::string* pattern, zoxqm_u64* lost);

// "rsub"/"rcan" from a neighbour slot: one subject, its sources (one
// look-up and one recomputation for all of them). Returns the number of
// new subscriptions refused: the neighbour, or the instance, held its
// bound.
size_t remoteSubscription(RouterInstance* instance, const std::string& subject, bool subscribe,
                          const std::vector<int>& sources, zoxqm_u32 slot);
// "lsub"/"lcan" from a local peer (peer id), or the session monitor
// (peer id 0, the local-network slot as source). True when the subject's
// state was freed.
bool setLocalInterest(RouterInstance* instance, const std::string& subject, bool subscribe,
                      zoxqm_u32 slot, int source, zoxqm_u32 peerId);
// Recomputes one subject against the current routes and local networks;
// true when its state was freed.
bool recomputeSubject(RouterInstance* instance, SubjectState* state, bool exportsOnly = false);

// The protocol messages of this part ("rsub", "rcan", "lsub", "lcan").
void subscriptionMessage(RouterInstance* instance, zoxqm_u32 slot, const char* rtype,
                         zoxqmMsg message);

// A recomputation over all subjects in metered steps, restarted at the
// newest subject: full (routes, neighbours, local peers or import lists
// changed), or only for the sources whose exports changed. A full request
// while an exports-only pass runs makes it full.
void scheduleRecompute(RouterInstance* instance, bool exportsOnly = false);
bool recomputeRunning(RouterInstance* instance);

// The other work over all subjects, each one item per local-network slot:
// - a peer's source request ("sreq" naming this router): the subscribes
//   sent through the network are repeated;
void repeatLocalSubscriptions(RouterInstance* instance, zoxqm_u32 slot);
// - the network is being removed (called before its slot and its peers'
//   ids are freed): what its clients and its peers asked for is
//   withdrawn, and the slot index and the peer ids stay taken until then,
//   so that nobody new inherits their interest; `localSlotFreed` after the
//   slot went takes its index back from the free stack;
void cancelLocalNetworkInterest(RouterInstance* instance, zoxqm_u32 slot);
void localSlotFreed(RouterInstance* instance, zoxqm_u32 slot);
// - a peer lost or restarting: its "lsub" interest is cleared. A lost
//   peer's id is kept until then (the caller's entry no longer holds it);
//   a restarting one is live again afterwards and asked for its local
//   subscriptions ("sreq").
void cleanUpLocalPeer(RouterInstance* instance, zoxqm_u32 slot, LocalPeer* peer);

// The instance's subscription state goes (its timers stopped).
void stopSubscriptions(RouterInstance* instance);

// Counts for pages and tests.
struct SubscriptionCounts {
  size_t subjects = 0;
  zoxqm_u64 fromNeighbors = 0, fromPeers = 0;
  size_t workItems = 0;     // active work items, the recomputation included
  size_t heldIndices = 0;   // slot indices and peer ids kept until their cleanup ends
  size_t queued = 0;        // subjects queued with the senders
  zoxqm_u64 decisions = 0;  // (subject, source) pairs a recomputation looked at
  zoxqm_u64 held = 0;       // subscriptions held for neighbours and local peers
  zoxqm_u64 refused = 0;    // subscriptions refused at the bounds
};
SubscriptionCounts subscriptionCounts(RouterInstance* instance);
// The subscriptions held for one neighbour slot or local peer id.
zoxqm_u64 subscriptionsHeldBy(RouterInstance* instance, zoxqm_u32 holder);
