// A scripted neighbour of a routing daemon, for tests: one TCP link that
// speaks the framed message stream without version or transport records
// (every frame is a message's whole wire form, header included), and sends
// and records router protocol messages built with the message calls. It
// plays any version, any name, silence, restarts and floods; nothing here
// knows how the router handles them. Over TLS (OpenSSL's own calls) it
// plays a neighbour with any client certificate or none.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "zoxqm/msg.h"

namespace qmtest {

// The fields of a hello; a field left at its default is not sent where
// noted.
struct PeerHello {
  std::string name;
  uint32_t inst = 1;
  int vmaj = 8;  // < 0: not sent
  int vmin = 4;
  int vupd = 5;
  bool zcpr = false;
  double up = 1;
};

class RouterPeer {
 public:
  RouterPeer() = default;
  ~RouterPeer() { close(); }
  RouterPeer(const RouterPeer&) = delete;
  RouterPeer& operator=(const RouterPeer&) = delete;

  // Connects to the router's port on `address`, from `from` when given (a
  // second loopback address shows another peer host).
  // receiveBuffer > 0: that small a receive buffer (a stalled peer).
  bool connect(int port, const char* address = "127.0.0.1", const char* from = nullptr,
               int receiveBuffer = 0) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (receiveBuffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from != nullptr) {
      sockaddr_in local = {};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    }
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }

  // Listens on the port of `address` and waits for the router to connect.
  bool accept(int port, double seconds, const char* address = "127.0.0.1") {
    return listen(port, address) && acceptListened(seconds);
  }
  // The same in two steps: listening first, so that a connect the test
  // starts afterwards finds the port open.
  bool listen(int port, const char* address = "127.0.0.1") {
    close();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    return bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
           ::listen(listener_, 4) == 0;
  }
  bool acceptListened(double seconds) {
    pollfd p = {listener_, POLLIN, 0};
    if (listener_ >= 0 && poll(&p, 1, static_cast<int>(seconds * 1000)) == 1)
      fd_ = ::accept(listener_, nullptr, nullptr);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return fd_ >= 0;
  }

  // Takes a connected socket of the caller's (closed with the peer).
  bool adopt(int fd) {
    close();
    fd_ = fd;
    return fd_ >= 0;
  }

