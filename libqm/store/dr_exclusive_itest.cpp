// ctest-labels: integration
// The store's exclusive open between processes: a store is refused while
// another handle (here or in another process) has it, and the refusal goes
// with the handle or the process that held it, even when the process's
// memory, and so the mapping a store writes through, outlives it.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "libqm/store/dr.h"
#include "libqm/store/dr_internal.hpp"
#include "libqm/store/dr_testkit.hpp"
#include "qm_test.hpp"

namespace {

using drtest::TempDir;

constexpr int kRecords = 20;

std::string Payload(int i) { return "record " + std::to_string(i) + std::string(300, 'x'); }

// Appends the records; false when one fails.
bool Fill(_zoxqmDr dr) {
  for (int i = 0; i < kRecords; ++i) {
    const std::string d = Payload(i);
    zoxqm_u64 id = 0;
    if (_zoxqmDr_Append(dr, &id, d.data(), static_cast<zoxqm_u32>(d.size()), 7) != ZOXQM_OK)
      return false;
  }
  return true;
}

// Opens the store at path and checks it holds exactly the records of Fill.
void ExpectFilled(const std::string& path) {
  _zoxqmDr dr = nullptr;
  ASSERT_QM_OK(_zoxqmDr_Open(&dr, path.c_str(), 0));
  std::vector<std::string> found;
  for (zoxqm_u64 id = 256; id < 256 + kRecords; ++id) {
    zoxqm_u32 size = 0;
    if (_zoxqmDr_DescribeId(dr, id, &size, nullptr) != ZOXQM_OK) continue;
    std::string d(size, '\0');
    if (_zoxqmDr_Get(dr, id, d.data(), size) == ZOXQM_OK) found.push_back(d);
  }
  EXPECT_QM_OK(_zoxqmDr_Close(dr));
  ASSERT_EQ(found.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(found[i], Payload(i));
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// The status of a store open of path in a forked child (a new process,
// holding nothing of this one's store); `forget` is this process's open
// handle, whose path the child drops from its copy of the in-process
// registry, so that only what other processes see decides.
zoxqm_status OpenElsewhere(const std::string& path, _zoxqmDr forget) {
  const pid_t pid = fork();
  if (pid < 0) return ZOXQM_INIT_FAILURE;
  if (pid == 0) {
    if (forget != nullptr) (void)_zoxqmFile_Lock(forget->fh, 0);
    _zoxqmDr dr = nullptr;
    _exit(static_cast<int>(_zoxqmDr_Open(&dr, path.c_str(), 0)));
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return ZOXQM_INIT_FAILURE;
  return static_cast<zoxqm_status>(WEXITSTATUS(st));
}

// The exclusive open inside the process and between processes, for each
// way the store writes: refused while open, free again after the close,
// and nothing of the handle (descriptors of the mapping) left behind.
TEST(DrExclusive, RefusedWhileOpenAndFreeAfterTheClose) {
  const struct {
    const char* name;
    zoxqm_u32 flags;
    bool mapped;
  } cases[] = {
      {"positioned writes", 0, false},
      {"mapped", ZOXQM_DR_MAPPED, true},
      {"mapped but synchronous", ZOXQM_DR_MAPPED | ZOXQM_DR_SYNC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("store.dr");
    const int before = OpenDescriptors();
    _zoxqmDr dr = nullptr;
    ASSERT_QM_OK(_zoxqmDr_Open(&dr, path.c_str(), ZOXQM_DR_CREATE | c.flags));
    EXPECT_EQ(dr->map != nullptr, c.mapped);
    ASSERT_TRUE(Fill(dr));
    _zoxqmDr second = nullptr;
    EXPECT_QM_STATUS(_zoxqmDr_Open(&second, path.c_str(), 0), ZOXQM_NOT_PERMITTED);
    EXPECT_QM_STATUS(OpenElsewhere(path, dr), ZOXQM_NOT_PERMITTED);
    // The refused opens left the handle as it was.
    ASSERT_TRUE(Fill(dr));
    ASSERT_QM_OK(_zoxqmDr_Close(dr));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_QM_OK(OpenElsewhere(path, nullptr));
    ASSERT_QM_OK(_zoxqmDr_Open(&dr, path.c_str(), c.flags));
    EXPECT_QM_STATUS(OpenElsewhere(path, dr), ZOXQM_NOT_PERMITTED);
    ASSERT_QM_OK(_zoxqmDr_Close(dr));
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// Runs in a process that shares the store owner's memory but not its
// descriptor table: it closes its copy of the owner's descriptors (all
// but `ready`), says so on `ready`, and waits to be killed. Plain system
// calls only: it runs on the owner's thread data.
__attribute__((no_sanitize_address)) int HoldMemory(void* arg) {
  const auto ready = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  if (ready > 0) syscall(SYS_close_range, 0u, ready - 1, 0u);
  syscall(SYS_close_range, ready + 1, ~0u, 0u);
  const char c = 'h';
  syscall(SYS_write, ready, &c, 1);
  syscall(SYS_close, ready);
  for (;;) syscall(SYS_pause);
}

struct OwnerReport {
  pid_t holder;
  bool mapped;
};

// The store owner: opens the store mapped, fills it, starts a process
// holding its memory, reports and waits to be killed.
[[noreturn]] void StoreOwner(const std::string& path, int report) {
  _zoxqmDr dr = nullptr;
  if (_zoxqmDr_Open(&dr, path.c_str(), ZOXQM_DR_CREATE | ZOXQM_DR_MAPPED) != ZOXQM_OK) _exit(2);
  if (!Fill(dr)) _exit(3);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) _exit(4);
  constexpr size_t kStack = 256 * 1024;
  void* stack =
      mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) _exit(5);
  // A child of the test (CLONE_PARENT), which kills and reaps it.
  const pid_t holder =
      clone(HoldMemory, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_PARENT | SIGCHLD,
            reinterpret_cast<void*>(static_cast<uintptr_t>(ready[1])));
  if (holder < 0) _exit(6);
  close(ready[1]);
  char c;
  ssize_t n;
  do {
    n = read(ready[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  const OwnerReport r{holder, dr->map != nullptr};
  if (n != 1 || write(report, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(7);
  for (;;) pause();
}

bool MapsFile(pid_t pid, const std::string& file) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(file) != std::string::npos) return true;
  return false;
}

// A process killed with its store open, whose memory (and so the mapping
// the store wrote through) lives on in another process after it was
// reaped, as when a reader of its /proc files or a debugger holds it: the
// file is free for the program started again at once, with every record
// there.
TEST(DrExclusive, KilledOwnersFileIsFreeWhileItsMemoryLivesOn) {
  TempDir dir;
  const std::string path = dir.File("store.dr");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    close(fds[0]);
    StoreOwner(path, fds[1]);
  }
  close(fds[1]);
  OwnerReport r{};
  ssize_t n;
  do {
    n = read(fds[0], &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      int st;
      waitpid(pid, &st, 0);
    }
  } holder{n == sizeof r ? r.holder : 0}, ownerReap{owner};
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof r)) << "the owner stopped before its report";
  ASSERT_TRUE(r.mapped) << "the owner's store does not write through a mapping";

  ASSERT_EQ(kill(owner, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(waitpid(owner, &st, 0), owner);
  ownerReap.pid = 0;
  ASSERT_TRUE(WIFSIGNALED(st));
  // The owner is gone, its mapping of the store is not.
  ASSERT_TRUE(MapsFile(r.holder, "store.dr"));

  ExpectFilled(path);
}

// Without /proc the store cannot have the description of its own that it
// maps from: it opens all the same and writes with positioned writes.
TEST(DrExclusive, MappedStoreWithoutProcWritesWithoutTheMapping) {
  TempDir dir;
  const std::string path = dir.File("store.dr");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("none", "/proc", "tmpfs", 0, "size=16k") != 0)
      _exit(100);
    _zoxqmDr dr = nullptr;
    if (_zoxqmDr_Open(&dr, path.c_str(), ZOXQM_DR_CREATE | ZOXQM_DR_MAPPED) != ZOXQM_OK) _exit(1);
    if (dr->map != nullptr || dr->mapFd >= 0) _exit(2);
    if (!Fill(dr)) _exit(3);
    _exit(_zoxqmDr_Close(dr) == ZOXQM_OK ? 0 : 4);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 100) GTEST_SKIP() << "no private mount namespace here (needs root)";
  ASSERT_EQ(WEXITSTATUS(st), 0) << "1 open, 2 mapped, 3 write, 4 close failed";
  ExpectFilled(path);
}

}  // namespace
