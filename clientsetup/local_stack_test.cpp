// Reading where the local stack keeps its addresses.
#include "clientsetup/local_stack.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace clientsetup {
namespace {

TEST(LocalStackTest, AddressesFileIsReadOnlyWhenItNamesBothLoopbackListeners) {
  testsupport::TempDir home;
  // The override keeps the test inside its temporary directory, away from the real state of
  // whoever runs it.
  testsupport::ScopedEnv state("XDG_STATE_HOME", home.path() + "/state");
  const std::string file = home.path() + "/state/vrel-stack/addresses";
  EXPECT_EQ(LocalStackAddressesFile(), file);
  EXPECT_FALSE(ReadLocalStackAddresses().has_value()) << "no file yet";

  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The two accepted cases show that line order is free, that an unknown name is ignored and that
  // IPv6 brackets survive into the URL. The others each break one rule: a line missing, an empty
  // file, a host that is not loopback, no port, a path after the port, and 5000 bytes against the
  // limit of 4096.
  std::vector<Case> cases = {
      {"service=127.0.0.1:8080\nregistry=127.0.0.1:8081\n",
       std::pair{"http://127.0.0.1:8080", "http://127.0.0.1:8081"}},
      {"registry=[::1]:9\nservice=127.0.0.1:7\nlater=x\n",
       std::pair{"http://127.0.0.1:7", "http://[::1]:9"}},
      {"service=127.0.0.1:8080\n", std::nullopt},
      {"", std::nullopt},
      {"service=evil.example:80\nregistry=127.0.0.1:8081\n", std::nullopt},
      {"service=127.0.0.1\nregistry=127.0.0.1:8081\n", std::nullopt},
      {"service=127.0.0.1:8080/x\nregistry=127.0.0.1:8081\n", std::nullopt},
      {std::string(5000, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 characters so that the 5000-byte case does not flood a failure
    // report.
    SCOPED_TRACE(c.text.substr(0, 60));
    home.Write("state/vrel-stack/addresses", c.text);
    auto kept = ReadLocalStackAddresses();
    ASSERT_EQ(kept.has_value(), c.want.has_value());
    if (!kept) continue;
    EXPECT_EQ(kept->file, file);
    EXPECT_EQ(kept->service_url, c.want->first);
    EXPECT_EQ(kept->registry_url, c.want->second);
  }

  // Without XDG_STATE_HOME (or a relative one) the stack's own default under HOME.
  testsupport::ScopedEnv relative("XDG_STATE_HOME", "state");
  // With the relative "state" in force, only HOME can supply the path, which proves that the
  // relative value was skipped.
  testsupport::ScopedEnv home_env("HOME", home.path());
  EXPECT_EQ(LocalStackAddressesFile(), home.path() + "/.local/state/vrel-stack/addresses");
}

// Case differences in scheme and host and a lone trailing "/" are tolerated; another port, scheme
// or path is not, and an empty URL matches nothing.
TEST(LocalStackTest, SameListenerComparesSchemeHostAndPort) {
  EXPECT_TRUE(SameLocalListener("http://127.0.0.1:8081/", "http://127.0.0.1:8081"));
  EXPECT_TRUE(SameLocalListener("HTTP://LOCALHOST:8081", "http://localhost:8081"));
  EXPECT_FALSE(SameLocalListener("http://127.0.0.1:8082", "http://127.0.0.1:8081"));
  EXPECT_FALSE(SameLocalListener("https://127.0.0.1:8081", "http://127.0.0.1:8081"));
  EXPECT_FALSE(SameLocalListener("http://127.0.0.1:8081/api", "http://127.0.0.1:8081"));
  EXPECT_FALSE(SameLocalListener("", "http://127.0.0.1:8081"));
}

}  // namespace
}  // namespace clientsetup
