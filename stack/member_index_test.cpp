#include "stack/member_index.h"

#include <gtest/gtest.h>

#include <vector>

namespace stack {
namespace {

std::vector<MemberRef> refs(const MemberIndex::Refs& r) { return {r.begin(), r.end()}; }

// A member is found by each name it carries, as loosely as requests name it, in team and alias
// order; once it changes a name or leaves, the old name finds it no more.
TEST(MemberIndex, FindsMembersByTheirNamesUntilTheyChange) {
  MemberIndex index;
  MemberKeys bob{"core:b.com", "Bob", "agent-b", "did:key:b", "did:vrel:Bob", "b.com/Bob"};
  MemberKeys amy{"core:a.com", "amy", "agent-a", "did:key:a", "", ""};
  // The same global identity in a second team.
  MemberKeys bob2{"alt:b.com", "bob", "agent-b2", "did:key:b", "did:vrel:Bob", "b.com/Bob"};
  index.Add(bob);
  index.Add(amy);
  index.Add(bob2);

  const std::vector<MemberRef> both_bobs = {{"alt:b.com", "bob"}, {"core:b.com", "bob"}};
  struct Case {
    const char* name;
    const MemberIndex::Refs& got;
    std::vector<MemberRef> want;
  };
  const Case cases[] = {
      {"agent id", index.ByAgentID("agent-a"), {{"core:a.com", "amy"}}},
      {"key in both teams", index.ByKey("did:key:b"), both_bobs},
      {"stable id in another case", index.ByStableID(" DID:VREL:bob "), both_bobs},
      {"address in another case", index.ByAddress("B.COM/bob"), both_bobs},
      {"key case matters", index.ByKey("DID:KEY:B"), {}},
      {"empty name finds no one", index.ByAddress(""), {}},
      {"unknown", index.ByAgentID("agent-x"), {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(refs(tc.got), tc.want) << tc.name;

  // Bob rotates his key in one team; the other team's member keeps the old one.
  MemberKeys rotated = bob;
  rotated.did_key = "did:key:b-new";
  index.Remove(bob);
  index.Add(rotated);
  EXPECT_EQ(refs(index.ByKey("did:key:b")), (std::vector<MemberRef>{{"alt:b.com", "bob"}}));
  EXPECT_EQ(refs(index.ByKey("did:key:b-new")), (std::vector<MemberRef>{{"core:b.com", "bob"}}));
  EXPECT_EQ(refs(index.ByAddress("b.com/bob")), both_bobs);

  // The second team's member leaves: nothing of it stays behind.
  index.Remove(bob2);
  EXPECT_TRUE(index.ByAgentID("agent-b2").empty());
  EXPECT_TRUE(index.ByKey("did:key:b").empty());
  EXPECT_EQ(refs(index.ByAddress("b.com/bob")), (std::vector<MemberRef>{{"core:b.com", "bob"}}));
}

TEST(MemberIndex, TeamsByDomain) {
  MemberIndex index;
  index.AddTeam("Example.com", "core:example.com");
  index.AddTeam("example.com", "ops:example.com");
  EXPECT_EQ(index.TeamsOfDomain(" EXAMPLE.COM").size(), 2u);
  index.RemoveTeam("example.com", "core:example.com");
  EXPECT_EQ(index.TeamsOfDomain("example.com"), std::set<std::string>{"ops:example.com"});
  index.RemoveTeam("example.com", "ops:example.com");
  EXPECT_TRUE(index.TeamsOfDomain("example.com").empty());
}

}  // namespace
}  // namespace stack