  // Connects, then speaks TLS as the client, showing the certificate of
  // `certFile` (with its key in `keyFile`, encrypted with `pass`) or none
  // when certFile is empty. Any server certificate is taken.
  bool connectTls(int port, const std::string& certFile = "", const std::string& keyFile = "",
                  const std::string& pass = "") {
    if (!connect(port)) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (!certFile.empty()) {
      pass_ = pass;
      SSL_CTX_set_default_passwd_cb_userdata(ctx_, &pass_);
      SSL_CTX_set_default_passwd_cb(ctx_, [](char* buf, int size, int, void* u) {
        const std::string* p = static_cast<const std::string*>(u);
        const int n = std::min(size, static_cast<int>(p->size()));
        memcpy(buf, p->data(), static_cast<size_t>(n));
        return n;
      });
      if (SSL_CTX_use_certificate_file(ctx_, certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    }
    ssl_ = SSL_new(ctx_);
    return ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  }

  void close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    if (listener_ >= 0) ::close(listener_);
    fd_ = -1;
    listener_ = -1;
    buffer_.clear();
  }

  // Writes raw bytes (garbage, partial frames).
  bool sendBytes(const void* bytes, size_t length) {
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
      const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, p, static_cast<int>(length))
                                        : ::send(fd_, p, length, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  // Writes the message's whole wire form as one frame.
  bool send(zoxqmMsg m) {
    const void* bytes = nullptr;
    if (zoxqmMsg_GetAsEnvelopeBytes(m, &bytes) != ZOXQM_OK) return false;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    const uint32_t length =
        (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    return sendBytes(bytes, length);
  }

  // A protocol message of that kind (the caller adds fields and destroys
  // it).
  static zoxqmMsg protocol(const char* rtype, const char* subject = "_QM.QMRD.P") {
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    if (subject != nullptr) zoxqmMsg_SetSendSubject(m, subject);
    if (rtype != nullptr) zoxqmMsg_AddStringEx(m, "rtype", rtype, 0);
    return m;
  }

  bool sendHello(const PeerHello& h) {
    zoxqmMsg m = protocol("hello");
    if (!h.name.empty()) zoxqmMsg_AddStringEx(m, "name", h.name.c_str(), 0);
    zoxqmMsg_AddU32Ex(m, "inst", h.inst, 0);
    if (h.vmaj >= 0) zoxqmMsg_AddU32Ex(m, "vmaj", static_cast<uint32_t>(h.vmaj), 0);
    if (h.vmin >= 0) zoxqmMsg_AddU32Ex(m, "vmin", static_cast<uint32_t>(h.vmin), 0);
    if (h.vupd >= 0) zoxqmMsg_AddU32Ex(m, "vupd", static_cast<uint32_t>(h.vupd), 0);
    if (h.zcpr) zoxqmMsg_AddU32Ex(m, "zcpr", 1, 0);
    zoxqmMsg_AddF64Ex(m, "up", h.up, 0);
    const bool ok = send(m);
    zoxqmMsg_Destroy(m);
    return ok;
  }

  // A flood of that kind: hop, rid and, for "f_id", names and up.
  bool sendFlood(const char* rtype, uint8_t hop, uint32_t rid,
                 const std::vector<std::string>& names = {}, uint32_t up = 0) {
    zoxqmMsg m = protocol(rtype);
    zoxqmMsg_AddU8Ex(m, "hop", hop, 0);
    zoxqmMsg_AddU32Ex(m, "rid", rid, 0);
    for (const std::string& n : names) zoxqmMsg_AddStringEx(m, "name", n.c_str(), 0);
    if (!names.empty()) zoxqmMsg_AddU32Ex(m, "up", up, 0);
    const bool ok = send(m);
    zoxqmMsg_Destroy(m);
    return ok;
  }

  // The next message (the caller's, in its data view with the send
  // subject readable), NULL when none came within `seconds` or the link
  // ended. Pings are skipped.
  zoxqmMsg receive(double seconds) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    for (;;) {
      if (buffer_.size() >= 8) {
        const uint32_t length = (uint32_t{buffer_[0]} << 24) | (uint32_t{buffer_[1]} << 16) |
                                (uint32_t{buffer_[2]} << 8) | uint32_t{buffer_[3]};
        if (length == 8 ||
            (buffer_[4] == 0 && buffer_[5] == 0 && buffer_[6] == 0 && buffer_[7] == 0)) {
          buffer_.erase(buffer_.begin(), buffer_.begin() + 8);
          continue;
        }
        if (length < 8) return nullptr;
        if (buffer_.size() >= length) {
          zoxqmMsg m = nullptr;
          const bool ok = zoxqmMsg_CreateFromBytes(&m, buffer_.data()) == ZOXQM_OK &&
                          _zoxqmMsg_ConvertEnvelopeToData(m) == ZOXQM_OK;
          buffer_.erase(buffer_.begin(), buffer_.begin() + length);
          if (!ok && m != nullptr) zoxqmMsg_Destroy(m);
          return ok ? m : nullptr;
        }
      }
      if (!readSome(end)) return nullptr;
    }
  }

  // The next message whose "rtype" is `rtype` (others are recorded in
  // `seen`), NULL when none came in time.
  zoxqmMsg receiveType(const char* rtype, double seconds) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    for (;;) {
      const double left =
          std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return nullptr;
      zoxqmMsg m = receive(left);
      if (m == nullptr) return nullptr;
      const char* t = nullptr;
      if (zoxqmMsg_GetStringEx(m, "rtype", &t, 0) == ZOXQM_OK && t != nullptr &&
          strcmp(t, rtype) == 0)
        return m;
      if (t != nullptr) seen.push_back(t);
      zoxqmMsg_Destroy(m);
    }
  }

  // Waits until the router closes the link (true) or `seconds` pass.
  bool closedByPeer(double seconds) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    for (;;) {
      buffer_.clear();
      if (!readSome(end)) return eof_;
    }
  }

  bool open() const { return fd_ >= 0; }
  std::vector<std::string> seen;  // kinds that receiveType stepped over

 private:
  // Reads what is there; false at the deadline or at the end of the link.
  bool readSome(std::chrono::steady_clock::time_point end) {
    eof_ = false;
    if (fd_ < 0) return false;
    const double left =
        std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p = {fd_, POLLIN, 0};
    const bool buffered = ssl_ != nullptr && SSL_pending(ssl_) > 0;
    if (!buffered && poll(&p, 1, static_cast<int>(left * 1000) + 1) != 1) return false;
    uint8_t chunk[65536];
    ssize_t n = 0;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, chunk, sizeof chunk);
      // Records that carried no data (session tickets) are read again.
      if (n <= 0 && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) return true;
    } else {
      n = recv(fd_, chunk, sizeof chunk, 0);
    }
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    return true;
  }

  int fd_ = -1;
  int listener_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pass_;
  bool eof_ = false;
  std::vector<uint8_t> buffer_;
};

// Fields of a received protocol message.
inline std::string peerString(zoxqmMsg m, const char* name) {
  const char* v = nullptr;
  return zoxqmMsg_GetStringEx(m, name, &v, 0) == ZOXQM_OK && v != nullptr ? v : "";
}
inline bool peerU32(zoxqmMsg m, const char* name, uint32_t* out) {
  return zoxqmMsg_GetU32Ex(m, name, out, 0) == ZOXQM_OK;
}

}  // namespace qmtest
