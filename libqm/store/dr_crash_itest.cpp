// ctest-labels: integration
// ctest-timeout: 300
// A process killed (SIGKILL) in the middle of a long run of record-store
// changes: after reopening, every change acknowledged before the kill is
// there with its data. The writer runs in a child process and acknowledges
// each change over a pipe once the store call has returned.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "libqm/store/dr.h"
#include "libqm/store/dr_testkit.hpp"
#include "qm_test.hpp"

namespace {

struct Ack {
  zoxqm_u64 id;
  zoxqm_u64 version;  // 0: deleted
};

std::string Payload(zoxqm_u64 id, zoxqm_u64 version) {
  std::string s = "id:" + std::to_string(id) + " ver:" + std::to_string(version) + " ";
  const size_t len = 1 + (id * 131 + version * 977) % 2600;
  for (size_t i = 0; s.size() < len; ++i)
    s.push_back(static_cast<char>('a' + (id + version + i) % 26));
  return s;
}

zoxqm_u64 VersionOf(const std::string& data) {
  const size_t at = data.find(" ver:");
  return at == std::string::npos ? 0 : std::strtoull(data.c_str() + at + 5, nullptr, 10);
}

std::string Read(_zoxqmDr dr, zoxqm_u64 id, zoxqm_status* s) {
  zoxqm_u32 size = 0;
  if (_zoxqmDr_DescribeId(dr, id, &size, nullptr) != ZOXQM_OK) {
    *s = ZOXQM_NOT_FOUND;
    return {};
  }
  std::string buf(size, '\0');
  *s = _zoxqmDr_Get(dr, id, buf.data(), size);
  return buf;
}

void* CollectIds(_zoxqmDr, zoxqm_u64 id, zoxqm_u32, zoxqm_u32, void* out) {
  static_cast<std::map<zoxqm_u64, zoxqm_u64>*>(out)->emplace(id, 0);
  return nullptr;
}

// The writer: changes the store forever, acknowledging each change.
[[noreturn]] void Writer(const std::string& path, int ackFd, unsigned seed) {
  _zoxqmDr dr = nullptr;
  if (_zoxqmDr_Open(&dr, path.c_str(), ZOXQM_DR_CREATE) != ZOXQM_OK) _exit(2);
  std::map<zoxqm_u64, zoxqm_u64> live;  // id -> version
  _zoxqmDr_Scan(dr, CollectIds, &live);
  for (auto& [id, ver] : live) {
    zoxqm_status s;
    ver = VersionOf(Read(dr, id, &s));
    if (s != ZOXQM_OK) _exit(3);
  }
  srand(seed);
  for (;;) {
    const int op = rand() % 10;
    Ack ack{};
    if (live.size() < 40 || op == 0) {
      // Append under the id the store will hand out.
      zoxqm_u64 id = 0;
      const std::string probe = Payload(0, 1);
      // The payload names its id, which is known only afterwards: append,
      // then rewrite in place of the real first version.
      if (_zoxqmDr_Append(dr, &id, probe.data(), static_cast<zoxqm_u32>(probe.size()), 1) !=
          ZOXQM_OK)
        _exit(4);
      const std::string data = Payload(id, 1);
      if (_zoxqmDr_Update(dr, id, data.data(), static_cast<zoxqm_u32>(data.size())) != ZOXQM_OK)
        _exit(5);
      live[id] = 1;
      ack = {id, 1};
    } else {
      auto it = live.begin();
      std::advance(it, rand() % live.size());
      if (op == 1) {
        if (_zoxqmDr_Delete(dr, it->first) != ZOXQM_OK) _exit(6);
        ack = {it->first, 0};
        live.erase(it);
      } else {
        const std::string data = Payload(it->first, it->second + 1);
        if (_zoxqmDr_Update(dr, it->first, data.data(), static_cast<zoxqm_u32>(data.size())) !=
            ZOXQM_OK)
          _exit(7);
        ack = {it->first, ++it->second};
      }
    }
    if (write(ackFd, &ack, sizeof ack) != sizeof ack) _exit(8);
  }
}

// Reads one ack, waiting at most 30 s; false at end of stream.
bool ReadAck(int fd, Ack* ack) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 30000) <= 0) return false;
  return read(fd, ack, sizeof *ack) == sizeof *ack;
}

TEST(DrCrash, EveryAcknowledgedChangeSurvivesSigkill) {
  drtest::TempDir dir;
  const std::string path = dir.File("crash.dr");
  const unsigned seed = static_cast<unsigned>(testing::UnitTest::GetInstance()->random_seed());
  std::printf("seed %u\n", seed);
  std::map<zoxqm_u64, zoxqm_u64> model;  // id -> acknowledged version (0 deleted)
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Writer(path, fds[1], seed * 31 + round);
    }
    close(fds[1]);
    const int target = 300 + static_cast<int>((seed + round * 7919) % 1500);
    Ack ack;
    for (int n = 0; n < target; ++n) {
      ASSERT_TRUE(ReadAck(fds[0], &ack)) << "writer stopped after " << n << " changes";
      model[ack.id] = ack.version;
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // Acks already in the pipe were given before the kill.
    while (ReadAck(fds[0], &ack)) model[ack.id] = ack.version;
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);

    _zoxqmDr dr = nullptr;
    ASSERT_QM_OK(_zoxqmDr_Open(&dr, path.c_str(), 0));
    int unacknowledged = 0;  // the one change in flight at the kill
    for (auto& [id, version] : model) {
      zoxqm_status s;
      const std::string data = Read(dr, id, &s);
      if (version == 0) {
        EXPECT_EQ(s, ZOXQM_NOT_FOUND) << "deleted id " << id << " came back";
        continue;
      }
      // The change in flight at the kill may or may not have landed; the
      // next round's writer goes on from what it finds, and so does the model.
      if (s == ZOXQM_NOT_FOUND) {
        ++unacknowledged;  // a delete in flight
        version = 0;
        continue;
      }
      ASSERT_QM_OK(s);
      const zoxqm_u64 got = VersionOf(data);
      if (got == version + 1) {
        ++unacknowledged;
        version = got;
      } else {
        EXPECT_EQ(got, version) << "id " << id;
      }
      EXPECT_EQ(data, Payload(id, got)) << "id " << id;
    }
    EXPECT_LE(unacknowledged, 1);
    ASSERT_QM_OK(_zoxqmDr_Close(dr));
  }
}

}  // namespace
