// Tests of positioned file I/O and exclusive opens, within this process and
// against another process.

#include "libqm/platform/sd_fio.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qm_test.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the positioned file calls on real files in a temporary directory that is made anew for each
// test and removed after it. A second open in the same process exercises the registry; an open in
// a forked child, stripped of what it inherited, exercises the file lock, and its status comes
// back as the exit code. The registry, umask and working directory belong to the whole process and
// outlive a test, so each test closes its handles and puts back what it changed.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/zoxqm-fio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// Opens `path` with `mode` in a forked child; returns the child's status.
// The child first drops the registry entry of `inherited` (the parent's
// handle, copied by fork) and closes its copy of the descriptor, so it
// stands as another process would: only the file lock can refuse it.
zoxqm_status openInChild(const std::string& path, zoxqm_u32 mode,
                         _zoxqmFileHandle inherited = nullptr) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (inherited != nullptr) {
      // Fork copied the registry as well. With the entry left in, the child's open would be
      // refused there with the same ZOXQM_NOT_PERMITTED and the file lock would go untested. Only
      // the child's copy changes. A handle without a path was never registered, and
      // _zoxqmFile_Lock would reject it.
      if (inherited->fileName != nullptr && _zoxqmFile_Lock(inherited, 0) != ZOXQM_OK) _exit(100);
      // The parent still holds the open file description, so this close does not release the lock.
      close(inherited->file);
    }
    _zoxqmFileHandle h = nullptr;
    const zoxqm_status s = _zoxqmFile_Open(&h, path.c_str(), mode);
    if (s == ZOXQM_OK) (void)_zoxqmFile_Close(h);  // the open's status is the answer
    // An exit code carries only the low 8 bits, so this works for statuses from 0 to 255. _exit
    // also skips the exit handlers and stdio buffers copied from the parent.
    _exit(static_cast<int>(s));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that died of a signal has no exit code; ZOXQM_OS_ERROR then fails the comparison, as
  // no case expects it.
  return WIFEXITED(status) ? static_cast<zoxqm_status>(WEXITSTATUS(status)) : ZOXQM_OS_ERROR;
}

