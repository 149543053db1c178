// Where the cooldown stamp of `vrel notify` lives.
#include "workspace/coord_notify.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

TEST(NotifyTest, StampPathDependsOnAliasAndStateDir) {
  // The first 8 bytes of SHA-256("me\n/home/u/.config/vrel").
  EXPECT_EQ(NotifyStampPath("me", "/home/u/.config/vrel"),
            "/home/u/.config/vrel/notify/vrel-notify-3594192ac8be1ea4");
  EXPECT_NE(NotifyStampPath("me", "/s"), NotifyStampPath("you", "/s"));
  EXPECT_NE(NotifyStampPath("me", "/s"), NotifyStampPath("me", "/t"));
}

}  // namespace
}  // namespace workspace
