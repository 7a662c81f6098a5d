// One end of a virtual circuit for tests, on the public calls only: a
// queue and a dispatcher of its own, a listener that checks numbered data
// messages, and one that records the circuit's advisories.
//
// Data messages are numbered per stream: fields "s" (stream, I32), "n"
// (I64, from 1), "pad" (OPAQUE of a size and bytes that follow from s and
// n), send subject "vc.s<s>.<n % 5>", reply subject "r.<s>.<n>" for every
// third n. A receiver counts a message as good only when all of that holds
// and n is one more than its stream's last.
//
//   VcSide a(circuit);
//   SendStream(circuit, /*stream*/ 0, /*from*/ 1, /*count*/ 1000, /*pad*/ -1);
//   a.WaitReceived(1000);  EXPECT_EQ(a.Bad(), 0);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace qmtest {

// The pad of message n of stream s: mixed sizes (up to 3 KiB) with -1,
// else exactly `fixed` bytes.
inline size_t PadSize(int s, long n, long fixed) {
  return fixed >= 0 ? static_cast<size_t>(fixed) : static_cast<size_t>((n * 131 + s * 17) % 3072);
}
inline unsigned char PadByte(int s, long n, size_t i) {
  return static_cast<unsigned char>(n * 7 + static_cast<long>(i) + s);
}
inline std::string StreamSubject(int s, long n) {
  return "vc.s" + std::to_string(s) + "." + std::to_string(n % 5);
}
inline std::string StreamReply(int s, long n) {
  return n % 3 == 0 ? "r." + std::to_string(s) + "." + std::to_string(n) : "";
}

