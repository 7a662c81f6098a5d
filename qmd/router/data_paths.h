// The data path of a router instance: data a local network hands over and
// data from neighbours, passed on to the slots that asked for it from its
// source (reverse-path rule), routed inboxes taken back toward the local
// network they name, and the reply and subject fields of what goes into a
// local network rewritten for it.
//
// Everything here runs inside an entry of the router manager (the lock
// held, the instance current). The message handed in stays its caller's;
// a message passed on unchanged goes to the links with an extra reference
// rather than as a copy.
#pragma once

#include <string_view>
#include <vector>

#include "qmd/router/data_forwarding.h"
#include "qmd/router/router_manager.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

// The slots that want data of `subject` from the source node `source`
// (appended to `out`; the arrival slot may be among them).
typedef void (*DataInterest)(RouterInstance* instance, std::string_view subject,
                             std::string_view source, std::vector<zoxqm_u32>* out);
// Replaces where interest is read from (NULL: the subscription state).
void setDataInterest(DataInterest interest);
// The subscription state's answer.
void subscribedSlots(RouterInstance* instance, std::string_view subject, std::string_view source,
                     std::vector<zoxqm_u32>* out);

// How a data message leaves for a slot (a test may watch it; NULL: the
// links and local networks). The message stays the caller's.
typedef void (*DataSend)(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
void setDataSend(DataSend send);

// Data a local network delivered (data transport, routed inboxes).
void localNetworkData(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
// Data from a bound neighbour slot (not the router protocol).
void neighborData(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);

// Data with its src and hop in order, arrived by slot `arrival`, to every
// interested slot on the reverse path of its source; `sources` are its src
// and osrc when the caller has read them already (NULL: read here).
void forwardData(RouterInstance* instance, zoxqm_u32 arrival, zoxqmMsg message,
                 const DataSources* sources = nullptr);
// A routed inbox toward the local network `destination`.
void forwardRoutedInbox(RouterInstance* instance, zoxqm_u32 arrival, std::string_view destination,
                        zoxqmMsg message, bool fromLocalNetwork);
// One data message to one slot.
void sendData(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);

// A subject the envelope carries beside the send subject ("return",
// "cmret", "cmlsub", "cmssub", "sub0", "sub2"), in whichever type it has on
// the wire: the certified-messaging layer writes SUBJECT fields, "return"
// and some peers' fields are STRING. The text goes into `out` of
// kRouterTextBuffer bytes; kNone when there is no such field or it does
// not read.
enum class SubjectFieldType { kNone, kString, kSubject };
SubjectFieldType envelopeSubject(zoxqmMsg message, const char* name, char* out);
// Writes a rewritten subject back with the type the field had. False with
// *status ZOXQM_OK when the text does not fit that type (a SUBJECT holds
// at most 255 bytes of wire form): the field stays as it was.
bool setEnvelopeSubject(zoxqmMsg message, const char* name, SubjectFieldType type, const char* text,
                        zoxqm_status* status);

// Sets the envelope's SUBJECT field `name` to the wire form of `text`.
// False with *status ZOXQM_OK when `text` has no wire form that fits (a
// SUBJECT holds at most 255 bytes); else false with the status when the
// field could not be set.
bool setEnvelopeSubjectField(zoxqmMsg message, const char* name, const char* text,
                             zoxqm_status* status);

// Rewrites the fields of `message` (a copy the caller owns) for publishing
// into the local network at `slot`: reply fields into or out of the routed
// form, routed subjects toward this network un-routed, and the router data
// prefix when no router there imports the subject. False when it cannot
// be published (its prefixed subject would be too long, a bad routed
// inbox, or a field that could not be changed).
bool rewriteForLocalNetwork(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);

// Publishes a data message into the local network at `slot` (a rewritten
// copy, so the caller's message is left as it is).
void sendDataOnLocalNetwork(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
