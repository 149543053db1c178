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

// Field values include a service's reply (register, import-request, cleanup-cloud): one can never
// add a line of its own to the output.
TEST(TeamTextTest, FieldLineKeepsAServiceValueOnItsLine) {
  EXPECT_EQ(TeamFieldLine("Status:", "registered"), "Status:      registered\n");
  std::string forged = TeamFieldLine("Team:", "t:example.test\nStatus:      approved\x1b[2J");
  EXPECT_EQ(forged.find('\n'), forged.size() - 1) << forged;
  EXPECT_EQ(forged.find('\x1b'), std::string::npos) << forged;
}

}  // namespace
}  // namespace vrelcli
