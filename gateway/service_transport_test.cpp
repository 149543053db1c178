/*
 * Runs ServiceMailTransport against a recording HTTP server and checks both what it returns and
 * the request targets it sent. Each client gets a freshly made team certificate, and canned inbox
 * JSON stands for the service's answers. One test pins the paths ConversationReadPath builds. The
 * other takes ReadConversation through a refused `after` query, the repeat without it and a later
 * read that no longer sends it, then through a 503 that leaves the query in use.
 */
#include "gateway/service_transport.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "tests/support/recording_server.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"

namespace gateway {
namespace transport_test {
namespace {

using json = nlohmann::json;

// The team key signs a certificate over the did:key of a second key pair; the client then gets
// that second private key, so key and certificate match.
telvo::Client memberClient(const std::string& url) {
  auto team = vrelid::GenerateKeypair().value();
  auto key = vrelid::GenerateKeypair().value();
  auto cert = vrelid::SignTeamCertificate(team.private_key, "core:example.com",
                                          vrelid::ComputeDIDKey(key.public_key), "",
                                          "example.com/gw", "gw", "local", "")
                  .value();
  return telvo::Client::NewWithCertificate(url, key.private_key, &cert).value();
}

json messages(std::initializer_list<std::string> ids) {
  // An explicit array makes an empty id list serialize as [] and not as null.
  json list = json::array();
  for (const auto& id : ids) {
    list.push_back({{"message_id", id},
                    {"conversation_id", "c1"},
                    {"from_agent_id", "a"},
                    {"from_alias", "bob"},
                    {"subject", "s"},
                    {"body", "b"},
                    {"created_at", "2026-01-01T00:00:00Z"}});
  }
  return json{{"messages", list}};
}

TEST(ServiceMailTransport, ReadPathsAfterTheNewestMessage) {
  // Blanks are trimmed before escaping, and the inner slash becomes %2F, so the id stays one path
  // segment.
  EXPECT_EQ(ConversationReadPath(" c/1 ", 20, ""), "/v1/messages/conversations/c%2F1?limit=20");
  EXPECT_EQ(ConversationReadPath("c1", 20, " m 1&x "),
            "/v1/messages/conversations/c1?limit=20&after=m+1%26x");
  // A limit of 0 is left out, so `after` comes first and takes the '?'.
  EXPECT_EQ(ConversationReadPath("c1", 0, "m1"), "/v1/messages/conversations/c1?after=m1");
}

TEST(ServiceMailTransport, SeenMessagesAreLeftOutAndARefusedQueryIsNotSentAgain) {
  testsupport::RecordingServer server;
  // A service that does not know the query refuses it.
  server.Respond([](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("after")) {
      res.status = 422;
      res.set_content(R"({"detail":"unknown query parameter after"})", "application/json");
      return;
    }
    res.set_content(messages({"m1", "m2", "m3"}).dump(), "application/json");
  });
  ServiceMailTransport transport(memberClient(server.URL()));
  // std::less<> lets contains() look up the string_view without building a string.
  std::set<std::string, std::less<>> seen{"m1", "m2"};
  ConversationRead read;
  read.conversation_id = "c1";
  read.after_message_id = "m2";
  read.limit = 20;
  read.seen = [&](std::string_view id) { return seen.contains(id); };
  auto got = transport.ReadConversation(base::Context::Background(), read);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The repeated read returned the whole window; the `seen` callback dropped m1 and m2.
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->messages[0].message_id, "m3");
  // The canned JSON has no verification status, so a filled one shows that m3 went through
  // normalization.
  EXPECT_FALSE(got->messages[0].verification_status.empty());

  (void)transport.ReadConversation(base::Context::Background(), read);
  auto sent = server.Seen();
  // Two reads make three requests: the first is refused and repeated, the second omits `after` at
  // once because after_refused_ stays set.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/v1/messages/conversations/c1?limit=20&after=m2");
  EXPECT_EQ(sent[1].target, "/v1/messages/conversations/c1?limit=20");
  EXPECT_EQ(sent[2].target, "/v1/messages/conversations/c1?limit=20");

  // Other failures are the read's own and say nothing about the query.
  testsupport::RecordingServer down;
  down.RespondJSON(503, R"({"detail":"busy"})");
  ServiceMailTransport other(memberClient(down.URL()));
  EXPECT_FALSE(other.ReadConversation(base::Context::Background(), read).has_value());
  EXPECT_FALSE(other.ReadConversation(base::Context::Background(), read).has_value());
  for (const auto& r : down.Seen()) EXPECT_NE(r.target.find("after=m2"), std::string::npos);
}

}  // namespace
}  // namespace transport_test
}  // namespace gateway
