// The point-to-point engine: one UDP socket and every connection over it.
//
// A thin layer over the protocol core (zoxqmtcp_core.hpp) and the event
// manager: an IO event on queue 2 reads datagrams into the core, one timer
// on queue 3 runs the core's timers on a short fixed tick. The engine lock
// guards the core; datagrams are sent under it, while the receive and
// error callbacks run after it is released (lock order: engine, then
// event manager; callbacks with no engine lock held).
//
// Sending never waits on the event manager's threads, which read the
// acknowledgements and run the retransmissions: there a send to a peer
// whose queue is over its limit gets ZOXQM_QUEUE_LIMIT, while an
// application thread waits for room.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "libqm/ptp/zoxqmtcp_core.hpp"
#include "zoxqm/id.h"
#include "zoxqm/status.h"

namespace zoxqm::ptp {

class Engine {
 public:
  // Messages from a peer (address in network byte order), in wire form.
  using RecvCallback =
      std::function<void(std::uint32_t peer_net_order, std::vector<std::vector<std::uint8_t>>&&)>;
  // Loss to or from a peer (address and port in host byte order).
  using ErrorCallback = std::function<void(LossDirection, HostAddr peer_host_order, std::uint32_t)>;

  // Opens the socket on my_addr:port (host order; port 0: any free port)
  // and starts reading. ZOXQM_SOCKET_LIMIT, ZOXQM_PORT_BUSY (a taken port
  // is never replaced), ZOXQM_NO_MEMORY, or the event manager's status.
  static zoxqm_status Open(std::unique_ptr<Engine>* out, std::uint32_t my_addr, std::uint16_t port,
                           RecvCallback on_recv, ErrorCallback on_error);
  ~Engine();

  std::uint16_t Port() const { return port_; }
  bool IsValid() const;

  // Queues messages (wire form) to a peer (host order) and sends what the
  // window allows; with wait_on_send small packets may wait up to 0.2 s for
  // later sends (Core::Send). ZOXQM_INVALID_TRANSPORT when closed;
  // ZOXQM_NO_MEMORY for an empty list; ZOXQM_QUEUE_LIMIT on an event manager
  // thread when the peer's queue is over its limit; ZOXQM_DELIVERY_FAILED
  // when the connection went away while an application thread waited for
  // room. A loss found by the send is reported on the calling thread.
  zoxqm_status Send(const HostAddr& to, std::span<const std::span<const std::uint8_t>> msgs,
                    bool wait_on_send = false);

  // Closes every connection and the socket. With `graceful`, waits at most
  // 5 s for data in flight; what is still unacknowledged then is reported
  // as outbound loss.
  void Close(bool graceful);

 private:
  struct Io;
  Engine() = default;
  static void OnReadable(zoxqmEvent, zoxqmMsg, void* closure);
  static void OnTimer(zoxqmEvent, zoxqmMsg, void* closure);
  void Flush(std::unique_lock<std::mutex>& lock);

  std::mutex lock_;
  std::condition_variable room_;  // a queue went under its limit, or closing
  std::unique_ptr<Io> io_;
  std::unique_ptr<Core> core_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool open_ = false;
  zoxqmEvent read_event_ = 0;
  zoxqmEvent timer_ = 0;
  RecvCallback on_recv_;
  ErrorCallback on_error_;
};

}  // namespace zoxqm::ptp
