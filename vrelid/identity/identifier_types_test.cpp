/*
 * Pins down what the identifier types accept, keep and say. One test runs a shared list of hostile
 * strings through a table of parsers, one covers canonical text, limits and exact error wording,
 * and the last covers the handle form of addresses. Changing an error's wording or a canonical
 * form in the parsers will break the literal comparisons here.
 */
#include "vrelid/identity/identifier_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "tests/support/hostile_strings.h"

namespace vrelid {
namespace {

// Reduces the parsers' different result types to one, so that they fit a single std::function
// signature in the table below.
template <class T>
base::Result<void> dropValue(base::Result<T> r) {
  if (!r) return base::Fail(r.error());
  return {};
}

TEST(IdentifierTypesTest, EveryTypeRefusesEveryHostileString) {
  const std::vector<std::pair<std::string, std::function<base::Result<void>(std::string_view)>>>
      types = {
          {"Domain", [](std::string_view s) { return dropValue(Domain::Parse(s)); }},
          {"TeamName", [](std::string_view s) { return dropValue(TeamName::Parse(s)); }},
          {"TeamID (name)",
           [](std::string_view s) {
             // The other half is valid, so a refusal has to come from the hostile half. The
             // composite rows below work the same way, and "Address (name)" is also how
             // AddressName is reached.
             return dropValue(TeamID::Parse(std::string(s) + ":example.test"));
           }},
          {"TeamID (domain)",
           [](std::string_view s) { return dropValue(TeamID::Parse("team:" + std::string(s))); }},
          {"Alias", [](std::string_view s) { return dropValue(Alias::Parse(s)); }},
          {"Address (name)",
           [](std::string_view s) {
             return dropValue(Address::Parse("example.test/" + std::string(s)));
           }},
          {"Address (domain)",
           [](std::string_view s) { return dropValue(Address::Parse(std::string(s) + "/alice")); }},
          {"InviteID", [](std::string_view s) { return dropValue(InviteID::Parse(s)); }},
          {"InviteToken", [](std::string_view s) { return dropValue(InviteToken::Parse(s)); }},
      };
  for (const auto& [type, parse] : types) {
    for (const auto& [what, text] : testsupport::HostileStrings()) {
      auto r = parse(text);
      // ASSERT and not EXPECT, because the next lines read r.error(), which an accepted value does
      // not have.
      ASSERT_FALSE(r.has_value()) << type << " accepted " << what;
      // The refusal names the value escaped and bounded.
      const std::string& msg = r.error().Message();
      // A raw escape byte in the message would reach the terminal that prints the error.
      EXPECT_EQ(msg.find('\x1b'), std::string::npos) << type << ", " << what;
      // A failure in one part of a team id or address quotes two excerpts, the whole and the part,
      // each cut to 64 bytes before quoting.
      EXPECT_LT(msg.size(), 400u) << type << ", " << what;
    }
  }
}

TEST(IdentifierTypesTest, FormsAndCanonicalText) {
  // Trimming leaves "Example.TEST.", then the case is lowered and the one trailing dot goes.
  EXPECT_EQ(Domain::Parse(" Example.TEST. ")->String(), "example.test");
  EXPECT_EQ(Domain::Parse("local")->String(), "local");
  EXPECT_EQ(Domain::Parse("xn--bcher-kva.example")->String(), "xn--bcher-kva.example");
  // The entries reach different rules: a doubled dot, an empty last label once one trailing dot is
  // removed, an empty first label, characters outside the ASCII set, and empty text.
  for (const char* bad : {"example..test", "example.test..", ".example.test", "ex ample.test",
                          "under_score.test", "a:b.test", "bücher.example", ""}) {
    EXPECT_FALSE(Domain::Parse(bad).has_value()) << bad;
  }
  // Both sides of the label limit: 64 characters fail and 63 pass.
  EXPECT_FALSE(Domain::Parse(std::string(64, 'a') + ".test").has_value());
  EXPECT_TRUE(Domain::Parse(std::string(63, 'a') + ".test").has_value());

  // Only the outer spaces are trimmed first; then "BackEnd_1" is lowered by TeamName and
  // "Acme.DEV." loses its case and final dot in Domain.
  auto team = TeamID::Parse("  BackEnd_1:Acme.DEV. ");
  ASSERT_TRUE(team.has_value()) << team.error().Message();
  EXPECT_EQ(team->String(), "backend_1:acme.dev");
  EXPECT_EQ(team->Name().String(), "backend_1");
  EXPECT_EQ(team->GetDomain().String(), "acme.dev");
  EXPECT_EQ(TeamID::Of(*TeamName::Parse("Ops"), *Domain::Parse("local")).String(), "ops:local");
  EXPECT_EQ(TeamID::Parse("nocolon").error().Message(),
            "invalid team id \"nocolon\": expected name:domain");
  // The split is at the first colon, so the second one shows up inside the domain that the nested
  // error quotes.
  EXPECT_EQ(
      TeamID::Parse("a:b:c.test").error().Message(),
      "invalid team id \"a:b:c.test\": invalid domain \"b:c.test\": may contain only letters, "
      "digits, \"-\" and \".\"");
  EXPECT_EQ(TeamID::Parse("x:y\xe2\x80\xae.test").error().Message(),
            "invalid team id \"x:y\xe2\x80\xae.test\": invalid domain \"y\xe2\x80\xae.test\": must "
            "not contain control characters");

  EXPECT_EQ(Alias::Parse(" Ops-1_a ")->String(), "Ops-1_a");  // letter case kept
  EXPECT_FALSE(Alias::Parse("-ops").has_value());
  // A dot is refused here although the kName check of reply fields lets one through.
  EXPECT_FALSE(Alias::Parse("a.b").has_value());
  EXPECT_TRUE(Alias::Parse(std::string(64, 'a')).has_value());
  EXPECT_FALSE(Alias::Parse(std::string(65, 'a')).has_value());

  auto address = Address::Parse(" Example.Test/Alice ");
  ASSERT_TRUE(address.has_value()) << address.error().Message();
  EXPECT_EQ(address->String(), "example.test/alice");
  EXPECT_EQ(address->Name().String(), "alice");
  // In order: no slash, blank name, blank domain, a second slash that ends up in the name, and a
  // dot, which address names do not allow.
  for (const char* bad :
       {"alice", "example.test/", "/alice", "example.test/a/b", "example.test/a.b"}) {
    EXPECT_FALSE(Address::Parse(bad).has_value()) << bad;
  }

  EXPECT_EQ(InviteID::Parse(" 0b3c1e0e-5d5e-4c1a-9d43-0c2f1f7b9a10 ")->String(),
            "0b3c1e0e-5d5e-4c1a-9d43-0c2f1f7b9a10");
  EXPECT_EQ(InviteToken::Parse(" vrel_inv_AbC-09 ")->String(), "vrel_inv_AbC-09");
  EXPECT_FALSE(InviteToken::Parse("abc=").has_value());
  EXPECT_FALSE(InviteToken::Parse("a b").has_value());
  // One character over the limit of 4096.
  EXPECT_FALSE(InviteToken::Parse(std::string(4097, 'a')).has_value());
}

// The handle form ("@domain/name") and the plain form accept the same domains: a control
// character inside the text is refused even where trimming a part would have dropped it.
TEST(IdentifierTypesTest, AddressHandleFormAndControlCharacters) {
  struct Case {
    std::string in, want;  // want "" = refused
  };
  // The accepted rows show the suffix added to a dotless handle and spaces dropped around both
  // parts. In "example.com\r/alice" the "\r" ends the domain part, where trimming could remove it,
  // so the refusal depends on checking the whole text before the split.
  const std::vector<Case> cases = {
      {"@Example.COM./Alice", "example.com/alice"},
      {"@acme/bob", "acme.telvo.dev/bob"},
      {" @ example.com / alice ", "example.com/alice"},
      {"@example.com\r./alice", ""},
      {"example.com\r/alice", ""},
      {"example.com/alice\r.", ""},
      {"@exam\tple.com/alice", ""},
      {"@example.com\x1b./alice", ""},
      {"@example.com\xe2\x80\xae./alice", ""},
      {"@example..com/alice", ""},
      {"@/alice", ""},
      {"@acme/b/c", ""},
  };
  for (const auto& c : cases) {
    auto r = Address::Parse(c.in);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is when r holds a
      // value, so r->String() is valid there.
      EXPECT_FALSE(r.has_value()) << base::Quote(c.in) << " accepted as " << r->String();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->String(), c.want);
    }
  }
  // The message quotes the whole address and names no part, which shows that the refusal came
  // before the split; the carriage return appears as a backslash and "r".
  EXPECT_EQ(Address::Parse("@example.com\r./alice").error().Message(),
            "invalid address \"@example.com\\r./alice\": must not contain control characters");
}

}  // namespace
}  // namespace vrelid
