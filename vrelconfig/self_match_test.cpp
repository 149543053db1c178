/*
 * Runs each sender and self pair through both the loose and the strict matcher, to show where they
 * part, and then checks matching of single values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vrelconfig/selection.h"

namespace vrelconfig {
namespace {

struct Sender {
  std::string alias, address, stable_id, did;
};
// An empty `ids` list and a list with one blank entry are different inputs: the loose matcher
// takes the second as known ids.
struct Self {
  std::string alias, address;
  std::vector<std::string> ids;
};

TEST(SelfMatchTest, MatchesSelfAndStrict) {
  struct Case {
    std::string name;
    Sender sender;
    Self self;
    bool loose, strict;
  };
  // Has an address and ids, so strict matching refuses the alias fallback for a sender that brings
  // an address or id of its own.
  const Self full{"alice", "example.test/alice", {"did:vrel:me", "did:key:zMe"}};
  const Case cases[] = {
      {"stable id matches, any case", {"", "", " DID:VREL:ME ", ""}, full, true, true},
      {"did matches", {"", "", "", "did:key:zme"}, full, true, true},
      {"other did, same alias", {"alice", "", "", "did:key:zOther"}, full, false, false},
      {"same address, other did",
       {"", "example.test/alice", "", "did:key:zOther"},
       full,
       false,
       true},
      {"alias only, with self ids", {"Alice", "", "", ""}, full, true, true},
      {"alias only, nothing known of self", {"alice", "", "", ""}, {"alice", "", {}}, true, true},
      {"alias only, self address known",
       {"alice", "", "", ""},
       {"alice", "x/alice", {}},
       true,
       true},
      {"other address, same alias", {"alice", "other.test/bob", "", ""}, full, true, false},
      {"other address whose handle is the alias",
       {"", "other.test/alice", "", ""},
       {"alice", "", {}},
       true,
       true},
      {"same name at another domain", {"", "other.test/alice", "", ""}, full, true, false},
      {"blank self ids still count as a list",
       {"alice", "", "", "did:key:zX"},
       {"alice", "", {""}},
       false,
       true},
      {"blank everything", {"", "", "", ""}, {"", "", {}}, false, false},
      {"blank self alias", {"alice", "", "", ""}, {"", "", {}}, false, false},
  };
  // The matchers differ in both directions. An equal address with another did passes only the
  // strict one, which checks addresses first. "other.test/bob" with the alias "alice" passes only
  // the loose one, which ignores a differing address.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchesSelf(c.sender.alias, c.sender.address, c.sender.stable_id, c.sender.did,
                          c.self.alias, c.self.address, c.self.ids),
              c.loose);
    EXPECT_EQ(MatchesSelfStrict(c.sender.alias, c.sender.address, c.sender.stable_id, c.sender.did,
                                c.self.alias, c.self.address, c.self.ids),
              c.strict);
  }
}

TEST(SelfMatchTest, ValueMatchesSelf) {
  const std::vector<std::string> values = {"did:vrel:me", "example.test/alice"};
  EXPECT_TRUE(ValueMatchesSelf(" DID:VREL:ME ", "", values));
  // An alias also matches behind "did:vrel:", but not behind "did:key:" as checked below.
  EXPECT_TRUE(ValueMatchesSelf("DID:VREL:Alice", "alice", {}));
  EXPECT_TRUE(ValueMatchesSelf("example.test/ALICE", "alice", {}));
  EXPECT_TRUE(ValueMatchesSelf("team~alice", "alice", {}));
  EXPECT_TRUE(ValueMatchesSelf("Alice", " alice ", {}));
  EXPECT_FALSE(ValueMatchesSelf("did:key:alice", "alice", {}));
  EXPECT_FALSE(ValueMatchesSelf("bob", "alice", values));
  // The alias is blank and "alice" is no full entry of the list; handles of listed addresses are
  // not tried.
  EXPECT_FALSE(ValueMatchesSelf("alice", "", values));
  const std::vector<std::string> blank = {"  "};
  EXPECT_FALSE(ValueMatchesSelf("  ", "alice", blank));
}

}  // namespace
}  // namespace vrelconfig
