// A service URL from a repository's dotenv file against the worktree's bound one.
#include "vrelconfig/dotenv_origin.h"

#include <gtest/gtest.h>

#include "base/cli_error.h"
#include "tests/support/scoped_env.h"

namespace vrelconfig {
namespace {

TEST(DotenvServiceURLTest, OnlyTheBoundSchemeHostPortAndPathPass) {
  struct Case {
    const char* bound;
    const char* from_file;
    const char* refused_for;  // nullptr when accepted
  } cases[] = {
      // The same service written differently.
      {"https://svc.test", "https://svc.test:443/", nullptr},
      {"http://svc.test:80", "http://SVC.test", nullptr},
      {"https://svc.test/api/", "https://svc.test/api", nullptr},
      {"https://svc.test:08443", "https://svc.test:8443", nullptr},
      // A file may not drop TLS, even on the bound host and port.
      {"https://svc.test", "http://svc.test", "another scheme"},
      {"https://svc.test:8443", "http://svc.test:8443", "another scheme"},
      {"https://svc.test", "https://evil.test", "another host"},
      {"https://svc.test", "https://svc.test:8443", "another port"},
      {"http://svc.test", "http://svc.test:443", "another port"},
      {"https://svc.test/api", "https://svc.test/other", "another path"},
      {"https://svc.test/api", "https://svc.test", "another path"},
      {"https://svc.test", "svc.test", "not a service URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bound) + " <- " + c.from_file);
    testsupport::ScopedEnv env("TELVO_URL", c.from_file);
    RecordDotenvValue("TELVO_URL", ".env", c.from_file);
    auto r = CheckDotenvServiceURL(c.bound);
    if (c.refused_for == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const auto* cli = r.error().As<base::CLIError>();
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cli->ExitCode(), 2);
    EXPECT_NE(r.error().Message().find(std::string("(") + c.refused_for + ")"), std::string::npos)
        << r.error().Message();
  }

  // The message names both services in full, the default port made explicit.
  testsupport::ScopedEnv env("TELVO_URL", "http://svc.test/");
  RecordDotenvValue("TELVO_URL", ".env", "http://svc.test/");
  auto r = CheckDotenvServiceURL("https://svc.test");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "refusing TELVO_URL from .env: it names \"http://svc.test:80\" (another scheme), but "
            "this worktree is bound to \"https://svc.test:443\"; signed requests go only to the "
            "bound service (remove TELVO_URL from .env, or set it in the environment to move this "
            "worktree on purpose)");

  // The same value from the real environment is the user's own choice.
  testsupport::ScopedEnv real("TELVO_URL", "http://elsewhere.test");
  EXPECT_TRUE(CheckDotenvServiceURL("https://svc.test").has_value());
}

}  // namespace
}  // namespace vrelconfig
