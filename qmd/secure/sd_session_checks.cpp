// The secure daemon's init and subject checks of link sessions.
//
// A session's identity is what the link proved: the user whose password
// matched, or the owner of the certificate the TLS handshake verified.
// What the init message claims ("userid", "pid", "ipaddr") is never taken
// as proof. The credential token is wiped once authentication is done.
#include "qmd/secure/sd_session_checks.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <string.h>

#include <string>

#include "libqm/net/ipq.h"
#include "libqm/platform/derror.h"
#include "libqmsd/sd_tcp_ssl.h"
#include "qmd/client/client_init.h"
#include "qmd/client/client_messages.h"
#include "qmd/secure/sd_store.h"

namespace {

// A copy of a token text, wiped when it goes.
class Secret {
 public:
  void set(const char* text) {
    wipe();
    if (text != nullptr) {
      value_.assign(text);
      present_ = true;
    }
  }
  const char* get() const { return present_ ? value_.c_str() : nullptr; }
  ~Secret() { wipe(); }

 private:
  void wipe() {
    if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
    value_.clear();
    present_ = false;
  }
  std::string value_;
  bool present_ = false;
};

// A client's text as a log line may show it: printable characters only.
std::string shown(const std::string& text) {
  std::string out;
  for (const char c : text) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return out;
}

zoxqm_status authenticateSession(ClientSession* s) {
  _zoxqmTcpSocket socket = s->link != nullptr ? _zoxqmIPQ_GetSocket(s->link) : nullptr;
  if (socket == nullptr) {
    _zoxqm_derror("Guilding type check failed while processing connection request.");
    return ZOXQM_NOT_PERMITTED;
  }
  Secret user, password;
  const char* u = nullptr;
  const char* p = nullptr;
  zoxqm_status st = _zoxqmSSL_GetUserNameWithPassword(socket, &u, &p);
  if (st != ZOXQM_OK) {
    _zoxqm_derror("Getting username and password failed with: %s - %d", zoxqmStatus_GetText(st),
                  errno);
  } else {
    user.set(u);
    password.set(p);
  }
  _zoxqmSSL_WipeToken(socket);
  X509* certificate = nullptr;
  st = _zoxqmSSL_GetCert(socket, &certificate);
  if (st != ZOXQM_OK) {
    _zoxqm_derror("Getting certificate failed with: %s - %d", zoxqmStatus_GetText(st), errno);
    _zoxqm_derror("Guilding type check failed while processing connection request.");
    return ZOXQM_NOT_PERMITTED;
  }
  std::string proven;
  const bool ok = sdAuthenticate(user.get(), password.get(), certificate, &proven);
  X509_free(certificate);
  if (!ok) return ZOXQM_NOT_PERMITTED;
  if (!s->userid.empty() && s->userid != proven)
    _zoxqm_derror("Client declared user [%s]; authenticated as user [%s].",
                  shown(s->userid).c_str(), proven.c_str());
  s->userid = proven;
  s->userProven = true;
  return ZOXQM_OK;
}

zoxqm_status choosePair(ClientSession* s) { return sdChoosePair(&s->networkText, &s->serviceText); }

const SecureInitChecks kInitChecks = {authenticateSession, choosePair};
const SecureSubjectChecks kSubjectChecks = {sdMayPublish, sdMaySubscribe};

}  // namespace

void installSecureDaemonChecks() {
  installSecureInitChecks(&kInitChecks);
  installSecureSubjectChecks(&kSubjectChecks);
}
