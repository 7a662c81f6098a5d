// ctest-labels: netns concurrency
// ctest-timeout: 120
//
// The ledger on a file system that fails it: a small tmpfs that fills up,
// and one mounted read-only. A send whose record finds no room is undone
// (its number is given again, nothing goes out) and the status reaches the
// caller; the transport carries on once there is room, and the file still
// restores. A ledger that cannot be opened for writing fails the create
// with a status and is left as it was. The mounts need root and live in a
// mount namespace of this process's own, entered before any thread starts.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cm_peer.hpp"
#include "libqm/store/dr_testkit.hpp"
#include "libqmcm/cm_sender.h"
#include "libqmcm/cm_testkit.hpp"

namespace {

using cmtest::Locked;
using cmtest::OpenLibrary;
using qmtest::CmPeer;

// Why the mounts cannot be made here; empty when they can. Runs while the
// program loads: unshare refuses a process that has threads.
std::string enterMountNamespace() {
  if (geteuid() != 0) return "mounting a small file system needs root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
  // Nothing mounted here reaches the host's mounts.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + strerror(errno);
  return "";
}
const std::string kNoMounts = enterMountNamespace();

// A tmpfs of `kib` KiB on a fresh directory, unmounted with the object.
class SmallFs {
 public:
  SmallFs(const std::string& dir, int kib) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const std::string opts = "size=" + std::to_string(kib) + "k,mode=0700";
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallFs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;
  bool mounted() const { return mounted_; }
  bool readOnly() {
    return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

zoxqm_status create(zoxqmcmTransport* cm, const char* name, const std::string& ledger) {
  return zoxqmcmTransport_Create(cm, ZOXQM_PROCESS_TRANSPORT, name, ZOXQM_FALSE, ledger.c_str(),
                                 ZOXQM_FALSE, nullptr);
}

// A message of about `size` bytes on subject.
zoxqm_status sendSized(zoxqmcmTransport cm, const char* subject, size_t size) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  const std::string pad(size, 'p');
  zoxqm_status s = zoxqmMsg_SetSendSubject(m, subject);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "pad", pad.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmcmTransport_Send(cm, m);
  zoxqmMsg_Destroy(m);
  return s;
}

zoxqm_u64 nextNumber(zoxqmcmTransport id) {
  Locked cm(id);
  auto all = _zoxqmcm_AllSendSubjects(cm.get());
  return all.size() == 1 ? all[0]->seqno : 0;
}

size_t heldCount(zoxqmcmTransport id) {
  Locked cm(id);
  auto all = _zoxqmcm_AllSendSubjects(cm.get());
  return all.size() == 1 ? all[0]->activeSet.size() : 0;
}

// The DAT messages the peer saw with number n.
size_t datsOf(const CmPeer& p, zoxqm_u64 n) {
  size_t count = 0;
  for (const auto& r : p.with("DAT"))
    if (r.seql == n) ++count;
  return count;
}

class CmLedgerFs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNoMounts.empty()) GTEST_SKIP() << kNoMounts;
    ASSERT_TRUE(lib_.opened);
  }
  OpenLibrary lib_;
  drtest::TempDir dir_;
};

