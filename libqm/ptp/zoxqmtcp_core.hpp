// The point-to-point protocol engine without sockets, threads or clocks.
//
// Core holds every connection of one UDP port and makes all protocol
// decisions: the handshake with instance ids, per-packet sequence numbers
// and cumulative acknowledgements, the 32-packet receive window, slow start,
// congestion avoidance and fast retransmit, retransmission with doubling
// timeouts, the idle FIN, TIME_WAIT, restarts, coalescing small messages into
// 1432-byte blocks and fragmenting large ones, the wait queue that holds
// small packets of a waitOnSend send for up to 0.2 s so that later sends
// can fill them, and bounded reassembly.
//
// Time comes in as `now` (seconds on any monotonic scale); datagrams,
// delivered messages and losses go out through CoreIo. The caller serialises
// all calls (one lock around the core), runs Tick at NextDeadline(), and
// calls CoreIo without holding anything CoreIo might need. This keeps the
// protocol testable with a fake clock and a lossy fake network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "libqm/ptp/zoxqmtcp_packet.hpp"
#include "libqm/ptp/zoxqmtcp_state.h"
#include "zoxqm/status.h"

namespace zoxqm::ptp {

// A peer's IPv4 address and UDP port, both in host byte order.
struct HostAddr {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  std::uint64_t Key() const { return (std::uint64_t{ip} << 16) | port; }
  bool operator==(const HostAddr&) const = default;
};

enum class LossDirection : std::uint8_t { kOutbound = 0, kInbound = 1 };

// The bytes of one data block, shared by its packets. Made without throwing
// (a block that cannot be had is reported as loss) with a fixed capacity;
// the count is plain, for the core is used under one lock.
class BlockRef {
 public:
  BlockRef() = default;
  // An empty reference when the memory cannot be had.
  static BlockRef Make(std::size_t capacity);
  BlockRef(const BlockRef& o) : rep_(o.rep_) {
    if (rep_) ++rep_->refs;
  }
  BlockRef(BlockRef&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
  BlockRef& operator=(BlockRef o) noexcept {
    std::swap(rep_, o.rep_);
    return *this;
  }
  ~BlockRef() { reset(); }
  void reset();
  explicit operator bool() const { return rep_ != nullptr; }
  const std::uint8_t* data() const { return rep_->bytes; }
  std::size_t size() const { return rep_->size; }
  std::size_t capacity() const { return rep_->capacity; }
  long use_count() const { return rep_ ? rep_->refs : 0; }
  void clear() { rep_->size = 0; }
  // Appends within the capacity; false (nothing appended) beyond it.
  bool append(const std::uint8_t* bytes, std::size_t len);

 private:
  struct Rep {
    long refs;
    std::size_t size, capacity;
    std::uint8_t bytes[1];
  };
  Rep* rep_ = nullptr;
};

class CoreIo {
 public:
  virtual ~CoreIo() = default;
  virtual void SendDatagram(const HostAddr& to, const std::uint8_t* bytes, std::size_t len) = 0;
  // A kept packet sent again (by the timer or a fast retransmit); the
  // engine names a failed resend apart from a failed first send.
  virtual void ResendDatagram(const HostAddr& to, const std::uint8_t* bytes, std::size_t len) {
    SendDatagram(to, bytes, len);
  }
  // Whole messages received in order from `from`, each in its wire form.
  virtual void Deliver(const HostAddr& from, std::vector<std::vector<std::uint8_t>>&& msgs) = 0;
  virtual void Loss(LossDirection dir, const HostAddr& peer, std::uint32_t bytes) = 0;
  // Starting point for a new instance id (the engine derives it from the
  // wall clock); the core makes it unique.
  virtual std::uint32_t InstanceSeed() = 0;
};

inline constexpr std::uint32_t kRecvWindow = 32;
inline constexpr double kIdleInterval = 300.0;
inline constexpr double kTimeWait = 0.5;
inline constexpr double kSendWait = 0.2;             // the wait queue's interval
inline constexpr std::size_t kWaitPacketMax = 1074;  // smaller packets may wait
inline constexpr double kInitialRto = 0.5;
inline constexpr double kGiveUpRto = 60.0;                 // give up when rto x 2 reaches it
inline constexpr double kGracefulGiveUpRto = 5.0;          // the same while closing
inline constexpr std::size_t kSendQueueLimit = 4000000;    // packets x 1464
inline constexpr std::uint32_t kMaxBlock = 64u << 20;      // largest fragmented block
inline constexpr std::size_t kMaxReassembly = 128u << 20;  // per connection

class Core {
 public:
  explicit Core(CoreIo* io) : io_(io) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Queues whole messages (each in wire form, starting with its length) to
  // a peer and sends what the window allows. With wait_on_send, a block
  // that makes a small packet (under 1074 bytes) waits up to 0.2 s on the
  // wait queue for the messages of later sends. A block that cannot be made
  // (no memory, or larger than a peer reassembles) is reported as outbound
  // loss of its length. ZOXQM_NO_MEMORY for an empty list;
  // ZOXQM_INVALID_TRANSPORT once closing.
  zoxqm_status Send(const HostAddr& to, std::span<const std::span<const std::uint8_t>> msgs,
                    double now, bool wait_on_send = false);
  // One received datagram.
  void Receive(const HostAddr& from, const std::uint8_t* dgram, std::size_t len, double now);
  // Around the datagrams of one read: the acknowledgement of data taken in
  // order is owed until EndBatch and then sent once per connection,
  // carrying the newest cumulative ack (unless a packet to that peer
  // carried it meanwhile). Out-of-order data is still acknowledged at
  // once: the sender counts those duplicates for fast retransmit.
  void BeginBatch() { batching_ = true; }
  void EndBatch();
  // Runs every timer due at `now`.
  void Tick(double now);
  // The earliest timer; +infinity when none.
  double NextDeadline() const;

