// The output writer's account of what did not arrive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/vrel/frame/app.h"

namespace vrelcli {
namespace {

// A write that fails is kept: Flush reports it, and nothing more is written after it.
TEST(FdWriter, FlushReportsTheFirstWriteError) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  FdWriter out(full);
  EXPECT_TRUE(out.Flush().has_value());
  out.Write("listing\n");
  auto flushed = out.Flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().Message(),
            "write file descriptor " + std::to_string(full) + ": No space left on device");
  ::close(full);

  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  FdWriter ok(pipes[1]);
  ok.Write("fine\n");
  EXPECT_TRUE(ok.Flush().has_value());
  char buf[8] = {};
  EXPECT_EQ(::read(pipes[0], buf, sizeof buf), 5);
  ::close(pipes[0]);
  ::close(pipes[1]);
}

}  // namespace
}  // namespace vrelcli
