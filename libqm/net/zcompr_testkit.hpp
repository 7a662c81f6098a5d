// Test helpers for the compression filter: connected pairs whose ends use
// the filter or not, raw capture of one direction until a given plaintext
// length has come, and Python's zlib as the independent checker and
// encoder of the wire form.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "libqm/net/sd_tcp.h"
#include "libqm/net/sd_tcp_testkit.hpp"
#include "qm_test.hpp"

namespace zoxqm::zcompr::testing {

// A connected pair over loopback TCP or a local socket: `client` of kind
// clientKind, `server` accepted from a listener of kind serverKind; events
// on `queue`.
struct KindPair {
  _zoxqmTcpSocket listener = nullptr;
  _zoxqmTcpSocket client = nullptr;
  _zoxqmTcpSocket server = nullptr;
  std::string dir;

  ~KindPair() {
    _zoxqmTcpSocket_Destroy(client);
    _zoxqmTcpSocket_Destroy(server);
    _zoxqmTcpSocket_Destroy(listener);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  void Connect(bool local, _zoxqmTcpSocketGuildingType clientKind,
               _zoxqmTcpSocketGuildingType serverKind, zoxqmQueue queue = 2) {
    const zoxqm_bool isLocal = local ? ZOXQM_TRUE : ZOXQM_FALSE;
    ASSERT_EQ(_zoxqmTcpSocket_CreateListen(&listener, serverKind, queue, isLocal),
              ZOXQMTCPSOCKET_OK);
    ASSERT_EQ(_zoxqmTcpSocket_CreateConnect(&client, clientKind, queue, isLocal),
              ZOXQMTCPSOCKET_OK);
    _zoxqmTcpSocketError e;
    if (local) {
      char tmpl[] = "/tmp/zoxqm-zc-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      const std::string path = dir + "/ipc.test";
      ASSERT_EQ(_zoxqmTcpSocket_BindLocal(listener, path.c_str()), ZOXQMTCPSOCKET_OK);
      ASSERT_EQ(_zoxqmTcpSocket_Listen(listener), ZOXQMTCPSOCKET_OK);
      e = _zoxqmTcpSocket_ConnectLocal(client, path.c_str());
    } else {
      ASSERT_EQ(_zoxqmTcpSocket_BindInet(listener, htonl(INADDR_LOOPBACK), 0, ZOXQM_TRUE),
                ZOXQMTCPSOCKET_OK);
      ASSERT_EQ(_zoxqmTcpSocket_Listen(listener), ZOXQMTCPSOCKET_OK);
      e = _zoxqmTcpSocket_ConnectInet(client, htonl(INADDR_LOOPBACK), listener->boundPort);
    }
    ASSERT_TRUE(e == ZOXQMTCPSOCKET_OK || e == ZOXQMTCPSOCKET_WOULDBLOCK) << e;
    ASSERT_EQ(zoxqm::tcp::testing::AcceptFrom(listener, client, &server, queue), ZOXQMTCPSOCKET_OK);
    ASSERT_QM_OK(_zoxqmTcpSocket_WaitForConnectionComplete(client, 5));
  }
};

// Counts the plaintext of a sequence of zlib streams as its bytes arrive.
class StreamCounter {
 public:
  StreamCounter() { reset(); }
  ~StreamCounter() { inflateEnd(&z_); }
  // Feeds bytes; false on a zlib error.
  bool feed(const unsigned char* p, size_t n) {
    z_.next_in = const_cast<unsigned char*>(p);
    z_.avail_in = static_cast<uInt>(n);
    unsigned char out[65536];
    while (z_.avail_in > 0) {
      if (!open_) {
        inflateReset(&z_);
        open_ = true;
      }
      z_.next_out = out;
      z_.avail_out = sizeof out;
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      plain_ += sizeof out - z_.avail_out;
      if (rc == Z_STREAM_END) {
        open_ = false;
        streams_++;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return false;
      }
    }
    return true;
  }
  size_t plain() const { return plain_; }
  bool betweenStreams() const { return !open_; }
  int streams() const { return streams_; }