// Message n of stream s (the caller destroys it).
inline zoxqmMsg StreamMessage(int s, long n, long fixedPad) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  std::vector<unsigned char> pad(PadSize(s, n, fixedPad));
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = PadByte(s, n, i);
  const std::string reply = StreamReply(s, n);
  zoxqm_status st = zoxqmMsg_SetSendSubject(m, StreamSubject(s, n).c_str());
  if (st == ZOXQM_OK && !reply.empty()) st = zoxqmMsg_SetReplySubject(m, reply.c_str());
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(m, "s", s, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI64Ex(m, "n", n, 0);
  if (st == ZOXQM_OK)
    st = zoxqmMsg_AddOpaqueEx(m, "pad", pad.empty() ? "" : static_cast<const void*>(pad.data()),
                              static_cast<zoxqm_u32>(pad.size()), 0);
  if (st != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}

// Sends n = from .. from+count-1 of stream s; the first failure ends the
// run: its status (ZOXQM_OK when all went) and in *sent how many went.
// `window` (0: none) makes the sender wait while more than that many of
// its messages are not yet received (`received` reads the receiver).
template <typename Received>
zoxqm_status SendStream(zoxqmTransport t, int s, long from, long count, long fixedPad,
                        long* sent = nullptr, long window = 0, Received received = nullptr) {
  zoxqm_status st = ZOXQM_OK;
  long n = 0;
  for (; n < count && st == ZOXQM_OK; ++n) {
    if (window > 0)
      // A short pause rather than a spin: on a machine of two processors
      // the spinning sender would take the receiver's processor.
      while (n - received() > window) std::this_thread::sleep_for(std::chrono::microseconds(100));
    zoxqmMsg m = StreamMessage(s, from + n, fixedPad);
    st = m == nullptr ? ZOXQM_NO_MEMORY : zoxqmTransport_Send(t, m);
    if (m != nullptr) zoxqmMsg_Destroy(m);
  }
  if (sent != nullptr) *sent = st == ZOXQM_OK ? n : n - 1;
  return st;
}
inline zoxqm_status SendStream(zoxqmTransport t, int s, long from, long count, long fixedPad,
                               long* sent = nullptr) {
  return SendStream(t, s, from, count, fixedPad, sent, 0, [] { return 0L; });
}

struct Advisory {
  std::string subject;  // "_QM.<class>.SYSTEM.VC.<...>"
  std::string desc;     // ADV_DESC, "" without
};

class VcSide {
 public:
  // onAdvisory, when given, also sees each advisory (on the dispatcher).
  explicit VcSide(zoxqmTransport circuit, std::function<void(const Advisory&)> onAdvisory = nullptr)
      : circuit_(circuit), onAdvisory_(std::move(onAdvisory)) {
    ok_ =
        zoxqmQueue_Create(&queue_) == ZOXQM_OK &&
        zoxqmEvent_CreateListener(&advEvent_, queue_, OnAdvisory, circuit, "_QM.*.SYSTEM.VC.>",
                                  this) == ZOXQM_OK &&
        zoxqmEvent_CreateListener(&dataEvent_, queue_, OnData, circuit, "vc.>", this) == ZOXQM_OK &&
        zoxqmDispatcher_Create(&dispatcher_, queue_) == ZOXQM_OK;
  }
  ~VcSide() {
    if (dispatcher_ != 0) zoxqmDispatcher_Destroy(dispatcher_);
    if (dataEvent_ != 0) zoxqmEvent_Destroy(dataEvent_);
    if (advEvent_ != 0) zoxqmEvent_Destroy(advEvent_);
    if (queue_ != 0) zoxqmQueue_Destroy(queue_);
  }
  VcSide(const VcSide&) = delete;
  VcSide& operator=(const VcSide&) = delete;

  bool ok() const { return ok_; }
  zoxqmTransport circuit() const { return circuit_; }
  zoxqmQueue queue() const { return queue_; }

  long Received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }
  long Bad() {
    std::lock_guard<std::mutex> g(mu_);
    return bad_;
  }
  std::string FirstBad() {
    std::lock_guard<std::mutex> g(mu_);
    return firstBad_;
  }
  // The last n received of stream s, 0 for none.
  long Last(int s) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = last_.find(s);
    return it == last_.end() ? 0 : it->second;
  }
  bool WaitReceived(long n, double seconds = 120) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::duration<double>(seconds), [&] { return received_ >= n; });
  }
  std::vector<Advisory> Advisories() {
    std::lock_guard<std::mutex> g(mu_);
    return advisories_;
  }
  // Waits until an advisory whose subject ends with `tail` came; it, or an
  // empty one with subject "" after `seconds`.
  Advisory WaitAdvisory(const std::string& tail, double seconds = 60) {
    std::unique_lock<std::mutex> g(mu_);
    Advisory found;
    cv_.wait_for(g, std::chrono::duration<double>(seconds), [&] {
      for (const Advisory& a : advisories_)
        if (a.subject.size() >= tail.size() &&
            a.subject.compare(a.subject.size() - tail.size(), tail.size(), tail) == 0) {
          found = a;
          return true;
        }
      return false;
    });
    return found;
  }
  size_t CountAdvisories(const std::string& subject) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const Advisory& a : advisories_) n += a.subject == subject ? 1 : 0;
    return n;
  }

 private:
  static std::string Text(zoxqmMsg m, const char* name) {
    const char* s = nullptr;
    return zoxqmMsg_GetStringEx(m, name, &s, 0) == ZOXQM_OK && s != nullptr ? s : "";
  }
  static void OnAdvisory(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<VcSide*>(closure);
    const char* subject = nullptr;
    zoxqmMsg_GetSendSubject(m, &subject);
    Advisory a{subject != nullptr ? subject : "", Text(m, "ADV_DESC")};
    if (self->onAdvisory_) self->onAdvisory_(a);
    std::lock_guard<std::mutex> g(self->mu_);
    self->advisories_.push_back(a);
    self->cv_.notify_all();
  }
  // Why message m is not the one expected, "" when it is.
  static std::string Check(zoxqmMsg m, long last, int* stream, long* number) {
    zoxqm_i32 s = -1;
    zoxqm_i64 n = -1;
    if (zoxqmMsg_GetI32Ex(m, "s", &s, 0) != ZOXQM_OK ||
        zoxqmMsg_GetI64Ex(m, "n", &n, 0) != ZOXQM_OK)
      return "no s or n";
    *stream = s;
    *number = n;
    if (n != last + 1)
      return "stream " + std::to_string(s) + ": " + std::to_string(n) + " after " +
             std::to_string(last);
    const char* subject = nullptr;
    const char* reply = nullptr;
    zoxqmMsg_GetSendSubject(m, &subject);
    zoxqmMsg_GetReplySubject(m, &reply);
    if (subject == nullptr || StreamSubject(s, n) != subject)
      return "subject of " + std::to_string(n);
    if (StreamReply(s, n) != (reply != nullptr ? reply : ""))
      return "reply of " + std::to_string(n);
    const void* pad = nullptr;
    zoxqm_u32 size = 0;
    if (zoxqmMsg_GetOpaqueEx(m, "pad", &pad, &size, 0) != ZOXQM_OK) return "no pad";
    const auto* b = static_cast<const unsigned char*>(pad);
    for (zoxqm_u32 i = 0; i < size; ++i)
      if (b[i] != PadByte(s, n, i)) return "pad of " + std::to_string(n);
    return "";
  }
  static void OnData(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<VcSide*>(closure);
    zoxqm_i32 s = -1;
    (void)zoxqmMsg_GetI32Ex(m, "s", &s, 0);
    long last = 0;
    {
      std::lock_guard<std::mutex> g(self->mu_);
      last = self->last_[s];
    }
    int stream = -1;
    long n = -1;
    const std::string why = Check(m, last, &stream, &n);
    std::lock_guard<std::mutex> g(self->mu_);
    ++self->received_;
    if (!why.empty()) {
      if (self->bad_++ == 0) self->firstBad_ = why;
    }
    if (stream >= 0) self->last_[stream] = n;
    self->cv_.notify_all();
  }

  zoxqmTransport circuit_;
  std::function<void(const Advisory&)> onAdvisory_;
  bool ok_ = false;
  zoxqmQueue queue_ = 0;
  zoxqmDispatcher dispatcher_ = 0;
  zoxqmEvent advEvent_ = 0, dataEvent_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  long received_ = 0, bad_ = 0;
  std::string firstBad_;
  std::map<int, long> last_;
  std::vector<Advisory> advisories_;
};

}  // namespace qmtest
