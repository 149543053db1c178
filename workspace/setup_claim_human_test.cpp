// The dashboard username `claim-human` derives from a hosted namespace.
#include "workspace/setup_claim_human.h"

#include <gtest/gtest.h>

#include "base/cli_error.h"

namespace workspace {
namespace {

// Covers both kinds of refusal: a hosted suffix with nothing in front of it or a blank domain
// exits with 1, while a domain outside the hosted suffix is a usage error with 2. "telvo.dev"
// belongs to the second kind because the suffix includes the leading dot.
TEST(ClaimHumanTest, UsernameOnlyFromAHostedNamespace) {
  struct Case {
    const char* domain;
    const char* want;  // nullptr: refused
    int code;          // exit code of the refusal
    const char* message;
  } cases[] = {
      {"amy.telvo.dev", "amy", 0, ""},
      {" Amy.TELVO.dev ", "Amy", 0, ""},
      {".telvo.dev", nullptr, 1,
       "current identity domain \".telvo.dev\" does not contain a username"},
      {"example.org", nullptr, 2,
       "cannot infer dashboard username from a BYOD domain; pass --username"},
      {"telvo.dev", nullptr, 2,
       "cannot infer dashboard username from a BYOD domain; pass --username"},
      {"  ", nullptr, 1, "current identity domain is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto got = UsernameFromManagedDomain(c.domain);
    if (c.want != nullptr) {
      EXPECT_EQ(got.value(), c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
    const auto* cli = got.error().As<base::CLIError>();
    // An error that carries no CLIError counts as exit code 1, so plain failures can be listed in
    // the same table.
    EXPECT_EQ(cli == nullptr ? 1 : cli->ExitCode(), c.code);
  }
}

}  // namespace
}  // namespace workspace
