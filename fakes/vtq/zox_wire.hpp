// What the stand-in's client library and realm server say to each other
// over the local socket, and the realm description both read.
//
// A frame is a 4-byte length (little-endian, of what follows), an op byte
// and the op's fields: strings as a 4-byte length and the bytes, numbers as
// 4 or 8 little-endian bytes.
//   client -> realm  'H' user, password, application  (first frame)
//                    'S' subscriber id, endpoint      'U' subscriber id
//                    'B' inbox subscriber id, inbox text
//                    'P' endpoint, message            'I' inbox text, message
//   realm -> client  'W' connection id, realm description (JSON text)
//                    'X' reason (and the realm closes)
//                    'D' subscriber id, message
// An inbox's text is "<connection id>:<subscriber id>" behind a test's
// prefix, or a whole text a test chose. A message is its
// format name, a 4-byte field count and per field its name, a 4-byte kind
// and the value by kind (long: 8 bytes; double: 8 bytes; date-time: two
// 8-byte numbers; arrays: a count and the elements; string, inbox and the
// byte kinds: a string).
#pragma once

#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace zoxwire {

constexpr uint32_t kMaxFrame = 64u * 1024 * 1024;

class Writer {
 public:
  explicit Writer(char op) { bytes_.resize(4), bytes_.push_back(op); }
  Writer& u32(uint32_t v) { return raw(&v, 4); }
  Writer& u64(uint64_t v) { return raw(&v, 8); }
  Writer& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    return raw(s.data(), s.size());
  }
  Writer& raw(const void* p, size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  // The whole frame with its length.
  const std::string& frame() {
    const uint32_t n = static_cast<uint32_t>(bytes_.size() - 4);
    memcpy(bytes_.data(), &n, 4);
    return bytes_;
  }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool u32(uint32_t* v) { return raw(v, 4); }
  bool u64(uint64_t* v) { return raw(v, 8); }
  bool str(std::string* s) {
    uint32_t n = 0;
    if (!u32(&n) || n > rest_.size()) return ok_ = false;
    s->assign(rest_.data(), n);
    rest_.remove_prefix(n);
    return true;
  }
  bool raw(void* p, size_t n) {
    if (n > rest_.size()) return ok_ = false;
    memcpy(p, rest_.data(), n);
    rest_.remove_prefix(n);
    return true;
  }
  std::string_view rest() const { return rest_; }
  bool ok() const { return ok_; }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

inline bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline bool readAll(int fd, void* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, static_cast<char*>(p) + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// One frame: its op and body; false at the end of the stream or on a
// frame too large to be one.
inline bool readFrame(int fd, char* op, std::string* body) {
  uint32_t n = 0;
  if (!readAll(fd, &n, 4) || n == 0 || n > kMaxFrame) return false;
  body->resize(n - 1);
  return readAll(fd, op, 1) && readAll(fd, body->data(), n - 1);
}

}  // namespace zoxwire
