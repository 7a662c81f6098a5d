// A process killed (SIGKILL) in the middle of a long run of record-store
// changes, with or without write failures: after reopening, every change
// acknowledged before the kill is there with its data, every record the
// store lists can be read, and nothing deleted comes back. The writer runs
// in a child process and reports each change over a pipe once the store call
// has returned. Shared by the short crash test and its long (slow) form;
// include it from one test program only (it replaces pwrite and fallocate
// for the program). The rounds run on a store that writes with positioned
// writes or (mapped) through a shared mapping of the file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libqm/store/dr.h"
#include "libqm/store/dr_internal.hpp"
#include "libqm/store/dr_testkit.hpp"
#include "qm_test.hpp"

namespace drcrash {

// Write failures for the failing-disk rounds: about one write in gFailOneIn
// reaches the file and still reports an error (as a device that takes the
// data and then reports EIO or ENOSPC).
inline int gFailOneIn = 0;
// The writer's log of store calls and file writes (-1: none).
inline int gLogFd = -1;

inline void LogWrite(const char* what, size_t n, off_t off) {
  if (gLogFd < 0) return;
  char line[96];
  const int len =
      std::snprintf(line, sizeof line, "  %s %lld+%zu\n", what, static_cast<long long>(off), n);
  (void)!write(gLogFd, line, static_cast<size_t>(len));
}

}  // namespace drcrash

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (drcrash::gFailOneIn > 0 && rand() % drcrash::gFailOneIn == 0) {
    drcrash::LogWrite("failing write", n, off);
    syscall(SYS_pwrite64, fd, buf, n, off);
    errno = ENOSPC;
    return -1;
  }
  drcrash::LogWrite("write", n, off);
  return syscall(SYS_pwrite64, fd, buf, n, off);
}

// A mapped store allocates the blocks it maps; a failed allocation (a full
// disk) keeps those blocks to positioned writes.
extern "C" int fallocate(int fd, int mode, off_t off, off_t len) {
  if (drcrash::gFailOneIn > 0 && rand() % drcrash::gFailOneIn == 0) {
    drcrash::LogWrite("failing allocation", static_cast<size_t>(len), off);
    errno = ENOSPC;
    return -1;
  }
  drcrash::LogWrite("allocation", static_cast<size_t>(len), off);
  return static_cast<int>(syscall(SYS_fallocate, fd, mode, off, len));
}

namespace drcrash {

enum Kind : zoxqm_u32 {
  kDone,          // the change is acknowledged
  kFailed,        // the call failed: the change may or may not have landed
  kLazy,          // lazily deleted: may be found again with its last data
  kFailedAppend,  // an append failed: its placeholder may have landed
  kFound,         // found by the writer when it (re)opened the store
};

// The version of a deleted record.
inline constexpr zoxqm_u64 kGone = ~zoxqm_u64{0};

struct Ack {
  zoxqm_u64 id;
  zoxqm_u64 version;  // kGone: deleted
  zoxqm_u32 kind;
};

// Version 0 of a record is the placeholder its append writes before the
// record is rewritten with data naming its id.
inline std::string Payload(zoxqm_u64 id, zoxqm_u64 version) {
  if (version == 0) id = 0;
  std::string s = "id:" + std::to_string(id) + " ver:" + std::to_string(version) + " ";
  const size_t len = 1 + (id * 131 + version * 977) % 2600;
  for (size_t i = 0; s.size() < len; ++i)
    s.push_back(static_cast<char>('a' + (id + version + i) % 26));
  return s;
}

inline zoxqm_u64 VersionOf(const std::string& data) {
  const size_t at = data.find(" ver:");
  return at == std::string::npos ? 0 : std::strtoull(data.c_str() + at + 5, nullptr, 10);
}

inline void* CollectIds(_zoxqmDr, zoxqm_u64 id, zoxqm_u32, zoxqm_u32, void* out) {
  static_cast<std::vector<zoxqm_u64>*>(out)->push_back(id);
  return nullptr;
}

inline std::string Read(_zoxqmDr dr, zoxqm_u64 id, zoxqm_status* s) {
  zoxqm_u32 size = 0;
  if (_zoxqmDr_DescribeId(dr, id, &size, nullptr) != ZOXQM_OK) {
    *s = ZOXQM_NOT_FOUND;
    return {};
  }
  std::string buf(size, '\0');
  *s = _zoxqmDr_Get(dr, id, buf.data(), size);
  return buf;
}

// The writer: changes the store until it is killed, reporting each change.
class Writer {
 public:
  // log: a file descriptor that gets one line per store call before it is
  // made (unbuffered, so the call in flight at the kill is the last line).
  Writer(const std::string& path, int fd, int log, unsigned seed, bool faults, bool mapped)
      : path_(path), fd_(fd), log_(log), faults_(faults), mapped_(mapped) {
    srand(seed);
    gLogFd = log;
  }

