// The daemon's side of the init exchange. The first init ("I" without a
// service attached) picks the service and network, attaches the session and
// is answered with QMD.INITRESP or QMD.INITREFUSED; the second names the
// session, sends QMD.CONNECTED and checks that the client reached one of
// this host's interfaces.
//
// What a client says about itself ("userid", "pid", "ipaddr", "descr") is
// kept and shown, never used to authorize.
#pragma once

#include <mutex>

#include "qmd/client/client_session.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// The secure builds' checks of a link session's first init. Every build
// compiles the branch that calls them; only a secure build installs them.
struct SecureInitChecks {
  // Credentials of the link (token, certificate): ZOXQM_OK, or the refusal
  // (ZOXQM_NOT_PERMITTED).
  zoxqm_status (*authenticate)(ClientSession* session);
  // Picks the service and network texts among the authorized pairs and
  // writes them to the session: ZOXQM_OK, or the refusal (ZOXQM_NOT_PERMITTED).
  zoxqm_status (*choosePair)(ClientSession* session);
  // Before `authenticate`, once per session: the seconds its check must
  // wait (0: none; the session waits on a timer, holding no thread), or
  // below 0 to refuse it unchecked (ZOXQM_NOT_PERMITTED). May be NULL.
  zoxqm_f64 (*loginWait)(ClientSession* session);
  // A session that waited ended before its check. May be NULL.
  void (*loginAbandoned)(ClientSession* session);
};
// NULL puts the plain behaviour back.
void installSecureInitChecks(const SecureInitChecks* checks);

// Handles an init message of the session. The session is locked through
// `sessionLock`, which is dropped while the session waits for admission and
// while it attaches to its service, and held again on return. The message
// stays the caller's. false: the session was refused and has ended; the
// caller stops handling its batch. A session that now waits for admission
// gives true.
bool handleClientInit(ClientSession* session, zoxqmMsg init,
                      std::unique_lock<std::recursive_mutex>& sessionLock);
// Sends QMD.INITREFUSED with "error" = status; session locked.
void sendInitRefused(ClientSession* session, zoxqm_status status);
// The host part of a session name ("<8 hex digits>.<rest>") as an address in
// network order; false when there is no '.' or the part before it is not
// 1 to 8 hex digits.
bool sessionHostAddress(const char* sessionName, zoxqm_ipaddr32* address);
// The "rli" rule: a finite value above 0 and not above `limit` seconds,
// rounded up to a whole second; false when the value does not count.
bool acceptedReliability(zoxqm_f64 asked, zoxqm_f64 limit, zoxqm_f64* out);
