// Two processes joined by one stream over loopback TCP or a local socket:
// the child connects and sends, the parent accepts and receives. Used by the
// two-process test and the benchmark. The child is forked before this
// process opens the library (no threads are copied into it).
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "libqm/net/ipq.h"
#include "libqm/net/ipq_internal.hpp"
#include "zoxqm/compress.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace zoxqm::ipq::twoproc {

// kFramed: the sender cycles through a ring of messages built once,
// updating the sequence field before each send (the stream's cost; an
// update copies the bytes only while the stream still holds them; the ring
// outlasts the stream's 16 MiB backlog window). kFramedBuild: it builds a new message for each
// send (the stream plus message construction). kRaw: unframed bytes, 128 KiB
// blocking writes of one cache-resident block (the socket's ceiling).
// kRawRing: unframed bytes written 128 KiB at a time from a 32 MiB working
// set walked in order (the same data movement as kFramed's ring, without
// framing); both raw receivers read 128 KiB at a time into one buffer.
enum class Mode { kFramed, kFramedBuild, kRaw, kRawRing };

// Bytes of the working set the kFramed ring and kRawRing cycle through.
inline constexpr zoxqm_u64 kWorkingSet = 32u << 20;

inline bool isRaw(Mode m) { return m == Mode::kRaw || m == Mode::kRawRing; }

// How the link is made and what the payload holds. compressed: both ends
// use the compression filter (level 10). text: every message of the ring
// carries its own slice of generated text (textCorpus) instead of one
// repeated byte.
struct Options {
  bool compressed = false;
  bool text = false;
  // Another socket filter on both ends (compressed wins). Its set-up runs
  // after the library is opened: serverSetup in the receiving process,
  // clientSetup in the sending one; clientConnected once the sender's
  // connection completed. Each returns false on failure.
  _zoxqmTcpSocketGuildingType kind = ZOXQMTCPSOCKET_GUILD_NONE;
  bool (*serverSetup)() = nullptr;
  bool (*clientSetup)() = nullptr;
  bool (*clientConnected)(_zoxqmTcpSocket s) = nullptr;
};

