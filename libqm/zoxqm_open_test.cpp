// ctest-labels: unit concurrency
// Library open and close: counted opens, what the last close destroys, ids
// counting on across a close.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/rt_testing.hpp"
#include "zoxqm/library.h"

namespace {

using namespace zoxqm::rt::testing;

// A trace file that cannot be opened at once (a FIFO nobody reads) leaves
// tracing off with a log line; the open neither waits nor fails. Run in a
// child, whose environment and hang stay its own.
TEST(LibraryOpenTest, ATraceFileThatCannotBeOpenedAtOnceLeavesTracingOff) {
  char dir[] = "/tmp/zoxqm-trace-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/trace.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], 2);
    setenv("_QM_TRACING_MODULES", "ZOXQM", 1);
    setenv("_QM_TRACING_FILE", fifo.c_str(), 1);
    const zoxqm_status s = zoxqm_Open();
    _exit(s == ZOXQM_OK && zoxqm_Close() == ZOXQM_OK ? 0 : 1);
  }
  close(err[1]);
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::string log;
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
  close(err[0]);
  std::filesystem::remove_all(dir);
  ASSERT_NE(done, 0) << "zoxqm_Open waited for the trace file";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(log.find(fifo), std::string::npos) << log;
}

TEST(LibraryOpenTest, OpensAreCounted) {
  EXPECT_QM_STATUS(zoxqm_Close(), ZOXQM_NOT_INITIALIZED);
  ASSERT_QM_OK(zoxqm_Open());
  ASSERT_QM_OK(zoxqm_Open());
  ASSERT_QM_OK(zoxqm_Close());
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));  // still open
  ASSERT_QM_OK(zoxqm_Close());
  EXPECT_QM_STATUS(zoxqm_Close(), ZOXQM_NOT_INITIALIZED);
  zoxqm_u32 n = 0;
  EXPECT_QM_STATUS(zoxqmQueue_GetCount(q, &n), ZOXQM_INVALID_QUEUE);
}

TEST(LibraryOpenTest, CallsNeedAnOpenLibrary) {
  zoxqmQueue q = 0;
  zoxqmQueueGroup g = 0;
  zoxqmEvent ev = 0;
  struct Case {
    const char* name;
    zoxqm_status got;
  } cases[] = {
      // The open check comes before every argument check.
      {"queue create", zoxqmQueue_Create(nullptr)},
      {"poll queue create", _zoxqmPollQueue_Create(&q)},
      {"group create", zoxqmQueueGroup_Create(&g)},
      {"group add", zoxqmQueueGroup_Add(0, 0)},
      {"group remove", zoxqmQueueGroup_Remove(0, 0)},
      {"group priority", zoxqmQueueGroup_ChangeQueuePriority(0, 0)},
      {"timer", zoxqmEvent_CreateTimer(nullptr, 0, nullptr, -1, nullptr)},
      {"io", zoxqmEvent_CreateIO(nullptr, 0, nullptr, -1, ZOXQM_IO_READ, nullptr)},
      {"listener", zoxqmEvent_CreateListener(&ev, 1, nullptr, 10, "A", nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, ZOXQM_NOT_INITIALIZED);
  }
}

TEST(LibraryOpenTest, LastCloseDestroysEverythingAndIdsCountOn) {
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  zoxqmQueueGroup g = 0;
  ASSERT_QM_OK(zoxqmQueueGroup_Create(&g));
  ASSERT_QM_OK(zoxqmQueueGroup_Add(g, q));
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, q, NoopCallback, 1, nullptr));
  const zoxqmEvent listener = MakeListener(1);
  for (int i = 0; i < 3; ++i) ASSERT_QM_OK(Deliver(listener, NewMsg()));
  ASSERT_QM_OK(Fire(timer));
  ASSERT_QM_OK(zoxqm_Close());

  ASSERT_QM_OK(zoxqm_Open());
  zoxqmEventType type;
  EXPECT_QM_STATUS(zoxqmEvent_GetType(timer, &type), ZOXQM_INVALID_EVENT);
  EXPECT_QM_STATUS(zoxqmEvent_GetType(listener, &type), ZOXQM_INVALID_EVENT);
  EXPECT_QM_STATUS(zoxqmQueueGroup_Add(g, 1), ZOXQM_INVALID_QUEUE_GROUP);
  zoxqm_u32 n = 7;
  ASSERT_QM_OK(zoxqmQueue_GetCount(1, &n));  // a new, empty default queue
  EXPECT_EQ(n, 0u);
  zoxqmQueue after = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&after));
  EXPECT_GT(after, listener);
  ASSERT_QM_OK(zoxqm_Close());
}

TEST(LibraryOpenTest, CloseDestroysEventsOnlyAfterRunningCallbacksReturn) {
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, q, NoopCallback, 1, nullptr));
  void* p = nullptr;
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(q, ZOXQM_OBJ_QUEUE, &p, ZOXQM_FALSE, 0));
  auto* rec = static_cast<_zoxqmQueue>(p);
  _zoxqmMutex_Lock(rec->consLock);
  rec->callback_count = 1;  // a dispatcher is inside a callback of q
  _zoxqmMutex_Unlock(rec->consLock);

  ASSERT_QM_OK(zoxqm_Close());
  // The queue is gone but its callback has not returned: the timer stays.
  ASSERT_QM_OK(_zoxqmObjectId_Verify(timer, ZOXQM_OBJ_EVENT));

  // The dispatcher returns from the callback and runs the stored completion.
  _zoxqmMutex_Lock(rec->consLock);
  rec->callback_count = 0;
  const zoxqmQueueOnComplete done = rec->completeCB;
  void* arg = rec->arg;
  _zoxqmMutex_Unlock(rec->consLock);
  ASSERT_NE(done, nullptr);
  done(q, arg);
  EXPECT_QM_STATUS(_zoxqmObjectId_Verify(timer, ZOXQM_OBJ_EVENT), ZOXQM_NOT_FOUND);
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_FALSE);
}

}  // namespace
