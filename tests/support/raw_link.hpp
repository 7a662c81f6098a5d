// A raw client end of a daemon link, for byte-exact handshake tests: plain
// POSIX sockets, blocking writes of exactly the bytes given, reads with a
// deadline. Nothing here knows the protocol; the tests spell the bytes out.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qmtest {

using Bytes = std::vector<uint8_t>;

// Big-endian u32s as bytes.
inline Bytes be32(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(w >> shift));
  return b;
}

// A 64-byte transport record: msgType, queueType, flags, outboundLimit,
// numQueues, zero, inboundSize, outboundSize, 36 zero bytes.
inline Bytes transportRecord(uint32_t msgType, uint32_t inboundSize = 0x04000000,
                             uint32_t outboundSize = 0x04000000, uint16_t numQueues = 1,
                             uint32_t queueType = 2) {
  Bytes b = be32({msgType, queueType, 0});
  b.push_back(0);
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(numQueues >> 8));
  b.push_back(static_cast<uint8_t>(numQueues));
  const Bytes rest = be32({0, inboundSize, outboundSize});
  b.insert(b.end(), rest.begin(), rest.end());
  b.resize(64, 0);
  return b;
}

class RawLink {
 public:
  RawLink() = default;
  ~RawLink() { close(); }
  RawLink(const RawLink&) = delete;
  RawLink& operator=(const RawLink&) = delete;
  RawLink(RawLink&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  bool connectTcp(int port) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connectLocal(const std::string& path) {
    close();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof a.sun_path) return false;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  bool send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly n bytes; fewer when the peer closed or `seconds` passed.
  Bytes read(size_t n, double seconds = 30) {
    Bytes out;
    const auto end = deadline(seconds);
    while (out.size() < n) {
      if (!waitReadable(end)) break;
      uint8_t chunk[4096];
      const size_t want = n - out.size() < sizeof chunk ? n - out.size() : sizeof chunk;
      const ssize_t r = recv(fd_, chunk, want, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      out.insert(out.end(), chunk, chunk + r);
    }
    return out;
  }
  // True once the peer has closed (end of stream or reset); bytes that come
  // first are read and dropped. False when `seconds` pass first.
  bool waitClosed(double seconds = 30) {
    const auto end = deadline(seconds);
    for (;;) {
      if (!waitReadable(end)) return false;
      uint8_t chunk[4096];
      const ssize_t r = recv(fd_, chunk, sizeof chunk, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return true;
    }
  }
  // True when nothing arrives and the peer does not close within `seconds`.
  bool staysQuiet(double seconds) { return !waitReadable(deadline(seconds)); }

 private:
  static std::chrono::steady_clock::time_point deadline(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
  }
  bool waitReadable(std::chrono::steady_clock::time_point end) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {fd_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }
  int fd_ = -1;
};

}  // namespace qmtest