// n bytes of text-like payload: words of a fixed vocabulary in sentences,
// the same for every call (fixed seed), so a row and its zlib reference
// compress the same bytes.
inline std::string textCorpus(size_t n) {
  static const char* const kWords[] = {
      "the",      "of",        "and",      "to",       "in",        "a",         "is",
      "that",     "for",       "it",       "as",       "was",       "with",      "be",
      "by",       "on",        "not",      "he",       "this",      "are",       "or",
      "his",      "from",      "at",       "which",    "but",       "have",      "an",
      "had",      "they",      "you",      "were",     "their",     "one",       "all",
      "we",       "can",       "her",      "has",      "there",     "been",      "if",
      "more",     "when",      "will",     "would",    "who",       "so",        "no",
      "subject",  "message",   "listener", "daemon",   "network",   "transport", "queue",
      "dispatch", "stream",    "socket",   "reliable", "multicast", "sequence",  "advisory",
      "router",   "neighbour", "interest", "forward",  "inbox",     "reply",     "request",
      "timer",    "event",     "session",  "client",   "service",   "record",    "field",
      "value",    "price",     "quantity", "order",    "trade",     "market",    "symbol",
      "exchange", "account",   "balance",  "status",   "update",    "snapshot",  "cache",
      "ledger"};
  std::mt19937 rng(20240601);
  std::string out;
  out.reserve(n + 32);
  size_t inSentence = 0;
  while (out.size() < n) {
    std::string w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    if (inSentence == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out += w;
    if (rng() % 11 == 0) out += " " + std::to_string(rng() % 100000);
    if (++inSentence > 6 + rng() % 12) {
      out += rng() % 4 == 0 ? ".\n" : ". ";
      inSentence = 0;
    } else {
      out += rng() % 9 == 0 ? ", " : " ";
    }
  }
  out.resize(n);
  return out;
}

struct Result {
  bool ok = false;
  std::string error;
  zoxqm_u64 messages = 0;  // received in order
  zoxqm_u64 bytes = 0;     // payload bytes received (raw: all bytes)
  zoxqm_u64 writes = 0;    // write calls the sender's stream made (framed modes)
  double seconds = 0;      // first byte to last
  int childStatus = -1;
  zoxqm_u64 wireBytes = 0;    // bytes the receiver read from the socket (compressed links)
  zoxqm_u64 framedBytes = 0;  // framed bytes the receiver got
  zoxqm_u64 reads = 0;        // read calls the receiver's stream made
};

namespace detail {

inline bool readAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The sender: `count` messages {seq U32, data OPAQUE payload} in order.
// batch: messages per explicit batch; 0 sends in a plain loop. The stream's
// write calls go back to the parent over the control socket.
[[noreturn]] inline void child(int ctl, bool local, Mode mode, zoxqm_u64 count, zoxqm_u32 payload,
                               zoxqm_u32 batch, Options opt) {
  char where[256] = {};
  zoxqm_ipport16 port = 0;
  if (!readAll(ctl, &port, sizeof port) || !readAll(ctl, where, sizeof where)) _exit(10);
  if (opt.compressed && !zoxqmZC_Register(10)) _exit(11);
  if (zoxqm_Open() != ZOXQM_OK) _exit(11);
  if (opt.clientSetup != nullptr && !opt.clientSetup()) _exit(11);
  _zoxqmTcpSocket s = nullptr;
  const _zoxqmTcpSocketGuildingType kind = opt.compressed ? ZOXQMTCPSOCKET_GUILD_ZCOMPR : opt.kind;
  if (_zoxqmTcpSocket_CreateConnect(&s, kind, 2, local ? ZOXQM_TRUE : ZOXQM_FALSE) !=
      ZOXQMTCPSOCKET_OK)
    _exit(12);
  const _zoxqmTcpSocketError e = local
                                     ? _zoxqmTcpSocket_ConnectLocal(s, where)
                                     : _zoxqmTcpSocket_ConnectInet(s, htonl(INADDR_LOOPBACK), port);
  if (e != ZOXQMTCPSOCKET_OK && e != ZOXQMTCPSOCKET_WOULDBLOCK) _exit(13);
  if (_zoxqmTcpSocket_WaitForConnectionComplete(s, 10) != ZOXQM_OK) _exit(14);
  if (opt.clientConnected != nullptr && !opt.clientConnected(s)) _exit(14);
  if (isRaw(mode)) {
    constexpr size_t kChunk = 1 << 17;
    // Every page is written before the transfer, as the framed ring's are.
    std::vector<char> data(mode == Mode::kRaw ? kChunk : kWorkingSet, 'r');
    _zoxqmTcpSocket_SetBlockingMode(s, ZOXQMTCPSOCKET_BLOCKING);
    zoxqm_u64 left = count * payload;
    size_t at = 0;
    while (left > 0) {
      size_t want = data.size() - at < kChunk ? data.size() - at : kChunk;
      if (left < want) want = static_cast<size_t>(left);
      const ssize_t n = send(s->socket, data.data() + at, want, MSG_NOSIGNAL);
      if (n <= 0) _exit(15);
      left -= static_cast<zoxqm_u64>(n);
      at += static_cast<size_t>(n);
      if (at == data.size()) at = 0;
    }
    _zoxqmTcpSocket_Destroy(s);
    zoxqm_Close();
    _exit(0);
  }
  _zoxqmIPQ q = nullptr;
  if (_zoxqmIPQ_Create(&q, nullptr, s) != ZOXQM_OK) _exit(16);
  if (_zoxqmIPQ_SetBlockingOnExcessiveBacklog(q, ZOXQM_TRUE) != ZOXQM_OK) _exit(16);
  // The daemons' form compresses after a flagged message: the first one
  // goes plain, the rest compressed. The client form compresses all.
  if (opt.compressed && _zoxqmIPQ_SetFlag(q, 1) != ZOXQM_OK) _exit(16);
  std::string data(payload, 'p');
  std::vector<zoxqmMsg> ring;
  if (mode == Mode::kFramed) {
    const zoxqm_u64 want =
        std::min<zoxqm_u64>(1024, std::max<zoxqm_u64>(1, kWorkingSet / (payload + 64)));
    ring.resize(std::min<zoxqm_u64>(count, want), nullptr);
    const std::string text = opt.text ? textCorpus(ring.size() * payload) : std::string();
    for (size_t k = 0; k < ring.size(); k++) {
      zoxqmMsg& r = ring[k];
      const char* bytes = opt.text ? text.data() + k * payload : data.data();
      if (zoxqmMsg_Create(&r) != ZOXQM_OK || zoxqmMsg_AddU32Ex(r, "seq", 0, 0) != ZOXQM_OK ||
          zoxqmMsg_AddOpaqueEx(r, "data", bytes, payload, 0) != ZOXQM_OK)
        _exit(17);
    }
  }
  for (zoxqm_u64 i = 0; i < count; i++) {
    if (batch != 0 && i % batch == 0 && _zoxqmIPQ_Batch(q) != ZOXQM_OK) _exit(18);
    zoxqmMsg m = nullptr;
    if (!ring.empty()) {
      m = ring[i % ring.size()];
      if (zoxqmMsg_UpdateU32Ex(m, "seq", static_cast<zoxqm_u32>(i), 0) != ZOXQM_OK) _exit(17);
    } else {
      if (zoxqmMsg_Create(&m) != ZOXQM_OK ||
          zoxqmMsg_AddU32Ex(m, "seq", static_cast<zoxqm_u32>(i), 0) != ZOXQM_OK ||
          zoxqmMsg_AddOpaqueEx(m, "data", data.data(), payload, 0) != ZOXQM_OK)
        _exit(17);
    }
    if (_zoxqmIPQ_Enqueue(q, m, ZOXQM_FALSE) != ZOXQM_OK) _exit(18);
    if (ring.empty()) zoxqmMsg_Destroy(m);
    if (batch != 0 && (i % batch == batch - 1 || i + 1 == count) &&
        _zoxqmIPQ_FlushBatch(q) != ZOXQM_OK)
      _exit(18);
  }
  for (zoxqmMsg r : ring) zoxqmMsg_Destroy(r);
  // What is still queued goes in the close's own writes, counted here as
  // the gathered writes they are at most.
  zoxqm_u64 writes = 0;
  {
    // The IO thread may be writing still: read under the stream's lock.
    zoxqm::ipq::StreamLock lock(q);
    const zoxqm_u64 pending =
        q->pending.byte_size + (q->out.buf != nullptr ? q->out.size - q->out.off : 0);
    writes = q->outStats.attempts + pending / (1 << 17) + 1;
  }
  if (write(ctl, &writes, sizeof writes) != sizeof writes) _exit(19);
  // The graceful close flushes everything and exchanges close markers; one
  // that had to give up with messages unsent fails the run.
  if (_zoxqmIPQ_Destroy(q, ZOXQM_TRUE) != ZOXQM_OK) _exit(19);
  zoxqm_Close();
  _exit(0);
}

struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  zoxqm_u64 next = 0;
  zoxqm_u64 bytes = 0;
  bool outOfOrder = false;
  bool gone = false;
  zoxqm_u64 wireBytes = 0, framedBytes = 0, reads = 0;
  std::chrono::steady_clock::time_point first, last;

  static void OnData(_zoxqmIPQ, _zoxqmDpa msgs, void* arg) {
    auto* k = static_cast<Sink*>(arg);
    std::lock_guard<std::mutex> g(k->mu);
    if (k->next == 0) k->first = std::chrono::steady_clock::now();
    for (zoxqm_u32 i = 0; i < msgs->nU; i++) {
      auto m = static_cast<zoxqmMsg>(msgs->a[i]);
      zoxqm_u32 seq = 0;
      const void* p = nullptr;
      zoxqm_u32 n = 0;
      if (zoxqmMsg_GetU32Ex(m, "seq", &seq, 0) != ZOXQM_OK ||
          seq != static_cast<zoxqm_u32>(k->next) ||
          zoxqmMsg_GetOpaqueEx(m, "data", &p, &n, 0) != ZOXQM_OK)
        k->outOfOrder = true;
      k->next++;
      k->bytes += n;
      zoxqmMsg_Destroy(m);
    }
    k->last = std::chrono::steady_clock::now();
  }
  static void OnGone(_zoxqmIPQ q, void* arg) {
    auto* k = static_cast<Sink*>(arg);
    zoxqm_u64 wire = 0, framed = 0, reads = 0;
    {
      zoxqm::ipq::StreamLock lock(q);
      framed = q->inStats.bytes;
      reads = q->inStats.attempts;
      __zoxqmTcpSocket_Lock(q->tcpSocket);
      wire = q->tcpSocket->socketStats[ZOXQMTCPSOCKET_COMPRIN];
      __zoxqmTcpSocket_Unlock(q->tcpSocket);
    }
    _zoxqmIPQ_Destroy(q, ZOXQM_FALSE);
    std::lock_guard<std::mutex> g(k->mu);
    k->wireBytes = wire;
    k->framedBytes = framed;
    k->reads = reads;
    k->gone = true;
    k->cv.notify_all();
  }
};

}  // namespace detail