TEST_F(CmLedgerFs, AFullFileSystemUndoesTheSendAndTheTransportCarriesOn) {
  SmallFs fs(dir_.File("full"), 256);
  ASSERT_TRUE(fs.mounted()) << strerror(errno);
  const std::string ledger = fs.file("pub.ledger");
  zoxqmcmTransport pub = 0;
  ASSERT_QM_OK(create(&pub, "led.full", ledger));
  std::string inbox;
  {
    Locked cm(pub);
    inbox = cm->inbox;
  }
  CmPeer l(ZOXQM_PROCESS_TRANSPORT, "lst.full");
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE(l.record("full.s"));
  ASSERT_QM_OK(sendSized(pub, "full.s", 16));
  ASSERT_QM_OK(l.send(l.regRequest(inbox, "full.s", 0)));
  ASSERT_TRUE(l.waitForCount("RAC", 1));

  // Held messages of 2 KiB until one finds no room.
  zoxqm_status failed = ZOXQM_OK;
  zoxqm_u64 sent = 1;
  while (sent < 1000) {
    failed = sendSized(pub, "full.s", 2048);
    if (failed != ZOXQM_OK) break;
    ++sent;
  }
  ASSERT_NE(failed, ZOXQM_OK) << "256 KiB held " << sent << " messages of 2 KiB";
  EXPECT_EQ(failed, ZOXQM_IO_FAILED);
  EXPECT_GT(sent, 10u);
  // Undone: its number is the next one again, and it is not held.
  EXPECT_EQ(nextNumber(pub), sent + 1);
  EXPECT_EQ(heldCount(pub), sent - 1);
  EXPECT_EQ(sendSized(pub, "full.s", 2048), ZOXQM_IO_FAILED) << "still full";
  EXPECT_EQ(nextNumber(pub), sent + 1);

  // Confirmed, the held messages give their room back to the ledger.
  ASSERT_QM_OK(l.send(l.ack(inbox, "full.s", sent)));
  ASSERT_TRUE(WaitFor([&] { return heldCount(pub) == 0; }));
  ASSERT_QM_OK(sendSized(pub, "full.s", 2048));
  EXPECT_EQ(nextNumber(pub), sent + 2);
  // Every number went out once; none went out for the failed sends.
  ASSERT_TRUE(WaitFor([&] { return datsOf(l, sent + 1) == 1; }));
  for (zoxqm_u64 n = 1; n <= sent + 1; ++n) EXPECT_EQ(datsOf(l, n), 1u) << n;
  EXPECT_EQ(l.with("DAT").size(), sent + 1);
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(pub));

  // Nothing in the file was spoilt: it restores, holding the last message.
  ASSERT_QM_OK(create(&pub, "led.full", ledger));
  EXPECT_EQ(nextNumber(pub), sent + 2);
  {
    Locked cm(pub);
    auto all = _zoxqmcm_AllSendSubjects(cm.get());
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0]->activeSet.size(), 1u);
    EXPECT_EQ(all[0]->activeSet.begin()->first, sent + 1);
  }
  EXPECT_QM_OK(zoxqmcmTransport_Destroy(pub));
}

TEST_F(CmLedgerFs, AReadOnlyDirectoryRefusesTheCreateAndLeavesTheLedger) {
  SmallFs fs(dir_.File("ro"), 256);
  ASSERT_TRUE(fs.mounted()) << strerror(errno);
  const std::string ledger = fs.file("pub.ledger");
  zoxqmcmTransport pub = 0;
  ASSERT_QM_OK(create(&pub, "led.ro", ledger));
  ASSERT_QM_OK(zoxqmcmTransport_AddListener(pub, "lst.ro", "ro.s"));
  for (int n = 0; n < 3; ++n) ASSERT_QM_OK(sendSized(pub, "ro.s", 100));
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(pub));
  const auto before = drtest::ReadFile(ledger);
  ASSERT_TRUE(fs.readOnly()) << strerror(errno);

  // Access denied, for the existing ledger and for a new one.
  zoxqmcmTransport cm = 0;
  EXPECT_EQ(create(&cm, "led.ro", ledger), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(cm, 0u);
  EXPECT_EQ(create(&cm, "led.ro2", fs.file("new.ledger")), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(cm, 0u);
  EXPECT_FALSE(std::filesystem::exists(fs.file("new.ledger")));
  EXPECT_EQ(drtest::ReadFile(ledger), before);
  // The name is free again: a transport without ledger takes it.
  ASSERT_QM_OK(zoxqmcmTransport_Create(&cm, ZOXQM_PROCESS_TRANSPORT, "led.ro", ZOXQM_FALSE, nullptr,
                                       ZOXQM_FALSE, nullptr));
  EXPECT_QM_OK(sendSized(cm, "ro.s", 100));
  EXPECT_QM_OK(zoxqmcmTransport_Destroy(cm));
}

}  // namespace
