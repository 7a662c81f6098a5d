// The daemon manager's protocol as this daemon speaks it: the message codes,
// the states of the protocol thread, the timer settings the manager may
// change, and the state machine's step.
//
// Every message either way is an ordinary message with "pv" (version),
// "ui" (the sender's identity), "pmc" (the code) and, for updates, "ut"
// (update type) and "uk" (update key). The step is a pure function of the
// message and what the protocol thread holds; the thread does what the
// step's result asks for.
#pragma once

#include <string>

#include "zoxqm/msg.h"
#include "zoxqm/types.h"

// Message codes ("pmc").
enum ManagerCode : zoxqm_u8 {
  kPmcDigest = 3,      // manager: status digest
  kPmcAnnounce = 4,    // daemon: status announcement
  kPmcStatus = 5,      // manager: full status
  kPmcTransports = 6,  // daemon: active transports
  kPmcUpdate = 7,      // either way, with "ut"
  kPmcHostStatus = 8,  // daemon: host status
  kPmcClosing = 9,     // daemon: the control channel closes
  kPmcReady = 10,      // manager (or the daemon's own gave-up): ready
};

// Update types ("ut") of pmc 7.
enum UpdateType : zoxqm_u8 {
  kUtPortMap = 1,
  kUtService = 2,
  kUtReadyForUpdate = 3,  // daemon: its GO list
  kUtException = 4,       // daemon: exception or incident
  kUtCancel = 5,
  kUtMove = 6,
  kUtFinished = 7,    // daemon: update finished or cancelled
  kUtMoveDone = 100,  // internal: every GO message is in
};

// States of the protocol thread (names as logged).
enum ManagerState : int {
  kStateUndef = 0,
  kStateStart = 1,
  kStateReady = 2,
  kStateRequest = 3,
  kStateStatus = 4,
  kStateDigest = 5,
  kStateUpdateService = 6,
  kStateUpdatePortMap = 7,
  kStateMoveSender = 8,
  kStateMoveSenderDone = 9,
  kStateUpdateReady = 10,
  kStateUpdateCancel = 11,
  kStateStop = 12,
};
const char* managerStateName(int state);

// The subjects of the protocol.
constexpr const char* kManagerSubjects = "_QMDM.>";
constexpr const char* kManagerStatusSubject = "_QMDM.STATUS";

// Timer settings in seconds.
struct ManagerTimers {
  zoxqm_f64 atti = 5;  // active transports
  zoxqm_f64 uti = 20;  // protocol time-out of an update
  zoxqm_f64 utbo = 2;  // back-off of randomised answers
  zoxqm_f64 it = 20;   // incident interval
  zoxqm_f64 itbo = 2;  // incident back-off
};
// The smallest interval a manager may set.
constexpr zoxqm_f64 kManagerTimerFloor = 0.1;
// Takes the five timer fields (F64 milliseconds) of `holder` into `timers`:
// values that are not finite and positive are ignored; the others are
// clamped to the floor.
void takeTimerSettings(zoxqmMsg holder, ManagerTimers* timers);

// What the protocol thread holds that the step reads.
struct ProtocolView {
  int state = kStateRequest;
  std::string uid;          // the manager's, from the last digest
  std::string remoteInbox;  // the manager's reply subject from the last digest
  zoxqm_u32 updateKey = 0;
};

// The step's result: the state to run (0: drop the message) and what the
// protocol thread must do first.
struct StepResult {
  int next = kStateUndef;
  // A digest: the remote inbox and uid to take (empty: unchanged), and
  // whether a uid was held before the new one.
  std::string newInbox, newUid;
  bool uidReplaced = false;
  // An update: its reply subject and key (taken for ut 1 and 2).
  std::string replySubject;
  zoxqm_u32 key = 0;
  bool takeUpdate = false;
  // An exception to send (code 1) to `exceptionTo`.
  std::string exception, exceptionTo;
  // The message carried timer settings to take.
  bool takeTimers = false;
};

// The state machine's step for `message` in `view`; pure.
StepResult nextManagerState(zoxqmMsg message, const ProtocolView& view);