  [[noreturn]] void Run() {
    OpenStore();
    for (;;) {
      const int op = rand() % 100;
      if (live_.size() < 40 || op < 10) {
        Append();
      } else if (op < 18) {
        Delete(Pick());
      } else if (op < 22) {
        const zoxqm_u64 id = Pick();
        Log("lazy", id);
        if (_zoxqmDr_LazyDelete(dr_, id) != ZOXQM_OK) _exit(6);
        Send({id, live_[id], kLazy});
        live_.erase(id);
      } else if (op < 30) {
        Batch();
      } else if (op < 32) {
        // Truncation, sometimes keeping a minimum length.
        // Injected write failures may refuse these; the store stays whole.
        const zoxqm_u64 min = rand() % 2 ? 0 : 4096u * (rand() % 256);
        Log("truncate", 0, min);
        (void)_zoxqmDr_SetMinTruncSize(dr_, min);
        (void)_zoxqmDr_Truncate(dr_);
      } else if (op < 33) {
        gFailOneIn = 0;
        Log("close");
        (void)_zoxqmDr_Close(dr_);  // the reopen is what is checked
        OpenStore();
      } else {
        Update(Pick());
      }
    }
  }

 private:
  void OpenStore() {
    gFailOneIn = 0;
    Log("open");
    const zoxqm_u32 flags = ZOXQM_DR_CREATE | (mapped_ ? ZOXQM_DR_MAPPED : 0u);
    if (_zoxqmDr_Open(&dr_, path_.c_str(), flags) != ZOXQM_OK) _exit(2);
    live_.clear();
    std::vector<zoxqm_u64> ids;
    if (_zoxqmDr_Scan(dr_, CollectIds, &ids) != ZOXQM_OK) _exit(2);
    for (zoxqm_u64 id : ids) {
      zoxqm_status s;
      const std::string data = Read(dr_, id, &s);
      if (s != ZOXQM_OK) _exit(3);
      live_[id] = VersionOf(data);
      Send({id, live_[id], kFound});
    }
    if (faults_) gFailOneIn = 20;
  }
  void Log(const char* what, zoxqm_u64 id = 0, zoxqm_u64 v = 0) {
    char line[96];
    const int n =
        std::snprintf(line, sizeof line, "%s %llu %llu\n", what,
                      static_cast<unsigned long long>(id), static_cast<unsigned long long>(v));
    (void)!write(log_, line, static_cast<size_t>(n));
  }
  void Send(const Ack& ack) {
    if (write(fd_, &ack, sizeof ack) != sizeof ack) _exit(8);
  }
  zoxqm_u64 Pick() {
    auto it = live_.begin();
    std::advance(it, rand() % live_.size());
    return it->first;
  }
  void Append() {
    zoxqm_u64 id = 0;
    const std::string probe = Payload(0, 0);
    // The id the append takes: a failed one may still land under it, and
    // after a reopen that no longer sees a deleted id that id is given out
    // again.
    const zoxqm_u64 tried = dr_->nextId;
    Log("append", tried);
    if (_zoxqmDr_Append(dr_, &id, probe.data(), static_cast<zoxqm_u32>(probe.size()), 1) !=
        ZOXQM_OK) {
      Send({tried, 0, kFailedAppend});
      return;
    }
    Send({id, 0, kDone});
    live_[id] = 0;
    Update(id);
  }
  void Update(zoxqm_u64 id) {
    const zoxqm_u64 v = live_[id] + 1;
    const std::string data = Payload(id, v);
    Log("update", id, v);
    if (_zoxqmDr_Update(dr_, id, data.data(), static_cast<zoxqm_u32>(data.size())) != ZOXQM_OK) {
      Send({id, v, kFailed});
      return;
    }
    live_[id] = v;
    Send({id, v, kDone});
  }
  void Delete(zoxqm_u64 id) {
    // A failed delete may have left its delete record: the id is given up.
    Log("delete", id);
    const zoxqm_status s = _zoxqmDr_Delete(dr_, id);
    Send({id, kGone, s == ZOXQM_OK ? kDone : kFailed});
    live_.erase(id);
  }
  // A few updates and deletes of distinct records in one batch.
  void Batch() {
    std::map<zoxqm_u64, zoxqm_u64> changes;  // id -> new version or kGone
    const int n = 2 + rand() % 4;            // at most kMaxInFlight
    zoxqm_u32 bytes = 0;
    for (int i = 0; i < n; ++i) {
      const zoxqm_u64 id = Pick();
      const zoxqm_u64 v = rand() % 5 == 0 ? kGone : live_[id] + 1;
      changes[id] = v;
      if (v != kGone) bytes += static_cast<zoxqm_u32>(Payload(id, v).size());
    }
    Log("begin", changes.size(), bytes);
    if (_zoxqmDr_BeginBatch(dr_, static_cast<zoxqm_u32>(changes.size()), bytes) != ZOXQM_OK) return;
    for (const auto& [id, v] : changes) {
      Log(v == kGone ? " delete" : " update", id, v == kGone ? 0 : v);
      const std::string data = v == kGone ? std::string() : Payload(id, v);
      const zoxqm_status s =
          v == kGone ? _zoxqmDr_Delete(dr_, id)
                     : _zoxqmDr_Update(dr_, id, data.data(), static_cast<zoxqm_u32>(data.size()));
      if (s != ZOXQM_OK) _exit(9);
    }
    Log("end");
    const bool ok = _zoxqmDr_EndBatch(dr_) == ZOXQM_OK;
    for (const auto& [id, v] : changes) {
      Send({id, v, ok ? kDone : kFailed});
      if (v == kGone) {
        live_.erase(id);
      } else if (ok) {
        live_[id] = v;
      }
    }
  }

