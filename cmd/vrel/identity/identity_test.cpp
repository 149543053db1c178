// The identity commands' labelled-line layout (literal texts).
#include <gtest/gtest.h>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/identity/identity_common.h"

namespace vrelcli {
namespace {

// Pins the exact blanks around labels shorter than, and as long as, the padding width.
TEST(IdentityTextTest, LabelLinesKeepThirteenColumns) {
  EXPECT_EQ(LabelLine("Status:", "created"), "Status:      created\n");
  EXPECT_EQ(LabelLine("did:vrel:", "did:vrel:x"), "did:vrel:    did:vrel:x\n");
  // This label already fills all 13 columns, so it takes the single-blank branch and its value
  // starts one column later.
  EXPECT_EQ(LabelLine("Registry URL:", "https://r"), "Registry URL: https://r\n");
  EXPECT_EQ(LabelLine("Registry Err:", "e"), "Registry Err: e\n");
  EXPECT_EQ(IndentedLabelLine("did:key:", "k", 15), "  did:key:       k\n");
  EXPECT_EQ(IndentedLabelLine("controller:", "c", 12), "  controller: c\n");
}

}  // namespace
}  // namespace vrelcli
