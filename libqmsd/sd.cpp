// The public side of the secure link layer: the credential calls, the
// daemon-certificate pinning table and the link validation callback that
// checks every "ssl:" daemon link against it before the held credential
// token is let out.

#include "libqmsd/sd.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "libqm/platform/derror.h"
#include "libqm/transport/link.h"
#include "libqmsd/sd_tcp_ssl.h"
#include "zoxqm/secure.h"

namespace {

// Registers client credentials and decides which "ssl:" daemons may receive them. No credential or
// pin is stored until the setup has succeeded, and the setup also installs the validation
// callback. Pins live in two globals under one mutex. Validation looks up the link's daemon name
// there, compares certificates, and then releases the held token. A daemon with neither its own
// entry nor an any-daemon entry is refused.
constexpr zoxqm_u32 kUnusedDhSize = 768;

// One pinning entry: a daemon specification and its certificate (NULL:
// any certificate). The table is short; a list serves.
struct CertSpec {
  char* name;  // NULL for the any-daemon entry
  X509* cert;
  CertSpec* next;
};

pthread_mutex_t g_pinLock = PTHREAD_MUTEX_INITIALIZER;
CertSpec* g_pins = nullptr;       // per specification
CertSpec* g_anyDaemon = nullptr;  // every other daemon
bool g_warnedAcceptAny = false;   // under g_pinLock

// Several SSL results share one public status. A value outside the listed cases becomes
// ZOXQM_INVALID_ARG, so a new enumerator needs its own case.
zoxqm_status statusOf(zoxqmSSL_status s) {
  switch (s) {
    case ZOXQMSSL_OK:
      return ZOXQM_OK;
    case ZOXQMSSL_NOT_INITIALIZED:
    case ZOXQMSSL_INIT_FAILURE:
      return ZOXQM_NOT_INITIALIZED;
    case ZOXQMSSL_INVALID_ARG:
    case ZOXQMSSL_INVALID_CERT:
      return ZOXQM_INVALID_ARG;
    case ZOXQMSSL_NO_MEMORY:
      return ZOXQM_NO_MEMORY;
    case ZOXQMSSL_BAD_CERT_FILE:
      return ZOXQM_INVALID_FILE;
    case ZOXQMSSL_INVALID_KEY:
      return ZOXQM_NOT_PERMITTED;
    case ZOXQMSSL_CERT_KEY_MISMATCH:
      return ZOXQM_ARG_CONFLICT;
  }
  return ZOXQM_INVALID_ARG;
}

bool isSslSpec(const char* name) { return name != nullptr && strncmp(name, "ssl:", 4) == 0; }

// Takes half-built entries too, as the certificate and name may still be NULL. An entry in the
// list must be unlinked first.
void freeSpec(CertSpec* c) {
  if (c == nullptr) return;
  X509_free(c->cert);
  free(c->name);
  free(c);
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmSecureDaemon_Setup(void) {
  const zoxqmSSL_status st = _zoxqmSSL_ReadyD2C_client();
  if (st != ZOXQMSSL_OK) return statusOf(st);
  _zoxqmLink_SetValidateCallback(__zoxqmSecureDaemon_Validate);
  return ZOXQM_OK;
}

zoxqm_bool _zoxqmSecureDaemon_checkCert(const char* daemonName, _zoxqmTcpSocket s) {
  if (daemonName == nullptr || s == nullptr) return ZOXQM_FALSE;
  X509* pinned = nullptr;
  bool found = false;
  pthread_mutex_lock(&g_pinLock);
  const CertSpec* spec = nullptr;
  for (const CertSpec* c = g_pins; c != nullptr && spec == nullptr; c = c->next)
    if (strcmp(c->name, daemonName) == 0) spec = c;
  // The any-daemon entry is a fallback only: a daemon with its own pin is never accepted through
  // it.
  if (spec == nullptr) spec = g_anyDaemon;
  if (spec != nullptr) {
    found = true;
    // The extra reference keeps the certificate alive after the unlock, when another thread may
    // replace and free the entry. If taking it fails, the link is refused, because a null `pinned`
    // would otherwise read as accept-any below.
    if (spec->cert != nullptr && X509_up_ref(spec->cert) == 1)
      pinned = spec->cert;
    else if (spec->cert != nullptr)
      found = false;
  }
  pthread_mutex_unlock(&g_pinLock);
  if (!found) return ZOXQM_FALSE;
  if (pinned == nullptr) return ZOXQM_TRUE;  // the explicit accept-any entry
  X509* peer = nullptr;
  // Called without the pin lock, since on a blocking socket it can wait for the handshake and
  // would hold up every other pin call meanwhile.
  const zoxqm_status q = _zoxqmSSL_GetCert(s, &peer);
  // Whole certificates are compared, so a renewed one with the same key does not match the old
  // pin.
  const bool same = q == ZOXQM_OK && peer != nullptr && X509_cmp(peer, pinned) == 0;
  X509_free(peer);
  X509_free(pinned);
  return same ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqm_status zoxqmSecureDaemon_SetUserNameWithPassword(const char* userName, const char* password) {
  const zoxqm_status setup = _zoxqmSecureDaemon_Setup();
  if (setup != ZOXQM_OK) return setup;
  if (userName == nullptr || userName[0] == '\0') return ZOXQM_INVALID_ARG;
  return statusOf(
      _zoxqmSSL_RegisterD2C_client(userName, 0, password, ZOXQMSSL_ID_USERNAME, kUnusedDhSize));
}

zoxqm_status zoxqmSecureDaemon_SetUserCertWithKeyBin(const void* userPKCS12, zoxqm_u32 size,
                                                     const char* password) {
  const zoxqm_status setup = _zoxqmSecureDaemon_Setup();
  if (setup != ZOXQM_OK) return setup;
  if (userPKCS12 == nullptr) return ZOXQM_INVALID_ARG;
  return statusOf(
      _zoxqmSSL_RegisterD2C_client(userPKCS12, size, password, ZOXQMSSL_ID_CERT, kUnusedDhSize));
}

zoxqm_status zoxqmSecureDaemon_SetUserCertWithKey(const char* userCertWithKey,
                                                  const char* password) {
  // NULL counts as length 0 and is passed on, so the binary call refuses it. The length is checked
  // before it is narrowed to 32 bits.
  const size_t n = userCertWithKey != nullptr ? strlen(userCertWithKey) : 0;
  if (n > 0x7fffffff) return ZOXQM_INVALID_ARG;
  return zoxqmSecureDaemon_SetUserCertWithKeyBin(userCertWithKey, static_cast<zoxqm_u32>(n),
                                                 password);
}

zoxqm_status zoxqmSecureDaemon_SetDaemonCert(const char* daemonName, const char* daemonCert) {
  const zoxqm_status setup = _zoxqmSecureDaemon_Setup();
  if (setup != ZOXQM_OK) return setup;
  if (daemonName != nullptr && !isSslSpec(daemonName)) return ZOXQM_INVALID_ARG;
  // The entry is completed before the lock is taken, so a bad certificate or failed allocation
  // leaves the existing pins untouched.
  CertSpec* spec = static_cast<CertSpec*>(calloc(1, sizeof(CertSpec)));
  if (spec == nullptr) return ZOXQM_NO_MEMORY;
  if (daemonCert != nullptr) {
    BIO* b = BIO_new_mem_buf(daemonCert, -1);
    if (b == nullptr) {
      freeSpec(spec);
      return ZOXQM_NO_MEMORY;
    }
    spec->cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    // Parse errors would otherwise stay in this thread's OpenSSL queue and could be taken for
    // those of a later call.
    ERR_clear_error();
    if (spec->cert == nullptr) {
      freeSpec(spec);
      return ZOXQM_INVALID_FILE;
    }
  }
  if (daemonName != nullptr && (spec->name = strdup(daemonName)) == nullptr) {
    freeSpec(spec);
    return ZOXQM_NO_MEMORY;
  }
  pthread_mutex_lock(&g_pinLock);
  if (daemonName == nullptr) {
    freeSpec(g_anyDaemon);
    g_anyDaemon = spec;
  } else {
    // Removing the old entry before adding the new one keeps at most one per name. Walking by link
    // address lets the head be unlinked like any other entry.
    for (CertSpec** at = &g_pins; *at != nullptr; at = &(*at)->next) {
      if (strcmp((*at)->name, daemonName) == 0) {
        CertSpec* old = *at;
        *at = old->next;
        freeSpec(old);
        break;
      }
    }
    spec->next = g_pins;
    g_pins = spec;
  }
  // The flag is tested and set under the lock, so the warning appears once per process, naming
  // just the first accept-any entry.
  const bool warn = daemonCert == nullptr && !g_warnedAcceptAny;
  if (warn) g_warnedAcceptAny = true;
  pthread_mutex_unlock(&g_pinLock);
  if (warn)
    _zoxqm_derror("Warning: daemon certificates are not checked for %s",
                  daemonName != nullptr ? daemonName : "any daemon without its own entry");
  return ZOXQM_OK;
}

}  // extern "C"

// The link's validation: an "ssl:" link passes only when the daemon's
// certificate is acceptable for the daemon name it was made with; only
// then does the credential token go out.
extern "C" zoxqm_status __zoxqmSecureDaemon_Validate(_zoxqmTcpSocket s, const char* daemonName) {
  if (!isSslSpec(daemonName)) return ZOXQM_OK;
  if (!_zoxqmSecureDaemon_checkCert(daemonName, s)) return ZOXQM_NOT_PERMITTED;
  // Reached with the pin lock released, as writing the token can wait for the socket. If no token
  // is held, this returns ZOXQM_OK.
  return __zoxqmSSL_ReleaseToken(s);
}
