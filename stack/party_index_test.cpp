#include "stack/party_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace stack {
namespace {

// A lookup finds what was filed under any identifier both sides have, each value once and in
// order, and nothing through an identifier either side lacks.
TEST(PartyIndex, FindsByEveryIdentifierTheCallerHas) {
  PartyIndex<size_t> index;
  index.Add("agent-1", "did:key:a", "did:vrel:Alice", 0);  // a team member
  index.Add("", "did:key:a", "", 1);                       // its key alone
  index.Add("", "", " DID:VREL:alice ", 2);                // its stable id, as another wrote it
  index.Add("agent-2", "did:key:b", "", 3);                // someone else
  index.Add("", "", "", 4);                                // nobody at all
  index.Add("agent-1", "did:key:a", "did:vrel:alice", 5);

  struct Case {
    const char* name;
    std::string agent, key, stable;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"every identifier", "agent-1", "did:key:a", "did:vrel:alice", {0, 1, 2, 5}},
      {"agent id only", "agent-1", "", "", {0, 5}},
      {"key only", "", "did:key:a", "", {0, 1, 5}},
      {"stable id in another case", "", "", "Did:Vrel:ALICE", {0, 2, 5}},
      {"rotated key, same agent", "agent-1", "did:key:new", "", {0, 5}},
      {"another member", "agent-2", "did:key:b", "", {3}},
      {"blank identifiers match nothing", "", "", "  ", {}},
      {"unknown", "agent-9", "did:key:z", "did:vrel:z", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index.Find(c.agent, c.key, c.stable), c.want) << c.name;
  }
}

// A walk lists what is filed under any of the caller's identifiers below the bound, highest
// first and each once; an entry moved to a new activity is found only there.
TEST(PartyActivityIndex, WalksBelowABoundAcrossIdentifiersOnce) {
  PartyActivityIndex index;
  index.Add("agent-1", "did:key:a", "", 3);  // under two identifiers
  index.Add("", "did:key:a", "", 5);
  index.Add("agent-1", "", "", 1);
  index.Add("agent-2", "did:key:b", "", 4);  // someone else
  index.Add("", "", "did:vrel:Alice", 7);
  index.Remove("", "", "did:vrel:Alice", 7);  // moved on
  index.Add("", "", " did:vrel:alice ", 9);

  auto walk = [&](size_t below, size_t most) {
    std::vector<size_t> seen;
    index.WalkBelow("agent-1", "did:key:a", "DID:VREL:ALICE", below, [&](size_t e) {
      seen.push_back(e);
      return seen.size() < most;
    });
    return seen;
  };
  EXPECT_EQ(walk(SIZE_MAX, 99), (std::vector<size_t>{9, 5, 3, 1}));
  EXPECT_EQ(walk(5, 99), (std::vector<size_t>{3, 1}));
  EXPECT_EQ(walk(SIZE_MAX, 2), (std::vector<size_t>{9, 5}));
  EXPECT_EQ(walk(1, 99), std::vector<size_t>{});
}

}  // namespace
}  // namespace stack
