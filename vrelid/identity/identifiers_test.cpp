/*
 * Table-driven checks of the text forms of identifiers: domains and team ids, random UUIDs, the
 * lifetime and scope words, routing and public addresses, hosted handles and server origins. The
 * tests share no state; a table test loops over its rows and streams a piece of the row into the
 * failure message, so a failing row can be found. ASSERT guards reads that would be invalid after
 * a failed check, such as the value of a Result, while EXPECT lets one run report several wrong
 * rows. Error texts are compared whole, so a change of wording has to be made here too.
 */
#include "vrelid/identity/identifiers.h"

#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"

namespace vrelid {
namespace {

TEST(IdentifiersTest, CanonicalDomainAndTeamIDs) {
  // Blanks have to go before the dot: with the trailing blank still there, the final "." would not
  // be at the end and would stay.
  EXPECT_EQ(canonicalizeDomain("  Example.COM. "), "example.com");
  EXPECT_EQ(canonicalizeDomain("example.com.."), "example.com.");  // only one dot goes
  EXPECT_EQ(canonicalizeDomain(" . "), "");

  // The domain is the first argument but the last part of the id.
  EXPECT_EQ(BuildTeamID(" Acme.Dev. ", " Backend "), "backend:acme.dev");
  // "." is not blank, but its canonical form is empty, so the result is empty and not "backend:".
  EXPECT_EQ(BuildTeamID(".", "backend"), "");
  EXPECT_EQ(BuildTeamID("acme.dev", "  "), "");

  // "a:b:c" splits at the first colon, which leaves the second one in the domain "b:c". In "
  // backend : . " both halves hold text, yet the domain shrinks to nothing and the id is refused.
  struct Case {
    std::string in;
    std::string domain, name;  // empty: an error is expected
  } cases[] = {
      {"  BackEnd:Acme.DEV.  ", "acme.dev", "backend"},
      {"a:b:c", "b:c", "a"},
      {"backend:", "", ""},
      {"backend", "", ""},
      {":acme.dev", "", ""},
      {" backend : . ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseTeamID(c.in);
    // The domain alone selects the error branch, so a row that expects a failure must leave it
    // empty.
    if (c.domain.empty()) {
      ASSERT_FALSE(r.has_value()) << c.in;
      // The message quotes the input trimmed but otherwise as typed: " backend : . " appears as
      // "backend : .".
      EXPECT_EQ(r.error().Message(), "invalid team_id " + base::Quote(base::TrimSpace(c.in)) +
                                         " (expected name:domain)");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(r->domain, c.domain) << c.in;
    EXPECT_EQ(r->name, c.name) << c.in;
  }
}

TEST(IdentifiersTest, UUID4HasVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = GenerateUUID4().value();
    // 32 hex digits and 4 hyphens; an ASSERT because fixed positions are read below.
    ASSERT_EQ(id.size(), 36u);
    for (size_t k = 0; k < id.size(); ++k) {
      // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 opens the fourth group. Its top two bits are 10, so the digit is binary 10xx: 8, 9,
    // a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 200 means no id came twice; with 122 random bits a
  // chance repeat is negligible.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(IdentifiersTest, LifetimeAndScopeWords) {
  // One input feeds both functions, so a word of either vocabulary must map into the other:
  // "GLOBAL" gives "persistent" and "global".
  struct Case {
    const char *in, *lifetime, *scope;
  } cases[] = {
      {"", "ephemeral", "local"},
      {"  GLOBAL  ", "persistent", "global"},
      {"EPHEMERAL", "ephemeral", "local"},
      {"local", "ephemeral", "local"},
      {"Persistent", "persistent", "global"},
      {" Forever ", "forever", "forever"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeLifetime(c.in), c.lifetime) << c.in;
    EXPECT_EQ(NormalizeIdentityScope(c.in), c.scope) << c.in;
  }
}

TEST(IdentifiersTest, RoutingHandleAndPublicAddress) {
  // "global" counts as persistent here, so without an alias the handle is empty even though an
  // address is given. An unknown word such as "other" is treated like an ephemeral lifetime.
  struct Case {
    const char *alias, *address, *lifetime, *handle, *public_address;
  } cases[] = {
      {" bob ", " acme.dev/bob ", "persistent", "bob", "acme.dev/bob"},
      {"  ", " acme.dev/bob ", "global", "", "acme.dev/bob"},
      {"", " acme.dev/bob ", "ephemeral", "acme.dev/bob", ""},
      {"", " acme.dev/bob ", "", "acme.dev/bob", ""},
      {"", "acme.dev/bob", "other", "acme.dev/bob", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoutingHandle(c.alias, c.address, c.lifetime), c.handle) << c.lifetime;
    EXPECT_EQ(PublicAddress(c.address, c.lifetime), c.public_address) << c.lifetime;
  }
}

TEST(IdentifiersTest, HostedHandlesAndNetworkAddresses) {
  // The last three fields belong to ParseNetworkAddress. Text with a "/" that does not parse
  // leaves domain and name empty, while text without one comes back as the name. The domain is
  // lower-cased just in the "@" form: "Acme.Dev / alice" keeps its capitals.
  struct Case {
    const char* in;
    std::string normalized;
    std::string domain, name;
    bool ok;
  } cases[] = {
      {" @acme/alice ", "acme.telvo.dev/alice", "acme.telvo.dev", "alice", true},
      {"@ Acme.Dev. / Alice ", "acme.dev/Alice", "acme.dev", "Alice", true},
      {"@acme/alice/x", "@acme/alice/x", "", "", false},
      {"@/alice", "@/alice", "", "", false},
      {"@acme/", "@acme/", "", "", false},
      {"@.acme.dev/alice", "@.acme.dev/alice", "", "", false},
      {"@acme..dev/alice", "@acme..dev/alice", "", "", false},
      {"@acme.dev../alice", "@acme.dev../alice", "", "", false},
      {"@alice", "@alice", "", "@alice", false},
      {" acme.dev/alice ", "acme.dev/alice", "acme.dev", "alice", true},
      {"Acme.Dev / alice", "Acme.Dev / alice", "Acme.Dev", "alice", true},
      {"alice", "alice", "", "alice", false},
      {"acme.dev/a/b", "acme.dev/a/b", "", "", false},
      {"/alice", "/alice", "", "", false},
      {"  ", "", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeHostedHandleAddress(c.in), c.normalized) << c.in;
    // The raw input is passed, not the normalised text, so the parser's own handling of "@"
    // handles is covered.
    NetworkAddress a = ParseNetworkAddress(c.in);
    EXPECT_EQ(a.domain, c.domain) << c.in;
    EXPECT_EQ(a.name, c.name) << c.in;
    EXPECT_EQ(a.ok, c.ok) << c.in;
  }
}

TEST(IdentifiersTest, CanonicalServerOrigin) {
  struct Case {
    const char *in, *want;
    bool ok;
  } cases[] = {
      {" HTTPS://Example.COM/ ", "https://example.com", true},
      {"https://example.com:80", "https://example.com:80", true},
      {"http://example.com:80", "http://example.com", true},
      {"https://example.com:443", "https://example.com", true},
      {"http://example.com:443", "http://example.com:443", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"http://[::1]:8080/", "http://[::1]:8080", true},
      {"https://[2001:DB8::1]:443", "https://[2001:db8::1]", true},
      {"https://example.com:", "https://example.com", true},
      {"", "server URL must be non-empty", false},
      {"  ", "server URL must be non-empty", false},
      {"ftp://example.com", "server URL scheme must be http or https", false},
      {"example.com", "server URL scheme must be http or https", false},
      {"https://user:pw@example.com", "server URL must not include userinfo", false},
      {"https://@example.com", "server URL must not include userinfo", false},
      {"https://example.com?x=1", "server URL must not include query or fragment", false},
      {"https://example.com/?", "server URL must not include query or fragment", false},
      {"https://example.com#top", "server URL must not include query or fragment", false},
      {"https://example.com/api", "server URL must not include a path (origin only)", false},
      {"https://example.com//", "server URL must not include a path (origin only)", false},
      {"https://example.com/%2F", "server URL must not include a path (origin only)", false},
      {"https://", "server URL must include a host", false},
      {"https:example.com", "server URL must include a host", false},
      {"https://:443", "server URL must include a host", false},
      {"https://[::1", "parse \"https://[::1\": missing ']' in host", false},
  };
  for (const auto& c : cases) {
    auto r = CanonicalServerOrigin(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      // The streamed `*r` is evaluated when the assertion fails, which is when `r` does hold a
      // value.
      ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace vrelid