// Runs one transfer of `count` messages of `payload` bytes (raw: the same
// number of bytes unframed), in explicit batches of `batch` messages (0: a
// plain loop). The library must not be open when called.
inline Result Run(bool local, Mode mode, zoxqm_u64 count, zoxqm_u32 payload, double timeoutS = 60,
                  zoxqm_u32 batch = 256, Options opt = {}) {
  Result res;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    res.error = "socketpair";
    return res;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[1]);
    detail::child(fds[0], local, mode, count, payload, batch, opt);
  }
  close(fds[0]);
  std::string dir;
  _zoxqmTcpSocket listener = nullptr, server = nullptr;
  // grace: seconds the sender may take to end by itself before it is
  // killed (its own status then tells why it failed).
  auto finish = [&](const char* err, double grace = 0) {
    int st = 0;
    bool reaped = false;
    if (err != nullptr) {
      res.error = err;
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
      while (!(reaped = waitpid(pid, &st, WNOHANG) == pid) &&
             std::chrono::steady_clock::now() < end)
        poll(nullptr, 0, 10);
      if (!reaped) kill(pid, SIGKILL);
    }
    close(fds[1]);
    if (!reaped) waitpid(pid, &st, 0);
    res.childStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    _zoxqmTcpSocket_Destroy(listener);
    zoxqm_Close();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    res.ok = err == nullptr && res.childStatus == 0;
    return res;
  };
  if (opt.compressed && !zoxqmZC_Register(10)) return finish("register");
  if (zoxqm_Open() != ZOXQM_OK) return finish("open");
  if (opt.serverSetup != nullptr && !opt.serverSetup()) return finish("server set-up");
  if (_zoxqmTcpSocket_CreateListen(&listener,
                                   opt.compressed ? ZOXQMTCPSOCKET_GUILD_ZCOMPR : opt.kind, 2,
                                   local ? ZOXQM_TRUE : ZOXQM_FALSE) != ZOXQMTCPSOCKET_OK)
    return finish("listen socket");
  char where[256] = {};
  if (local) {
    char tmpl[] = "/tmp/zoxqm-ipq-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return finish("mkdtemp");
    dir = tmpl;
    snprintf(where, sizeof where, "%s/ipc.bench", tmpl);
    if (_zoxqmTcpSocket_BindLocal(listener, where) != ZOXQMTCPSOCKET_OK) return finish("bind");
  } else if (_zoxqmTcpSocket_BindInet(listener, htonl(INADDR_LOOPBACK), 0, ZOXQM_TRUE) !=
             ZOXQMTCPSOCKET_OK) {
    return finish("bind");
  }
  if (_zoxqmTcpSocket_Listen(listener) != ZOXQMTCPSOCKET_OK) return finish("listen");
  const zoxqm_ipport16 port = listener->boundPort;
  if (write(fds[1], &port, sizeof port) != sizeof port ||
      write(fds[1], where, sizeof where) != sizeof where)
    return finish("control write");
  struct pollfd p = {listener->socket, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return finish("no connection");
  if (_zoxqmTcpSocket_Accept(listener, &server, 2) != ZOXQMTCPSOCKET_OK) return finish("accept");
  // A filter may still be in its handshake.
  if (_zoxqmTcpSocket_WaitForConnectionComplete(server, timeoutS) != ZOXQM_OK) {
    _zoxqmTcpSocket_Destroy(server);
    return finish("handshake", 30);  // the sender knows why
  }
  if (isRaw(mode)) {
    _zoxqmTcpSocket_SetBlockingMode(server, ZOXQMTCPSOCKET_BLOCKING);
    std::vector<char> buf(1 << 17);
    const zoxqm_u64 want = count * payload;
    auto first = std::chrono::steady_clock::now();
    while (res.bytes < want) {
      const ssize_t n = recv(server->socket, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (res.bytes == 0) first = std::chrono::steady_clock::now();
      res.bytes += static_cast<zoxqm_u64>(n);
    }
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    _zoxqmTcpSocket_Destroy(server);
    return finish(res.bytes == want ? nullptr : "raw bytes missing");
  }
  _zoxqmIPQ q = nullptr;
  if (_zoxqmIPQ_Create(&q, nullptr, server) != ZOXQM_OK) return finish("stream");
  detail::Sink sink;
  if (_zoxqmIPQ_SetPeerGoneCB(q, 2, detail::Sink::OnGone, &sink) != ZOXQM_OK ||
      _zoxqmIPQ_SetDataCB(q, 2, detail::Sink::OnData, &sink) != ZOXQM_OK)
    return finish("stream callbacks");
  std::unique_lock<std::mutex> g(sink.mu);
  // The peer-gone callback destroys the stream when the sender's close
  // marker arrives after its last message. The wait gives up only after
  // `timeoutS` without a message: a loaded machine slows the transfer down,
  // a stuck stream stops it.
  bool gone = false;
  for (zoxqm_u64 seen = ~zoxqm_u64{0}; !gone && sink.next != seen;) {
    seen = sink.next;
    gone = sink.cv.wait_for(g, std::chrono::duration<double>(timeoutS), [&] { return sink.gone; });
  }
  res.messages = sink.next;
  res.bytes = sink.bytes;
  res.seconds = std::chrono::duration<double>(sink.last - sink.first).count();
  res.wireBytes = sink.wireBytes;
  res.framedBytes = sink.framedBytes;
  res.reads = sink.reads;
  const bool bad = sink.outOfOrder;
  g.unlock();
  if (!gone) {
    _zoxqmIPQ_Destroy(q, ZOXQM_FALSE);
    return finish("timed out");
  }
  if (bad) return finish("out of order");
  if (res.messages != count) return finish("messages missing");
  if (!detail::readAll(fds[1], &res.writes, sizeof res.writes)) return finish("no write count");
  return finish(nullptr);
}

}  // namespace zoxqm::ipq::twoproc
