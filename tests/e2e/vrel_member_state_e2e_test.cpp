// A member's state on the stack belongs to its identity, through the real `vrel`: a key rotation
// keeps the member's mail, chat, lock and claim with it, for a global identity in its own team
// and for one using a local-scope seat in a local team; a new identity bound under an alias the
// team freed starts with none of the removed member's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/e2e/session.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_member_state_e2e {
namespace {

using json = nlohmann::json;

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

enum class Kind { kGlobalInLocalTeam, kGlobalOwnTeam };

class RotationKeepsStateE2ETest : public e2e::Session, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    ASSERT_NO_FATAL_FAILURE(StartStack());
    if (GetParam() == Kind::kGlobalInLocalTeam) {
      // A global identity that holds a local-scope seat in the local team, and uses it.
      peer_ = bind("peer");
      gail_ = bindGlobal("example.com", "gail");
      std::string token = okJSON(peer_, {"team", "invite"})["token"];
      ok(gail_, {"id", "team", "add", token, "--alias", "gail"});
      ok(gail_, {"id", "team", "switch", "default:local"});
      ok(gail_, {"init"});
    } else {
      gail_ = bindGlobal("example.com", "gail");
      peer_ = bindGlobal("example.com", "peer");
    }
  }
  std::string peer_, gail_;
};

TEST_P(RotationKeepsStateE2ETest, MailChatLockAndClaimStayTheMembers) {
  ok(peer_, {"mail", "send", "--to", "gail", "--subject", "plan", "--body", "before rotation"});
  json inbox = okJSON(gail_, {"mail", "inbox"});
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
  std::string conversation = inbox["messages"][0]["conversation_id"];
  ok(gail_, {"lock", "acquire", "--resource-key", "build/cache"});
  std::string ref = okJSON(gail_, {"task", "create", "--title", "fix it"})["task_ref"];
  ok(gail_, {"task", "update", ref, "--status", "in_progress"});
  ok(peer_, {"chat", "send-and-leave", "gail", "chat before rotation"});

  ok(gail_, {"id", "rotate-key"});

  // Read first, before anything else spoke with the renewed certificate.
  json all = okJSON(gail_, {"mail", "inbox", "--show-all"});
  EXPECT_TRUE(contains(all.dump(), "before rotation")) << all.dump();
  json shown = okJSON(gail_, {"mail", "show", "--conversation-id", conversation});
  EXPECT_TRUE(contains(shown.dump(), "before rotation")) << shown.dump();
  ok(gail_, {"lock", "renew", "--resource-key", "build/cache"});
  auto taken = run(peer_, {"lock", "acquire", "--resource-key", "build/cache"});
  EXPECT_NE(taken.code, 0) << taken.out;
  ok(gail_, {"lock", "release", "--resource-key", "build/cache"});
  auto foreign = run(peer_, {"task", "update", ref, "--notes", "mine now"});
  EXPECT_NE(foreign.code, 0) << foreign.out;
  ok(gail_, {"task", "update", ref, "--notes", "still mine"});
  EXPECT_TRUE(contains(ok(gail_, {"chat", "history", "peer"}), "chat before rotation"));
  // And the peer still reaches it.
  ok(peer_, {"mail", "send", "--to", "gail", "--body", "after rotation"});
  EXPECT_TRUE(contains(okJSON(gail_, {"mail", "inbox"}).dump(), "after rotation"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RotationKeepsStateE2ETest,
                         ::testing::Values(Kind::kGlobalInLocalTeam, Kind::kGlobalOwnTeam),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::kGlobalInLocalTeam ? "GlobalInLocalTeam"
                                                                         : "GlobalOwnTeam";
                         });

// The team removes bob; someone else runs `vrel init --alias bob`. The new bob sees none of the
// old one's chat or mail, cannot read or answer its session, and holds none of its locks.
class FreedAliasE2ETest : public e2e::TwoAgentSession {};

TEST_F(FreedAliasE2ETest, ANewIdentityStartsWithNothingOfTheOldOnes) {
  ok(alice_, {"chat", "send-and-leave", "bob", "the secret plan"});
  ok(bob_, {"chat", "send-and-leave", "alice", "the old answer"});
  ok(alice_, {"chat", "send-and-leave", "bob", "unread by bob"});
  ok(alice_, {"mail", "send", "--to", "bob", "--body", "old mail"});
  ok(bob_, {"lock", "acquire", "--resource-key", "build/cache"});
  ok(alice_, {"team", "remove-agent", "local/bob"});

  std::string other = dir("other-bob");
  ok(other, {"init", "--alias", "bob", "--json"});
  auto history = run(other, {"chat", "history", "alice"});
  EXPECT_FALSE(contains(history.out, "secret plan")) << history.out;
  EXPECT_FALSE(contains(history.out, "old answer")) << history.out;
  json pending = okJSON(other, {"chat", "pending"});
  EXPECT_TRUE(pending["pending"].empty()) << pending.dump();
  EXPECT_TRUE(okJSON(other, {"mail", "inbox"})["messages"].empty());
  auto release = run(other, {"lock", "release", "--resource-key", "build/cache"});
  EXPECT_NE(release.code, 0) << release.out;

  // What the new bob sends is its own, in a session of its own; the old one stays as it was.
  ok(other, {"chat", "send-and-leave", "alice", "hello, I am new"});
  std::string seen = ok(alice_, {"chat", "history", "bob"});
  EXPECT_TRUE(contains(seen, "hello, I am new")) << seen;
  EXPECT_FALSE(contains(seen, "secret plan")) << seen;
}

// alice chatted the old bob; the team removes it. While nobody holds the alias, chat by it is
// refused as a removal; once a new identity takes it, chat by alias reaches the new member in a
// session of its own, and the old session is left as it was.
TEST_F(FreedAliasE2ETest, ChatByAliasReachesTheNewHolder) {
  ok(alice_, {"chat", "send-and-leave", "bob", "to the old bob"});
  std::string old_session = okJSON(bob_, {"chat", "pending"})["pending"][0]["session_id"];
  ok(alice_, {"team", "remove-agent", "local/bob"});

  auto refused = run(alice_, {"chat", "send-and-leave", "bob", "nobody there"});
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_TRUE(contains(refused.err, "recipient_revoked")) << refused.err;

  std::string other = dir("other-bob");
  ok(other, {"init", "--alias", "bob", "--json"});
  for (int round = 0; round < 2; ++round) {
    std::string text = "to the new bob " + std::to_string(round);
    ok(alice_, {"chat", "send-and-leave", "bob", text});
    json pending = okJSON(other, {"chat", "pending"});
    ASSERT_EQ(pending["pending"].size(), 1u) << pending.dump();
    EXPECT_NE(pending["pending"][0]["session_id"], old_session) << pending.dump();
    EXPECT_TRUE(contains(ok(other, {"chat", "history", "alice"}), text));
  }
  EXPECT_FALSE(contains(ok(other, {"chat", "history", "alice"}), "to the old bob"));
  // alice's lookup by the alias finds the new member's conversation, never the departed one's.
  std::string seen = ok(alice_, {"chat", "history", "bob"});
  EXPECT_TRUE(contains(seen, "to the new bob 1")) << seen;
  EXPECT_FALSE(contains(seen, "to the old bob")) << seen;
}

}  // namespace
}  // namespace vrel_member_state_e2e