 private:
  void reset() {
    z_ = z_stream{};
    inflateInit(&z_);
  }
  z_stream z_;
  bool open_ = false;
  size_t plain_ = 0;
  int streams_ = 0;
};

// Reads fd (raw) until the streams read so far hold `plainBytes` of
// plaintext and the last one ended, or `seconds` pass. The raw bytes.
inline std::string CaptureStreams(int fd, size_t plainBytes, double seconds = 10,
                                  std::string prefix = {}) {
  std::string got = prefix;
  StreamCounter counter;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  unsigned char buf[65536];
  while (counter.plain() < plainBytes || !counter.betweenStreams()) {
    if (std::chrono::steady_clock::now() > deadline) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      if (n == 0) break;
      continue;
    }
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    if (!counter.feed(buf, static_cast<size_t>(n))) break;
  }
  return got;
}

// Reads exactly n raw bytes from fd, or fewer when `seconds` pass.
inline std::string ReadRaw(int fd, size_t n, double seconds = 10) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[4096];
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
    const ssize_t r = recv(fd, buf, want, MSG_DONTWAIT);
    if (r <= 0) {
      if (r == 0) break;
      continue;
    }
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

inline void WriteAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    ASSERT_GT(n, 0) << errno;
    at += static_cast<size_t>(n);
  }
}

// A file in a fresh directory that goes with the object.
struct TempFiles {
  std::string dir;
  TempFiles() {
    char tmpl[] = "/tmp/zoxqm-zcwire-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir = tmpl;
  }
  ~TempFiles() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The system's interpreter by its path: a "python3" found on PATH may be a
// version manager's shim, which costs seconds of scripts per call on a
// loaded machine, and these checks run it dozens of times.
inline constexpr const char* kPython = "/usr/bin/python3";

// Python's zlib checks captured bytes: they split into complete zlib
// streams (decompressobj, looping over unused_data), each beginning 78 9C
// and ending with the Adler-32 of its plaintext, and the plaintexts joined
// equal `want`. Prints the plaintext size of each stream.
inline constexpr const char* kCheckStreams = R"PY(
import sys, zlib
data = open(sys.argv[1], 'rb').read()
want = open(sys.argv[2], 'rb').read()
out = []
sizes = []
while data:
    if data[:2] != b'\x78\x9c':
        sys.exit('stream %d begins %s' % (len(sizes), data[:2].hex()))
    d = zlib.decompressobj()
    plain = d.decompress(data)
    if not d.eof:
        sys.exit('stream %d is not complete' % len(sizes))
    end = len(data) - len(d.unused_data)
    if int.from_bytes(data[end - 4:end], 'big') != zlib.adler32(plain):
        sys.exit('stream %d does not end with the Adler-32 of its plaintext' % len(sizes))
    out.append(plain)
    sizes.append(len(plain))
    data = d.unused_data
if b''.join(out) != want:
    sys.exit('plaintext differs: %d bytes, %d wanted' % (sum(sizes), len(want)))
print(' '.join(str(s) for s in sizes))
)PY";

// Runs the check; the sizes of the streams, or the failure in *error.
inline std::vector<size_t> PythonStreams(const std::string& wire, const std::string& plain,
                                         std::string* error) {
  TempFiles files;
  const std::string w = files.write("wire", wire);
  const std::string p = files.write("plain", plain);
  const qmtest::ProgramResult r = qmtest::runProgram({kPython, "-c", kCheckStreams, w, p}, 60);
  std::vector<size_t> sizes;
  if (!r.exitedWith(0)) {
    *error = r.err.empty() ? "python3 failed" : r.err;
    return sizes;
  }
  std::istringstream in(r.out);
  size_t n;
  while (in >> n) sizes.push_back(n);
  return sizes;
}

// Python's zlib makes the wire form for `plain`: it is cut into segments
// of the given sizes (the last takes the rest), each one compressed as its
// own stream at the given levels in turn (compress() and compressobj()
// alternate).
inline constexpr const char* kMakeStreams = R"PY(
import sys, zlib
plain = open(sys.argv[1], 'rb').read()
cuts = [int(x) for x in sys.argv[2].split(',')]
levels = [int(x) for x in sys.argv[3].split(',')]
out = bytearray()
at = 0
i = 0
while at < len(plain):
    n = cuts[i] if i < len(cuts) else len(plain) - at
    seg = plain[at:at + n]
    level = levels[i % len(levels)]
    if i % 2 == 0:
        out += zlib.compress(seg, level)
    else:
        c = zlib.compressobj(level)
        out += c.compress(seg) + c.flush()
    at += n
    i += 1
open(sys.argv[4], 'wb').write(bytes(out))
)PY";

inline std::string PythonCompress(const std::string& plain, const std::string& cuts,
                                  const std::string& levels, std::string* error) {
  TempFiles files;
  const std::string p = files.write("plain", plain);
  const std::string o = files.dir + "/wire";
  const qmtest::ProgramResult r =
      qmtest::runProgram({kPython, "-c", kMakeStreams, p, cuts, levels, o}, 60);
  if (!r.exitedWith(0)) {
    *error = r.err.empty() ? "python3 failed" : r.err;
    return {};
  }
  return files.read("wire");
}

}  // namespace zoxqm::zcompr::testing
