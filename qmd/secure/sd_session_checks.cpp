// The secure daemon's init and subject checks of link sessions.
//
// A session's identity is what the link proved: the user whose password
// matched, or the owner of the certificate the TLS handshake verified.
// What the init message claims ("userid", "pid", "ipaddr") is never taken
// as proof. The credential token is wiped once authentication is done.
#include "qmd/secure/sd_session_checks.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "libqm/net/ipq.h"
#include "libqm/net/sd_tcp.h"
#include "libqm/platform/derror.h"
#include "libqmsd/sd_tcp_ssl.h"
#include "qmd/client/client_init.h"
#include "qmd/client/client_messages.h"
#include "qmd/log/log_limit.h"
#include "qmd/process/login_throttle.h"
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

LoginThrottle& logins() {
  static LoginThrottle throttle(LoginThrottle::daemonSettings());
  return throttle;
}

LogLimiter& loginLog() {
  static LogLimiter limiter;
  return limiter;
}

// The client's address (network order), or 0 when it has none.
zoxqm_ipaddr32 peerOf(_zoxqmTcpSocket socket) {
  struct sockaddr_in peer = {};
  socklen_t length = sizeof peer;
  if (socket == nullptr ||
      getpeername(__zoxqmTcpSocket_GetSocket(socket), reinterpret_cast<sockaddr*>(&peer),
                  &length) != 0 ||
      peer.sin_family != AF_INET)
    return 0;
  return peer.sin_addr.s_addr;
}

std::string dotted(zoxqm_ipaddr32 address) {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr a{};
  a.s_addr = address;
  (void)inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Session locked (the IO thread).
zoxqm_f64 loginWait(ClientSession* s) {
  s->loginPeer = peerOf(s->link != nullptr ? _zoxqmIPQ_GetSocket(s->link) : nullptr);
  if (s->loginPeer == 0) return 0;
  const auto now = LoginThrottle::Clock::now();
  const LoginThrottle::Admission a = logins().admit(s->loginPeer, now);
  if (a.refused) {
    const std::string from = dotted(s->loginPeer);
    loginLog().log("unchecked log-in from " + from,
                   "Log-in from %s refused unchecked: too many of its log-ins failed lately.",
                   from.c_str());
    return -1;
  }
  s->loginCounted = a.counted;
  return std::chrono::duration<zoxqm_f64>(a.checkAt - now).count();
}

void loginOver(ClientSession* s) {
  if (!s->loginCounted) return;
  s->loginCounted = false;
  logins().done(s->loginPeer);
}

// Failures past the free ones are logged through the limiter, one line a
// minute per address with the count.
void logFailure(ClientSession* s, const std::string& line) {
  if (s->loginPeer == 0) {
    _zoxqm_derror("%s", line.c_str());
    return;
  }
  LoginThrottle::Clock::duration next{};
  const zoxqm_u32 failures = logins().failed(s->loginPeer, LoginThrottle::Clock::now(), &next);
  if (failures <= logins().settings().freeFailures) {
    _zoxqm_derror("%s", line.c_str());
    return;
  }
  const std::string from = dotted(s->loginPeer);
  loginLog().log("log-in from " + from,
                 "%s (from %s: %u failed in a row; its next log-in is checked after %.3g s)",
                 line.c_str(), from.c_str(), failures, std::chrono::duration<double>(next).count());
}

zoxqm_status checkCredentials(ClientSession* s) {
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
  std::string proven, failure;
  const bool ok = sdAuthenticate(user.get(), password.get(), certificate, &proven, &failure);
  X509_free(certificate);
  if (!ok) {
    logFailure(s, failure);
    return ZOXQM_NOT_PERMITTED;
  }
  if (s->loginPeer != 0) logins().succeeded(s->loginPeer);
  if (!s->userid.empty() && s->userid != proven)
    _zoxqm_derror("Client declared user [%s]; authenticated as user [%s].",
                  shown(s->userid).c_str(), proven.c_str());
  s->userid = proven;
  s->userProven = true;
  return ZOXQM_OK;
}

zoxqm_status authenticateSession(ClientSession* s) {
  const zoxqm_status st = checkCredentials(s);
  loginOver(s);
  return st;
}

zoxqm_status choosePair(ClientSession* s) { return sdChoosePair(&s->networkText, &s->serviceText); }

const SecureInitChecks kInitChecks = {authenticateSession, choosePair, loginWait, loginOver};
const SecureSubjectChecks kSubjectChecks = {sdMayPublish, sdMaySubscribe};

}  // namespace

void installSecureDaemonChecks() {
  installSecureInitChecks(&kInitChecks);
  installSecureSubjectChecks(&kSubjectChecks);
}
