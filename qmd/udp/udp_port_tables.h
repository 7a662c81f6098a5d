// The tables the UDP port layer's three files share: the port table of the
// receive side (with the requests the priority listener serves), the
// send-socket table, and the readers of send sockets' answers under
// -reuse-port. Internal to qmd/udp: the layer's callers use
// receive_ports.h, send_sockets.h and priority_listener.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "qmd/udp/port_listener.h"
#include "zoxqm/event.h"
#include "zoxqm/types.h"

struct WorkerControl;

// Receive side: listeners by the service port asked for, the receive-thread
// requests the priority listener has not served yet, and the settings every
// receive thread shares.
struct Ports {
  std::mutex lock;
  std::condition_variable changed;
  std::unordered_map<zoxqm_ipport16, PortListener*> listeners;
  std::deque<PortListener*> requests;
  std::deque<WorkerControl*> workerRequests;  // send-socket readers to start
  bool unicastRequested = false;              // the unicast reader waits to be started
  ReceiveSettings settings;
  PacketLoss loss;
  StartBlackout blackout;
  // The priority listener, under lock.
  std::thread thread;
  bool running = false;
  bool quit = false;
};

// Off (tests): the port and send calls succeed without opening a socket.
extern std::atomic<bool> gSocketsEnabled;

Ports& ports();

struct SendSocket {
  zoxqm_ipaddr32 interfaceAddress = 0;
  zoxqm_ipport16 port = 0;       // the service port
  zoxqm_ipport16 localPort = 0;  // the ephemeral port it is bound to
  int socket = -1;               // -1 while it waits to be made again
  zoxqmEvent remakeTimer = 0;
  WorkerControl* worker = nullptr;  // -reuse-port: the reader of its answers
};

// -reuse-port: the reader of what comes back to a send socket's own port
// (retransmission requests and acknowledgements of the daemons that got
// its packets). A byte on the wake pipe makes it look again at its stop
// flag and at the socket, which a failure may have replaced.
struct WorkerControl {
  SendSocket* sendSocket = nullptr;
  std::thread thread;  // set under the port table's lock
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  int references = 1;  // send networks of the pair, under the send lock
};

// Send side: sends share the lock, replacing a socket takes it alone, so a
// descriptor is never closed under a send or a read that still uses it.
struct SendSockets {
  std::shared_mutex lock;
  std::unordered_map<zoxqm_u64, SendSocket*> table;
  // -reuse-port: the socket bound to the shared port, for point-to-point
  // traffic both ways, and its reader.
  int unicast = -1;
  std::thread unicastThread;
  int unicastWake[2] = {-1, -1};
  std::atomic<bool> unicastStop{false};
};

SendSockets& sendSockets();

// listener when it runs (so that it runs raised), else here.
template <typename T>
void startRaisedLocked(std::deque<T*>& requests, T* item, void (*start)(T*)) {
  if (ports().running) {
    requests.push_back(item);
    ports().changed.notify_all();
  } else {
    start(item);
  }
}

// With the port table locked: a thread not started yet never will be.
template <typename T>
void forgetRequestLocked(std::deque<T*>& requests, T* item) {
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    if (*it == item) {
      requests.erase(it);
      return;
    }
  }
}

// The thread starts the priority listener makes, with the port table
// locked: a port's receive thread, a send socket's reader, the unicast
// reader.
void startThreadLocked(PortListener* l);
void startWorkerLocked(WorkerControl* w);
void startUnicastThreadLocked();
