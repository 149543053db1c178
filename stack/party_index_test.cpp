#include "stack/party_index.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace stack
