// The daemon manager's protocol: codes, state names, timer settings and the
// state machine's step.
#include "qmd/manager/manager_protocol.h"

#include <math.h>
#include <stdio.h>

#include "libqm/platform/derror.h"

// Decides what one manager message means in the current protocol state and returns the answer as a
// StepResult, leaving the caller to carry it out. Control enters at nextManagerState, which
// filters by code and sender, then passes digests to digest() and updates to update(). A result
// left at its defaults has next 0 and no exception, which drops the message silently. State names
// feed the out-of-order texts, and takeTimerSettings is a separate call the caller makes when a
// result sets takeTimers.
const char* managerStateName(int state) {
  // Indexed by the ManagerState value, so the order must follow the enum: 8 gives "move-sender".
  static const char* const kNames[] = {"undef",
                                       "start",
                                       "ready",
                                       "request",
                                       "status",
                                       "status digest",
                                       "update-service",
                                       "update-portmap",
                                       "move-sender",
                                       "move-sender-done",
                                       "update-ready",
                                       "update-cancel",
                                       "stop"};
  if (state < 0 || state > kStateStop) return "unknown";
  return kNames[state];
}

void takeTimerSettings(zoxqmMsg holder, ManagerTimers* timers) {
  struct Field {
    const char* name;
    zoxqm_f64* slot;
  };
  const Field fields[] = {{"atti", &timers->atti},
                          {"uti", &timers->uti},
                          {"utbo", &timers->utbo},
                          {"it", &timers->it},
                          {"itbo", &timers->itbo}};
  for (const Field& f : fields) {
    zoxqm_f64 ms = 0;
    // A field that is absent or unreadable keeps its current value, so a manager may send just
    // some of the five.
    if (zoxqmMsg_GetF64Ex(holder, f.name, &ms, 0) != ZOXQM_OK) continue;
    // A manager cannot set a timer loop off: nonsense is ignored, tiny
    // values are raised to the floor.
    if (!isfinite(ms) || ms <= 0) continue;
    // 2500 ms becomes 2.5 s; 1 ms becomes 0.001 s and is then raised to 0.1 s.
    const zoxqm_f64 seconds = ms / 1000.0;
    *f.slot = seconds < kManagerTimerFloor ? kManagerTimerFloor : seconds;
  }
}

