// Test support for the point-to-point tests across hosts: qmd from the
// build on a host of the harness, clients connected from inside a host,
// a responder that answers requests with the request itself, and
// request/reply in order at one outstanding request.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "netns.hpp"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace ptptest {

namespace fs = std::filesystem;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each daemon has a local socket directory of its own: the hosts share
// the file system.
inline std::unique_ptr<qmtest::ChildProcess> startQmd(const std::string& ns, const fs::path& dir,
                                                      const std::string& log) {
  const fs::path ipc = dir / ("ipc-" + ns);
  fs::create_directories(ipc);
  chmod(ipc.c_str(), 01777);
  auto d = std::make_unique<qmtest::ChildProcess>(
      std::vector<std::string>{"ip", "netns", "exec", ns, QMD_PROGRAM, "-foreground", "-logfile",
                               log, "-listen", "7615"},
      std::vector<std::string>{"ZOXQM_IPC_DIR=" + ipc.string()});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (qmtest::catchesSignal(d->pid(), SIGTERM) &&
        readFile(log).find("Command line") != std::string::npos)
      return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "qmd did not start on " << ns << ": " << readFile(log);
  return d;
}

inline void stopQmd(qmtest::ChildProcess& d) {
  kill(d.pid(), SIGTERM);
  const int status = d.wait(60);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << d.errorOutput();
}

// A client of the daemon on `ns` (service 7600 on `network`); its
// connection is made from inside the namespace, so it stays there.
inline zoxqmTransport connectFrom(const std::string& ns, const std::string& network) {
  zoxqmTransport t = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (t == 0 && std::chrono::steady_clock::now() < end) {
    qmtest::runInNamespace(ns, [&] {
      if (zoxqmTransport_Create(&t, "7600", network.c_str(), "tcp:7615") != ZOXQM_OK) t = 0;
    });
    if (t == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return t;
}

struct Responder {
  zoxqmTransport transport = 0;
  std::atomic<long> requests{0};
};

inline void onRequest(zoxqmEvent, zoxqmMsg request, void* closure) {
  auto* r = static_cast<Responder*>(closure);
  ++r->requests;
  (void)zoxqmTransport_SendReply(r->transport, request, request);
}

inline void onDataLoss(zoxqmEvent, zoxqmMsg m, void* closure) {
  const char* subject = nullptr;
  (void)zoxqmMsg_GetSendSubject(m, &subject);
  ADD_FAILURE() << "data loss reported: " << (subject != nullptr ? subject : "?");
  ++*static_cast<std::atomic<int>*>(closure);
}

// Whether b's daemon has b's inbox listener: a request b sends to its own
// inbox goes through that daemon behind the listener's announcement on the
// same link, so its answer means a request from another host will find the
// listener. Without this, a first request can reach the daemon before the
// announcement and is dropped for want of a listener. The request is not
// counted.
inline bool inboxAnnounced(Responder* b, const std::string& inbox) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return false;
  (void)zoxqmMsg_SetSendSubject(m, inbox.c_str());
  (void)zoxqmMsg_UpdateI32Ex(m, "n", 0, 0);
  zoxqmMsg reply = nullptr;
  const zoxqm_status s = zoxqmTransport_SendRequest(b->transport, m, &reply, 120.0);
  zoxqmMsg_Destroy(m);
  if (s != ZOXQM_OK) return false;
  zoxqmMsg_Destroy(reply);
  --b->requests;
  return true;
}

// `count` requests from a to b's inbox, one at a time; each reply carries
// the request's number back. The number of requests answered in order.
inline long requestReply(zoxqmTransport a, const std::string& inbox, long count, long first) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return 0;
  (void)zoxqmMsg_SetSendSubject(m, inbox.c_str());
  long answered = 0;
  for (long n = first; n < first + count; ++n) {
    (void)zoxqmMsg_UpdateI32Ex(m, "n", static_cast<zoxqm_i32>(n), 0);
    zoxqmMsg reply = nullptr;
    const zoxqm_status s = zoxqmTransport_SendRequest(a, m, &reply, 120.0);
    if (s != ZOXQM_OK) {
      ADD_FAILURE() << "request " << n << ": " << zoxqmStatus_GetText(s);
      break;
    }
    zoxqm_i32 got = -1;
    (void)zoxqmMsg_GetI32Ex(reply, "n", &got, 0);
    zoxqmMsg_Destroy(reply);
    if (got != n) {
      ADD_FAILURE() << "request " << n << " answered with " << got;
      break;
    }
    ++answered;
  }
  zoxqmMsg_Destroy(m);
  return answered;
}

}  // namespace ptptest
