// The bridge tests' kit: VTQ programs and daemon clients as child
// processes driven by lines, an in-process client, and the fixture with a
// stand-in realm and the bridge's file. A test program using it defines
// VTQ_REALM, VTQ_PEER and QM_PROBE.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "qmd_fixture.hpp"
#include "vtq_realm_fixture.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace qmtest::bridge {

// A child process driven by lines: commands in, answers and events out.
class LineChild {
 public:
  explicit LineChild(const std::vector<std::string>& argv) : child_(argv, {}) {}
  void write(const std::string& line) { child_.writeLine(line); }
  bool command(const std::string& line, const std::string& answer) {
    child_.writeLine(line);
    return !waitFor(answer).empty();
  }
  // Sends `line` and returns its answer (the next line starting with
  // `answer`, "" when none within the wait), keeping the lines starting
  // with `keep` that come before it: what another thread of the child
  // prints meanwhile, such as a reply that beats the answer to its request.
  std::string exchange(const std::string& line, const std::string& answer, const std::string& keep,
                       std::vector<std::string>* kept, double seconds = 60) {
    child_.writeLine(line);
    std::string got;
    while (child_.readLine(&got, seconds)) {
      if (got.compare(0, answer.size(), answer) == 0) return got;
      if (got.compare(0, keep.size(), keep) == 0) kept->push_back(got);
    }
    return "";
  }
  // The next line starting with `prefix` ("" when none within the wait).
  std::string waitFor(const std::string& prefix, double seconds = 60) {
    std::string line;
    while (child_.readLine(&line, seconds))
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    return "";
  }
  bool ready() const { return ready_; }

 protected:
  bool ready_ = false;

 private:
  ChildProcess child_;
};

// A VTQ program on the realm, subscribed to endpoints.
class Peer : public LineChild {
 public:
  explicit Peer(const std::string& url) : LineChild({VTQ_PEER, url, "bridge", "s3cret pass"}) {
    ready_ = waitFor("", 60) == "ready";
  }
};

// A qm_probe client of the daemon (its own process).
class Probe : public LineChild {
 public:
  Probe(int daemonPort, int service)
      : LineChild({QM_PROBE, std::to_string(service), "",
                   "tcp:127.0.0.1:" + std::to_string(daemonPort)}) {
    ready_ = !waitFor("ready").empty();
  }
};

// The daemon's client in this process.
class Client {
 public:
  Client(int daemonPort, int service) {
    ok_ =
        zoxqm_Open() == ZOXQM_OK &&
        zoxqmTransport_Create(&transport_, std::to_string(service).c_str(), nullptr,
                              ("tcp:127.0.0.1:" + std::to_string(daemonPort)).c_str()) == ZOXQM_OK;
  }
  ~Client() {
    if (transport_ != 0) (void)zoxqmTransport_Destroy(transport_);
    (void)zoxqm_Close();
  }
  bool ok() const { return ok_; }
  // Publishes a message on `subject` with the fields `fill` adds.
  bool send(const std::string& subject, const std::function<void(zoxqmMsg)>& fill = nullptr) {
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return false;
    if (fill) fill(m);
    const bool sent = zoxqmMsg_SetSendSubject(m, subject.c_str()) == ZOXQM_OK &&
                      zoxqmTransport_Send(transport_, m) == ZOXQM_OK;
    (void)zoxqmMsg_Destroy(m);
    return sent;
  }

  // A request on `subject`; the reply (to destroy) or null.
  zoxqm_status request(const std::string& subject, double timeout, zoxqmMsg* reply) {
    zoxqmMsg m = nullptr;
    zoxqm_status s = zoxqmMsg_Create(&m);
    if (s != ZOXQM_OK) return s;
    s = zoxqmMsg_SetSendSubject(m, subject.c_str());
    if (s == ZOXQM_OK) s = zoxqmTransport_SendRequest(transport_, m, reply, timeout);
    (void)zoxqmMsg_Destroy(m);
    return s;
  }

 private:
  zoxqmTransport transport_ = 0;
  bool ok_ = false;
};

class QmdBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(realm_.start()); }

  // Writes the bridge's file with `services` (a JSON array) and returns
  // its path.
  std::string config(const std::string& services, const std::string& url = "") {
    const std::string path = dir_ / "bridge.json";
    std::ofstream(path, std::ios::trunc)
        << R"({"realm": {"url": ")" << (url.empty() ? realm_.url() : url)
        << R"(", "applicationName": "qmd-bridge test", "username": "bridge",)"
        << R"( "password": "_mng_KWk5KD8ueio7KSk=", "services": )" << services << "}}";
    // The daemon reads it after it dropped to another user.
    chmod(path.c_str(), 0644);
    return path;
  }

  // Waits until the realm has at least `n` endpoint subscribers. Making a
  // subscriber only sends its interest to the realm: a message published
  // before the realm took it reaches nobody, so a test waits for it before
  // the first publish that must arrive.
  bool realmHasSubscribers(long n) {
    return qmtest::waitUntil([&] { return realm_.openEndpointSubscribers() >= n; });
  }

  qmtest::VtqRealm realm_;
  qmtest::SharedTestDir dir_;
};

// The bridge's file with a service on q1 and q2 that bridges both ways.
inline std::string bothWays(int service) {
  return R"([{"port": ")" + std::to_string(service) +
         R"(", "endpoints": ["q1", "q2"], "fromQM": [)"
         R"({"subjectName": "XETR.>", "formatName": "Quote", "parseSubject": [{"sym": 2}]},)"
         R"({"subjectName": "ask.*", "formatName": "Req", "parseSubject": [{"sym": 2}],)"
         R"( "replyFieldName": "r"}]}],)"
         R"( "fromVTQ": [{"formatName": "Trade", "assembleSubject": ["venue", "sym"],)"
         R"( "replyFieldName": "r", "expectReplyFormatName": "Quote"},)"
         R"( {"formatName": "Types", "assembleSubject": ["s"]},)"
         R"( {"formatName": "Quote", "assembleSubject": ["sym"]}])";
}

}  // namespace qmtest::bridge
