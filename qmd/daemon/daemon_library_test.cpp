// ctest-labels: unit concurrency
// The daemon's form of the client library: the same library with the
// daemon's hooks installed, side by side with the application form in one
// process.
#include "qmd/daemon/daemon_library.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "daemon_peer.hpp"
#include "libqm/containers/buffer.h"
#include "libqm/containers/pool.h"
#include "libqm/platform/derror.h"
#include "libqm/transport/transport.h"
#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/udp/accumulator.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

// Installs the daemon's hooks for one test and takes them out again.
struct DaemonForm {
  // The empty lifecycle adds no start, shutdown or pool steps, but the other hooks and the STRING
  // decoder are the daemon's. Tests that open the library declare this first and close before it
  // goes out of scope.
  DaemonForm() { installDaemonLibraryHooks(DaemonLifecycle{}); }
  ~DaemonForm() { removeDaemonLibraryHooks(); }
};

// Asks for the head alone by passing no buffer. The head is the offset where the last write ended,
// and it may equal ZOXQM_LOG_RING_SIZE when a line ended exactly there.
zoxqm_u32 ringHead() {
  zoxqm_u32 head = 0;
  _zoxqmDerror_CopyLogBuffer(nullptr, &head);
  return head;
}

std::string ringBytes(zoxqm_u32 from, zoxqm_u32 length) {
  // The call copies the whole ring, so the buffer must have its full size even for a few bytes.
  // The range asked for must not cross the end; callers join two pieces for a wrapped line.
  std::vector<char> buf(ZOXQM_LOG_RING_SIZE);
  _zoxqmDerror_CopyLogBuffer(buf.data(), nullptr);
  return std::string(buf.data() + from, length);
}

TEST(DaemonLibrary, LogLineHasNoThreadNumberAndGoesToTheRing) {
  LogCapture capture;
  {
    DaemonForm daemon;
    // Taken before logging, because the line's place in the ring can only be told from the head it
    // started at.
    const zoxqm_u32 before = ringHead();
    _zoxqm_derror("plain %d", 1);
    const std::string line = capture.text();
    EXPECT_NE(line.find(": plain 1\n"), std::string::npos) << line;
    // Earlier output may have left the head near the end. A line that would wrap is not one
    // contiguous piece, so the comparison is left out then.
    if (before + line.size() <= ZOXQM_LOG_RING_SIZE) {
      EXPECT_EQ(ringBytes(before, static_cast<zoxqm_u32>(line.size())), line);
    }
  }
  // With a context: "[ctx]: " and nothing more in the daemon's form; the
  // application's form carries the thread number.
  auto withContext = [](const char* fmt, ...) {
    // The function under test takes a va_list, which only a variadic function can make, hence this
    // wrapper.
    va_list ap;
    va_start(ap, fmt);
    _zoxqm_vderror("ctx", fmt, ap);
    va_end(ap);
  };
  LogCapture daemonLine;
  {
    DaemonForm daemon;
    withContext("text");
  }
  EXPECT_NE(daemonLine.text().find(": [ctx]: text\n"), std::string::npos) << daemonLine.text();
  LogCapture applicationLine;
  // The daemon's hooks went out with the block above, so the same call now runs in the
  // application's form. The bracket right after the context opens the thread number.
  withContext("text");
  EXPECT_EQ(applicationLine.text().find("[ctx]: text"), std::string::npos);
  EXPECT_NE(applicationLine.text().find("[ctx]["), std::string::npos);
}

TEST(DaemonLibrary, LongLineIsCutWithItsLineEndKept) {
  DaemonForm daemon;
  LogCapture capture;
  // Longer than a log line may be, so that the cut must happen. The text loses characters and the
  // newline still gets the last byte, which makes the total exactly ZOXQM_LOG_RING_SIZE.
  const std::string big(6000, 'x');
  _zoxqm_derror("%s", big.c_str());
  const std::string text = capture.text();
  EXPECT_EQ(text.size(), size_t{ZOXQM_LOG_RING_SIZE});
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text[text.size() - 2], 'x');
}

