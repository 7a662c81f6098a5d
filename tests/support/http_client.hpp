// A bare HTTP client for the web server's tests: it sends exactly the bytes
// it is given (what curl would mend or refuse) and reads the answer until
// the server closes the connection.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qmtest {

// A connected socket to 127.0.0.1:port whose reads give up after
// `seconds`; -1 when the connection fails.
inline int connectHttp(int port, double seconds = 60) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct timeval tv = {static_cast<time_t>(seconds), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

struct HttpAnswer {
  std::string bytes;    // everything read
  bool closed = false;  // the server closed (false: the read timed out)
};

// Reads until the server closes the connection or the read times out.
inline HttpAnswer readUntilClosed(int fd) {
  HttpAnswer a;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      a.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A reset counts as closed too: the server dropped the connection.
    a.closed = n == 0 || errno == ECONNRESET;
    return a;
  }
}

// Sends each piece in turn and reads the answer.
inline HttpAnswer httpExchange(int port, const std::vector<std::string>& pieces,
                               double seconds = 60) {
  const int fd = connectHttp(port, seconds);
  if (fd < 0) return {};
  for (const std::string& p : pieces)
    if (!sendAll(fd, p)) break;
  HttpAnswer a = readUntilClosed(fd);
  close(fd);
  return a;
}

inline HttpAnswer httpExchange(int port, const std::string& request, double seconds = 60) {
  return httpExchange(port, std::vector<std::string>{request}, seconds);
}

// The body of an answer (after the blank line), or "" without one.
inline std::string httpBody(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

}  // namespace qmtest
