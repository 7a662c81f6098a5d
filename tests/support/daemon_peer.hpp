// A scripted daemon end of the client's daemon link, for tests: it listens
// on loopback TCP or a local socket, speaks the daemon's side of the
// handshake and the init exchange, records every frame a client sends, and
// plays what a test asks for (old versions, odd offers, refusals, malformed
// replies, stalls, dropped links). It uses only the public message calls and
// plain sockets, so it shares no code with the client it checks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zoxqm/msg.h"

namespace zoxqm::testing {

class DaemonPeer {
 public:
  static constexpr std::uint32_t kMaxSize = 0x04000000u;

  // One frame a client sent: its "mtype" and text form.
  struct Frame {
    int conn;
    std::string mtype;
    std::string text;
  };

  // What the peer plays on the next connections (change before a client
  // connects, or between connections).
  struct Script {
    std::uint32_t version = 4;
    std::uint32_t versionZero = 0;    // the version record's first word
    size_t versionLength = 12;        // fewer: the record is cut and the peer closes
    std::uint8_t offer[64] = {};      // filled with the usual offer by the constructor
    bool answerWithAccept = true;     // after the counter-offer; else close
    bool stallBeforeVersion = false;  // accept, then write nothing
    bool stallBeforeReply = false;    // read the init, never reply
    bool closeAfterInit = false;      // read the init, then close
    bool discard = false;             // after the reply: read and drop, record nothing
    bool echo = false;                // after the reply: every "D" frame goes back
    // The default reply's daemon version, "cid" (0: none) and "gob".
    std::uint32_t vmaj = 8, vmin = 4, vupd = 5;
    std::uint16_t cid = 0;
    std::string gob = "0A00000101A";
    // The reply's "ipaddr" (host order); a point-to-point engine binds it.
    std::uint32_t ipaddr = 0x0A000001;
    // Builds the init reply (NULL: none is sent); default: Accepted().
    std::function<zoxqmMsg(int conn)> reply;
  };

  // Changes the script under the peer's lock (a connection copies it when
  // it is accepted).
  void Configure(const std::function<void(Script&)>& change) {
    std::lock_guard<std::mutex> g(mu);
    change(script_);
  }

  DaemonPeer() {
    std::uint8_t* o = script_.offer;
    Put32(o, 2);
    Put32(o + 4, 2);
    o[15] = 1;  // numQueues
    Put32(o + 20, kMaxSize);
    Put32(o + 24, kMaxSize);
  }
  ~DaemonPeer() { Stop(); }

  // Listens on 127.0.0.1 (port chosen by the system); false on failure.
  bool StartTcp() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return Listen();
  }
  // Listens on a local socket at `path`.
  bool StartLocal(const std::string& path) {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    path_ = path;
    return Listen();
  }

  void Stop() {
    if (stopping_.exchange(true)) return;
    if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
    DropAll();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> g(mu);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
  }

  // Closes every connection (the client sees its link lost).
  void DropAll() {
    std::lock_guard<std::mutex> g(mu);
    for (int fd : live_) shutdown(fd, SHUT_RDWR);
  }
  // Stops accepting: new connections are closed at once.
  void Refuse(bool on) { refuse_ = on; }