TEST(DaemonLibrary, RingWrapsAtItsEnd) {
  DaemonForm daemon;
  LogCapture capture;
  // Fill up to exactly one line's length before the end.
  _zoxqm_derror("probe");
  // Later probes are taken to have this same length, which holds as long as the time in front has
  // a fixed width.
  const size_t lineLength = capture.text().size();  // "<time> : probe\n"
  zoxqm_u32 head = ringHead();
  // Moves the head to one line before the end, going round if it is already past that point. With
  // a ring of 1000, a head of 300 and a line of 40, the sum is 700 + 960 = 1660 and the fill 660,
  // which gives 960. Adding the ring size a second time keeps the unsigned sum from going below
  // zero.
  const size_t fill =
      (ZOXQM_LOG_RING_SIZE - head + ZOXQM_LOG_RING_SIZE - lineLength) % ZOXQM_LOG_RING_SIZE;
  const std::string filler(fill, '.');
  // Appended without a time or line end, so the head moves by exactly the filler's length.
  _zoxqm_appendToLogBuffer(filler.data(), filler.size());
  ASSERT_EQ(ringHead(), ZOXQM_LOG_RING_SIZE - lineLength);
  _zoxqm_derror("probe");
  EXPECT_EQ(ringHead(), ZOXQM_LOG_RING_SIZE) << "a line ending at the end leaves head there";
  _zoxqm_derror("probe");
  EXPECT_EQ(ringHead(), lineLength) << "the next line starts at the buffer's start";
  const std::string all = capture.text();
  EXPECT_EQ(ringBytes(0, static_cast<zoxqm_u32>(lineLength)), all.substr(all.size() - lineLength));
  // A line across the end: its first part at the end, the rest at the start.
  const std::string filler2(ZOXQM_LOG_RING_SIZE - lineLength - 3, '.');
  // The head stands at lineLength after the last probe, so this filler brings it to three bytes
  // before the end. The next probe then leaves three bytes there and the rest at the start.
  _zoxqm_appendToLogBuffer(filler2.data(), filler2.size());
  ASSERT_EQ(ringHead(), ZOXQM_LOG_RING_SIZE - 3);
  _zoxqm_derror("probe");
  EXPECT_EQ(ringHead(), lineLength - 3);
  const std::string last = capture.text().substr(capture.text().size() - lineLength);
  EXPECT_EQ(
      ringBytes(ZOXQM_LOG_RING_SIZE - 3, 3) + ringBytes(0, static_cast<zoxqm_u32>(lineLength - 3)),
      last);
}

TEST(DaemonLibrary, LargePoolBlocksAreMappedInTheDaemonOnly) {
  struct Row {
    const char* name;
    bool daemon;
    zoxqm_u32 chunksPerBlock;
    bool mapped;
  };
  // A block holds chunksPerBlock chunks of 64 bytes: 65536 x 64 is 4 MiB and 1024 x 64 is 64 KiB.
  // The last row repeats the first one's size without the hooks, which shows that size alone does
  // not cause mapping.
  const Row rows[] = {
      {"daemon, 4 MiB blocks", true, 65536, true},
      {"daemon, 64 KiB blocks", true, 1024, false},
      {"application, 4 MiB blocks", false, 65536, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Must come before the pool is made, since creation already allocates the first block that is
    // checked below.
    if (r.daemon) installDaemonLibraryHooks(DaemonLifecycle{});
    _zoxqmPool pool = _zoxqmPool_Create(r.chunksPerBlock, 64, 56, nullptr, nullptr, 1, 1);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(pool->blockListHead, nullptr);
    EXPECT_EQ(pool->blockListHead->mmaped != 0, r.mapped);
    void* chunk = _zoxqmPool_Get(pool);
    ASSERT_NE(chunk, nullptr);
    memset(chunk, 0xAB, 56);  // usable up to the block address at 56
    _zoxqmPool_Return(pool, chunk);
    _zoxqmPool_Destroy(pool);
    // Also runs for the application row, where it just sets the defaults again; each row thus
    // begins in the application's form.
    removeDaemonLibraryHooks();
  }
}

TEST(DaemonLibrary, EmptyStringIsRefusedByTheDaemonOnly) {
  // Header, then field "s" of type STRING with size 0.
  const unsigned char bytes[] = {0x00, 0x00, 0x00, 0x0D, 0x99, 0x55, 0xEE,
                                 0xAA, 0x02, 's',  0x00, 0x08, 0x00};
  const char* value = nullptr;
  {
    // The application's form reads the same bytes first, which proves that the later refusal is
    // due to the empty string and not to a malformed message.
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_CreateFromBytes(&m, bytes));
    EXPECT_QM_OK(zoxqmMsg_GetStringEx(m, "s", &value, 0));
    zoxqmMsg_Destroy(m);
  }
  DaemonForm daemon;
  zoxqmMsg m = nullptr;
  zoxqm_status s = zoxqmMsg_CreateFromBytes(&m, bytes);
  // Either step may refuse: decoding can happen while the message is made or when the field is
  // read. Only a message that was made is destroyed.
  if (s == ZOXQM_OK) {
    s = zoxqmMsg_GetStringEx(m, "s", &value, 0);
    zoxqmMsg_Destroy(m);
  }
  EXPECT_EQ(s, ZOXQM_CORRUPT_MSG);
}