  std::string path_;
  int fd_;
  int log_;
  bool faults_;
  bool mapped_;
  _zoxqmDr dr_ = nullptr;
  std::map<zoxqm_u64, zoxqm_u64> live_;  // id -> version
};

// Reads one ack, waiting at most 30 s; false at end of stream.
inline bool ReadAck(int fd, Ack* ack) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 30000) <= 0) return false;
  return read(fd, ack, sizeof *ack) == sizeof *ack;
}

// What the test knows of one id.
struct Known {
  zoxqm_u64 version = kGone;     // last acknowledged
  bool lazy = false;             // lazily deleted: may be found again (at most `version`)
  std::vector<zoxqm_u64> maybe;  // what failed changes since may have left

  bool Allows(zoxqm_u64 v) const {
    if (v == version || (lazy && (v == kGone || v <= version))) return true;
    for (zoxqm_u64 m : maybe) {
      if (m == v) return true;
    }
    return false;
  }
};

// Each id's reports, for the message of a failure.
using History = std::map<zoxqm_u64, std::string>;

inline void Apply(std::map<zoxqm_u64, Known>& model, History& history, const Ack& ack,
                  bool* unknownAllowed) {
  if (ack.kind == kFailedAppend) *unknownAllowed = true;
  static const char* const kKinds[] = {"", "failed ", "lazy ", "failed append ", "found "};
  history[ack.id] += std::string(" ") + kKinds[ack.kind] +
                     (ack.version == kGone ? "del" : std::to_string(ack.version));
  Known& k = model[ack.id];
  switch (ack.kind) {
    case kDone:
      k = Known{ack.version, false, {}};
      break;
    case kFailed:
    case kFailedAppend:
      k.maybe.push_back(ack.version);
      break;
    case kLazy:
      k.lazy = true;
      break;
    case kFound:
      // What a reopen inside the round found must be allowed, as after a
      // kill (nothing was in flight then).
      EXPECT_TRUE(k.Allows(ack.version) || (k.version == kGone && *unknownAllowed))
          << "id " << ack.id << " found at a reopen with version " << ack.version
          << "; reports:" << history[ack.id];
      k = Known{ack.version, false, {}};
      break;
  }
}