TEST_F(FileTest, ReadWriteTruncateAndSize) {
  _zoxqmFileHandle f = nullptr;
  const std::string p = path("data");
  ASSERT_QM_OK(_zoxqmFile_Open(&f, p.c_str(), ZOXQM_FILE_CREATE | ZOXQM_FILE_SYNC));
  std::string bytes(120, '\0');
  // Each byte equals its own offset, 0 to 119, so a read from the wrong place shows in the
  // contents.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  EXPECT_QM_OK(_zoxqmFile_Write(f, 0, bytes.data(), 120));
  EXPECT_EQ(_zoxqmFile_Size(p.c_str()), 120);

  struct Case {
    const char* name;
    zoxqm_u64 addr;
    zoxqm_u32 len;
    zoxqm_status want;
  };
  // Reading 100 bytes at 50 finds only 70 before the end at 120, and a short count is ZOXQM_EOF;
  // at 120 the count is 0. 1 << 63 is one more than INT64_MAX and is refused before any system
  // call.
  const Case cases[] = {
      {"inside", 10, 20, ZOXQM_OK},
      {"up to the end", 100, 20, ZOXQM_OK},
      {"past the end", 50, 100, ZOXQM_EOF},
      {"at the end", 120, 1, ZOXQM_EOF},
      {"offset beyond the signed range", 1ull << 63, 1, ZOXQM_IO_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler 'x' is 120, a value the file does not hold, so bytes that were never read cannot
    // match.
    std::string got(c.len, 'x');
    EXPECT_QM_STATUS(_zoxqmFile_Read(f, c.addr, got.data(), c.len), c.want);
    if (c.want == ZOXQM_OK) {
      EXPECT_EQ(got, bytes.substr(c.addr, c.len));
    }
  }
  EXPECT_QM_STATUS(_zoxqmFile_Write(f, 1ull << 63, "x", 1), ZOXQM_IO_FAILED);
  EXPECT_QM_OK(_zoxqmFile_Sync(f));
  EXPECT_QM_OK(_zoxqmFile_Truncate(f, 50));
  EXPECT_EQ(_zoxqmFile_Size(p.c_str()), 50);
  EXPECT_QM_STATUS(_zoxqmFile_Truncate(f, 1ull << 63), ZOXQM_IO_FAILED);
  EXPECT_NE(fcntl(f->file, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(f->fileName, nullptr);  // kept only for exclusive opens
  EXPECT_QM_OK(_zoxqmFile_Close(f));
  EXPECT_EQ(_zoxqmFile_Size(path("missing").c_str()), -1);
}

TEST_F(FileTest, OpenFailures) {
  _zoxqmFileHandle f = nullptr;
  EXPECT_QM_STATUS(_zoxqmFile_Open(&f, nullptr, 0), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmFile_Open(nullptr, path("x").c_str(), 0), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmFile_Open(&f, path("missing").c_str(), ZOXQM_FILE_READ_ONLY),
                   ZOXQM_FILE_NOT_FOUND);
  if (geteuid() != 0) {  // root is never denied access
    fs::create_directory(dir_ / "locked");
    std::ofstream(dir_ / "locked" / "f") << "x";
    // Without search permission on the directory the open fails with EACCES, whatever the mode of
    // the file inside.
    chmod((dir_ / "locked").c_str(), 0);
    EXPECT_QM_STATUS(_zoxqmFile_Open(&f, path("locked/f").c_str(), ZOXQM_FILE_READ_ONLY),
                     ZOXQM_NOT_PERMITTED);
    // Gives access back so that TearDown can remove the tree.
    chmod((dir_ / "locked").c_str(), 0700);
  }
}

TEST_F(FileTest, ExclusiveOpensAreRefusedInThisProcessUntilClosed) {
  const std::string p = path("store");
  _zoxqmFileHandle a = nullptr, b = nullptr;
  ASSERT_QM_OK(_zoxqmFile_Open(&a, p.c_str(), ZOXQM_FILE_CREATE | ZOXQM_FILE_EXCLUSIVE));
  // The same file through another name is the same file.
  const std::string other = (dir_ / "." / "store").string();
  // The "/./" goes away when the path is resolved, so the registry finds the same string and
  // refuses before the file lock is tried.
  EXPECT_QM_STATUS(_zoxqmFile_Open(&b, other.c_str(), ZOXQM_FILE_EXCLUSIVE2), ZOXQM_NOT_PERMITTED);
  // The registry compares paths, not handles, so even the handle that owns the entry cannot add it
  // twice.
  EXPECT_QM_STATUS(_zoxqmFile_Lock(a, 1), ZOXQM_NOT_PERMITTED);  // already registered
  EXPECT_QM_OK(_zoxqmFile_Close(a));
  ASSERT_QM_OK(_zoxqmFile_Open(&b, other.c_str(), ZOXQM_FILE_EXCLUSIVE));
  EXPECT_EQ(std::string(b->fileName), fs::canonical(p).string());
  // Lock(0) takes the path out of the registry; Lock(1) puts it back.
  EXPECT_QM_OK(_zoxqmFile_Lock(b, 0));
  // Works only because the entry was removed just before. Neither call touches the file lock,
  // which stays with the descriptor.
  EXPECT_QM_OK(_zoxqmFile_Lock(b, 1));
  EXPECT_QM_OK(_zoxqmFile_Close(b));
}

TEST_F(FileTest, ExclusiveFilesAreCreatedPrivate) {
  // With no umask the files get exactly the mode that open asked for; a umask of 022 would turn
  // 0666 into 0644.
  const mode_t old = umask(0);
  _zoxqmFileHandle f = nullptr;
  ASSERT_QM_OK(
      _zoxqmFile_Open(&f, path("secret").c_str(), ZOXQM_FILE_CREATE | ZOXQM_FILE_EXCLUSIVE));
  EXPECT_QM_OK(_zoxqmFile_Close(f));
  ASSERT_QM_OK(_zoxqmFile_Open(&f, path("plain").c_str(), ZOXQM_FILE_CREATE));
  EXPECT_QM_OK(_zoxqmFile_Close(f));
  umask(old);
  EXPECT_EQ(fs::status(path("secret")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(static_cast<unsigned>(fs::status(path("plain")).permissions()), 0666u);
}

TEST_F(FileTest, ExclusiveOpensAgainstAnotherProcess) {
  const std::string p = path("shared");
  std::ofstream(p) << "content";
  struct Case {
    const char* name;
    zoxqm_u32 ours;
    zoxqm_u32 theirs;
    zoxqm_status want;
  };
  // A write lock conflicts with either kind of lock, while two read locks coexist. A plain open
  // consults neither the registry nor the lock, so it succeeds beside an exclusive one.
  const Case cases[] = {
      {"read-write vs read-write", ZOXQM_FILE_EXCLUSIVE, ZOXQM_FILE_EXCLUSIVE, ZOXQM_NOT_PERMITTED},
      {"read-write vs read-only", ZOXQM_FILE_EXCLUSIVE, ZOXQM_FILE_EXCLUSIVE | ZOXQM_FILE_READ_ONLY,
       ZOXQM_NOT_PERMITTED},
      {"read-only vs read-write", ZOXQM_FILE_EXCLUSIVE | ZOXQM_FILE_READ_ONLY, ZOXQM_FILE_EXCLUSIVE,
       ZOXQM_NOT_PERMITTED},
      {"read-only vs read-only", ZOXQM_FILE_EXCLUSIVE | ZOXQM_FILE_READ_ONLY,
       ZOXQM_FILE_EXCLUSIVE | ZOXQM_FILE_READ_ONLY, ZOXQM_OK},
      {"read-write vs plain", ZOXQM_FILE_EXCLUSIVE, 0, ZOXQM_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _zoxqmFileHandle f = nullptr;
    ASSERT_QM_OK(_zoxqmFile_Open(&f, p.c_str(), c.ours));
    // Another descriptor of the same file, opened and closed here, must not
    // drop the lock.
    const int other = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    close(other);
    // Passing f lets the child shed its inherited registry entry and descriptor first.
    EXPECT_QM_STATUS(openInChild(p, c.theirs, f), c.want);
    EXPECT_QM_OK(_zoxqmFile_Close(f));
    // Once closed, the other process gets it.
    EXPECT_QM_OK(openInChild(p, ZOXQM_FILE_EXCLUSIVE));
  }
}

TEST_F(FileTest, ResolvePath) {
  std::ofstream(dir_ / "f") << "x";
  char* abs = _zoxqmFile_ResolvePath((dir_ / "." / "f").c_str());
  ASSERT_NE(abs, nullptr);
  EXPECT_EQ(std::string(abs), fs::canonical(dir_ / "f").string());
  free(abs);

  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  char* rel = _zoxqmFile_ResolvePath("f");
  // Restored before the assertion, so that a failure does not leave the process in a directory
  // about to be removed.
  fs::current_path(cwd);
  ASSERT_NE(rel, nullptr);
  EXPECT_EQ(std::string(rel), fs::canonical(dir_ / "f").string());
  free(rel);

  EXPECT_EQ(_zoxqmFile_ResolvePath((dir_ / "missing").c_str()), nullptr);
  // 4101 characters exceed ZOXQM_FILE_PATH_MAX (4095), so the length check refuses the name before
  // it is copied.
  EXPECT_EQ(_zoxqmFile_ResolvePath(("/" + std::string(4100, 'a')).c_str()), nullptr);
  EXPECT_EQ(_zoxqmFile_ResolvePath(nullptr), nullptr);
}

}  // namespace
