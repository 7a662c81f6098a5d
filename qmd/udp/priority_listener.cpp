// The priority listener: the thread that starts the receive threads, so
// that they run at the priority the process was raised to at start-up.
#include "qmd/udp/priority_listener.h"

#include <pthread.h>

#include <mutex>

#include "libqm/platform/derror.h"
#include "qmd/process/daemon_thread.h"
#include "qmd/process/options.h"
#include "qmd/process/privileges.h"
#include "qmd/udp/receive_ports.h"
#include "qmd/udp/udp_port_tables.h"
#include "zoxqm/status.h"

namespace {

// The listener takes its requests from the port table's queues, not from
// messages on the intra-process transport to "REQUEST.RECEIVE_THREAD",
// "REQUEST.RETREQ_THREAD" and "REQUEST.UNICAST_THREAD": a request then needs
// no message, listener or dispatch of the library, cannot be lost to a send
// that fails, and is taken also while the library is still opening.
void* priorityListenerThread(void*) {
  pthread_setname_np(pthread_self(), "qmd-priority");
  Ports& p = ports();
  std::unique_lock<std::mutex> hold(p.lock);
  p.running = true;
  p.changed.notify_all();
  for (;;) {
    p.changed.wait(hold, [&] {
      return p.quit || !p.requests.empty() || !p.workerRequests.empty() || p.unicastRequested;
    });
    if (p.quit) break;
    if (p.unicastRequested) {
      p.unicastRequested = false;
      startUnicastThreadLocked();
      continue;
    }
    if (!p.workerRequests.empty()) {
      WorkerControl* w = p.workerRequests.front();
      p.workerRequests.pop_front();
      startWorkerLocked(w);
      continue;
    }
    PortListener* l = p.requests.front();
    p.requests.pop_front();
    // Made by this thread, the receive thread inherits its raised priority.
    startThreadLocked(l);
  }
  p.running = false;
  return nullptr;
}

}  // namespace

zoxqm_status startPriorityListener() {
  configureUdpPorts();
  Ports& p = ports();
  std::unique_lock<std::mutex> hold(p.lock);
  if (!p.thread.joinable() && gDaemonOptions.multicastEnabled) {
    p.quit = false;
    const zoxqm_status s = startDaemonThread(&p.thread, priorityListenerThread, nullptr);
    if (s != ZOXQM_OK) {
      _zoxqm_derror("unable to create priority listener: %s.", zoxqmStatus_GetText(s));
      return s;
    }
    p.changed.wait(hold, [&] { return p.running; });
  }
  hold.unlock();
  // The threads this one starts from now on run at normal priority.
  setNormalPriority();
  return ZOXQM_OK;
}

bool priorityListenerRunning() {
  std::lock_guard<std::mutex> hold(ports().lock);
  return ports().running;
}

void stopPriorityListener() {
  Ports& p = ports();
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    thread = std::move(p.thread);
    p.quit = true;
    p.requests.clear();
    p.changed.notify_all();
  }
  if (thread.joinable()) thread.join();
}