// Runs `rounds` kill rounds on one file; with faults, writes (and, mapped,
// allocations) fail at random while the writer runs.
inline void KillRounds(int rounds, bool faults, bool mapped = false) {
  drtest::TempDir dir;
  const std::string path = dir.File("crash.dr");
  const std::string before = dir.File("round-start.dr");
  const std::string logPath = dir.File("writer.log");
  const std::string afterKill = dir.File("after-kill.dr");
  const unsigned seed = static_cast<unsigned>(testing::UnitTest::GetInstance()->random_seed());
  std::printf("seed %u (--gtest_random_seed=%u repeats the rounds)\n", seed, seed);
  // A failing round leaves its starting file, the file after the kill and
  // the writer's log of calls and writes in DRCRASH_KEEP (or /tmp).
  const auto keep = [&](int round) {
    const char* env = std::getenv("DRCRASH_KEEP");
    const std::filesystem::path to =
        std::filesystem::path(env ? env : "/tmp") /
        ("drcrash-" + std::to_string(seed) + "-" + std::to_string(round));
    std::error_code ec;
    std::filesystem::create_directories(to, ec);
    const auto opt = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(before, to / "round-start.dr", opt, ec);
    std::filesystem::copy_file(afterKill, to / "after-kill.dr", opt, ec);
    std::filesystem::copy_file(logPath, to / "writer.log", opt, ec);
    std::printf("failing round %d (writer seed %u) kept in %s\n", round, seed * 31 + round,
                to.c_str());
  };
  std::map<zoxqm_u64, Known> model;
  History history;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    {
      std::error_code ec;
      if (std::filesystem::exists(path)) {
        std::filesystem::copy_file(path, before, std::filesystem::copy_options::overwrite_existing,
                                   ec);
      } else {
        std::filesystem::remove(before, ec);
      }
    }
    const int log =
        ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Writer(path, fds[1], log, seed * 31 + round, faults, mapped).Run();
    }
    close(log);
    struct KeepOnFailure {
      std::function<void()> keep;
      ~KeepOnFailure() {
        if (testing::Test::HasFailure()) keep();
      }
    } keepOnFailure{[&keep, round] { keep(round); }};
    close(fds[1]);
    const int target = 100 + static_cast<int>((seed + round * 7919) % 700);
    bool unknownAllowed = false;
    Ack ack;
    for (int n = 0; n < target; ++n) {
      if (!ReadAck(fds[0], &ack)) {
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        close(fds[0]);
        FAIL() << "writer stopped after " << n << " changes: "
               << (WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st))
                                 : "signal " + std::to_string(WTERMSIG(st)));
      }
      Apply(model, history, ack, &unknownAllowed);
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // Acks already in the pipe were given before the kill.
    while (ReadAck(fds[0], &ack)) Apply(model, history, ack, &unknownAllowed);
    for (auto& [id, h] : history) h += " |";
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    {
      std::error_code ec;
      std::filesystem::copy_file(path, afterKill, std::filesystem::copy_options::overwrite_existing,
                                 ec);
    }

    _zoxqmDr dr = nullptr;
    ASSERT_QM_OK(_zoxqmDr_Open(&dr, path.c_str(), 0));
    // Every listed record can be read and is one the writer made.
    std::vector<zoxqm_u64> listed;
    ASSERT_QM_OK(_zoxqmDr_Scan(dr, CollectIds, &listed));
    std::map<zoxqm_u64, zoxqm_u64> found;
    int unexpected = 0;  // ids not reported: the append in flight, failed appends
    for (zoxqm_u64 id : listed) {
      zoxqm_status s;
      const std::string data = Read(dr, id, &s);
      ASSERT_EQ(s, ZOXQM_OK) << "listed id " << id << " cannot be read";
      const zoxqm_u64 got = VersionOf(data);
      ASSERT_EQ(data, Payload(id, got)) << "id " << id;
      found[id] = got;
      if (!model.count(id)) {
        EXPECT_LE(got, 1u) << "id " << id;
        ++unexpected;
      }
    }
    if (!unknownAllowed) {
      EXPECT_LE(unexpected, 1);
    }
    // In flight at the kill: one change, or one batch of them.
    constexpr int kMaxInFlight = 5;
    int unacknowledged = 0;
    for (auto& [id, k] : model) {
      const auto f = found.find(id);
      const bool present = f != found.end();
      const zoxqm_u64 got = present ? f->second : kGone;
      // Allowed: the acknowledged state, a lazily deleted record gone or
      // back (in its last version or an older copy that was never
      // overwritten), a failed change landed, or the change in flight (one version
      // on, or a delete).
      bool ok = k.Allows(got);
      if (!ok && k.version != kGone && (!present || got == k.version + 1)) {
        ok = true;
        ++unacknowledged;
      }
      const auto name = [](zoxqm_u64 v) {
        return v == kGone ? std::string("deleted") : "version " + std::to_string(v);
      };
      EXPECT_TRUE(ok) << "id " << id << ": acknowledged " << name(k.version)
                      << (k.lazy ? " (lazily deleted)" : "")
                      << (k.maybe.empty() ? "" : " (after failed changes)") << ", found "
                      << name(got) << "; reports:" << history[id];
      k = Known{got, false, {}};
    }
    for (const auto& [id, v] : found) {
      if (!model.count(id)) model[id] = Known{v, false, {}};
    }
    if (!faults) {
      EXPECT_LE(unacknowledged, kMaxInFlight);
    }
    ASSERT_QM_OK(_zoxqmDr_Close(dr));
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace drcrash
