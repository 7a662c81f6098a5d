// Test kit of the fault-tolerance tests in one process: members on the
// process transport, each on its own queue with a dispatcher, whose actions
// are recorded with the time they came; a recorder of what is said on a
// subject; and a look at a member's record.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libqmft/ft_member.hpp"
#include "qm_test.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/ft.h"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace ftest {

using Clock = std::chrono::steady_clock;

// Intervals short enough for quick tests and long enough that a loaded
// machine does not miss a heartbeat: heartbeat, preparation, activation.
struct Intervals {
  double hb = 0.1;
  double prep = 0.4;
  double act = 1.0;
};

struct Action {
  zoxqmftAction action;
  Clock::time_point at;
};

// A member on a queue of its own, dispatched by a library thread.
class Member {
 public:
  Member() = default;
  ~Member() { stop(); }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  zoxqm_status create(const std::string& group, zoxqm_u16 weight, zoxqm_u16 goal, Intervals iv = {},
                      zoxqmTransport transport = ZOXQM_PROCESS_TRANSPORT) {
    zoxqm_status s = zoxqmQueue_Create(&queue_);
    if (s == ZOXQM_OK) s = zoxqmDispatcher_CreateEx(&dispatcher_, queue_, -1);
    if (s != ZOXQM_OK) return s;
    created_ = Clock::now();
    return zoxqmftMember_Create(&id_, queue_, onAction, transport, group.c_str(), weight, goal,
                                iv.hb, iv.prep, iv.act, this);
  }
  // Destroys the member (when not done yet), the dispatcher and the queue.
  void stop() {
    if (id_ != 0) (void)zoxqmftMember_Destroy(id_);
    id_ = 0;
    silence();
    if (queue_ != 0) (void)zoxqmQueue_DestroyEx(queue_, nullptr, nullptr);
    queue_ = 0;
  }
  // Ends the dispatcher: the member hears nothing and says nothing more.
  void silence() {
    if (dispatcher_ != 0) (void)zoxqmDispatcher_Destroy(dispatcher_);
    dispatcher_ = 0;
  }
  // Whether the member's newest action is ACTIVATE.
  bool active() {
    std::lock_guard<std::mutex> hold(mu_);
    return !actions_.empty() && actions_.back().action == ZOXQMFT_ACTIVATE;
  }
  std::vector<zoxqmftAction> actions() {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<zoxqmftAction> out;
    for (const Action& a : actions_) out.push_back(a.action);
    return out;
  }
  // Waits until the member has had `count` actions; the count it had.
  size_t waitActions(size_t count, double seconds = 30) {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait_for(hold, std::chrono::duration<double>(seconds),
                 [&] { return actions_.size() >= count; });
    return actions_.size();
  }
  // Seconds from `from` to the index-th action (negative when missing).
  double secondsTo(size_t index, Clock::time_point from) {
    std::lock_guard<std::mutex> hold(mu_);
    if (index >= actions_.size()) return -1;
    return std::chrono::duration<double>(actions_[index].at - from).count();
  }
  Clock::time_point created() const { return created_; }
  zoxqmftMember id() const { return id_; }
  zoxqmQueue queue() const { return queue_; }
  // Forgets the id (the test destroyed the member itself).
  void forget() { id_ = 0; }

  // What a callback does besides recording (runs on the dispatcher).
  std::function<void(Member&, zoxqmftAction)> onEach;

 private:
  static void onAction(zoxqmftMember, const char*, zoxqmftAction action, void* closure) {
    Member* self = static_cast<Member*>(closure);
    {
      std::lock_guard<std::mutex> hold(self->mu_);
      self->actions_.push_back({action, Clock::now()});
    }
    self->cv_.notify_all();
    if (self->onEach) self->onEach(*self, action);
  }

  zoxqmQueue queue_ = 0;
  zoxqmDispatcher dispatcher_ = 0;
  zoxqmftMember id_ = 0;
  Clock::time_point created_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Action> actions_;
};

// Records the messages of one subject on the process transport: their
// send and reply subjects.
class Heard {
 public:
  explicit Heard(const std::string& subject, zoxqmTransport t = ZOXQM_PROCESS_TRANSPORT) {
    EXPECT_QM_OK(zoxqmQueue_Create(&queue_));
    EXPECT_QM_OK(zoxqmDispatcher_CreateEx(&dispatcher_, queue_, -1));
    EXPECT_QM_OK(zoxqmEvent_CreateListener(&listener_, queue_, onMsg, t, subject.c_str(), this));
  }
  ~Heard() {
    (void)zoxqmEvent_DestroyEx(listener_, nullptr);
    (void)zoxqmDispatcher_Destroy(dispatcher_);
    (void)zoxqmQueue_DestroyEx(queue_, nullptr, nullptr);
  }
  Heard(const Heard&) = delete;
  Heard& operator=(const Heard&) = delete;

