// Data forwarding between local networks and neighbours: the decisions
// that keep data on the reverse path of its source, out of loops and out
// of the network it came from.
//
// Every data message carries `src`, the node name of the local network
// where it entered the routed network, and `hop`, counted up on every
// hop. A router passes data on only when it arrived through the first hop
// toward its source, so each copy follows the shortest-path tree rooted
// at the source. Some peers add a second source `osrc`; it is read, never
// made here.
//
// These are the decisions on their own (numbers in, verdict out), so that
// the tables of cases can drive them without a daemon.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

#include "zoxqm/msg.h"
#include "zoxqm/types.h"

// Data arriving with this many hops or more is dropped (and counted):
// reverse-path checks stop steady loops, not the passing ones while the
// routers' tables disagree.
constexpr zoxqm_u32 kDataHopLimit = 64;

// What a router publishes into a local network only for the other routers
// there carries this prefix; receivers strip it or its short form.
constexpr std::string_view kRouterDataPrefix = "_QM.QMRD.D";
constexpr std::string_view kShortRouterDataPrefix = "_QMRD.D";

// The subject without a router data prefix ("_QM.QMRD.D.x" and "_QMRD.D.x"
// give "x"); the subject itself when it has none. *stripped tells which.
std::string_view stripRouterDataPrefix(std::string_view subject, bool* stripped);

// The sources a message is forwarded for, after the reverse-path check.
enum class SourceChoice {
  kDrop,    // off the reverse path of every source it names
  kSource,  // src alone counts (osrc, when present, leaves the message)
  kOther,   // osrc alone counts: it becomes src and leaves as osrc
  kBoth,    // on both reverse paths: either source counts
};

// `arrival` is the slot the message came in by; `hopToSource` the first
// hop toward src, `hopToOther` toward osrc (-1 when there is no route;
// ignored without osrc).
SourceChoice chooseSources(int arrival, int hopToSource, bool hasOther, int hopToOther);

// What becomes of data a local network hands to the router.
enum class StampVerdict {
  kDrop,      // no designated router yet, hop missing, or back at its own network
  kStamp,     // without src: src = the network's node, hop 1
  kIncrement  // hop + 1
};

// `srcIsThisNetwork`: src equals the local network's node name.
StampVerdict stampVerdict(bool hasSource, bool srcIsThisNetwork, bool hasHop, zoxqm_u32 hop,
                          bool hasDesignatedRouter);

// Data from a neighbour: true when it may be passed on (it has src and a
// hop below the limit).
bool neighborDataAcceptable(bool hasSource, bool hasHop, zoxqm_u32 hop);

// The router fields travel in the envelope, beside the subjects, so that
// an application's message is never changed by the way it came; the
// sends keep the envelope as it is (docs/protocols.md, "Data between
// routers"). Texts of router fields fit in this many bytes.
constexpr size_t kRouterTextBuffer = 256;

// The envelope's STRING field `name` copied into out (size bytes): false
// when there is none, it has another type, or it does not fit.
bool envelopeString(zoxqmMsg message, const char* name, char* out, size_t size);
// Sets the envelope's STRING field `name` (added in front of the data).
zoxqm_status setEnvelopeString(zoxqmMsg message, const char* name, const char* value);
// Sets the envelope's U8 field `name` (its low 8 bits of `value`).
zoxqm_status setEnvelopeU8(zoxqmMsg message, const char* name, zoxqm_u32 value);
// Sets the envelope's "hop" as routers send it (U8).
zoxqm_status setEnvelopeHop(zoxqmMsg message, zoxqm_u32 hop);

// The sources forwarding goes by: src as the message leaves (after a
// stamp), and osrc when it has one.
struct DataSources {
  char source[kRouterTextBuffer] = "";
  char other[kRouterTextBuffer] = "";
  bool hasOther = false;
};

// The same decisions on a message, each in one pass over its envelope.
// stampSource: data a local network handed over, whose node name is
// `networkNode` ("" while it has no designated router); true when it is
// to be forwarded, with src and hop 1 added or its hop counted up. A
// message the daemon made itself is never forwarded. countNeighborHop:
// data from a neighbour; true with its hop counted up when it has src and
// a hop below the limit. A "hop" that is not U8 counts as none. When true,
// *sources (if given) holds what forwarding needs, so that it need not
// read the envelope again.
bool stampSource(zoxqmMsg message, const char* networkNode, DataSources* sources = nullptr);
bool countNeighborHop(zoxqmMsg message, DataSources* sources = nullptr);
// src and osrc of a message, read in one pass; false without src.
bool readDataSources(zoxqmMsg message, DataSources* sources);

struct LocalNetwork;

// True when this router or a live peer router on the local network
// imports the subject (its node is among the network's import nodes of a
// pattern that matches).
bool anyRouterImports(const LocalNetwork& lan, std::string_view subject);

// True when some router on the local network exports the subject (a
// pattern of the network's export table takes it). Data enters the routed
// network only under such a subject: a subscription broader than the
// export ("*.prices" for "east.>") has the exporting router listen more
// widely than it may send.
bool subjectExported(const LocalNetwork& lan, std::string_view subject);

// The subject data is published under into a local network: inboxes and
// subjects some router there imports as they are (kPlain, out untouched);
// others get the router data prefix, so that only the routers there
// listen (kPrefixed, "_QM.QMRD.D.<subject>" in out of `size` bytes), and
// one whose prefixed form does not fit is not published (kTooLong): sent
// plain it would reach the network's clients.
enum class PublishAs { kPlain, kPrefixed, kTooLong };
PublishAs publishSubject(const LocalNetwork& lan, std::string_view subject, char* out, size_t size);
