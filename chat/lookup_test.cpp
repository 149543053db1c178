#include "chat/internal/lookup.h"

#include <gtest/gtest.h>

#include "chat/reading.h"
#include "telvo/client.h"
#include "tests/support/recording_server.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"

namespace chat {
namespace {

// A client whose service answers the pending and session-list reads with canned documents.
class LookupTest : public ::testing::Test {
 protected:
  void serve(std::string pending, std::string sessions, bool team_member = false) {
    server_.Respond([pending, sessions](const httplib::Request& req, httplib::Response& res) {
      bool is_pending = req.path.find("/pending") != std::string::npos;
      res.set_content(is_pending ? pending : sessions, "application/json");
    });
    if (team_member) {
      vrelid::Keypair team = vrelid::GenerateKeypair().value();
      vrelid::Keypair me = vrelid::GenerateKeypair().value();
      auto cert = vrelid::SignTeamCertificate(team.private_key, "core:example.com",
                                              vrelid::ComputeDIDKey(me.public_key), "", "", "me",
                                              "local", "")
                      .value();
      client_ = std::make_unique<telvo::Client>(
          telvo::Client::NewWithCertificate(server_.URL(), me.private_key, &cert).value());
      return;
    }
    auto service = vrelid::Client::New(server_.URL()).value();
    client_ = std::make_unique<telvo::Client>(service);
  }
  base::Result<SessionLookup> find(std::string_view target, bool waiting_first = false) {
    return findSessionWithOptions(base::Context::Background(), client_.get(), target,
                                  waiting_first);
  }

  testsupport::RecordingServer server_;
  std::unique_ptr<telvo::Client> client_;
};

TEST_F(LookupTest, OrderingAndPasses) {
  serve(R"({"pending":[
      {"session_id":"group","participants":["me","alice","bob"],"last_activity":"2026-02-01",
       "sender_waiting":true},
      {"session_id":"one","participants":["me","alice"],"last_activity":"2026-01-01"},
      {"session_id":"one-newer","participants":["me","alice"],"last_activity":"2026-01-02"}],
      "messages_waiting":3})",
        R"({"sessions":[{"session_id":"listed","participants":["me","carol"],
      "created_at":"2026-01-01"}]})");
  // One-to-one before group, then the most recent; waiting-first puts the waiting group first.
  auto r = find("alice");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->session_id, "one-newer");
  r = find("alice", true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->session_id, "group");
  EXPECT_TRUE(r->sender_waiting);
  // The exact passes ignore letter case; a session list hit never reports a waiting sender.
  r = find(" Carol ");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->session_id, "listed");
  EXPECT_FALSE(r->sender_waiting);

  auto none = find("corp/dave");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no conversation found with corp/dave");
}

// A message into a session the lookup found in the session list takes its recipient from that
// listing: one listing per send. A session found among the pending ones is listed once, for
// the recipient.
TEST_F(LookupTest, SendingIntoAFoundSessionListsTheSessionsOnce) {
  serve(R"({"pending":[{"session_id":"waiting","participants":["me","alice"]}]})",
        R"({"sessions":[{"session_id":"listed","participants":["me","carol"],
      "participant_addresses":["","corp/carol"],"created_at":"2026-01-01"}]})",
        true);
  auto pending_hit = find("alice");
  ASSERT_TRUE(pending_hit.has_value()) << pending_hit.error().Message();
  EXPECT_FALSE(pending_hit->listed.has_value());
  auto list_hit = find("carol");
  ASSERT_TRUE(list_hit.has_value()) << list_hit.error().Message();
  ASSERT_TRUE(list_hit->listed.has_value());
  EXPECT_EQ(list_hit->listed->participant_addresses, (std::vector<std::string>{"", "corp/carol"}));

  auto ctx = base::Context::Background();
  for (const char* target : {"carol", "alice"}) {
    SCOPED_TRACE(target);
    size_t before = server_.Seen().size();
    auto sent = ExtendWait(ctx, *client_, target, "a moment", false);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    auto seen = server_.Seen();
    int listings = 0;
    std::string posted;
    for (size_t i = before; i < seen.size(); ++i) {
      if (seen[i].method == "GET" && seen[i].path == "/v1/chat/sessions") ++listings;
      if (seen[i].method == "POST") posted = seen[i].body;
    }
    EXPECT_EQ(listings, 1);
    // The signed recipient still comes from the session's participants.
    if (std::string(target) == "carol") {
      EXPECT_NE(posted.find("corp/carol"), std::string::npos) << posted;
    }
  }
}

