// Local networks: a service (UDP port) of the daemons on which a router
// instance sits as an in-process client through two hidden transports of
// its own daemon, one for data and one for the router protocol.
//
// The routing daemons on one local network see each other as local peers
// (lan_hellos.*), elect one designated router whose node stands for the
// local network in the link-state graph (designated_router.*) and exchange
// the subjects they import and export (topic_lists.*). This file holds the
// state they share, joining and leaving, what arrives from the local
// network and how the router sends into it.
//
// Everything but joinLocalNetwork runs inside an entry of the router
// manager (the lock held, the instance current).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qmd/router/router_manager.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

struct RouterTimer;

// The priority this router offers for the designated role.
constexpr zoxqm_u32 kOwnPriority = 10;
// Bounds on what peers can make this router keep.
constexpr size_t kMaxLocalPeers = 256;
constexpr size_t kMaxNodeNameLength = 255;
constexpr size_t kMaxTopicPatterns = 4096;
// A silent peer is lost after this long; a peer whose host lost data is
// restarted after the other.
constexpr zoxqm_f64 kPeerLostSeconds = 65;
constexpr zoxqm_f64 kPeerRestartSeconds = 180;
// The first election comes this long after joining.
constexpr zoxqm_f64 kFirstElectionSeconds = 3;

struct LocalNetwork;

// One routing daemon seen on a local network (this router is the first).
struct LocalPeer {
  std::string nodeName;       // its lname: "%08lX/%s" of its daemon address and the network
  std::string routerName;     // its name
  zoxqm_u32 incarnation = 0;  // its inst; 0 before the first hello
  zoxqm_u32 peerId = 0;       // from the instance's index stack
  zoxqm_u32 priority = 0;
  bool wantsDesignated = false;  // its dr names itself
  bool greaterAddress = false;   // its node name sorts above this router's
  bool better = false;           // the better importer against this router
  bool dead = false;
  bool restarting = false;
  bool self = false;
  zoxqm_ipaddr32 address = 0;  // its sid (network order)
  zoxqm_u32 major = 0, minor = 0, update = 0;
  std::string httpHost, httpsHost;
  zoxqm_ipport16 httpPort = 0, httpsPort = 0;
  RouterTimer* lostTimer = nullptr;
  RouterTimer* restartTimer = nullptr;
  LocalNetwork* lan = nullptr;
};

// The state of one local-network slot beside the PeerSlot's own fields.
struct LocalNetwork {
  zoxqm_u32 slot = 0;
  // The daemon the transports talk to.
  zoxqm_ipaddr32 daemonAddress = 0;  // network order
  std::string daemonId;
  std::string inboxPart;  // the address in hexadecimal
  // The daemon part of routed inboxes published here: inboxPart, and for a
  // daemon under -reuse-port ".U%04X" with its port, so that replies reach
  // that daemon among those sharing the host.
  std::string routedInboxPart;
  std::string protocolSession;  // the session name of the protocol transport
  zoxqm_u32 statusQueries = 0;
  std::vector<zoxqmEvent> listeners;
  // Peers; peers[0] is this router.
  std::vector<std::unique_ptr<LocalPeer>> peers;
  LocalPeer* designated = nullptr;
  std::string networkNode;  // the designated router's node name, "" for none
  // Links of the network node while this router is designated: peer router
  // name -> cost; and this router's own link to the network node.
  std::map<std::string, zoxqm_u32> networkLinks;
  zoxqm_u32 ownLinkCost = 0;  // 0: none
  // Topic tables learnt from the peers' lists (and this router's own):
  // pattern -> node name -> weight (imports) / node names (exports).
  std::map<std::string, std::map<std::string, zoxqm_u32>> importTable;
  std::map<std::string, std::set<std::string>> exportTable;
  std::set<std::string> overlapped;
  // Peers older than 6.7, 7.3 and 7.6.
  zoxqm_u32 olderThan67 = 0, olderThan73 = 0, olderThan76 = 0;
  bool needsFullSourceList = false;
  bool leaving = false;
  bool electionStarted = false;  // the first election has run
  RouterTimer* electionTimer = nullptr;
  // Lines about bad peer input, at most once a minute each.
  std::map<std::string, zoxqm_f64> lastComplaint;
  // The listeners on the data transport that pull wanted data out of the
  // local network, by subject, with the number of sources each stands for.
  struct DataListener {
    zoxqmEvent event = 0;
    zoxqm_u32 sources = 0;
  };
  std::map<std::string, DataListener> dataListeners;
};

// The slot's local network, or NULL for a neighbour slot or before joining.
LocalNetwork* localNetworkOf(RouterInstance* instance, zoxqm_u32 slot);
// This router's own peer entry.
LocalPeer* ownPeer(LocalNetwork* lan);
// The node name of a daemon address on a local network: "%08lX/%s".
std::string localNodeName(zoxqm_ipaddr32 address, const std::string& lanName);

// The local network's slot is in place (addLocalNetwork): this router's own
// peer entry, the session monitor, the first election in 3 s and a hello.
void startLocalNetwork(RouterInstance* instance, zoxqm_u32 slot);
// Leaving before the slot goes (removeLocalNetwork, removeRouter): this
// router's entry is dead; a designated router hands the role on, any other
// takes its link to the network node down.
void takeDownLocalNetwork(RouterInstance* instance, zoxqm_u32 slot);

// Sends a protocol message into the local network on its protocol
// transport, marked as the router's own so that the daemon does not hand
// it back to this router's hidden transports. The message stays the
// caller's.
void sendOnLocalNetwork(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);

// One source more (`subscribe`) or one fewer wants data of `subject`
// through the local network: the first makes a listener on the data
// transport (what it hears goes to the data path), the last one's cancel
// destroys it. Subjects of "_LOCAL" never get one. False when a listener
// could not be made (logged).
bool changeDataListener(RouterInstance* instance, zoxqm_u32 slot, const std::string& subject,
                        bool subscribe);
// The listen advisory that stands for this router's interest in the
// network's own data (its hidden listener makes none): "_QM.INFO.SYSTEM.
// LISTEN.START.<subject>" or STOP, with this router's daemon id, the
// subject, refcnt 1 or 0, exptr, src and (under -reuse-port) cid. Other
// routers' monitors ignore it for its src.
void announceDataListen(RouterInstance* instance, zoxqm_u32 slot, const std::string& subject,
                        bool subscribe);
// Whether the subject's first element is "_LOCAL" (never leaves its host).
bool isLocalOnlySubject(const char* subject);

// The listeners' way in: a message from the local network's transports.
void receiveFromLocalNetwork(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
// The daemon's advisories on the local network (host stop, data loss,
// client advisories of this router's own protocol transport).
void advisoryFromLocalNetwork(RouterInstance* instance, zoxqm_u32 slot, const char* subject,
                              zoxqmMsg message);

// The service's host status with "slct" 1, published into the local network.
void publishHostStatus(RouterInstance* instance, zoxqm_u32 slot);

// A line about bad peer input, at most once a minute per kind.
void complainOncePerMinute(LocalNetwork* lan, const char* kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// What leaves the local network when a test wants to see it: every
// message sendOnLocalNetwork sends is shown to the observer first (NULL:
// none).
typedef void (*LocalSendObserver)(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
void setLocalSendObserver(LocalSendObserver observer);
LocalSendObserver localSendObserver();