TEST(DaemonLibrary, TransportIds) {
  DaemonForm daemon;
  ASSERT_QM_OK(zoxqm_Open());
  struct Row {
    const char* name;
    zoxqmTransport transport;
    zoxqm_status status;
  };
  // The first two ids name no transport and fail the lookup. The process transport exists but is
  // not a network one, so it gets the other status.
  const Row rows[] = {
      {"a queue id", ZOXQM_DEFAULT_QUEUE, ZOXQM_INVALID_TRANSPORT},
      {"an unknown id", 0x7FFFFF, ZOXQM_INVALID_TRANSPORT},
      {"the process transport", ZOXQM_PROCESS_TRANSPORT, ZOXQM_NOT_PERMITTED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Starts as a non-null text, so that null afterwards proves the call cleared it on failure.
    const char* id = "untouched";
    EXPECT_EQ(zoxqmTransport_GetDaemonId(r.transport, &id), r.status);
    EXPECT_EQ(id, nullptr);
    id = "untouched";
    // The library's internal name gives the daemon's answer too.
    EXPECT_EQ(_zoxqmTransport_GetDaemonId(r.transport, &id), r.status);
    zoxqm_u16 port = 7;
    EXPECT_EQ(_zoxqmTransport_GetSrcPort(r.transport, &port), r.status);
    EXPECT_EQ(_zoxqmTransport_GetCommId(r.transport, &port), r.status);
  }
  EXPECT_QM_OK(zoxqm_Close());
}

// Without the daemon's hooks the same calls give the application's answers.
TEST(DaemonLibrary, ApplicationFormHasNoTransportIds) {
  ASSERT_QM_OK(zoxqm_Open());
  const char* id = "untouched";
  EXPECT_EQ(_zoxqmTransport_GetDaemonId(ZOXQM_PROCESS_TRANSPORT, &id), ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(id, nullptr);
  // Starts at 7 so that the 0 checked below must have been written by the call.
  zoxqm_u16 commId = 7;
  EXPECT_QM_OK(_zoxqmTransport_GetCommId(ZOXQM_PROCESS_TRANSPORT, &commId));
  EXPECT_EQ(commId, 0);
  EXPECT_QM_OK(zoxqm_Close());
}

// Network transports without a daemon: the link's operations made to
// succeed without a connection, and its facts given by the test.
struct FakeLink {
  // Static because the reader is passed as a plain function pointer, so its lambda cannot capture
  // the object.
  static inline std::vector<std::pair<zoxqmTransport, DaemonConnectionFacts>> facts;
  _zoxqmNetworkOps ops{};
  FakeLink() {
    ops.create = [](_zoxqmTransport, const char*, const char*, const char*, char* session,
                    zoxqm_u32 size) {
      snprintf(session, size, "fake");
      return ZOXQM_OK;
    };
    ops.terminate = [](_zoxqmTransport) {};
    ops.destroy = [](struct __zoxqmNetwork*) {};
    // The library gets the address of a member, so this object must outlive the transports that
    // use it. The test destroys its transports and closes the library before the destructor runs.
    _zoxqmTransport_SetNetworkOps(&ops);
    setConnectionFactsReader([](zoxqmTransport t, DaemonConnectionFacts* out) {
      // A transport missing from the list has no facts, which connectionFacts turns into
      // ZOXQM_NOT_PERMITTED.
      for (const auto& [id, f] : facts)
        if (id == t) {
          *out = f;
          return true;
        }
      return false;
    });
  }
  ~FakeLink() {
    _zoxqmTransport_SetNetworkOps(nullptr);
    setConnectionFactsReader(nullptr);
    // The list is static and would otherwise carry its entries into the next FakeLink.
    facts.clear();
  }
};

TEST(DaemonLibrary, TransportIdsOfNetworkTransports) {
  DaemonForm daemon;
  ASSERT_QM_OK(zoxqm_Open());
  // Must stand before the first create, which would otherwise go through the real link and look
  // for a daemon.
  FakeLink link;
  zoxqmTransport current = 0, old = 0, unknown = 0;
  ASSERT_QM_OK(zoxqmTransport_Create(&current, nullptr, nullptr, nullptr));
  ASSERT_QM_OK(zoxqmTransport_Create(&old, nullptr, nullptr, nullptr));
  ASSERT_QM_OK(zoxqmTransport_Create(&unknown, nullptr, nullptr, nullptr));
  // Filled only now because the ids come from the creates above. Version 8.4 lies above the 8.2
  // limit and 8.1 below it, while the third transport gets no entry on purpose.
  FakeLink::facts = {{current, {8, 4, htonl(0x0A010203), htons(1234)}},
                     {old, {8, 1, htonl(0x0A010204), htons(99)}}};

  const char* id = nullptr;
  ASSERT_QM_OK(zoxqmTransport_GetDaemonId(current, &id));
  ASSERT_NE(id, nullptr);
  char pidText[16];
  snprintf(pidText, sizeof pidText, "%X", static_cast<unsigned>(getpid()));
  // Searching backwards from position 0 can match only there, so this tests the beginning of the
  // text. The time after the pid changes from run to run and is left unchecked.
  EXPECT_EQ(std::string(id).rfind(std::string("0A010203.DAEMON.") + pidText, 0), 0u) << id;
  free(const_cast<char*>(id));
  zoxqm_u16 port = 0;
  ASSERT_QM_OK(_zoxqmTransport_GetSrcPort(current, &port));
  EXPECT_EQ(port, htons(1234));
  port = 0;
  ASSERT_QM_OK(_zoxqmTransport_GetCommId(current, &port));
  EXPECT_EQ(port, htons(1234));

  // Set again to a non-null text, since success alone would not show that the call wrote a null
  // id.
  id = "untouched";
  EXPECT_QM_OK(zoxqmTransport_GetDaemonId(old, &id));  // a daemon older than 8.2
  EXPECT_EQ(id, nullptr);
  // The version limit concerns the id only; the port is still given for an older daemon.
  ASSERT_QM_OK(_zoxqmTransport_GetSrcPort(old, &port));
  EXPECT_EQ(port, htons(99));

  EXPECT_EQ(zoxqmTransport_GetDaemonId(unknown, &id), ZOXQM_NOT_PERMITTED) << "no connection facts";
  EXPECT_EQ(_zoxqmTransport_GetSrcPort(unknown, &port), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(_zoxqmTransport_GetCommId(unknown, &port), ZOXQM_NOT_PERMITTED);
  for (zoxqmTransport t : {current, old, unknown}) EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  EXPECT_QM_OK(zoxqm_Close());
}

// Without a test reader the facts are those of the transport's real link:
// the init reply of a daemon peer on loopback.
TEST(DaemonLibrary, TransportIdsComeFromTheDaemonLink) {
  DaemonForm daemon;
  zoxqm::testing::DaemonPeer peer;
  // Set before the peer starts, so that its init reply carries this number. It should come back as
  // htons(4321).
  peer.Configure([](auto& sc) { sc.cid = 4321; });
  ASSERT_TRUE(peer.StartTcp());
  ASSERT_QM_OK(zoxqm_Open());
  const std::string spec = "tcp:" + std::to_string(peer.port);
  zoxqmTransport t = 0;
  ASSERT_QM_OK(zoxqmTransport_Create(&t, "7500", nullptr, spec.c_str()));

  zoxqm_u16 port = 0;
  ASSERT_QM_OK(_zoxqmTransport_GetSrcPort(t, &port));
  EXPECT_EQ(port, htons(4321));
  const char* id = nullptr;
  ASSERT_QM_OK(zoxqmTransport_GetDaemonId(t, &id));
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::string(id).rfind("0A000001.DAEMON.", 0), 0u) << id;  // the reply's ipaddr
  free(const_cast<char*>(id));

  EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  EXPECT_QM_OK(zoxqm_Close());
  peer.Stop();
}

// The priority of the calling thread (its own nice value).
int threadNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

// A client link's large frame goes into accumulator slot 0 once the
// packet pools exist (before them, into a buffer of its own); a reader out
// of memory writes the memory report. The application's form has neither.
TEST(DaemonLibrary, FramedStreamReadersTakeAccumulatorSpaceAndReportMemory) {
  // Holds only if earlier tests took their hooks out again; otherwise the check below would not
  // show that DaemonForm installed them.
  ASSERT_EQ(qmlibHooks(), nullptr);
  DaemonForm daemon;
  const QmLibraryHooks* hooks = qmlibHooks();
  ASSERT_NE(hooks, nullptr);
  ASSERT_NE(hooks->reserveMessageSpace, nullptr);
  _zoxqmBuffer own = nullptr;
  // A value other than 0, so that the check shows the hook wrote the offset.
  zoxqm_u32 at = 7;
  ASSERT_QM_OK(hooks->reserveMessageSpace(20000, &own, &at));
  EXPECT_EQ(at, 0u);
  EXPECT_GE(own->size, 20000u);
  _zoxqmBuffer_Release(own);

  ASSERT_QM_OK(createPacketPools());
  _zoxqmBuffer first = nullptr, second = nullptr;
  zoxqm_u32 firstAt = 0, secondAt = 0;
  // Both requests must fit in one accumulator for the checks below to hold: the second starts
  // where the first one's 20000 bytes end.
  ASSERT_QM_OK(hooks->reserveMessageSpace(20000, &first, &firstAt));
  ASSERT_QM_OK(hooks->reserveMessageSpace(30000, &second, &secondAt));
  EXPECT_EQ(first, second) << "one accumulator serves both";
  EXPECT_EQ(secondAt, firstAt + 20000);
  EXPECT_EQ(first->size, kAccumulatorSize);
  // Each reservation has its own reference to the shared buffer, hence two releases of what is the
  // same pointer. Both come before the pools are destroyed.
  _zoxqmBuffer_Release(first);
  _zoxqmBuffer_Release(second);

  LogCapture log;
  ASSERT_NE(hooks->readerOutOfMemory, nullptr);
  // Called directly, so the report can be checked without really running out of memory.
  hooks->readerOutOfMemory();
  EXPECT_NE(log.text().find("Memory:"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("Accumulator pool:"), std::string::npos) << log.text();
  destroyPacketPools();
}

TEST(DaemonLibrary, DispatcherThreadsStartAtPriorityZero) {
  if (geteuid() != 0) GTEST_SKIP() << "lowering a thread's nice value needs root";
  const int saved = threadNice();
  // Threads made from here inherit 5; the daemon's hook brings its
  // library threads back to 0.
  ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5), 0);
  DaemonForm daemon;
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
  // Lies outside the nice range of -20 to 19, so it can only mean that the timer has not run yet.
  // Static, so that the callback can reach it without a capture.
  static std::atomic<int> seen{-100};
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(
      &timer, q, [](zoxqmEvent, zoxqmMsg, void*) { seen = threadNice(); }, 0.0, nullptr));
  // Waits about ten seconds at most, 10000 steps of 1 ms. If the timer never fires, the value
  // stays -100 and the next check fails.
  for (int i = 0; i < 10000 && seen == -100; ++i) usleep(1000);
  EXPECT_EQ(seen.load(), 0);
  EXPECT_EQ(threadNice(), 5) << "the opening thread keeps its own";
  EXPECT_QM_OK(zoxqm_Close());
  // Puts the thread's own value back, because later tests in this process run on the same thread.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), saved);
}

}  // namespace
