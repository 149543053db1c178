#include "vrelconfig/reader_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vrelconfig {
namespace {

// The lock sits in the worktree's own state: the directory holding `.vrel/`, else the top of the
// git checkout, else the directory itself.
TEST(ReaderLockTest, OneLockPerWorktree) {
  testsupport::TempDir tmp;
  namespace fs = std::filesystem;
  const std::string bound = tmp.Join("bound"), repo = tmp.Join("repo"), plain = tmp.Join("plain");
  fs::create_directories(bound + "/.vrel");
  std::ofstream(bound + "/.vrel/context") << "{}";
  fs::create_directories(repo + "/.git");
  fs::create_directories(repo + "/src/deep");
  fs::create_directories(plain);
  EXPECT_EQ(ReaderLockPath(bound), bound + "/.vrel/reader.lock");
  EXPECT_EQ(ReaderLockPath(repo + "/src/deep"), repo + "/.vrel/reader.lock");
  EXPECT_EQ(ReaderLockPath(plain), plain + "/.vrel/reader.lock");
}

// A second reader waits for the first; one that waits too long is told why.
TEST(ReaderLockTest, ASecondReaderWaitsForTheFirst) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("w");
  std::filesystem::create_directories(dir + "/.vrel");
  std::ofstream(dir + "/.vrel/context") << "{}";
  auto ctx = base::Context::Background();

  auto first = LockReaders(ctx, dir);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = LockReaders(ctx, dir, std::chrono::milliseconds(100));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "another vrel command is reading messages in this worktree (" + dir +
                "/.vrel/reader.lock is held); try again");

  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(first->Close().has_value());
  });
  auto third = LockReaders(ctx, dir, std::chrono::seconds(30));
  EXPECT_TRUE(third.has_value()) << third.error().Message();
}

}  // namespace
}  // namespace vrelconfig