  // Sends a frame to the newest live connection; false when none.
  bool Send(zoxqmMsg m) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> g(mu);
      if (!live_.empty()) fd = live_.back();
    }
    return fd >= 0 && WriteMsg(fd, m);
  }

  // Sends frames to the newest live connection in one write, so that the
  // client reads them together; false when none.
  bool SendTogether(const std::vector<zoxqmMsg>& ms) {
    std::string bytes;
    for (zoxqmMsg m : ms) {
      const void* b = nullptr;
      if (m == nullptr || zoxqmMsg_GetAsEnvelopeBytes(m, &b) != ZOXQM_OK) return false;
      bytes.append(static_cast<const char*>(b), Get32(static_cast<const std::uint8_t*>(b)));
    }
    int fd = -1;
    {
      std::lock_guard<std::mutex> g(mu);
      if (!live_.empty()) fd = live_.back();
    }
    return fd >= 0 && WriteAll(fd, bytes.data(), bytes.size());
  }

  // The default accepted reply: ipaddr (10.0.0.1), ipport 7500, the
  // version and gob below, and "cid" when non-zero.
  static zoxqmMsg Accepted(const Script& sc) {
    zoxqmMsg data = nullptr, env = nullptr;
    zoxqmMsg_Create(&data);
    zoxqmMsg_AddIPAddr32Ex(data, "ipaddr", htonl(sc.ipaddr), 0);
    zoxqmMsg_AddIPPort16Ex(data, "ipport", htons(7500), 0);
    if (sc.cid != 0) zoxqmMsg_AddIPPort16Ex(data, "cid", htons(sc.cid), 0);
    zoxqmMsg_AddI32Ex(data, "vmaj", static_cast<zoxqm_i32>(sc.vmaj), 0);
    zoxqmMsg_AddI32Ex(data, "vmin", static_cast<zoxqm_i32>(sc.vmin), 0);
    zoxqmMsg_AddI32Ex(data, "vupd", static_cast<zoxqm_i32>(sc.vupd), 0);
    if (!sc.gob.empty()) zoxqmMsg_AddStringEx(data, "gob", sc.gob.c_str(), 0);
    env = Envelope("QMD.INITRESP", "R", data);
    zoxqmMsg_Destroy(data);
    return env;
  }
  // A plain envelope {sub, mtype, data} (the caller destroys it).
  static zoxqmMsg Envelope(const char* subject, const char* mtype, zoxqmMsg data) {
    zoxqmMsg env = nullptr;
    zoxqmMsg_Create(&env);
    if (subject != nullptr) zoxqmMsg_AddStringAsSubjectEx(env, "sub", subject, 0);
    if (mtype != nullptr) zoxqmMsg_AddStringEx(env, "mtype", mtype, 0);
    if (data != nullptr) zoxqmMsg_AddMsgEx(env, "data", data, 0);
    return env;
  }

  // Frames received so far (copies).
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> g(mu);
    return frames_;
  }
  std::vector<Frame> FramesOf(const std::string& mtype) {
    std::vector<Frame> out;
    for (auto& f : Frames())
      if (f.mtype == mtype) out.push_back(f);
    return out;
  }
  void ClearFrames() {
    std::lock_guard<std::mutex> g(mu);
    frames_.clear();
  }
  int Connections() {
    std::lock_guard<std::mutex> g(mu);
    return connections_;
  }
  // Bytes read and dropped by connections in discard mode.
  std::uint64_t Discarded() const { return discarded_.load(std::memory_order_relaxed); }
  // Connections accepted, refused ones included.
  int Accepted() {
    std::lock_guard<std::mutex> g(mu);
    return accepted_;
  }
  int LiveConnections() {
    std::lock_guard<std::mutex> g(mu);
    return static_cast<int>(live_.size());
  }
  // The client's version record flags and its transport answers, per
  // connection order.
  std::vector<std::uint32_t> ClientFlags() {
    std::lock_guard<std::mutex> g(mu);
    return clientFlags_;
  }
  std::vector<std::vector<std::uint8_t>> ClientRecords() {
    std::lock_guard<std::mutex> g(mu);
    return clientRecords_;
  }
  // Waits until pred holds or `seconds` pass; pred may call the accessors.
  bool Wait(const std::function<bool()>& pred, double seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (pred()) return true;
      std::unique_lock<std::mutex> g(mu);
      if (std::chrono::steady_clock::now() > end) return false;
      cv.wait_for(g, std::chrono::milliseconds(20));
    }
  }
  bool WaitFrames(const std::string& mtype, size_t n, double seconds = 20) {
    return Wait([&] { return FramesOf(mtype).size() >= n; }, seconds);
  }

  std::uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Frame> frames_;

 private:
  static void Put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
  }
  static std::uint32_t Get32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
  }
  static bool ReadAll(int fd, void* buf, size_t n) {
    auto* p = static_cast<std::uint8_t*>(buf);
    while (n > 0) {
      const ssize_t r = recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static bool WriteAll(int fd, const void* buf, size_t n) {
    auto* p = static_cast<const std::uint8_t*>(buf);
    while (n > 0) {
      const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static bool WriteMsg(int fd, zoxqmMsg m) {
    const void* bytes = nullptr;
    if (m == nullptr || zoxqmMsg_GetAsEnvelopeBytes(m, &bytes) != ZOXQM_OK) return false;
    return WriteAll(fd, bytes, Get32(static_cast<const std::uint8_t*>(bytes)));
  }

  bool Listen() {
    if (listen(listenFd_, 64) != 0) return false;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
  }
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> g(mu);
        ++accepted_;
        cv.notify_all();
      }
      if (refuse_) {
        close(fd);
        continue;
      }
      std::lock_guard<std::mutex> g(mu);
      const int conn = ++connections_;
      live_.push_back(fd);
      threads_.emplace_back([this, fd, conn] { Serve(fd, conn); });
      cv.notify_all();
    }
  }
  void Record(int conn, zoxqmMsg m) {
    Frame f{conn, "", ""};
    const char* s = nullptr;
    if (zoxqmMsg_GetStringEx(m, "mtype", &s, 0) == ZOXQM_OK && s != nullptr) f.mtype = s;
    s = nullptr;
    if (zoxqmMsg_ConvertToString(m, &s) == ZOXQM_OK && s != nullptr) f.text = s;
    std::lock_guard<std::mutex> g(mu);
    frames_.push_back(f);
    cv.notify_all();
  }
  // One frame; false at the end of the stream or a close marker.
  bool ReadFrame(int fd, zoxqmMsg* out) {
    for (;;) {
      std::uint8_t head[8];
      if (!ReadAll(fd, head, 8)) return false;
      if (Get32(head + 4) == 0) {  // close marker: answer it
        const std::uint8_t zero[8] = {};
        WriteAll(fd, zero, 8);
        return false;
      }
      const std::uint32_t len = Get32(head);
      if (len == 8) continue;  // ping
      if (len < 8 || len > kMaxSize) return false;
      std::vector<std::uint8_t> buf(len);
      memcpy(buf.data(), head, 8);
      if (!ReadAll(fd, buf.data() + 8, len - 8)) return false;
      return zoxqmMsg_CreateFromBytes(out, buf.data()) == ZOXQM_OK;
    }
  }
  bool Handshake(int fd, const Script& script) {
    std::uint8_t v[12] = {};
    Put32(v, script.versionZero);
    Put32(v + 4, script.version);
    if (script.stallBeforeVersion) return WaitForClose(fd);
    const size_t length = script.versionLength < 12 ? script.versionLength : 12;
    if (!WriteAll(fd, v, length) || length < 12) return false;
    std::uint8_t c[12];
    if (!ReadAll(fd, c, 12)) return false;
    {
      std::lock_guard<std::mutex> g(mu);
      clientFlags_.push_back(Get32(c + 8));
    }
    if (!WriteAll(fd, script.offer, 64)) return false;
    std::uint8_t r[64];
    if (!ReadAll(fd, r, 64)) return false;
    {
      std::lock_guard<std::mutex> g(mu);
      clientRecords_.emplace_back(r, r + 64);
      cv.notify_all();
    }
    if (!script.answerWithAccept) return false;
    std::uint8_t acc[64];
    memcpy(acc, r, 64);
    Put32(acc, 1);
    return WriteAll(fd, acc, 64);
  }
  bool WaitForClose(int fd) {
    std::uint8_t b[256];
    while (recv(fd, b, sizeof b, 0) > 0) {
    }
    return false;
  }
  void Serve(int fd, int conn) {
    Script script;
    {
      std::lock_guard<std::mutex> g(mu);
      script = script_;
    }
    if (Handshake(fd, script)) {
      zoxqmMsg init = nullptr;
      if (ReadFrame(fd, &init)) {
        Record(conn, init);
        zoxqmMsg_Destroy(init);
        if (script.stallBeforeReply) {
          WaitForClose(fd);
        } else if (!script.closeAfterInit) {
          zoxqmMsg reply = script.reply ? script.reply(conn) : Accepted(script);
          const bool ok = reply == nullptr || WriteMsg(fd, reply);
          if (reply != nullptr) zoxqmMsg_Destroy(reply);
          if (ok && script.discard) {
            std::vector<std::uint8_t> sink(1 << 17);
            ssize_t n;
            while ((n = recv(fd, sink.data(), sink.size(), 0)) > 0)
              discarded_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
          }
          zoxqmMsg m = nullptr;
          while (ok && !script.discard && ReadFrame(fd, &m)) {
            Record(conn, m);
            const char* type = nullptr;
            if (script.echo && zoxqmMsg_GetStringEx(m, "mtype", &type, 0) == ZOXQM_OK &&
                type != nullptr && strcmp(type, "D") == 0)
              WriteMsg(fd, m);
            zoxqmMsg_Destroy(m);
          }
        }
      }
    }
    std::lock_guard<std::mutex> g(mu);
    for (auto it = live_.begin(); it != live_.end(); ++it)
      if (*it == fd) {
        live_.erase(it);
        break;
      }
    close(fd);
    cv.notify_all();
  }

  Script script_;
  int listenFd_ = -1;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<std::uint64_t> discarded_{0};
  std::thread acceptor_;
  std::vector<std::thread> threads_;
  std::vector<int> live_;
  int connections_ = 0;
  int accepted_ = 0;
  std::vector<std::uint32_t> clientFlags_;
  std::vector<std::vector<std::uint8_t>> clientRecords_;
};

}  // namespace zoxqm::testing
