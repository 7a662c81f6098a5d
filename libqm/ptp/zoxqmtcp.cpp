#include "libqm/ptp/zoxqmtcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "libqm/platform/test_time_scale.h"
#include "libqm/runtime/evm.h"
#include "zoxqm/event.h"

namespace zoxqm::ptp {

namespace {

// The core's timers are checked on a fixed tick: its shortest timer is
// 0.5 s, so a tenth of that keeps every firing within 50 ms of its due.
constexpr double kTickInterval = 0.05;

// The factor of the test time scale (1 but in tests that wait on resends
// and give-ups): the core's clock runs that many times faster and the tick
// comes that much sooner, so that every interval of the core (resends,
// the give-up, idle, time-wait) keeps its proportions.
double Scale() {
  static const double scale = _zoxqm_TestScaled(1.0);
  return scale;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         Scale();
}

// Sets a socket buffer, halving the size on refusal down to 16384 bytes.
void SetBuffer(int fd, int opt) {
  for (int size = 131072; size >= 16384; size /= 2)
    if (setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size) == 0) return;
}

}  // namespace

// The core's outputs. Datagrams are gathered while the engine lock is held
// and leave together (one sendmmsg) before the lock is released, so a
// window opened by one acknowledgement costs one system call, not one per
// packet. Deliveries and losses are held until the lock is released.
struct Engine::Io : CoreIo {
  static constexpr unsigned kBatch = 32;
  struct Slot {
    sockaddr_in to;
    bool resend;  // a failed send is named "PacketResend"
    std::uint8_t bytes[kPacketMax];
  };
  Engine* e = nullptr;
  std::vector<std::pair<HostAddr, std::vector<std::vector<std::uint8_t>>>> deliveries;
  std::vector<std::tuple<LossDirection, HostAddr, std::uint32_t>> losses;
  std::mutex done_lock;
  std::condition_variable done_cv;
  int events_done = 0;
  // Datagrams waiting to be sent, and the receive batch's buffers.
  Slot out[kBatch];
  mmsghdr out_msgs[kBatch];
  iovec out_iov[kBatch];
  unsigned out_count = 0;
  Slot in[kBatch];
  mmsghdr in_msgs[kBatch];
  iovec in_iov[kBatch];

  void SendDatagram(const HostAddr& to, const std::uint8_t* b, std::size_t n) override {
    Gather(to, b, n, false);
  }
  void ResendDatagram(const HostAddr& to, const std::uint8_t* b, std::size_t n) override {
    Gather(to, b, n, true);
  }
  void Gather(const HostAddr& to, const std::uint8_t* b, std::size_t n, bool resend) {
    if (n > kPacketMax) return;  // the core never makes one
    if (out_count == kBatch) SendGathered();
    Slot& slot = out[out_count];
    slot.resend = resend;
    slot.to = sockaddr_in{};
    slot.to.sin_family = AF_INET;
    slot.to.sin_addr.s_addr = htonl(to.ip);
    slot.to.sin_port = htons(to.port);
    std::memcpy(slot.bytes, b, n);
    out_iov[out_count] = iovec{slot.bytes, n};
    out_msgs[out_count] = mmsghdr{};
    out_msgs[out_count].msg_hdr.msg_name = &slot.to;
    out_msgs[out_count].msg_hdr.msg_namelen = sizeof slot.to;
    out_msgs[out_count].msg_hdr.msg_iov = &out_iov[out_count];
    out_msgs[out_count].msg_hdr.msg_iovlen = 1;
    ++out_count;
  }
  // Sends what was gathered, in order. A datagram the kernel refuses stays
  // kept by the core and is resent by the timer; the ones after it are
  // still tried.
  void SendGathered() {
    unsigned done = 0;
    while (done < out_count) {
      const int n = sendmmsg(e->fd_, out_msgs + done, out_count - done, 0);
      if (n > 0) {
        done += static_cast<unsigned>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        perror(out[done].resend ? "PacketResend" : "PacketSend");
      ++done;  // skip the refused one
    }
    out_count = 0;
  }
  // Reads up to kBatch datagrams; their count (0 when none is waiting).
  unsigned ReadBatch() {
    for (unsigned i = 0; i < kBatch; ++i) {
      in_iov[i] = iovec{in[i].bytes, sizeof in[i].bytes};
      in_msgs[i] = mmsghdr{};
      in_msgs[i].msg_hdr.msg_name = &in[i].to;
      in_msgs[i].msg_hdr.msg_namelen = sizeof in[i].to;
      in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
      in_msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do n = recvmmsg(e->fd_, in_msgs, kBatch, MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<unsigned>(n) : 0;
  }
  void Deliver(const HostAddr& from, std::vector<std::vector<std::uint8_t>>&& msgs) override {
    // Consecutive deliveries from one peer reach the callback as one run.
    if (!deliveries.empty() && deliveries.back().first == from) {
      auto& run = deliveries.back().second;
      run.insert(run.end(), std::make_move_iterator(msgs.begin()),
                 std::make_move_iterator(msgs.end()));
      return;
    }
    deliveries.emplace_back(from, std::move(msgs));
  }
  void Loss(LossDirection d, const HostAddr& peer, std::uint32_t bytes) override {
    losses.emplace_back(d, peer, bytes);
  }
  std::uint32_t InstanceSeed() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const auto ns = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_nsec) * 1000u);
    return (ns & 0xFFFF8u) | (static_cast<std::uint32_t>(ts.tv_sec) << 20);
  }
};

