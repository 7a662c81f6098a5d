/*
 * Runs a reliable, ordered message transport over datagrams as a state machine that does no I/O of
 * its own: the caller passes in the time and the datagrams, and packets, messages and losses leave
 * through io_. Send packs messages into blocks and queues them, FillWindow numbers and emits what
 * the window allows, and sent packets stay in unack until AdvanceTo releases them. Receive routes
 * a datagram to the handshake or to OnPacket, which acknowledges, reassembles and delivers. Tick
 * drives resends, waiting packets, idle checks and give-up. Shutdown runs BeginClose, then Receive
 * and Tick until CloseDone, then Finish.
 */
#include "libqm/ptp/zoxqmtcp_core.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "libqm/msg/wire.hpp"

namespace zoxqm::ptp {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Once closing, the idle check comes round after this interval instead of kIdleInterval.
constexpr double kClosingIdle = 4.0;

// The peer advertises 8192 packets but takes only 32 beyond its window
// start; anything sent further is dropped there and must be resent, which
// stalls the connection. The send window never reaches past what the peer
// can take.
template <typename C>
std::uint64_t Window(const C* c) {
  return std::min<std::uint64_t>(c->adv_wnd, kRecvWindow);
}

bool StateIn(_zoxqmTcp_state s, std::initializer_list<_zoxqmTcp_state> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

void AppendMessages(const std::uint8_t* d, std::size_t len,
                    std::vector<std::vector<std::uint8_t>>* out) {
  for (std::size_t pos = 0;;) {
    const std::uint32_t n = NextMessage(d, len, pos);
    // Zero means no further message can be taken at pos; the bytes left over are ignored.
    if (n == 0) return;
    out->emplace_back(d + pos, d + pos + n);
    pos += n;
  }
}

}  // namespace

// Header and bytes share one allocation, sized by where bytes starts in Rep. A failed allocation
// gives an empty reference, which callers must test before they append.
BlockRef BlockRef::Make(std::size_t capacity) {
  BlockRef b;
  void* mem =
      ::operator new(offsetof(Rep, bytes) + std::max<std::size_t>(capacity, 1), std::nothrow);
  if (mem == nullptr) return b;
  b.rep_ = static_cast<Rep*>(mem);
  b.rep_->refs = 1;
  b.rep_->size = 0;
  b.rep_->capacity = capacity;
  return b;
}

void BlockRef::reset() {
  if (rep_ != nullptr && --rep_->refs == 0) ::operator delete(rep_);
  rep_ = nullptr;
}

bool BlockRef::append(const std::uint8_t* bytes, std::size_t len) {
  // size never exceeds capacity, so the subtraction cannot wrap where size + len might. A refused
  // append leaves the block as it was.
  if (len > rep_->capacity - rep_->size) return false;
  if (len != 0) std::memcpy(rep_->bytes + rep_->size, bytes, len);
  rep_->size += len;
  return true;
}

Core::Conn* Core::Find(const HostAddr& a) {
  auto it = conns_.find(a.Key());
  return it == conns_.end() ? nullptr : it->second.get();
}

_zoxqmTcp_state Core::StateOf(const HostAddr& peer) const {
  auto it = conns_.find(peer.Key());
  return it == conns_.end() ? ZOXQMTCP_CLOSED : it->second->state;
}

std::size_t Core::QueuedBytes(const HostAddr& peer) const {
  auto it = conns_.find(peer.Key());
  // An upper estimate that counts a full packet for each queued one: three short packets give 3 *
  // kPacketMax. Waiting and unacknowledged packets are not included.
  return it == conns_.end() ? 0 : it->second->send_q.size() * kPacketMax;
}

std::size_t Core::WaitingPackets(const HostAddr& peer) const {
  auto it = conns_.find(peer.Key());
  return it == conns_.end() ? 0 : it->second->wait_q.size();
}

std::uint32_t Core::NewInstance(const HostAddr& peer) {
  // Steps from the seed past 0, which stands for no instance, past ids still awaiting a SYN reply,
  // and past the id last used with this peer, so that packets meant for the previous connection do
  // not match the new one.
  std::uint32_t id = io_->InstanceSeed();
  auto last = last_inst_.find(peer.Key());
  while (id == 0 || syn_wait_.count(id) || (last != last_inst_.end() && last->second == id)) ++id;
  last_inst_[peer.Key()] = id;
  return id;
}

// The map owns the connection through a unique_ptr, so the returned pointer stays good until Close
// or Finish. State and instance are left for the caller to set.
Core::Conn* Core::NewConn(const HostAddr& a, double now) {
  auto c = std::make_unique<Conn>();
  c->peer = a;
  c->idle_due = now + kIdleInterval;
  c->rto_due = now + kInitialRto;
  Conn* raw = c.get();
  ResetSendWindow(raw);
  conns_[a.Key()] = std::move(c);
  return raw;
}

void Core::ResetSendWindow(Conn* c) {
  // Numbering starts at 1 with the SYN, so 2 is the lowest acknowledgement that can cover it. With
  // a window of 32 and cwnd 1, s_end is min(34, 2) = 2: once the SYN has taken 1, no data may go
  // out yet.
  c->s_start = 2;
  c->s_next = 1;
  c->s_end = std::min(Window(c) + 2, c->cwnd + 1);
}

void Core::Recompute(Conn* c) {
  // cwnd counts from s_next, the peer's window from s_start. With s_start 10, s_next 14, window 32
  // and cwnd 4, the end is min(42, 18) = 18. The max keeps s_end from falling behind what was
  // already sent.
  c->s_end = std::max(c->s_next, std::min(c->s_start + Window(c), c->s_next + c->cwnd));
}

void Core::Close(Conn* c) {
  if (c->my_inst) {
    auto it = syn_wait_.find(c->my_inst);
    // The id is removed only if it still maps to this connection. After the erase below c dangles,
    // so callers must return or let go of it at once.
    if (it != syn_wait_.end() && it->second == c) syn_wait_.erase(it);
  }
  conns_.erase(c->peer.Key());  // frees c
}

// The header is built anew at each send, so a resent packet carries the current r_start and close
// flag, not those of its first sending.
void Core::Emit(Conn* c, const OutPkt& p, bool resend) {
  std::uint8_t out[kPacketMax];
  Header h;
  h.src_inst = c->my_inst;
  // Only an opening SYN names no peer and acknowledges nothing. A SYN reply
  // does both, also on a connection that opened actively: when both sides
  // open at once, each answers the other's SYN from SYN_SENT.
  const bool opening = (p.flag & kSyn) && !p.syn_reply;
  h.dst_inst = opening ? 0 : c->peer_inst;
  h.src_seq = p.seq;
  h.ack_seq = opening ? 0 : c->r_start;
  h.flag = static_cast<std::uint8_t>(p.flag | (closing_ ? kClosePending : 0));
  if (!opening) c->ack_owed = false;  // this one carries it
  std::size_t n = EncodeHeader(h, p.frag ? &p.fo : nullptr, out);
  if (p.len) std::memcpy(out + n, p.buf.data() + p.off, p.len);
  if (resend)
    io_->ResendDatagram(c->peer, out, n + p.len);
  else
    io_->SendDatagram(c->peer, out, n + p.len);
}

void Core::SendSyn(Conn* c, std::uint64_t seq, double now) {
  OutPkt syn;
  syn.flag = kSyn;
  syn.seq = seq;
  // On a restart that keeps data the SYN's number lies below s_next and must not move it; on a
  // fresh start the SYN takes the next number. last_ack is set to the SYN because TickConn resends
  // the packet found there.
  if (c->s_next == seq) c->s_next = seq + 1;
  c->last_ack = seq;
  c->unack[syn.seq] = syn;
  c->rto = kInitialRto;
  c->rto_due = now + kInitialRto;
  c->mark = false;
  Emit(c, syn);
}

void Core::SendAck(Conn* c) {
  OutPkt ack;
  // Reuses the last number taken, so a plain acknowledgement uses up none and is not kept for
  // resending.
  ack.seq = c->s_next - 1;
  Emit(c, ack);
}

void Core::SendFin(Conn* c) {
  OutPkt fin;
  fin.flag = kFin;
  // A FIN takes a number like data does, so the peer's acknowledgement of it can be told from one
  // of the data before it.
  fin.seq = c->s_next++;
  c->unack[fin.seq] = fin;
  Emit(c, fin);
}

// OnPacket obeys a reset only if it names the receiver's instance and its number lies in the
// receive window. Callers answering a packet therefore echo that packet's own instance and
// ack_seq, the number its sender expects next.
void Core::SendReset(const HostAddr& to, std::uint32_t dst_inst, std::uint64_t seq) {
  std::uint8_t out[kHeaderLen];
  Header h;
  h.dst_inst = dst_inst;
  h.src_seq = seq;
  h.flag = static_cast<std::uint8_t>(kRst | (closing_ ? kClosePending : 0));
  EncodeHeader(h, nullptr, out);
  io_->SendDatagram(to, out, sizeof out);
}

void Core::FillWindow(Conn* c) {
  while (!c->send_q.empty() && c->s_next < c->s_end) {
    OutPkt p = std::move(c->send_q.front());
    c->send_q.pop_front();
    p.seq = c->s_next++;
    // Fragments of a block leave with consecutive numbers, so each finds the same first number:
    // the one with index 3 sent as 12 gives 9. It is worked out here because a restart can number
    // the packets again.
    if (p.frag) p.fo.first_seq = p.seq - p.index;
    // Emitted before the move into unack, which takes the buffer out of p.
    Emit(c, p);
    c->unack[p.seq] = std::move(p);
  }
}

// Packets of a block go to the send queue; with `wait`, a single packet
// under 1074 bytes waits on the wait queue instead. Whatever waits goes
// ahead of any packet queued to be sent: the messages keep their order.
void Core::QueueBlock(Conn* c, Block buf, bool wait, double now) {
  const std::uint32_t len = static_cast<std::uint32_t>(buf.size());
  if (len <= kBlockMax) {
    OutPkt p;
    p.buf = std::move(buf);
    p.len = len;
    if (wait && len < kWaitPacketMax) {
      // Only the first waiting packet arms the timer; later ones do not push the deadline back.
      if (!c->wait_armed) {
        c->wait_armed = true;
        c->wait_due = now + kSendWait;
      }
      c->wait_q.push_back(std::move(p));
      return;
    }
    ReleaseWaiting(c);
    c->send_q.push_back(std::move(p));
    return;
  }
  ReleaseWaiting(c);
  // A block of 2 * kFragmentLen + 10 bytes gives offsets 0, kFragmentLen and 2 * kFragmentLen, the
  // last with 10 bytes. The fragments share one buffer by reference, each with its own offset into
  // it.
  for (std::uint32_t off = 0, i = 0; off < len; off += kFragmentLen, ++i) {
    OutPkt p;
    p.frag = true;
    p.index = i;
    p.fo.tlen = len;
    p.fo.offset = off;
    p.buf = buf;
    p.off = off;
    p.len = std::min<std::uint32_t>(kFragmentLen, len - off);
    c->send_q.push_back(std::move(p));
  }
}

// Moves the packets to the tail of the send queue in order and disarms the timer. Nothing is sent
// here; the caller runs FillWindow when the state allows it.
void Core::ReleaseWaiting(Conn* c) {
  c->wait_armed = false;
  if (c->wait_q.empty()) return;
  c->send_q.insert(c->send_q.end(), std::make_move_iterator(c->wait_q.begin()),
                   std::make_move_iterator(c->wait_q.end()));
  c->wait_q.clear();
}

Core::Block Core::NewBlock(std::size_t reserve) {
  // A block the peer would refuse to reassemble is not made either.
  if (reserve > kMaxBlock) return Block();
  if (reserve <= kBlockMax && !spare_.empty()) {
    Block b = std::move(spare_.back());
    spare_.pop_back();
    b.clear();
    return b;
  }
  // At least kBlockMax even for a tiny message, so that later messages can be packed into the same
  // block.
  return Block::Make(std::max<std::size_t>(reserve, kBlockMax));
}

void Core::Recycle(Block&& b) {
  // Only block-sized buffers nobody else holds (fragments share theirs).
  if (b && b.use_count() == 1 && b.capacity() == kBlockMax && spare_.size() < kSpareBlocks)
    spare_.push_back(std::move(b));
  b.reset();
}

// Packs messages into blocks of up to kBlockMax bytes; a larger message gets a block to itself,
// which QueueBlock then fragments. msgs must not be empty, since its first entry is read before
// the loop.
void Core::Enqueue(Conn* c, std::span<const std::span<const std::uint8_t>> msgs, bool wait,
                   double now) {
  Block block;
  // The last waiting (with `wait`) or queued packet, when it is a whole
  // block with room, is taken back and extended in place: nothing of it
  // has been sent yet. A waiting packet that cannot take the message stops
  // waiting, with everything waiting before it.
  // Waiting packets are always the newest: a send that may not wait lets
  // them go first.
  if (!wait) ReleaseWaiting(c);
  std::deque<OutPkt>* q = !c->wait_q.empty() ? &c->wait_q : &c->send_q;
  if (!q->empty()) {
    OutPkt& last = q->back();
    if (!last.frag && last.off == 0 && last.buf && last.buf.use_count() == 1 &&
        last.len == last.buf.size() && last.len + msgs[0].size() <= kBlockMax &&
        last.buf.capacity() >= kBlockMax) {
      // A packet taken back from the wait queue leaves the timer armed, so the extended block
      // keeps the original deadline.
      block = std::move(last.buf);
      q->pop_back();
    } else if (q == &c->wait_q) {
      ReleaseWaiting(c);
    }
  }
  for (const auto& m : msgs) {
    // The message does not fit: the block goes to the queue first, which keeps the order. An
    // oversized block always ends here when another message follows.
    if (block && block.size() + m.size() > kBlockMax) {
      QueueBlock(c, std::move(block), wait, now);
      block.reset();
    }
    if (!block) {
      block = NewBlock(m.size());
      if (!block) {
        // Only this message is lost; the rest are still queued and Send returns ZOXQM_OK, so the
        // loss callback is the only sign of it.
        io_->Loss(LossDirection::kOutbound, c->peer,
                  static_cast<std::uint32_t>(std::min<std::size_t>(m.size(), 0xFFFFFFFFu)));
        continue;
      }
    }
    (void)block.append(m.data(), m.size());  // fits: the block was made or kept for it
  }
  if (block) QueueBlock(c, std::move(block), wait, now);
}

// ZOXQM_OK means queued, not delivered. A first send to a peer opens the connection, and its data
// waits in the queue until OnSynReply or OnPacket establishes it.
zoxqm_status Core::Send(const HostAddr& to, std::span<const std::span<const std::uint8_t>> msgs,
                        double now, bool wait_on_send) {
  if (closing_) return ZOXQM_INVALID_TRANSPORT;
  if (msgs.empty()) return ZOXQM_NO_MEMORY;
  Conn* c = Find(to);
  if (!c) {
    c = NewConn(to, now);
    c->active = true;
    c->state = ZOXQMTCP_SYN_SENT;
    c->my_inst = NewInstance(to);
    syn_wait_[c->my_inst] = c;
    SendSyn(c, 1, now);
  } else if (StateIn(c->state, {ZOXQMTCP_LISTEN, ZOXQMTCP_FIN_WAIT_1, ZOXQMTCP_FIN_WAIT_2,
                                ZOXQMTCP_CLOSING, ZOXQMTCP_LAST_ACK, ZOXQMTCP_TIME_WAIT})) {
    // This side has ended its stream or not yet opened it, so the connection starts over and
    // whatever was still queued is dropped.
    Restart(c, true, now);
  }
  Enqueue(c, msgs, wait_on_send, now);
  if (c->state == ZOXQMTCP_ESTABLISHED || c->state == ZOXQMTCP_CLOSE_WAIT) FillWindow(c);
  return ZOXQM_OK;
}

// Opens the connection anew under a fresh instance. Send discards the old data; a reset from the
// peer while data is pending keeps it.
void Core::Restart(Conn* c, bool drop_data, double now) {
  if (c->my_inst) syn_wait_.erase(c->my_inst);
  c->peer_inst = 0;
  c->active = true;
  c->idle = true;
  c->fin_recv = 0;
  c->running = true;
  if (drop_data) {
    c->send_q.clear();
    c->wait_q.clear();
    c->wait_armed = false;
    c->unack.clear();
    c->last_ack = 1;
    c->dup = 0;
    c->mark = false;
    ResetSendWindow(c);
  } else {
    // Everything sent but not acknowledged goes back in front, in order,
    // and is sent again after the new handshake.
    std::deque<OutPkt> back;
    // Packets with a flag are SYNs and FINs, which belong to the old connection and are not sent
    // again.
    for (auto& [seq, p] : c->unack)
      if (p.flag == 0) back.push_back(std::move(p));
    c->unack.clear();
    const std::uint64_t low = back.empty() ? c->s_next : back.front().seq;
    back.insert(back.end(), std::make_move_iterator(c->send_q.begin()),
                std::make_move_iterator(c->send_q.end()));
    c->send_q = std::move(back);
    ReleaseWaiting(c);
    c->state = ZOXQMTCP_CLOSED;
    // With 5, 6 and 7 unacknowledged, low is 5: s_next goes back to 5, s_start becomes 4, the new
    // SYN takes 4, and the data follows from 5.
    c->s_next = low;
    c->s_start = low - 1;
  }
  const std::uint64_t syn_seq = drop_data ? 1 : c->s_start;
  c->my_inst = NewInstance(c->peer);
  syn_wait_[c->my_inst] = c;
  c->state = ZOXQMTCP_SYN_SENT;
  c->tw_armed = false;
  c->idle_due = now + kIdleInterval;
  SendSyn(c, syn_seq, now);
}

void Core::EnterTimeWait(Conn* c, double now) {
  c->state = ZOXQMTCP_TIME_WAIT;
  c->tw_armed = true;
  c->tw_due = now + kTimeWait;
}

void Core::AdvanceTo(Conn* c, std::uint64_t a) {
  if (a == 1) return;
  c->s_start = a;
  Recompute(c);
  // Walk down from a - 1. The fragments of a block whose last fragment is
  // not yet acknowledged stay kept, so that a restart resends the whole
  // block; once one packet is released, everything below it goes.
  bool released = false;
  for (std::uint64_t s = a - 1;; --s) {
    auto it = c->unack.find(s);
    if (it == c->unack.end()) break;
    const OutPkt& p = it->second;
    // True for every fragment but the last. With a block in 5, 6 and 7, an acknowledgement of 7
    // starts the walk at 6 and keeps both 6 and 5; one of 8 releases 7 and then the two below it.
    const bool inner = p.frag && p.fo.offset + p.len < p.fo.tlen;
    if (!inner || released) {
      Recycle(std::move(it->second.buf));
      c->unack.erase(it);
      released = true;
    }
    // s is unsigned and would wrap below zero.
    if (s == 0) break;
  }
}

void Core::ProcessAck(Conn* c, std::uint64_t a, double now) {
  // An acknowledgement older than the window, or of something not yet sent, changes nothing.
  if (a < c->s_start || a > c->s_next) return;
  // A repeat means the peer still lacks packet a. A new acknowledgement leaves dup at 1, so two
  // repeats only widen the window and the third, finding dup at 3, resends a without waiting for
  // the timer.
  if (a == c->last_ack) {
    const int d = c->dup;
    if (d < 3) {
      if (c->cwnd < c->ssthresh || c->cwnd_count >= c->cwnd) {
        ++c->cwnd;
        c->cwnd_count = 0;
      } else {
        ++c->cwnd_count;
      }
      Recompute(c);
    } else if (d == 3) {
      const std::uint64_t inflight = c->s_end > c->s_next ? c->s_end - c->s_next : 0;
      c->ssthresh = std::max<std::uint64_t>(1, inflight / 2);
      auto it = c->unack.find(a);
      if (it != c->unack.end()) Emit(c, it->second, true);
      c->cwnd = c->ssthresh + 3;
      c->cwnd_count = 0;
      c->mark = false;
      c->s_end = std::min(c->s_next + c->ssthresh + 3, c->s_start + Window(c));
    } else {
      Recompute(c);
      // While the gap lasts, the resend comes round every third repeat: dup goes from 4 to 6, is
      // put back to 3 and counted up to 4 again. This one needs room in the window.
      if (d > 5) {
        c->dup = 3;
        c->mark = false;
        auto it = c->unack.find(a);
        if (it != c->unack.end() && c->s_next < c->s_end) Emit(c, it->second, true);
      }
    }
    // When everything sent is acknowledged, repeats are no sign of loss and are not counted.
    if (a < c->s_next) ++c->dup;
    return;
  }
  if (c->dup < 4) {
    if (c->cwnd < c->ssthresh) {
      // Needs the old s_start, so it must come before AdvanceTo: from 10 to an acknowledgement of
      // 13, cwnd grows by 3. At or above ssthresh it grows by one per cwnd acknowledgements.
      c->cwnd += a - c->s_start;
      c->cwnd_count = 0;
    } else if (++c->cwnd_count >= c->cwnd) {
      ++c->cwnd;
      c->cwnd_count = 0;
    }
    Recompute(c);
  } else {
    const std::uint64_t old = c->ssthresh;
    c->cwnd = c->ssthresh;
    c->ssthresh = 0xFFFFFFFFull;
    c->cwnd_count = 0;
    c->s_end = std::min(c->s_next + old, c->s_start + Window(c));
  }
  AdvanceTo(c, a);
  c->last_ack = a;
  c->dup = a < c->s_next ? 1 : 0;
  c->mark = false;
  // Progress ends any backoff: the next timeout starts from the initial interval.
  c->rto = kInitialRto;
  c->rto_due = now + kInitialRto;
}

void Core::FailBlock(Conn* c, std::uint64_t first_seq, std::uint32_t bytes) {
  auto it = c->recv_store.find(first_seq);
  if (it != c->recv_store.end()) {
    c->stored_bytes -= it->second.data.size();
    c->recv_store.erase(it);
  }
  // Remembered so that later fragments of the same block are ignored, and the loss is reported
  // once and not per fragment.
  c->bad_data.insert(first_seq);
  io_->Loss(LossDirection::kInbound, c->peer, bytes);
}

// Stores or delivers the data of an accepted packet; messages ready in order
// are appended to `out`.
bool Core::Accept(Conn* c, const Packet& p, bool in_order,
                  std::vector<std::vector<std::uint8_t>>* out) {
  // For an in-order packet OnPacket has already moved r_start past seq; DeliverFrom depends on
  // that.
  const std::uint64_t seq = p.h.src_seq;
  if (p.has_fragment) {
    const FragmentOption& f = p.frag;
    if (c->bad_data.count(f.first_seq)) return false;
    // Forged or inconsistent fragments are refused before anything is
    // allocated or copied.
    if (f.tlen > kMaxBlock || f.tlen <= kBlockMax || f.offset % kFragmentLen != 0 ||
        seq < f.first_seq || seq - f.first_seq != f.offset / kFragmentLen) {
      FailBlock(c, f.first_seq, f.tlen);
      return false;
    }
    auto it = c->recv_store.find(f.first_seq);
    if (it == c->recv_store.end()) {
      // Caps what is held for this connection. The whole block counts from its first fragment on,
      // because its buffer is allocated in full.
      if (c->stored_bytes + f.tlen > kMaxReassembly) {
        FailBlock(c, f.first_seq, f.tlen);
        return false;
      }
      RecvRec r;
      r.fragmented = true;
      r.data.resize(f.tlen);
      // One slot more than the whole fragments: it serves a short last fragment, or stays false
      // when the length divides evenly.
      r.have.assign(f.tlen / kFragmentLen + 1, false);
      c->stored_bytes += f.tlen;
      it = c->recv_store.emplace(f.first_seq, std::move(r)).first;
    }
    RecvRec& r = it->second;
    const std::uint32_t idx = f.offset / kFragmentLen;
    // Later fragments must state the same total length as the first, and the end is summed in 64
    // bits so that a huge offset cannot wrap past the check.
    if (f.tlen != r.data.size() || std::uint64_t{f.offset} + p.data_len > r.data.size()) {
      FailBlock(c, f.first_seq, f.tlen);
      return false;
    }
    // A repeated fragment is skipped, so len_read counts distinct bytes and the block becomes
    // ready only when it is complete.
    if (!r.have[idx]) {
      std::memcpy(r.data.data() + f.offset, p.data, p.data_len);
      r.have[idx] = true;
      r.len_read += static_cast<std::uint32_t>(p.data_len);
      if (r.len_read >= r.data.size()) r.ready = true;
      r.next_seq = std::max(r.next_seq, seq + 1);
    }
    if (in_order) DeliverFrom(c, f.first_seq, out);
    return true;
  }
  if (in_order) {
    AppendMessages(p.data, p.data_len, out);
    auto it = c->recv_store.find(seq);
    // A copy stored earlier would be passed over by DeliverFrom, which starts at the next number,
    // and would go on counting in stored_bytes.
    if (it != c->recv_store.end()) {
      c->stored_bytes -= it->second.data.size();
      c->recv_store.erase(it);
    }
    DeliverFrom(c, seq + 1, out);
    return true;
  }
  // Arrived ahead of a gap: kept once under its own number until DeliverFrom reaches it.
  if (!c->recv_store.count(seq)) {
    RecvRec r;
    r.data.assign(p.data, p.data + p.data_len);
    r.ready = true;
    r.next_seq = seq + 1;
    c->stored_bytes += r.data.size();
    c->recv_store.emplace(seq, std::move(r));
  }
  return true;
}

void Core::DeliverFrom(Conn* c, std::uint64_t s, std::vector<std::vector<std::uint8_t>>* out) {
  // Records wait until the window start reaches them.
  if (s > c->r_start) return;
  for (;;) {
    auto it = c->recv_store.find(s);
    if (it == c->recv_store.end()) break;
    RecvRec& r = it->second;
    if (!r.ready) {
      // Step past the fragments of this block already present.
      std::uint64_t t = s;
      while (t - it->first < r.have.size() && r.have[t - it->first]) ++t;
      // With a block in 5 to 8 where 6 and 7 came early, the arrival of 5 takes s to 8. The peer
      // is then told that only 8 is missing.
      s = t;
      break;
    }
    AppendMessages(r.data.data(), r.data.size(), out);
    s = r.next_seq;
    c->stored_bytes -= r.data.size();
    c->recv_store.erase(it);
  }
  if (s > c->r_start) {
    const std::uint64_t moved = s - c->r_start;
    c->r_start = s;
    c->r_end += moved;
    // A FIN that came early is used up once everything before it is in. OnPacket sees fin_consumed
    // and changes the state.
    if (c->fin_recv && c->fin_recv == s) {
      ++c->r_start;
      ++c->r_end;
      c->fin_recv = 0;
      c->fin_consumed = true;
    }
  }
}

void Core::OnSyn(const HostAddr& from, const Packet& p, double now) {
  if (closing_) return;
  Conn* c = Find(from);
  // The shift is capped because shifting a 64-bit value by 64 or more is undefined. A size of 1024
  // with shift 3 gives 8192.
  const std::uint64_t peer_wnd = std::uint64_t{p.h.wnd_size} << std::min<int>(p.h.wnd_shift, 32);
  if (!c) {
    c = NewConn(from, now);
    c->state = ZOXQMTCP_LISTEN;
    c->adv_wnd = peer_wnd;
    ResetSendWindow(c);
    c->my_inst = NewInstance(from);
  } else if (c->peer_inst == p.h.src_inst ||
             StateIn(c->state, {ZOXQMTCP_ESTABLISHED, ZOXQMTCP_FIN_WAIT_1, ZOXQMTCP_FIN_WAIT_2})) {
    // A repeated SYN, or a restarted peer on a live connection: the
    // acknowledgement makes the latter reset and open afresh.
    SendAck(c);
    return;
  } else {
    c->idle = false;
    if (StateIn(c->state, {ZOXQMTCP_CLOSE_WAIT, ZOXQMTCP_LAST_ACK, ZOXQMTCP_TIME_WAIT})) {
      c->tw_armed = false;
      if (c->state == ZOXQMTCP_LAST_ACK) AdvanceTo(c, c->s_start);
      c->rto = kInitialRto;
      c->active = false;
      c->dup = 0;
      c->mark = false;
      c->adv_wnd = peer_wnd;
      if (c->state != ZOXQMTCP_CLOSE_WAIT) {
        c->unack.clear();
        ResetSendWindow(c);
      }
    }
  }
  c->peer_inst = p.h.src_inst;
  // The receive side starts over from the peer's number: a SYN with 1 makes 2 the next expected.
  // Data stored from an earlier connection is dropped with it.
  c->r_start = p.h.src_seq + 1;
  c->r_end = c->r_start + kRecvWindow;
  c->recv_store.clear();
  c->stored_bytes = 0;
  c->bad_data.clear();
  c->fin_recv = 0;
  OutPkt reply;
  reply.flag = kSyn;
  reply.syn_reply = true;
  reply.seq = c->s_next++;
  c->last_ack = reply.seq;
  // Kept in unack, with last_ack pointing at it, so that the timer resends the reply until it is
  // acknowledged.
  c->unack[reply.seq] = reply;
  c->state = ZOXQMTCP_SYN_RCVD;
  c->running = true;
  c->rto_due = now + c->rto;
  Emit(c, reply);
}

void Core::OnSynReply(const HostAddr& from, const Packet& p, double now) {
  // Found by the instance the reply names, not by address. The entry is erased on success, so a
  // second copy of the reply finds nothing.
  auto w = syn_wait_.find(p.h.dst_inst);
  if (w == syn_wait_.end()) return;
  Conn* c = w->second;
  const std::uint64_t a = p.h.ack_seq;
  if (a > c->s_next) {
    SendReset(from, p.h.src_inst, a);
    return;
  }
  if (a < c->s_start) return;  // a duplicate
  syn_wait_.erase(w);
  c->idle = false;
  c->peer_inst = p.h.src_inst;
  ++c->cwnd;
  c->state = ZOXQMTCP_ESTABLISHED;
  c->r_start = p.h.src_seq + 1;
  c->r_end = c->r_start + kRecvWindow;
  c->adv_wnd = std::uint64_t{p.h.wnd_size} << std::min<int>(p.h.wnd_shift, 32);
  AdvanceTo(c, a);
  c->last_ack = a;
  c->dup = 1;
  c->mark = false;
  c->rto = kInitialRto;
  c->rto_due = now + kInitialRto;
  const std::uint64_t before = c->s_next;
  FillWindow(c);
  // Data packets sent just now carry the acknowledgement; with none, a plain one must go out so
  // that the peer can complete its handshake.
  if (c->s_next == before) SendAck(c);
}

void Core::OnPacket(Conn* c, const Packet& p, double now) {
  const Header& h = p.h;
  if (!c->running) return;
  if (h.flag & kRst) {
    // A reset counts only if it names this instance and falls in the receive window, so one left
    // from an earlier connection does no harm.
    if (h.dst_inst != c->my_inst || h.src_seq < c->r_start || h.src_seq >= c->r_end) return;
    if (closing_) {
      c->running = false;
      return;
    }
    if (Pending(c)) {
      Restart(c, false, now);
    } else if (c->state != ZOXQMTCP_LISTEN) {
      if (c->active && !c->recv_store.empty())
        io_->Loss(LossDirection::kInbound, c->peer,
                  static_cast<std::uint32_t>(c->recv_store.size() * kBlockMax));
      Close(c);
    }
    return;
  }
  // The packet belongs to another incarnation of the connection; the reset makes its sender start
  // over.
  if (h.dst_inst != c->my_inst || h.src_inst != c->peer_inst) {
    SendReset(c->peer, h.src_inst, h.ack_seq);
    return;
  }
  c->idle = false;
  const bool has_data = p.data_len > 0 || p.has_fragment;
  const bool fin = (h.flag & kFin) != 0;
  const bool past_syn = c->state > ZOXQMTCP_SYN_RCVD;
  const std::uint64_t a = h.ack_seq;
  const bool ack_in_range = a >= c->s_start && a <= c->s_next;
  if (!has_data && !fin && ack_in_range) {
    // A plain acknowledgement: processed at once.
  } else if (!has_data && (h.flag & ~kClosePending) == 0) {
    if (!past_syn && a > c->s_next) SendReset(c->peer, h.src_inst, a);
    // Outside the receive window, typically a resend whose acknowledgement was lost. Answering
    // with r_start lets the sender move on.
    return;
  } else if (h.src_seq < c->r_start || h.src_seq >= c->r_end) {
    if (past_syn || a <= c->s_next)
      SendAck(c);
    else
      SendReset(c->peer, h.src_inst, a);
    return;
  }

  bool in_order = true;
  bool fin_now = false;
  if (has_data || fin) {
    if (h.src_seq == c->r_start) {
      // The window moves before the data is handled, so acknowledgements sent from here on already
      // cover this packet.
      ++c->r_start;
      ++c->r_end;
      fin_now = fin;
      if (c->fin_recv && c->fin_recv == c->r_start) {
        ++c->r_start;
        ++c->r_end;
        c->fin_recv = 0;
        fin_now = true;
      }
    } else {
      in_order = false;
      if (fin) c->fin_recv = h.src_seq;
    }
  }

  if (h.flag & kClosePending) {
    if (closing_) {
      c->running = false;
      return;
    }
    if (c->state != ZOXQMTCP_FIN_WAIT_2 && c->state != ZOXQMTCP_TIME_WAIT) {
      // The peer is going away: nothing more will be taken from us.
      SendFin(c);
      c->state = ZOXQMTCP_FIN_WAIT_2;
      c->send_q.clear();
      c->wait_q.clear();
      c->wait_armed = false;
      c->unack.clear();
      // Nothing counts as in flight any more; the acknowledgement in this packet now lies below
      // s_start, and ProcessAck ignores it.
      c->s_start = c->s_next;
      c->last_ack = c->s_next;
      Recompute(c);
    }
  }

  switch (c->state) {
    case ZOXQMTCP_SYN_SENT:
    case ZOXQMTCP_SYN_RCVD:
      if (a < c->s_start) {
        SendReset(c->peer, h.src_inst, a);
        return;
      }
      c->state = ZOXQMTCP_ESTABLISHED;
      [[fallthrough]];
    case ZOXQMTCP_ESTABLISHED:
      ProcessAck(c, a, now);
      if (fin_now) {
        SendAck(c);
        c->state = ZOXQMTCP_CLOSE_WAIT;
      }
      break;
    case ZOXQMTCP_FIN_WAIT_1:
      ProcessAck(c, a, now);
      if (a == c->s_next) {
        if (fin_now) {
          SendAck(c);
          EnterTimeWait(c, now);
        } else {
          c->state = ZOXQMTCP_FIN_WAIT_2;
        }
      } else if (fin_now) {
        SendAck(c);
        c->state = ZOXQMTCP_CLOSING;
      }
      break;
    case ZOXQMTCP_FIN_WAIT_2:
      ProcessAck(c, a, now);
      if (fin_now) {
        SendAck(c);
        EnterTimeWait(c, now);
      }
      break;
    case ZOXQMTCP_CLOSING:
      ProcessAck(c, a, now);
      if (a == c->s_next) EnterTimeWait(c, now);
      return;
    case ZOXQMTCP_CLOSE_WAIT:
      ProcessAck(c, a, now);
      break;
    case ZOXQMTCP_LAST_ACK:
      ProcessAck(c, a, now);
      if (a == c->s_next) {
        // While closing, the connection stays in the map for Finish and only stops; otherwise
        // Close frees c, and nothing below may touch it.
        c->state = ZOXQMTCP_CLOSED;
        if (closing_)
          c->running = false;
        else
          Close(c);
        return;
      }
      break;
    default:
      break;
  }

  if (has_data && !closing_ &&
      StateIn(c->state, {ZOXQMTCP_ESTABLISHED, ZOXQMTCP_FIN_WAIT_1, ZOXQMTCP_FIN_WAIT_2})) {
    std::vector<std::vector<std::uint8_t>> msgs;
    c->fin_consumed = false;
    Accept(c, p, in_order, &msgs);
    if (c->fin_consumed) {
      if (c->state == ZOXQMTCP_ESTABLISHED)
        c->state = ZOXQMTCP_CLOSE_WAIT;
      else if (c->state == ZOXQMTCP_FIN_WAIT_1 && !c->unack.empty())
        c->state = ZOXQMTCP_CLOSING;
      else
        EnterTimeWait(c, now);
    }
    // If data can go out, FillWindow below sends it with the acknowledgement in its header, and no
    // separate one is needed.
    const bool can_send = (c->state == ZOXQMTCP_ESTABLISHED || c->state == ZOXQMTCP_CLOSE_WAIT) &&
                          !c->send_q.empty() && c->s_next < c->s_end;
    if (!can_send) {
      // In a batch, in-order data is acknowledged once by EndBatch. Data ahead of a gap is
      // answered at once, because the sender counts the repeats in ProcessAck to find the loss.
      if (batching_ && in_order) {
        if (!c->ack_owed) owed_.push_back(c->peer.Key());
        c->ack_owed = true;
      } else {
        SendAck(c);
      }
    }
    if (!msgs.empty()) io_->Deliver(c->peer, std::move(msgs));
  }

  if (c->state == ZOXQMTCP_ESTABLISHED || c->state == ZOXQMTCP_CLOSE_WAIT) {
    FillWindow(c);
    // The peer has finished or this side is closing, and nothing is left to send: the FIN goes
    // out. When closing, the connection does not wait for its acknowledgement.
    if (!Pending(c) && (c->state == ZOXQMTCP_CLOSE_WAIT || closing_)) {
      SendFin(c);
      c->state = ZOXQMTCP_LAST_ACK;
      if (closing_) c->running = false;
    }
  }
}

void Core::Receive(const HostAddr& from, const std::uint8_t* dgram, std::size_t len, double now) {
  Packet p;
  if (ParsePacket(dgram, len, &p) != ParseResult::kOk) {
    ++dropped_;
    return;
  }
  if ((p.h.flag & kSyn) && !(p.h.flag & kRst)) {
    // Emit gives an opening SYN an acknowledgement of 0 and a reply the real one, which tells the
    // two apart.
    if (p.h.ack_seq == 0)
      OnSyn(from, p, now);
    else
      OnSynReply(from, p, now);
    return;
  }
  Conn* c = Find(from);
  if (!c) {
    // A reset is not answered with a reset, or two sides without a connection could go on replying
    // to each other.
    if (!(p.h.flag & kRst)) SendReset(from, p.h.src_inst, p.h.ack_seq);
    return;
  }
  OnPacket(c, p, now);
}

void Core::EndBatch() {
  batching_ = false;
  for (std::uint64_t key : owed_) {
    auto it = conns_.find(key);
    // A connection may have closed during the batch, hence the lookup by key; one whose
    // acknowledgement already left with another packet has ack_owed cleared.
    if (it != conns_.end() && it->second->ack_owed) SendAck(it->second.get());
  }
  owed_.clear();
}

void Core::ReportOutboundLoss(Conn* c) {
  // Counted over queued and unacknowledged data packets: a sender that gave
  // up with everything already sent still lost it.
  std::size_t pkts = c->send_q.size() + c->wait_q.size();
  // SYNs and FINs have no length and are left out. The loss is an estimate of kBlockMax per
  // packet: two queued and one unacknowledged give 3 * kBlockMax.
  for (const auto& [seq, p] : c->unack)
    if (p.len) ++pkts;
  c->loss_reported = true;
  if (pkts)
    io_->Loss(LossDirection::kOutbound, c->peer,
              static_cast<std::uint32_t>(std::min<std::size_t>(pkts * kBlockMax, 0xFFFFFFFFu)));
}

void Core::TickConn(Conn* c, double now) {
  if (c->wait_armed && now >= c->wait_due) {
    ReleaseWaiting(c);
    if (c->state == ZOXQMTCP_ESTABLISHED || c->state == ZOXQMTCP_CLOSE_WAIT) FillWindow(c);
  }
  if (c->tw_armed && now >= c->tw_due) {
    c->tw_armed = false;
    if (c->state == ZOXQMTCP_TIME_WAIT) {
      if (closing_) {
        c->running = false;
      } else {
        Close(c);
        return;
      }
    }
  }
  if (c->running && now >= c->rto_due) {
    // rto grows only when a packet is resent, so reaching the limit means repeated resends without
    // progress.
    if (c->rto * 2 >= (closing_ ? kGracefulGiveUpRto : kGiveUpRto)) {
      ReportOutboundLoss(c);
      if (closing_) {
        c->running = false;
      } else {
        if (!StateIn(c->state, {ZOXQMTCP_SYN_SENT, ZOXQMTCP_LAST_ACK, ZOXQMTCP_TIME_WAIT}))
          SendReset(c->peer, c->peer_inst, c->s_next);
        Close(c);
        return;
      }
    } else {
      auto it = c->unack.find(c->last_ack);
      if (it != c->unack.end()) {
        // The first expiry only sets mark; if no new acknowledgement clears it, the second resends
        // and doubles the interval. From rto 1, the resends come after 2 and then after 4 more.
        if (c->mark) {
          Emit(c, it->second, true);
          c->mark = false;
          c->dup = 0;
          c->rto *= 2;
        } else {
          c->mark = true;
        }
      }
      c->rto_due = now + c->rto;
    }
  }
  if (now >= c->idle_due) {
    // An accepted packet clears idle and this check sets it, so finding it set means that nothing
    // came in for a whole interval.
    if (c->idle) {
      if (closing_) {
        c->running = false;
      } else if (!Pending(c) &&
                 !StateIn(c->state, {ZOXQMTCP_FIN_WAIT_1, ZOXQMTCP_FIN_WAIT_2, ZOXQMTCP_CLOSING,
                                     ZOXQMTCP_LAST_ACK, ZOXQMTCP_TIME_WAIT})) {
        SendFin(c);
        c->state = ZOXQMTCP_FIN_WAIT_1;
      }
    }
    c->idle = true;
    c->idle_due = now + (closing_ ? kClosingIdle : kIdleInterval);
  }
}

void Core::Tick(double now) {
  // TickConn may erase its connection, which would break a loop over the map; the keys are copied
  // and each is looked up again.
  std::vector<std::uint64_t> keys;
  keys.reserve(conns_.size());
  for (const auto& [k, c] : conns_) keys.push_back(k);
  for (std::uint64_t k : keys) {
    auto it = conns_.find(k);
    if (it != conns_.end()) TickConn(it->second.get(), now);
  }
}

double Core::NextDeadline() const {
  // Infinity means no timer is pending. While closing, the result is never later than the close
  // deadline.
  double t = closing_ ? close_deadline_ : kInf;
  for (const auto& [k, c] : conns_) {
    if (c->running) t = std::min(t, c->rto_due);
    t = std::min(t, c->idle_due);
    if (c->tw_armed) t = std::min(t, c->tw_due);
    if (c->wait_armed) t = std::min(t, c->wait_due);
  }
  return t;
}

void Core::BeginClose(double now) {
  // From here on Send refuses, new SYNs are ignored, and outgoing headers carry kClosePending.
  // Data already queued still moves through Receive and Tick.
  closing_ = true;
  close_deadline_ = now + kGracefulGiveUpRto;
  for (auto& [k, c] : conns_)
    if (Pending(c.get())) c->idle_due = now + kClosingIdle;
}

bool Core::CloseDone(double now) const {
  if (now >= close_deadline_) return true;
  for (const auto& [k, c] : conns_)
    if (c->running && Pending(c.get()) && c->rto < kGracefulGiveUpRto) return false;
  return true;
}

void Core::Finish() {
  for (auto& [k, c] : conns_) {
    // Data still in flight when the close ends is lost: say so, once.
    if (!c->loss_reported && Pending(c.get())) ReportOutboundLoss(c.get());
    // Relies on the order of the state values: everything from SYN_RCVD to CLOSE_WAIT gets a
    // reset, so that the peer need not wait for a timeout.
    if (c->state >= ZOXQMTCP_SYN_RCVD && c->state <= ZOXQMTCP_CLOSE_WAIT)
      SendReset(c->peer, c->peer_inst, c->s_next);
  }
  conns_.clear();
  // This map holds plain pointers into conns_, so it must be emptied with it.
  syn_wait_.clear();
}

}  // namespace zoxqm::ptp