namespace {

// Reads the wider type first so that 256 is refused instead of being cut to 0. On failure `value`
// is left untouched.
bool readU8(zoxqmMsg m, const char* name, zoxqm_u8* value) {
  zoxqm_u32 v = 0;
  if (zoxqmMsg_GetU32Ex(m, name, &v, 0) != ZOXQM_OK || v > 255) return false;
  *value = static_cast<zoxqm_u8>(v);
  return true;
}

// Gives null when the field can't be read as a string, so callers must test the result before
// comparing or copying it.
const char* text(zoxqmMsg m, const char* name) {
  const char* t = nullptr;
  if (zoxqmMsg_GetStringEx(m, name, &t, 0) != ZOXQM_OK) return nullptr;
  return t;
}

// Leaves next at kStateUndef: the sender is told, but no state is run and no timers are taken.
StepResult exceptionOnly(const std::string& to, const std::string& what) {
  StepResult r;
  r.exception = what;
  r.exceptionTo = to;
  return r;
}

std::string outOfOrder(const char* what, int state) {
  char line[256];
  snprintf(line, sizeof line, "out-of-order %s message received, state was (%s)", what,
           managerStateName(state));
  return line;
}

// Both the uid and the reply subject must be present before either is reported, so a partial
// digest changes nothing.
StepResult digest(zoxqmMsg m, const ProtocolView& view) {
  StepResult r;
  const char* uid = text(m, "ui");
  const char* reply = nullptr;
  if (uid == nullptr || uid[0] == '\0') {
    _zoxqm_derror("uid not found in status digest.");
    return r;
  }
  if (zoxqmMsg_GetReplySubject(m, &reply) != ZOXQM_OK || reply == nullptr) {
    _zoxqm_derror("remote inbox not found in status digest.");
    return r;
  }
  if (view.remoteInbox != reply) r.newInbox = reply;
  if (view.uid != uid) {
    r.newUid = uid;
    r.uidReplaced = !view.uid.empty();
  }
  // Outside ready, next is 0 but newInbox and newUid may still be set. The caller has to take them
  // even when no state is run, or a digest arriving in request would teach it nothing.
  r.next = view.state == kStateReady ? kStateDigest : kStateUndef;
  return r;
}

StepResult update(zoxqmMsg m, const ProtocolView& view) {
  StepResult r;
  const char* reply = nullptr;
  zoxqm_u8 ut = 0;
  zoxqm_u32 key = 0, pv = 0;
  // Without a reply subject there is nowhere to send an exception, so an incomplete update is
  // dropped silently. "pv" must be readable, though its value isn't used.
  if (zoxqmMsg_GetReplySubject(m, &reply) != ZOXQM_OK || reply == nullptr ||
      !readU8(m, "ut", &ut) || zoxqmMsg_GetU32Ex(m, "uk", &key, 0) != ZOXQM_OK ||
      zoxqmMsg_GetU32Ex(m, "pv", &pv, 0) != ZOXQM_OK)
    return r;
  // A later protocol version is spoken as this one.
  const std::string to = reply;
  const int state = view.state;
  // Used for accepted updates and for the cancel that a wrong move key causes, so timer settings
  // are taken in that case too.
  auto keyed = [&](int next) {
    StepResult k;
    k.next = next;
    k.takeTimers = true;
    return k;
  };
  switch (ut) {
    case kUtPortMap:
    case kUtService:
      if (state != kStateReady)
        return exceptionOnly(
            to, outOfOrder(ut == kUtPortMap ? "update port map" : "update service", state));
      r = keyed(ut == kUtPortMap ? kStateUpdatePortMap : kStateUpdateService);
      r.replySubject = to;
      // This key comes from the message and isn't compared with view.updateKey; later move and
      // cancel messages are checked against the key the view then holds.
      r.key = key;
      r.takeUpdate = true;
      return r;
    case kUtCancel:
      if (state != kStateUpdateReady) return exceptionOnly(to, outOfOrder("update cancel", state));
      if (key == view.updateKey) return keyed(kStateUpdateCancel);
      // A wrong key on a cancel runs no state, unlike a wrong key on a move.
      return exceptionOnly(to, "update key is invalid, aborting update.");
    case kUtMove:
      if (state != kStateUpdateReady) return exceptionOnly(to, outOfOrder("move", state));
      if (key == view.updateKey) return keyed(kStateMoveSender);
      // With 77 held, a move carrying 78 both reports the exception and runs kStateUpdateCancel,
      // so the pending update is abandoned.
      r = keyed(kStateUpdateCancel);
      r.exception = "update key is invalid, aborting update.";
      r.exceptionTo = to;
      return r;
    case kUtMoveDone:
      if (state != kStateMoveSender) return exceptionOnly(to, outOfOrder("update done", state));
      if (key == view.updateKey) return keyed(kStateMoveSenderDone);
      return exceptionOnly(to, "update key is invalid, aborting update.");
    default:
      return r;
  }
}

}  // namespace

StepResult nextManagerState(zoxqmMsg m, const ProtocolView& view) {
  StepResult r;
  zoxqm_u8 pmc = 0;
  // A null message, or a code that is missing or above 255, is dropped before the view is
  // consulted.
  if (m == nullptr || !readU8(m, "pmc", &pmc)) return r;
  const char* uid = text(m, "ui");
  // Once a manager is known, only a digest may name another one.
  if (pmc != kPmcDigest && uid != nullptr && !view.uid.empty() && view.uid != uid) return r;
  switch (pmc) {
    case kPmcDigest:
      return digest(m, view);
    case kPmcStatus:
      // A status is accepted just in request; in ready, for example, it gives 0 and is dropped
      // without an exception.
      r.next = view.state == kStateRequest ? kStateStatus : kStateUndef;
      return r;
    case kPmcReady:
      r.next = view.state == kStateRequest ? kStateReady : kStateUndef;
      return r;
    case kPmcUpdate:
      return update(m, view);
    default:
      return r;
  }
}