zoxqm_status Engine::Open(std::unique_ptr<Engine>* out, std::uint32_t my_addr, std::uint16_t port,
                          RecvCallback on_recv, ErrorCallback on_error) {
  std::unique_ptr<Engine> e(new (std::nothrow) Engine());
  if (!e) return ZOXQM_NO_MEMORY;
  e->io_ = std::make_unique<Io>();
  e->io_->e = e.get();
  e->core_ = std::make_unique<Core>(e->io_.get());
  e->on_recv_ = std::move(on_recv);
  e->on_error_ = std::move(on_error);
  e->fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (e->fd_ < 0) return ZOXQM_SOCKET_LIMIT;
  SetBuffer(e->fd_, SO_RCVBUF);
  SetBuffer(e->fd_, SO_SNDBUF);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(my_addr);
  sa.sin_port = htons(port);
  socklen_t len = sizeof sa;
  if (bind(e->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(e->fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return ZOXQM_PORT_BUSY;  // the destructor closes the socket
  e->port_ = ntohs(sa.sin_port);
  e->open_ = true;
  zoxqm_status s = zoxqmEvent_CreateTimer(&e->timer_, ZOXQM_EVM_TIMER_QUEUE, OnTimer,
                                          kTickInterval * Scale(), e.get());
  if (s == ZOXQM_OK)
    s = _zoxqmEvent_CreateIOInternal(&e->read_event_, ZOXQM_EVM_IO_QUEUE, OnReadable, e->fd_,
                                     ZOXQM_IO_READ, e.get());
  if (s != ZOXQM_OK) {
    e->Close(false);
    return s;
  }
  *out = std::move(e);
  return ZOXQM_OK;
}

Engine::~Engine() {
  Close(false);
  if (fd_ >= 0) close(fd_);
}

bool Engine::IsValid() const { return fd_ >= 0 && open_; }

// Runs the callbacks held by the core's last steps with the lock released.
void Engine::Flush(std::unique_lock<std::mutex>& lock) {
  io_->SendGathered();
  if (io_->deliveries.empty() && io_->losses.empty()) return;
  auto deliveries = std::move(io_->deliveries);
  auto losses = std::move(io_->losses);
  io_->deliveries.clear();
  io_->losses.clear();
  lock.unlock();
  for (auto& [from, msgs] : deliveries)
    if (on_recv_) on_recv_(htonl(from.ip), std::move(msgs));
  for (auto& [dir, peer, bytes] : losses)
    if (on_error_) on_error_(dir, peer, bytes);
  lock.lock();
}

void Engine::OnReadable(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* e = static_cast<Engine*>(closure);
  const double now = Now();
  std::unique_lock<std::mutex> l(e->lock_);
  Io& io = *e->io_;
  // At most two batches a wake-up, so other events of the IO queue run too.
  for (int round = 0; round < 2; ++round) {
    const unsigned n = io.ReadBatch();
    e->core_->BeginBatch();
    for (unsigned i = 0; i < n; ++i) {
      const sockaddr_in& sa = io.in[i].to;
      const std::size_t len = io.in_msgs[i].msg_len;
      if (len == 0 || sa.sin_family != AF_INET) continue;
      e->core_->Receive(HostAddr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}, io.in[i].bytes,
                        len, now);
    }
    e->core_->EndBatch();
    e->Flush(l);
    if (n < Io::kBatch) break;
  }
  e->room_.notify_all();
}

void Engine::OnTimer(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* e = static_cast<Engine*>(closure);
  const double now = Now();
  {
    std::unique_lock<std::mutex> l(e->lock_);
    e->core_->Tick(now);
    e->Flush(l);
    e->room_.notify_all();
  }
}

zoxqm_status Engine::Send(const HostAddr& to, std::span<const std::span<const std::uint8_t>> msgs,
                          bool wait_on_send) {
  std::unique_lock<std::mutex> l(lock_);
  if (!open_) return ZOXQM_INVALID_TRANSPORT;
  if (core_->QueuedBytes(to) >= kSendQueueLimit) {
    // The event manager's threads carry the acknowledgements that make
    // room: they must never wait for it.
    if (_zoxqmEvm_IsManagerThread()) return ZOXQM_QUEUE_LIMIT;
    room_.wait(l, [&] {
      return !open_ || core_->QueuedBytes(to) < kSendQueueLimit ||
             core_->StateOf(to) == ZOXQMTCP_CLOSED;
    });
    if (!open_ || core_->StateOf(to) == ZOXQMTCP_CLOSED) return ZOXQM_DELIVERY_FAILED;
  }
  const zoxqm_status s = core_->Send(to, msgs, Now(), wait_on_send);
  Flush(l);
  return s;
}

void Engine::Close(bool graceful) {
  std::unique_lock<std::mutex> l(lock_);
  if (!open_ && !timer_ && !read_event_) return;
  open_ = false;
  room_.notify_all();
  // Waiting needs the event manager's threads to move the connections on.
  if (graceful && !_zoxqmEvm_IsManagerThread()) {
    core_->BeginClose(Now());
    io_->SendGathered();
    while (!core_->CloseDone(Now())) room_.wait_for(l, std::chrono::milliseconds(20));
  }
  const zoxqmEvent events[2] = {read_event_, timer_};
  read_event_ = 0;
  timer_ = 0;
  l.unlock();
  // The completions say when no callback of either event can run again.
  int expected = 0;
  for (zoxqmEvent ev : events) {
    if (!ev) continue;
    ++expected;
    if (zoxqmEvent_DestroyEx(ev, [](zoxqmEvent, void* closure) {
          auto* io = static_cast<Engine*>(closure)->io_.get();
          std::lock_guard<std::mutex> g(io->done_lock);
          ++io->events_done;
          io->done_cv.notify_all();
        }) != ZOXQM_OK)
      --expected;
  }
  if (!_zoxqmEvm_IsManagerThread()) {
    std::unique_lock<std::mutex> d(io_->done_lock);
    io_->done_cv.wait(d, [&] { return io_->events_done >= expected; });
  }
  l.lock();
  core_->Finish();
  Flush(l);
}

}  // namespace zoxqm::ptp
