/*
 * Checks the wording and exit code of the error for an alias that another key holds. A table pairs
 * registry refusals of varying completeness with the full expected message, and one loop runs them
 * all through the same call.
 */
#include "workspace/team_alias.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cli_error.h"
#include "vrelid/http/http_errors.h"

namespace workspace {
namespace {

// The refusal of an alias held by another key names the holder as far as the registry's
// refusal does: a registry that names none, or a refusal of another kind, leaves the holder out,
// never the command that frees the alias.
TEST(AliasHeldByAnotherKeyTest, NamesWhatTheRefusalGives) {
  const std::string free = "vrel team remove-agent alice --team-id default:local";
  // The advice is the same in all cases, so it is written once and each expected text ends with
  // it; only the part about the holder varies.
  const std::string tail =
      ". If that key is gone (its directory was deleted), free the alias with `" + free +
      "`: that key is refused from then on; then run `vrel init --alias alice` again. If it is "
      "still at work in another directory, choose another alias";
  struct Case {
    std::string name;
    base::Error refusal;
    std::string want;
  };
  // Status and parsed code are fixed, so the registry cases differ in their body alone.
  auto refusal = [](std::string body) {
    return base::Error::From(vrelid::RegistryError{409, std::move(body), "alias_in_use", ""});
  };
  const std::vector<Case> cases = {
      {"holder and time",
       refusal(R"({"detail":{"code":"alias_in_use","message":"m","holder_did_key":"did:key:zA",)"
               R"("holder_address":"","issued_at":"2026-12-17T09:12:03Z"}})"),
       "alias \"alice\" is already in use by this team: did:key:zA holds it since "
       "2026-12-17T09:12:03Z" +
           tail},
      {"a holder with an address",
       refusal(R"({"detail":{"code":"alias_in_use","holder_did_key":"did:key:zB",)"
               R"("holder_address":"example.com/alice"}})"),
       "alias \"alice\" is already in use by this team: did:key:zB (example.com/alice) holds it" +
           tail},
      {"no holder named", refusal(R"({"detail":{"code":"alias_in_use","message":"m"}})"),
       "alias \"alice\" is already in use by this team" + tail},
      {"holder of the wrong type", refusal(R"({"detail":{"holder_did_key":7}})"),
       "alias \"alice\" is already in use by this team" + tail},
      {"not JSON", refusal("conflict"), "alias \"alice\" is already in use by this team" + tail},
      {"not a registry refusal", base::Error::New("boom"),
       "alias \"alice\" is already in use by this team" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The alias goes in with spaces around it, while the expected texts quote it as "alice":
    // trimming is tested along the way.
    base::Error err =
        AliasHeldByAnotherKeyError(" alice ", c.refusal, free, "vrel init --alias alice");
    EXPECT_EQ(err.Message(), c.want);
    const auto* cli = err.As<base::CLIError>();
    // ASSERT stops the test here on a null pointer, which the next line would dereference.
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cli->code, 2);
  }
}

}  // namespace
}  // namespace workspace
