// `vrel lock renew` and `vrel lock release` of locks the caller does not hold, on vrel-stack:
// the stack must answer them as a conflict, since the client reads 404 or 405 on these calls
// as a service without locks.
#include <gtest/gtest.h>

#include "tests/e2e/session.h"

namespace vrel_lock_status_e2e {
namespace {

class VrelLockStatusE2ETest : public e2e::TwoAgentSession {};

TEST_F(VrelLockStatusE2ETest, LocksNotHeldAreConflictsNotAMissingService) {
  ok(alice_, {"lock", "acquire", "--resource-key", "build/cache"});
  ok(alice_, {"lock", "acquire", "--resource-key", "docs"});
  ok(alice_, {"lock", "release", "--resource-key", "docs"});

  struct Case {
    std::string name;
    std::string who;
    std::vector<std::string> args;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"release of a key never locked",
       alice_,
       {"lock", "release", "--resource-key", "never"},
       "reservation not held: never"},
      {"release of a key already released",
       alice_,
       {"lock", "release", "--resource-key", "docs"},
       "reservation not held: docs"},
      {"renew of a key never locked",
       bob_,
       {"lock", "renew", "--resource-key", "never"},
       "reservation not held: never"},
      {"release of another agent's lock",
       bob_,
       {"lock", "release", "--resource-key", "build/cache"},
       "reservation held by alice"},
      {"renew of another agent's lock",
       bob_,
       {"lock", "renew", "--resource-key", "build/cache"},
       "reservation held by alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.who, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("not supported by the current backend"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("telvo: http 409"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.detail), std::string::npos) << r.err;
  }

  // Nothing above touched alice's lock: she still releases it.
  EXPECT_EQ(ok(alice_, {"lock", "release", "--resource-key", "build/cache"}),
            "Released build/cache\n");
  EXPECT_EQ(ok(bob_, {"lock", "list"}), "No active locks.\n");
}

}  // namespace
}  // namespace vrel_lock_status_e2e
