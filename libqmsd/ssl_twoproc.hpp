// The framed stream between two processes over the SSL filter (kind 3):
// the receiver is the accepting side with a server flavor and the daemon's
// certificate, the sender a client with a user name and password that pins
// that certificate; its token goes out after the pin check, as on an
// "ssl:" daemon link. One flavor per kind and process, and a process keeps
// its flavor: every run happens in a process forked for it from one that
// registered none (the two-process runner then forks the sender). Used by
// the SSL tests and the benchmark.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "libqm/net/ipq_twoproc.hpp"
#include "libqmsd/sd.h"
#include "libqmsd/sd_tcp_ssl.h"
#include "zoxqm/secure.h"

namespace zoxqm::ssl::twoproc {

namespace detail {

// The daemon's certificate and key (PEM), set before a run.
inline std::string& daemonCert() {
  static std::string s;
  return s;
}
inline std::string& daemonKey() {
  static std::string s;
  return s;
}

// The client's TLS 1.3 suites (empty: OpenSSL's default list), set before a
// run.
inline std::string& clientSuites() {
  static std::string s;
  return s;
}

inline zoxqmSSL_status serverFlavor() {
  return __zoxqmSSL_RegisterOnce(ZOXQMTCPSOCKET_GUILD_SSL_D2C, TLS_server_method(), SSL_VERIFY_PEER,
                                 ZOXQM_TRUE);
}

inline bool serverSetup() {
  const std::string pem = daemonCert() + daemonKey();
  return __zoxqmSSL_Register(ZOXQMTCPSOCKET_GUILD_SSL_D2C, serverFlavor, pem.c_str(), 0, nullptr,
                             ZOXQMSSL_ID_CERT, 0) == ZOXQMSSL_OK;
}

inline bool clientSetup() {
  if (zoxqmSecureDaemon_SetUserNameWithPassword("bench", "secret") != ZOXQM_OK ||
      zoxqmSecureDaemon_SetDaemonCert(nullptr, daemonCert().c_str()) != ZOXQM_OK)
    return false;
  return clientSuites().empty() ||
         SSL_CTX_set_ciphersuites(__zoxqmSSL_GetContext(ZOXQMTCPSOCKET_GUILD_SSL_D2C),
                                  clientSuites().c_str()) == 1;
}

// The link's validation: the pin check, then the token.
inline bool clientConnected(_zoxqmTcpSocket s) {
  return __zoxqmSecureDaemon_Validate(s, "ssl:127.0.0.1") == ZOXQM_OK;
}

inline bool writeAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace detail

// Options that run the two-process transfer over the SSL filter.
inline zoxqm::ipq::twoproc::Options sslOptions() {
  zoxqm::ipq::twoproc::Options o;
  o.kind = ZOXQMTCPSOCKET_GUILD_SSL_D2C;
  o.serverSetup = detail::serverSetup;
  o.clientSetup = detail::clientSetup;
  o.clientConnected = detail::clientConnected;
  return o;
}

// Runs `body` in a process forked for it and hands back its result; the
// calling process must not have the library open. A body that crashes or
// cannot report gives ok = false.
template <typename Body>
zoxqm::ipq::twoproc::Result runForked(Body body) {
  zoxqm::ipq::twoproc::Result res;
  int fds[2];
  if (pipe(fds) != 0) {
    res.error = "pipe";
    return res;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const zoxqm::ipq::twoproc::Result r = body();
    char error[128] = {};
    r.error.copy(error, sizeof error - 1);
    const zoxqm_u64 words[] = {r.ok ? 1u : 0u, r.messages,    r.bytes, r.writes,
                               r.wireBytes,    r.framedBytes, r.reads, 0};
    const bool sent = detail::writeAll(fds[1], words, sizeof words) &&
                      detail::writeAll(fds[1], &r.seconds, sizeof r.seconds) &&
                      detail::writeAll(fds[1], &r.childStatus, sizeof r.childStatus) &&
                      detail::writeAll(fds[1], error, sizeof error);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  zoxqm_u64 words[8] = {};
  char error[128] = {};
  const bool got =
      pid > 0 && zoxqm::ipq::twoproc::detail::readAll(fds[0], words, sizeof words) &&
      zoxqm::ipq::twoproc::detail::readAll(fds[0], &res.seconds, sizeof res.seconds) &&
      zoxqm::ipq::twoproc::detail::readAll(fds[0], &res.childStatus, sizeof res.childStatus) &&
      zoxqm::ipq::twoproc::detail::readAll(fds[0], error, sizeof error);
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (!got) {
    res.error = "the run's process ended without a result";
    return res;
  }
  res.ok = words[0] == 1;
  res.messages = words[1];
  res.bytes = words[2];
  res.writes = words[3];
  res.wireBytes = words[4];
  res.framedBytes = words[5];
  res.reads = words[6];
  error[sizeof error - 1] = '\0';
  res.error = error;
  return res;
}

// One transfer over TCP with the SSL filter (see ipq::twoproc::Run), with
// the daemon's certificate and key as PEM text; suites: the client's TLS
// 1.3 suites (empty: OpenSSL's default).
inline zoxqm::ipq::twoproc::Result Run(const std::string& cert, const std::string& key,
                                       zoxqm::ipq::twoproc::Mode mode, zoxqm_u64 count,
                                       zoxqm_u32 payload, double timeoutS = 60,
                                       zoxqm_u32 batch = 256, const std::string& suites = "") {
  detail::daemonCert() = cert;
  detail::daemonKey() = key;
  detail::clientSuites() = suites;
  return runForked([&] {
    return zoxqm::ipq::twoproc::Run(false, mode, count, payload, timeoutS, batch, sslOptions());
  });
}

}  // namespace zoxqm::ssl::twoproc