  // Starts a graceful close: every packet carries CLOSE_PENDING, SYNs are
  // ignored, and connections with data in flight get 5 s to finish.
  void BeginClose(double now);
  // True once no connection is still finishing, or 5 s after BeginClose.
  bool CloseDone(double now) const;
  // Reports data still in flight as outbound loss, resets what is still
  // open and forgets every connection.
  void Finish();

  // Observation for tests and traces.
  std::size_t ConnectionCount() const { return conns_.size(); }
  _zoxqmTcp_state StateOf(const HostAddr& peer) const;
  std::size_t QueuedBytes(const HostAddr& peer) const;     // packets x 1464
  std::size_t WaitingPackets(const HostAddr& peer) const;  // on the wait queue
  std::uint64_t DroppedDatagrams() const { return dropped_; }

 private:
  using Block = BlockRef;
  // Acknowledged block buffers kept for new blocks: no allocation per
  // block while a connection streams.
  static constexpr std::size_t kSpareBlocks = 64;

  struct OutPkt {
    std::uint8_t flag = 0;
    bool syn_reply = false;  // a SYN answering the peer's: it acknowledges
    std::uint64_t seq = 0;
    bool frag = false;
    FragmentOption fo;
    std::uint32_t index = 0;
    Block buf;
    std::uint32_t off = 0, len = 0;
  };
  struct RecvRec {
    std::vector<std::uint8_t> data;
    bool ready = false;
    bool fragmented = false;
    std::uint32_t len_read = 0;
    std::uint64_t next_seq = 0;
    std::vector<bool> have;
  };
  struct Conn {
    HostAddr peer;
    bool active = false, idle = true, running = true;
    _zoxqmTcp_state state = ZOXQMTCP_CLOSED;
    std::uint64_t last_ack = 1;
    int dup = 0;
    bool mark = false;
    std::uint64_t s_start = 2, s_next = 1, s_end = 1;
    std::uint64_t r_start = 0, r_end = 0;
    std::uint64_t cwnd = 1, cwnd_count = 0, ssthresh = 0xFFFFFFFFull, adv_wnd = 32;
    std::uint64_t fin_recv = 0;
    std::uint32_t my_inst = 0, peer_inst = 0;
    std::deque<OutPkt> send_q;
    std::deque<OutPkt> wait_q;  // small packets of waitOnSend sends
    double wait_due = 0;
    bool wait_armed = false;
    std::map<std::uint64_t, OutPkt> unack;
    std::map<std::uint64_t, RecvRec> recv_store;
    std::set<std::uint64_t> bad_data;
    std::size_t stored_bytes = 0;
    double rto = kInitialRto, rto_due = 0, idle_due = 0, tw_due = 0;
    bool tw_armed = false;
    bool fin_consumed = false;
    bool loss_reported = false;
    bool ack_owed = false;
  };

  Conn* Find(const HostAddr& a);
  Conn* NewConn(const HostAddr& a, double now);
  void Close(Conn* c);
  std::uint32_t NewInstance(const HostAddr& peer);
  void ResetSendWindow(Conn* c);
  void Recompute(Conn* c);
  void Emit(Conn* c, const OutPkt& p, bool resend = false);
  void SendSyn(Conn* c, std::uint64_t seq, double now);
  void SendAck(Conn* c);
  void SendFin(Conn* c);
  void SendReset(const HostAddr& to, std::uint32_t dst_inst, std::uint64_t seq);
  void FillWindow(Conn* c);
  void Restart(Conn* c, bool drop_data, double now);
  void EnterTimeWait(Conn* c, double now);
  void AdvanceTo(Conn* c, std::uint64_t a);
  void ProcessAck(Conn* c, std::uint64_t a, double now);
  void Enqueue(Conn* c, std::span<const std::span<const std::uint8_t>> msgs, bool wait, double now);
  void QueueBlock(Conn* c, Block buf, bool wait, double now);
  void ReleaseWaiting(Conn* c);
  Block NewBlock(std::size_t reserve);
  void Recycle(Block&& b);
  void OnSyn(const HostAddr& from, const Packet& p, double now);
  void OnSynReply(const HostAddr& from, const Packet& p, double now);
  void OnPacket(Conn* c, const Packet& p, double now);
  bool Accept(Conn* c, const Packet& p, bool in_order, std::vector<std::vector<std::uint8_t>>* out);
  // Sets fin_consumed when the walk reaches a FIN that arrived early.
  void DeliverFrom(Conn* c, std::uint64_t s, std::vector<std::vector<std::uint8_t>>* out);
  void FailBlock(Conn* c, std::uint64_t first_seq, std::uint32_t bytes);
  bool Pending(const Conn* c) const {
    return !c->send_q.empty() || !c->wait_q.empty() || !c->unack.empty();
  }
  void TickConn(Conn* c, double now);
  void ReportOutboundLoss(Conn* c);

  CoreIo* io_;
  bool closing_ = false;
  bool batching_ = false;
  std::vector<std::uint64_t> owed_;  // peers owed an acknowledgement this batch
  std::vector<Block> spare_;
  double close_deadline_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::uint32_t, Conn*> syn_wait_;
  std::unordered_map<std::uint64_t, std::uint32_t> last_inst_;  // own id last used per peer
  std::uint64_t dropped_ = 0;
};

}  // namespace zoxqm::ptp
