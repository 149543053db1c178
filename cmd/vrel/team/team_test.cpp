// The team commands' text helpers.
#include <gtest/gtest.h>

#include "cmd/vrel/team/commands.h"

namespace vrelcli {
namespace {

TEST(TeamTextTest, AlignColumnsPadsAllButTheLastCell) {
  EXPECT_EQ(AlignColumns("ACTIVE\tTEAM\tALIAS\n*\tbackend:example.test\tme\n"),
            "ACTIVE  TEAM                  ALIAS\n"
            "*       backend:example.test  me\n");
}

}  // namespace
}  // namespace vrelcli
