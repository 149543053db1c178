#include "base/file_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace base {
namespace {

using testsupport::TempDir;

// Blocking read of one byte; '\0' on end of file.
char readByte(int fd) {
  char c = 0;
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  return c;
}

void writeByte(int fd, char c) {
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

// Whether another process waits for the flock of `path`'s file, as /proc/locks shows ("->"
// lines), polled for up to a minute.
bool waiterBlockedOn(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::string inode = fmt::format(":{} ", st.st_ino);  // not ":" + ...: a false -Wrestrict
  for (int i = 0; i < 3000; ++i) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A second process asking for the lock waits until the holder lets go.
TEST(LockTest, SecondProcessWaitsForTheHolder) {
  TempDir dir;
  const std::string path = dir.Join("state/locks/layout.lock");
  dir.Write("released", "");
  ::unlink(dir.Join("released").c_str());

  auto held = LockExclusive(path);
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  EXPECT_EQ(dir.Mode("state/locks/layout.lock"), 0600u);

  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_parent[0]);
    // While the parent holds it, the lock cannot be had without waiting.
    int probe = ::open(path.c_str(), O_RDWR);
    bool busy = probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (probe >= 0) ::close(probe);
    writeByte(to_parent[1], busy ? 'b' : 'f');
    auto mine = LockExclusive(path);
    // Granted only after the parent marked its release.
    bool after_release = mine.has_value() && ::access(dir.Join("released").c_str(), F_OK) == 0;
    writeByte(to_parent[1], after_release ? 'g' : 'x');
    ::_exit(0);
  }
  ::close(to_parent[1]);
  EXPECT_EQ(readByte(to_parent[0]), 'b');
  dir.Write("released", "yes");
  ASSERT_TRUE(held->Close().has_value());
  EXPECT_FALSE(held->held());
  EXPECT_EQ(readByte(to_parent[0]), 'g');
  ::close(to_parent[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LockTest, ExistingFileIsKeptAndCloseIsIdempotent) {
  TempDir dir;
  dir.Write("lock", "content");
  {
    auto lock = LockExclusive(dir.Join("lock"));
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(lock->held());
    FileLock moved = std::move(*lock);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(lock->held());
  }  // released by the destructor
  EXPECT_EQ(dir.Read("lock"), "content");
  auto again = LockExclusive(dir.Join("lock"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Close().has_value());
  EXPECT_TRUE(again->Close().has_value());
  EXPECT_TRUE(FileLock().Close().has_value());
}

// Each open file is its own holder, so a second try in this process sees the lock busy.
TEST(LockTest, TryLockReportsABusyLockWithoutWaiting) {
  TempDir dir;
  const std::string path = dir.Join("locks/rotate.lock");
  auto first = TryLockExclusive(path);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->held());
  auto second = TryLockExclusive(path);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(second->held());
  ASSERT_TRUE(first->Close().has_value());
  auto third = TryLockExclusive(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->held());
}

// A waiter that opened the lock file before its holder removed it must not end up holding a
// lock on the removed file while a newcomer locks the new one.
TEST(LockTest, RemovedLockFileSendsTheWaiterToTheNewFile) {
  TempDir dir;
  const std::string path = dir.Join("invites/one.lock");
  auto held = LockExclusiveRemovable(path);
  ASSERT_TRUE(held.has_value()) << held.error().Message();

  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    writeByte(to_parent[1], 's');
    auto mine = LockExclusiveRemovable(path);  // waits for the parent
    writeByte(to_parent[1], mine.has_value() && mine->held() ? 'g' : 'x');
    readByte(to_child[0]);  // holds the lock until the parent has probed it
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  ASSERT_EQ(readByte(to_parent[0]), 's');
  // The child is waiting (or about to wait) on the file; the holder removes it and lets go.
  ASSERT_TRUE(waiterBlockedOn(path));
  ASSERT_TRUE(held->RemoveFile().has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(held->Close().has_value());
  EXPECT_EQ(readByte(to_parent[0]), 'g');
  // The child's lock is on the file the path names now: a newcomer finds it busy.
  auto newcomer = TryLockExclusive(path);
  ASSERT_TRUE(newcomer.has_value()) << newcomer.error().Message();
  EXPECT_FALSE(newcomer->held());
  writeByte(to_child[1], 'd');
  ::close(to_child[1]);
  ::close(to_parent[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace base