TEST_F(LookupTest, TwoIdentitiesBehindOneHandleAreRefused) {
  serve(R"({"pending":[
      {"session_id":"a","participants":["me","alice"],"participant_dids":["","did:key:zA"]},
      {"session_id":"b","participants":["me","alice"],"participant_dids":["","did:key:zB"]}]})",
        R"({"sessions":[]})");
  auto r = find("alice");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "multiple conversations match alice; run `vrel chat pending` to choose one");
}

TEST_F(LookupTest, TeamFilterForBareHandles) {
  serve(R"({"pending":[],"messages_waiting":0})",
        R"({"sessions":[{"session_id":"other","team_id":"ops:example.org",
      "participants":["me","alice"],"created_at":"x","participant_addresses":["","corp/alice"]},
      {"session_id":"teamless","participants":["me","alice","bob"],"created_at":"x"}]})",
        true);
  // A bare handle skips the one-to-one session of another team; a session without a team
  // passes.
  auto r = find("alice");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->session_id, "teamless");
  // An address is no bare handle: every team's sessions count.
  r = find("corp/alice");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->session_id, "other");
}

TEST(LookupRulesTest, ComparisonsAndRows) {
  EXPECT_TRUE(chatIdentityMatchesTarget("corp/alice", "alice"));
  EXPECT_TRUE(chatIdentityMatchesTarget("alice", "corp/alice"));
  EXPECT_FALSE(chatSessionIdentityMatchesTarget("alice", "corp/alice"));
  EXPECT_TRUE(chatSessionIdentityMatchesTarget("corp/alice", "corp/alice"));
  EXPECT_TRUE(chatSessionIdentityMatchesTarget("alice", "did:vrel:alice"));
  EXPECT_FALSE(chatIdentityMatchesTarget("", ""));

  auto rows = chatParticipantRows({"a", "b"}, {"did:vrel:x"}, {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].stable_id, "did:vrel:x");
  EXPECT_EQ(rows[1].did, "");
  EXPECT_EQ(rows[0].address, "");

  // The exact passes ignore case; the handle passes do not.
  EXPECT_TRUE(exactParticipantMatch({"alice"}, {}, {}, "Alice"));
  EXPECT_FALSE(uniqueHandleParticipantMatch({"alice"}, {}, {}, "Alice"));

  // A last sender alias two participants share names nobody.
  auto shared =
      pendingParticipantIdentityByLastFrom({"bob", "bob"}, {"did:key:a", "did:key:b"}, {}, "bob");
  EXPECT_EQ(shared.did, "");
  auto unanimous = unanimousPendingParticipantIdentity({"a", "b"}, {}, {"corp/x", "corp/X"});
  EXPECT_EQ(unanimous.address, "corp/X");
  EXPECT_EQ(unanimousPendingParticipantIdentity({"a", "b"}, {}, {"corp/x", "corp/y"}).address, "");
}

TEST(LookupRulesTest, EventSenderMatchingAndLabels) {
  std::vector<telvo::ChatParticipant> ps{{"1", "alice", "", "corp/alice"},
                                         {"2", "bob", "did:key:zBob", ""}};
  Event by_address;
  by_address.from_address = "corp/alice";
  by_address.from_agent = "bob";
  auto m = matchingChatParticipantsForEventIdentity(ps, by_address);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].alias, "alice");
  Event by_alias;
  by_alias.from_agent = "bob";
  EXPECT_EQ(matchingChatParticipantsForEventIdentity(ps, by_alias).at(0).alias, "bob");
  EXPECT_EQ(chatEventSenderLabel(ps, by_alias), "did:key:zBob");
  EXPECT_EQ(chatEventTrustAddress(ps, by_alias), "bob");
  EXPECT_EQ(chatEventTrustAddress(ps, by_address), "corp/alice");

  // A read receipt without a reader among three participants names nobody; among two it names
  // the other one.
  auto ctx = base::Context::Background();
  std::vector<telvo::ChatParticipant> three{{"0", "me", "", ""}, ps[0], ps[1]};
  EXPECT_EQ(inferReadReceiptLabel(ctx, nullptr, "me", "", three), "");
  std::vector<telvo::ChatParticipant> two{{"0", "me", "", ""}, ps[0]};
  EXPECT_EQ(inferReadReceiptLabel(ctx, nullptr, "me", "", two), "corp/alice");
}

}  // namespace
}  // namespace chat
