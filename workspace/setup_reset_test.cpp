// `reset` removes the binding files only, and the state folder only when nothing else is in it.
#include "workspace/setup_reset.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/temp_dir.h"

namespace workspace {
namespace {

// The returned paths come in a fixed order: the second case writes workspace.yaml before context,
// yet still expects context first.
TEST(ResetTest, BindingFilesGoKeysAndCertificatesStay) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under .vrel/
    std::vector<std::string> removed;
    bool folder_left;
  } cases[] = {
      {"binding and key",
       {"context", "workspace.yaml", "signing.key"},
       {"context", "workspace.yaml"},
       true},
      {"binding only", {"workspace.yaml", "context"}, {"context", "workspace.yaml"}, false},
      {"no binding", {"signing.key", "team-certs/t.pem"}, {}, true},
  };
  // A new temporary directory per case keeps files that one case leaves behind from affecting the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    for (const auto& f : c.files) dir.Write(".vrel/" + f, "x");
    std::vector<std::string> want;
    for (const auto& f : c.removed) want.push_back(dir.Join(".vrel/" + f));
    EXPECT_EQ(ResetWorkspaceBinding(dir.path()).value(), want);
    for (const auto& f : c.files) {
      // Checked both ways: a listed file must be gone, and one not listed, such as signing.key,
      // must still be there.
      bool binding = std::find(c.removed.begin(), c.removed.end(), f) != c.removed.end();
      EXPECT_EQ(dir.Exists(".vrel/" + f), !binding) << f;
    }
    EXPECT_EQ(dir.Exists(".vrel"), c.folder_left);
  }
  // With no .vrel folder at all, the reset succeeds with an empty list instead of failing.
  testsupport::TempDir empty;
  EXPECT_TRUE(ResetWorkspaceBinding(empty.path()).value().empty());
}

}  // namespace
}  // namespace workspace
