/*
 * Peers: one record per other certified name a transport deals with, kept
 * in its peer table under that name, and the handlers of announcements,
 * searches and goodbyes.
 *
 * Every call here runs with the owning transport's lock held (the control
 * queue's callbacks take it); the reference count is atomic only because an
 * inbox monitor's destroy completion may drop its reference on another
 * thread after the peer left the table.
 */
#ifndef LIBQMCM_CM_PEER_H
#define LIBQMCM_CM_PEER_H

#include "libqm/platform/qm_attr.h"
#include "libqmcm/cm_transport.h"
#include "zoxqm/inbox.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmcmPeer {
  __zoxqmcmTransport* cm;
  zoxqm_i32 references; /* the table 1, each publisher record and send listener 1 */
  char* name;
  char* inbox;     /* current inbox; NULL when unknown or gone */
  char* old_inbox; /* the inbox before it went: tells a real move */
  /* `inbox` in wire form (length 0 when there is none or it does not
   * parse): every data message of the peer compares its return subject
   * with it, byte for byte. Kept by _zoxqmcmPeer_NoteInbox. */
  zoxqm_u8 inboxWire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  zoxqmInboxMonitor IBMonitor;
  zoxqmEvent announceId; /* "_QMCM.ACTIVE.<name>" */
  zoxqmEvent goodbyeId;  /* "_QMCM.NOT_ACTIVE.<name>" */
  zoxqm_bool contactEstablished;
  zoxqm_bool isAllowedToRegister;
  zoxqm_bool willAllowRegistration;
  zoxqm_bool sendInvitationOnConnect;
  zoxqm_u8 maxNotResponding;
  zoxqm_u8 reviewCounter;
  zoxqm_bool hasLedger;
  zoxqm_u32 creation;
  zoxqm_u32 incarnation;
  zoxqm_u64 ledgerId;
  zoxqm_bool inTable; /* still in the transport's table */
} __zoxqmcmPeer;
typedef __zoxqmcmPeer* _zoxqmcmPeer;

/* Makes `inboxWire` the wire form of the current `inbox`; called after
 * every change of `inbox`. */
void _zoxqmcmPeer_NoteInbox(_zoxqmcmPeer peer);

/* The return subject of a message in wire form (checked already) is the
 * peer's inbox. */
zoxqm_bool _zoxqmcmPeer_IsAtInbox(const __zoxqmcmPeer* peer, const zoxqm_u8* wire);

/* Makes the record (references 1, both permissions, no invitation) and puts
 * it in the table; with an inbox, contact is established and a monitor
 * watches the inbox (none for an inbox that cannot be monitored). Listeners
 * on "_QMCM.ACTIVE.<name>" and "_QMCM.NOT_ACTIVE.<name>". 19 no memory; a
 * failing listener or ledger write destroys the record and gives that
 * status. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmPeer_Create(__zoxqmcmTransport* cm, const char* name,
                                                 const char* inbox, _zoxqmcmPeer* out);
/* The record of a name, or NULL (also for NULL arguments). */
_zoxqmcmPeer _zoxqmcmPeer_FindByName(__zoxqmcmTransport* cm, const char* name);
void _zoxqmcmPeer_Retain(_zoxqmcmPeer peer);
/* At zero the record is freed, unless it holds a refusal and is still in
 * the table: it then stays there with no references. */
void _zoxqmcmPeer_Release(_zoxqmcmPeer peer);
/* Takes the record out of the table and releases the table's reference;
 * the monitor's and listeners' go with them. */
void _zoxqmcmPeer_Destroy(_zoxqmcmPeer peer);
/* Stores creation and incarnation; true when they were unchanged. A failed
 * ledger write restores the old values and gives false. */
zoxqm_bool _zoxqmcmPeer_UpdateInstance(_zoxqmcmPeer peer, zoxqm_u32 creation,
                                       zoxqm_u32 incarnation);
/* Finds or creates the record of name and applies a heard address (NULL:
 * none). *moved (may be NULL) tells whether the peer moved; on a move
 * REGISTRATION.MOVED is raised. 3 for NULL cm or name; 19; a ledger
 * write's status (the old address restored). */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmPeer_UpdateByName(__zoxqmcmTransport* cm, const char* name,
                                                       const char* address, zoxqm_bool* moved,
                                                       _zoxqmcmPeer* out);
/* The peer's address is no longer valid: it becomes old_inbox; contact
 * stays established. */
void _zoxqmcmPeer_Gone(_zoxqmcmPeer peer);
/* Sends ANR for the peer's name on "_QMCM.SEARCH.<name>". */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmPeer_SendAreYouThere(_zoxqmcmPeer peer);
/* Writes the peer's ledger record (nothing while no ledger is open). */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmPeer_WriteRecord(_zoxqmcmPeer peer);
/* Removes every peer and frees the table (cm locked). */
void _zoxqmcmPeer_DestroyAll(__zoxqmcmTransport* cm);
/* True for a record that is allowed both ways, has no invitation pending
 * and only the table references. */
zoxqm_bool _zoxqmcmPeer_IsIdle(_zoxqmcmPeer peer);

/* Sends ANN (1) or SAM (2) on "_QMCM.ACTIVE.<own name>" with the own inbox
 * as reply subject. 19 when the message cannot be built. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_Announce(__zoxqmcmTransport* cm, zoxqm_u32 type);
/* What a move changes on the listener side (re-registration with the moved
 * publisher) and for the relay agent; cm locked. */
void _zoxqmcm_HandleMoved(__zoxqmcmTransport* cm, _zoxqmcmPeer peer);

/* The handlers (closure: the transport record). An announcement (ANN, SAM,
 * ANR, or ANN at the own inbox) of another transport or of this one. */
void _zoxqmcm_AnnounceCB(zoxqmEvent event, zoxqmMsg msg, void* closure);
void _zoxqmcm_AnnounceRequestCB(zoxqmEvent event, zoxqmMsg msg, void* closure);
void _zoxqmcmPeer_GoodbyeCB(zoxqmEvent event, zoxqmMsg msg, void* closure);
/* The announcement handler's work with the lock held and the message's
 * type known (the inbox dispatcher enters here). */
void _zoxqmcm_HandleAnnounce(__zoxqmcmTransport* cm, zoxqmMsg msg);

#ifdef __cplusplus
}
#endif

#endif /* LIBQMCM_CM_PEER_H */
