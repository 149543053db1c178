// A fresh git repository in a temporary directory, with a committer configured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/run_command.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class GitRepo {
 public:
  GitRepo() {
    run({"git", "init", "-q", dir.path()});
    run({"git", "-C", dir.path(), "config", "user.email", "t@example.com"});
    run({"git", "-C", dir.path(), "config", "user.name", "t"});
  }
  // Runs a command that must succeed.
  void run(const std::vector<std::string>& args) {
    auto r = base::RunCommand(base::Context::Background(), args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  std::string exclude() const { return dir.Read(".git/info/exclude"); }
  TempDir dir;
};

}  // namespace testsupport