  size_t count(const std::string& send = "") {
    std::lock_guard<std::mutex> hold(mu_);
    size_t n = 0;
    for (const auto& m : msgs_) n += send.empty() || m.first == send;
    return n;
  }
  bool waitCount(size_t n, const std::string& send = "", double seconds = 30) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_until(hold, end, [&] {
      size_t c = 0;
      for (const auto& m : msgs_) c += send.empty() || m.first == send;
      return c >= n;
    });
  }
  std::vector<std::pair<std::string, std::string>> messages() {
    std::lock_guard<std::mutex> hold(mu_);
    return msgs_;
  }

 private:
  static void onMsg(zoxqmEvent, zoxqmMsg msg, void* closure) {
    Heard* self = static_cast<Heard*>(closure);
    const char* send = nullptr;
    const char* reply = nullptr;
    (void)zoxqmMsg_GetSendSubject(msg, &send);
    (void)zoxqmMsg_GetReplySubject(msg, &reply);
    {
      std::lock_guard<std::mutex> hold(self->mu_);
      self->msgs_.emplace_back(send != nullptr ? send : "", reply != nullptr ? reply : "");
    }
    self->cv_.notify_all();
  }
  zoxqmQueue queue_ = 0;
  zoxqmDispatcher dispatcher_ = 0;
  zoxqmEvent listener_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> msgs_;
};

// Runs fn on the member's record under its lock; false for an unknown id.
template <typename Fn>
bool Peek(zoxqmftMember id, Fn fn) {
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_FT_MEMBER, &p, ZOXQM_TRUE, 0) != ZOXQM_OK) return false;
  fn(*static_cast<FtMember*>(p));
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  return true;
}

inline std::string InboxOf(zoxqmftMember id) {
  std::string name;
  Peek(id, [&](FtMember& m) { name = m.memberName; });
  return name;
}

// Waits for a condition on the member's record, checking every 10 ms.
template <typename Cond>
bool WaitRecord(zoxqmftMember id, Cond cond, double seconds = 30) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    bool held = false;
    Peek(id, [&](FtMember& m) { held = cond(m); });
    if (held) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until the member is out of its windows and counts `actives`
// active members.
inline bool WaitSettled(zoxqmftMember id, zoxqm_u32 actives, double seconds = 30) {
  return WaitRecord(
      id,
      [&](FtMember& m) {
        return m.initEndTimer == 0 && m.syncEndTimer == 0 && m.numActives == actives;
      },
      seconds);
}

// A protocol message as a peer (or a forger) sends it.
struct Forged {
  std::string subject;
  std::string reply;
  std::vector<std::pair<std::string, zoxqm_u32>> u32;
  std::vector<std::pair<std::string, std::string>> strings;
};

inline zoxqm_status Send(const Forged& f, zoxqmTransport t = ZOXQM_PROCESS_TRANSPORT) {
  zoxqmMsg msg = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&msg);
  if (s != ZOXQM_OK) return s;
  s = zoxqmMsg_SetSendSubject(msg, f.subject.c_str());
  if (s == ZOXQM_OK && !f.reply.empty()) s = zoxqmMsg_SetReplySubject(msg, f.reply.c_str());
  for (const auto& [name, v] : f.u32)
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(msg, name.c_str(), v, 0);
  for (const auto& [name, v] : f.strings)
    if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(msg, name.c_str(), v.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(t, msg);
  zoxqmMsg_Destroy(msg);
  return s;
}

// Parameters as a member of `iv` and `goal` sends them.
inline std::vector<std::pair<std::string, zoxqm_u32>> Params(zoxqm_u32 weight, zoxqm_u32 goal,
                                                             Intervals iv = {}) {
  return {{"WEIGHT", weight},
          {"MAX_ACTIVES", goal},
          {"HB_INTERVAL", static_cast<zoxqm_u32>(iv.hb * 1000)},
          {"PEND_INTERVAL", static_cast<zoxqm_u32>(iv.prep * 1000)},
          {"ACT_INTERVAL", static_cast<zoxqm_u32>(iv.act * 1000)}};
}

class OpenLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_QM_OK(zoxqm_Open()); }
  void TearDown() override { EXPECT_QM_OK(zoxqm_Close()); }
};

}  // namespace ftest
