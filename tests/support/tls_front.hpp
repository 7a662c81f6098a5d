// A TLS front for the scripted daemon peer, written on OpenSSL's own calls
// (not on the library's filter): it accepts TLS on a loopback port with a
// given certificate, reads the credential token as a daemon does (length
// byte, then that many bytes; none when the client showed a certificate),
// records it, and then relays the plaintext both ways to a plain TCP port
// (the DaemonPeer), which plays the daemon's records.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zoxqm::testing {

class TlsFront {
 public:
  // What one connection showed: its token bytes (after the length byte),
  // whether a client certificate came, whether the handshake got through.
  struct Seen {
    bool handshake = false;
    bool clientCert = false;
    std::string token;
  };

  // listenPort 0: any free port; else that one (a restarted daemon).
  TlsFront(const std::string& certFile, const std::string& keyFile, int backendPort,
           int listenPort = 0)
      : backend_(backendPort) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    // Ask for a client certificate, accept any (the token is the
    // alternative).
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listenPort));
    const int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t len = sizeof a;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TlsFront() {
    stopping_ = true;
    if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    if (listenFd_ >= 0) close(listenFd_);
    SSL_CTX_free(ctx_);
  }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::vector<Seen> Connections() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

  int port = 0;

 private:
  void AcceptLoop() {
    while (!stopping_) {
      struct pollfd p = {listenFd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      size_t index;
      {
        std::lock_guard<std::mutex> g(mu_);
        index = seen_.size();
        seen_.emplace_back();
      }
      workers_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }

  static bool ReadN(SSL* ssl, char* buf, size_t n) {
    while (n > 0) {
      const int r = SSL_read(ssl, buf, static_cast<int>(n));
      if (r <= 0) return false;
      buf += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void Serve(int fd, size_t index) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    struct timeval tv = {10, 0};  // a stalled client never holds the test
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int back = -1;
    if (SSL_accept(ssl) == 1) {
      X509* peer = SSL_get1_peer_certificate(ssl);
      std::string token;
      bool ok = true;
      if (peer == nullptr) {
        unsigned char len = 0;
        ok = ReadN(ssl, reinterpret_cast<char*>(&len), 1);
        token.resize(len);
        ok = ok && ReadN(ssl, token.data(), len);
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        seen_[index].handshake = true;
        seen_[index].clientCert = peer != nullptr;
        seen_[index].token = token;
      }
      X509_free(peer);
      tv = {0, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (ok) back = ConnectBackend();
      if (back >= 0) Relay(ssl, fd, back);
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    if (back >= 0) close(back);
  }

  int ConnectBackend() {
    const int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(backend_));
    if (connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(b);
      return -1;
    }
    return b;
  }

  // Plaintext both ways until either side ends (or the front stops).
  void Relay(SSL* ssl, int fd, int back) {
    char buf[16384];
    while (!stopping_) {
      struct pollfd p[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && poll(p, 2, 50) <= 0) continue;
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return;
        for (int off = 0; off < n;) {
          const ssize_t w = send(back, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) return;
          off += static_cast<int>(w);
        }
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(back, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (SSL_write(ssl, buf, static_cast<int>(n)) != static_cast<int>(n)) return;
      }
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int backend_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace zoxqm::testing
