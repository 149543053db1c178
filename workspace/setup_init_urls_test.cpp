// Which registry URLs count as this machine's (they pick the local stack mode of `init`), and the
// registry flag's refusal of "local".
#include "workspace/setup_init_urls.h"

#include <gtest/gtest.h>

#include "base/cli_error.h"
#include "tests/support/scoped_env.h"

namespace workspace {
namespace {

// The refused rows sit just outside each rule: a first octet of 128, a last octet of 256, three
// parts instead of four, and loopback text that merely begins a longer domain name.
TEST(InitURLsTest, LoopbackHostsOnly) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"http://localhost:8081", true},
      {"http://LOCALHOST", true},
      {"http://127.0.0.1:8081", true},
      {"http://127.255.3.9", true},
      {"http://[::1]:8081", true},
      {"http://[::ffff:127.0.0.1]:8081", true},
      {" http://127.0.0.1 ", true},
      {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://127.0.0", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"https://registry.example.com", false},
      {"not a url", false},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the trace names the URL that
  // failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(InitBaseURLIsLocalhost(c.url), c.want);
  }
}

// The variable stays set for the whole test, so the first call shows the flag winning over it and
// the second shows an empty flag falling through to it. Both results lose their trailing slash.
TEST(InitURLsTest, RegistryFlagThenEnvironmentAndLocalRefused) {
  testsupport::ScopedEnv env("VRELID_REGISTRY_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(ResolveInitVRELIDRegistryURL(" http://127.0.0.1:8081/ ").value(),
            "http://127.0.0.1:8081");
  EXPECT_EQ(ResolveInitVRELIDRegistryURL("").value(), "http://127.0.0.1:9");
  auto local = ResolveInitVRELIDRegistryURL("Local");
  ASSERT_FALSE(local.has_value());
  const auto* cli = local.error().As<base::CLIError>();
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->ExitCode(), 2);
}

}  // namespace
}  // namespace workspace
