/*
 * Runs the service client and the free onboarding functions against a local recording server and
 * checks both ends of each exchange. A test scripts the reply, makes a call, then looks at the
 * returned Result and at the request the server recorded. Last() is the latest request, so it is
 * read before the next call goes out, while an unchanged Seen().size() shows that bad arguments
 * were refused without any traffic. Onboarding signatures are checked by rebuilding the signed
 * payload from the request as it arrived. Other tests cover replies that are too large, too deeply
 * nested, or carry a bad key assertion.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/support/hostile_bodies.h"
#include "tests/support/recording_server.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/service/internal/onboarding.h"
#include "vrelid/service/onboarding.h"
#include "vrelid/service/service_client.h"

namespace vrelid {
namespace {

using testsupport::RecordingServer;

// Gives each test its own server, a fresh keypair, the did:key computed from it, and a client that
// signs as that identity. A failed setup step stops at value() instead of leaving a half-built
// client.
class EndpointsTest : public ::testing::Test {
 protected:
  EndpointsTest() {
    key_ = GenerateKeypair().value();
    did_ = ComputeDIDKey(key_.public_key);
    client_ = Client::NewWithIdentity(server_.URL(), key_.private_key, did_).value();
  }

  // Declared before client_ so that it exists when the constructor asks for its URL, and is
  // destroyed after the fixture's reference to the client is released.
  RecordingServer server_;
  Keypair key_;
  std::string did_;
  std::shared_ptr<Client> client_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(EndpointsTest, PathsAndBodies) {
  // A call without arguments still sends an empty JSON object as its body.
  ASSERT_TRUE(client_->SuggestAliasPrefix(ctx_).has_value());
  EXPECT_EQ(server_.Last().body, "{}");

  // An empty address selects the caller's own log, under "me".
  ASSERT_TRUE(client_->AgentLog(ctx_, "").has_value());
  EXPECT_EQ(server_.Last().path, "/v1/agents/me/log");
  // The address splits at its first slash: namespace "example.com", alias "amy/x". The slash
  // inside the alias is escaped to %2F so that it stays within one path segment.
  ASSERT_TRUE(client_->AgentLog(ctx_, "example.com/amy/x").has_value());
  EXPECT_EQ(server_.Last().path, "/v1/agents/example.com/amy%2Fx/log");
  // No slash, an empty namespace and an empty alias are each refused, with the address quoted as
  // it was given.
  for (const char* bad : {"amy", "/amy", "example.com/"}) {
    auto r = client_->AgentLog(ctx_, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(),
              std::string("address must be namespace/alias, got \"") + bad + "\"");
  }

  // The alias is trimmed before it goes into the path: "  bob " becomes "bob".
  ASSERT_TRUE(client_->SendControlSignal(ctx_, "  bob ", kControlPause).has_value());
  EXPECT_EQ(server_.Last().path, "/v1/agents/bob/control");
  EXPECT_EQ(server_.Last().body, R"({"signal":"pause"})");
  // Taken before the three refusals below and compared after them: a bad signal or a blank alias
  // must not reach the server.
  size_t sent = server_.Seen().size();
  EXPECT_EQ(client_->SendControlSignal(ctx_, "bob", "Pause").error().Message(),
            "telvo: invalid control signal \"Pause\"");
  // Unlike the alias, the signal is not trimmed, so a leading space makes it invalid.
  EXPECT_EQ(client_->SendControlSignal(ctx_, "bob", " pause").error().Message(),
            "telvo: invalid control signal \" pause\"");
  EXPECT_EQ(client_->SendControlSignal(ctx_, "  ", "pause").error().Message(),
            "telvo: alias must not be empty");
  EXPECT_EQ(server_.Seen().size(), sent);

  ASSERT_TRUE(client_->NetworkDirectorySearch(ctx_, "", "", "", 5).has_value());
  EXPECT_EQ(server_.Last().target, "/v1/network/directory?limit=5");
  // Limit 0 means no limit parameter, and with the other filters empty the query string disappears
  // entirely.
  ASSERT_TRUE(client_->NetworkDirectorySearch(ctx_, "", "", "", 0).has_value());
  EXPECT_EQ(server_.Last().target, "/v1/network/directory");
  // Values are form-encoded: a space becomes + and & becomes %26, so "q&a" cannot split into two
  // parameters. The slug is passed on untrimmed, hence "+acme".
  ASSERT_TRUE(client_->NetworkDirectorySearch(ctx_, "code review", " acme", "q&a", 0).has_value());
  EXPECT_EQ(server_.Last().target,
            "/v1/network/directory?capability=code+review&org_slug=+acme&q=q%26a");

  ASSERT_TRUE(client_->UpdateMyInboundMode(ctx_, " open ").has_value());
  EXPECT_EQ(server_.Last().body, R"({"inbound_mode":"open"})");
  EXPECT_EQ(server_.Last().method, "PATCH");
}

// Covers both ends of the roster key check: ListAgents, which sets a bad assertion aside, and
// RequireEncryptionKey, which turns that into an error for the one agent concerned.
TEST_F(EndpointsTest, RosterKeyAssertionsAreVerifiedEachOnItsOwn) {
  auto x = GenerateX25519Keypair().value();
  auto good =
      BuildEncryptionKeyAssertion(key_.private_key, did_, "", x.public_key, "", base::SysTime{})
          .value();
  // Changes the key id and leaves the public key as it was, so the two no longer match. That
  // mismatch is the reason expected at the end of the test.
  auto bad = good;
  bad.encryption_key_id = "sha256:tampered";
  // Builds a reply with two agents: "plain" without an assertion, and "amy" with the one passed
  // in. Amy's did_key is padded with spaces, so her key verifies only if the did:key is trimmed
  // first.
  auto roster = [&](const EncryptionKeyAssertion& assertion) {
    nlohmann::json agents = nlohmann::json::array();
    agents.push_back({{"agent_id", "a0"}, {"alias", "plain"}, {"did_key", "did:key:zX"}});
    agents.push_back({{"agent_id", "a1"},
                      {"alias", "amy"},
                      {"did_key", " " + did_ + " "},
                      {"encryption_key", EncryptionKeyAssertionToJSON(assertion)}});
    return nlohmann::json{{"team_id", "core:example.com"}, {"agents", agents}}.dump();
  };

  server_.RespondJSON(200, roster(good));
  auto ok = client_->ListAgents(ctx_);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_EQ(ok->agents.size(), 2u);
  EXPECT_TRUE(ok->agents[1].RequireEncryptionKey(base::SystemNow()).has_value());
  // An agent that published nothing gets its own message, distinct from the "no usable" wording
  // for an assertion that was set aside.
  auto none = ok->agents[0].RequireEncryptionKey(base::SystemNow());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Message().starts_with("agent plain has no E2E encryption key;"));

  // A bad assertion spoils only its own entry: the roster comes back whole, that entry without
  // a key, and requiring its key names the agent, the reason and what they must do.
  server_.RespondJSON(200, roster(bad));
  auto listed = client_->ListAgents(ctx_);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->agents.size(), 2u);
  EXPECT_FALSE(listed->agents[1].encryption_key.has_value());
  auto refused = listed->agents[1].RequireEncryptionKey(base::SystemNow());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "agent amy has no usable E2E encryption key (invalid encryption key assertion: "
            "encryption_key_id does not match encryption_public_key); ask them to run `vrel id "
            "encryption-key setup` to publish a fresh one, or explicitly send a server-readable "
            "upgrade note with --plaintext");
}

// A reply past the client's bound is named as such, not as the parse error of the cut text;
// one exactly at the bound is read.
TEST_F(EndpointsTest, OverLargeReplyIsReportedAsSuch) {
  // The head is 41 bytes and the closing brace one, so the padding is size - 42 spaces. The size
  // must be at least 42, or the unsigned subtraction wraps around.
  auto roster = [](size_t size) {  // a valid document of `size` bytes, padded with spaces
    std::string head = R"({"team_id":"core:example.com","agents":[])";
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  // One byte over the bound. Cutting this body at the bound would drop just the closing brace,
  // which is the parse error that must not be reported here.
  server_.RespondJSON(200, roster(kMaxResponseBytes + 1));
  auto big = client_->ListAgents(ctx_);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(ErrResponseTooLarge()));
  EXPECT_EQ(big.error().Message(), "response body larger than 10485760 bytes");

  server_.RespondJSON(200, roster(kMaxResponseBytes));
  auto fits = client_->ListAgents(ctx_);
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_TRUE(fits->agents.empty());
}

TEST(OnboardingTest, PayloadIsFixedOrderWithRawHTMLCharacters) {
  // The method is trimmed and upper-cased and the path trimmed. The keys come in alphabetical
  // order and <, > and & stay unescaped; since the signature covers these exact bytes, a change in
  // order or escaping would invalidate it.
  std::string p = onboardingPayload(" post ", " /a<b>&c ", "", "2025-03-14T09:26:53Z");
  EXPECT_EQ(p,
            "{\"body_sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
            "\"method\":\"POST\",\"path\":\"/a<b>&c\",\"timestamp\":\"2025-03-14T09:26:53Z\"}");
  std::string odd = onboardingPayload("POST", "/\"\\\n\x01\xe2\x80\xa8\xff", "", "t");
  EXPECT_NE(odd.find(R"("path":"/\"\\\n\u0001\u2028\ufffd")"), std::string::npos) << odd;
  // Outer spaces are ignored, but the prefix must then come first and in lower case.
  EXPECT_TRUE(IsHostedSpawnInviteToken("  vrel_inv_abc "));
  EXPECT_FALSE(IsHostedSpawnInviteToken("x vrel_inv_abc"));
  EXPECT_FALSE(IsHostedSpawnInviteToken("VREL_INV_abc"));
}

// Verifies the onboarding signature of a recorded request over `signed_path`.
void expectOnboardingSigned(const testsupport::SeenRequest& req, const Keypair& key,
                            const std::string& signed_path) {
  // The header has three parts separated by single spaces: the scheme, the signer's did:key and
  // the signature. A failed ASSERT here leaves this helper but not the test that called it.
  std::vector<std::string> auth = base::Split(req.Header("Authorization"), " ");
  ASSERT_EQ(auth.size(), 3u);
  EXPECT_EQ(auth[1], ComputeDIDKey(key.public_key));
  // Rebuilt from the received method, body and timestamp, so a body that differs from the signed
  // one fails the check. The path comes from the caller, because the signed path can be set apart
  // from the requested one.
  std::string payload =
      onboardingPayload(req.method, signed_path, req.body, req.Header("X-TELVO-Timestamp"));
  EXPECT_TRUE(Ed25519Verify(key.public_key, payload,
                            base::Base64Decode(auth[2], base::Base64::kStdRaw).value()));
  // Onboarding requests carry neither the team certificate nor the did:vrel header.
  EXPECT_FALSE(req.HasHeader("X-VRELID-Team-Certificate"));
  EXPECT_FALSE(req.HasHeader("X-TELVO-DID-VREL"));
}

TEST(OnboardingTest, CliSignupPostsToJoinedPathAndSignsTheFixedOne) {
  RecordingServer server;
  Keypair key = GenerateKeypair().value();
  CliSignupRequest req{"ann", ComputeDIDKey(key.public_key), "did:vrel:x", "amy", ""};
  // The text after the closing brace is deliberate: the reply must still decode from its first
  // JSON value.
  server.RespondJSON(200, R"({"team_id":"default:ann.example","certificate":"Y2VydA=="} trailing)");
  // Trailing slashes on the base URL are dropped, and a base that already ends in /api does not
  // get a second one: "/api//" leads to the same path as an empty base.
  for (auto [base, want] : {std::pair{"", "/api/v1/onboarding/cli-signup"},
                            std::pair{"///", "/api/v1/onboarding/cli-signup"},
                            std::pair{"/api//", "/api/v1/onboarding/cli-signup"}}) {
    auto resp = CliSignup(base::Context::Background(), server.URL(base), &req, key.private_key);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->team_id, "default:ann.example");
    EXPECT_EQ(server.Last().path, want) << base;
    EXPECT_EQ(server.Last().Header("Content-Type"), "application/json");
    expectOnboardingSigned(server.Last(), key, "/api/v1/onboarding/cli-signup");
  }

  // The did_key is compared without trimming, so one trailing space is a mismatch.
  // BootstrapRedeem, tested below, accepts the same padding.
  CliSignupRequest spaced = req;
  spaced.did_key += " ";
  EXPECT_EQ(CliSignup(base::Context::Background(), server.URL(), &spaced, key.private_key)
                .error()
                .Message(),
            "cli-signup: body did_key " + spaced.did_key + " does not match signing key did:key " +
                req.did_key);
  EXPECT_EQ(CliSignup(base::Context::Background(), server.URL(), nullptr, key.private_key)
                .error()
                .Message(),
            "cli-signup: request is required");

  // The body is cut to 4096 bytes first and trimmed afterwards: two leading spaces plus 4094
  // letters survive the cut, and trimming leaves the 4094 expected below.
  server.RespondJSON(409, "  " + std::string(5000, 'y') + "  ");
  auto refused = CliSignup(base::Context::Background(), server.URL(), &req, key.private_key);
  ASSERT_FALSE(refused.has_value());
  const RegistryError* reg = refused.error().As<RegistryError>();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->status_code, 409);
  EXPECT_EQ(reg->detail, std::string(4094, 'y'));
  EXPECT_EQ(HTTPStatusCode(refused.error()), 409);

  // An empty body with status 200 is an error, not a response with empty fields.
  server.RespondJSON(200, "");
  EXPECT_FALSE(
      CliSignup(base::Context::Background(), server.URL(), &req, key.private_key).has_value());
}

TEST(OnboardingTest, ClientOnboardingCallsSignTheRequestedPath) {
  RecordingServer server;
  Keypair key = GenerateKeypair().value();
  std::string did = ComputeDIDKey(key.public_key);
  auto client = Client::NewWithIdentity(server.URL("/api"), key.private_key, did).value();
  auto ctx = base::Context::Background();

  // The version header on this reply is what LatestClientVersion() returns further down.
  server.RespondJSON(
      200,
      R"({"certificate":"c","team_id":"team:example.test","lifetime":"ephemeral","alias":"a"})",
      {{"X-Latest-Client-Version", "3.0.0"}});
  BootstrapRedeemRequest redeem{"tok", did + " ", ""};
  auto redeemed = client->BootstrapRedeem(ctx, &redeem);
  ASSERT_TRUE(redeemed.has_value()) << redeemed.error().Message();
  EXPECT_EQ(server.Last().path, "/api/v1/onboarding/bootstrap-redeem");
  expectOnboardingSigned(server.Last(), key, "/api/v1/onboarding/bootstrap-redeem");
  EXPECT_EQ(client->LatestClientVersion(), "3.0.0");

  // A refused ClaimHuman surfaces as an APIError, whereas a refused AcceptSpawnInvite below reads
  // as a registry error.
  server.RespondJSON(404, R"({"detail":"no such user"})");
  ClaimHumanRequest claim{"ann", "ann@example.com", did};
  auto claimed = client->ClaimHuman(ctx, &claim);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_NE(claimed.error().As<APIError>(), nullptr);
  EXPECT_EQ(server.Last().path, "/api/v1/claim-human");

  // Neither the foreign did nor the blank token may produce a request; the count is compared after
  // both.
  size_t sent = server.Seen().size();
  SpawnAcceptInviteRequest accept;
  accept.token = "vrel_inv_x";
  accept.did = "did:key:zOther";
  EXPECT_EQ(client->AcceptSpawnInvite(ctx, &accept).error().Message(),
            "telvo: did \"did:key:zOther\" does not match client did:key \"" + did + "\"");
  BootstrapRedeemRequest blank{" ", did, ""};
  EXPECT_EQ(client->BootstrapRedeem(ctx, &blank).error().Message(),
            "telvo: token is required for bootstrap-redeem");
  EXPECT_EQ(server.Seen().size(), sent);

  server.RespondJSON(403, "denied");
  // With the client's own did the same request passes the local check and reaches the server,
  // which refuses it.
  accept.did = did;
  auto refused = client->AcceptSpawnInvite(ctx, &accept);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "registry http 403: denied");
  expectOnboardingSigned(server.Last(), key, "/api/v1/spawn/accept-invite");

  // A null request stands for no options and is sent as an empty object.
  server.RespondJSON(200, R"({"invite_id":"i","token":"vrel_inv_t"})");
  ASSERT_TRUE(client->CreateSpawnInvite(ctx, nullptr).has_value());
  EXPECT_EQ(server.Last().body, "{}");
  EXPECT_EQ(server.Last().path, "/api/v1/spawn/create-invite");
  EXPECT_TRUE(server.Last().Header("Authorization").starts_with("DIDKey "));
}

// Whatever a hostile service sends, the clients read a bounded amount, keep at most 4096 bytes
// of it in an error and refuse deep nesting.
TEST(HostileServiceTest, RepliesAreBoundedInSizeAndNesting) {
  RecordingServer server;
  auto ctx = base::Context::Background();
  Keypair key = GenerateKeypair().value();
  auto client =
      Client::NewWithIdentity(server.URL(), key.private_key, ComputeDIDKey(key.public_key)).value();
  using Call = std::function<base::Result<void>()>;
  // The two ways a reply is read: through a Client, and through the onboarding functions that need
  // no client. Both must hold the same limits.
  const std::pair<const char*, Call> calls[] = {
      {"service call",
       [&]() -> base::Result<void> {
         nlohmann::json out;
         return client->Get(ctx, "/v1/agents", &out);
       }},
      {"onboarding post",
       [&]() -> base::Result<void> {
         TRY(CheckUsername(ctx, server.URL(), "amy"));
         return {};
       }},
  };
  // Counts the bytes the server has streamed; shared between the reply handlers and the test body.
  auto sent = std::make_shared<testsupport::SentCounter>();
  struct Reply {
    const char* name;
    std::function<void(httplib::Response&)> respond;
    // An empty string matches any error text, for cases where just the failure and its size
    // matter.
    std::string want;  // in the error text
  };
  const Reply replies[] = {
      {"deep success",
       [](httplib::Response& res) { res.set_content(testsupport::DeepJSON(), "application/json"); },
       "json nesting deeper than 128"},
      // The service call cuts the body at its 10 MiB and fails to decode what it has.
      {"huge success",
       [&](httplib::Response& res) { testsupport::StreamHugeBody(res, 200, "[\"", sent); }, ""},
      {"huge refusal",
       [&](httplib::Response& res) {
         testsupport::StreamHugeBody(res, 500, R"({"detail":")", sent);
       },
       R"(http 500: {"detail":"xxxx)"},
  };
  for (const auto& [call_name, call] : calls) {
    for (const Reply& reply : replies) {
      SCOPED_TRACE(std::string(call_name) + ", " + reply.name);
      // The handler refers to the loop's current reply, so it is replaced before each call.
      server.Respond([&](const httplib::Request&, httplib::Response& res) { reply.respond(res); });
      // Reset for each combination so that the limit below applies to one reply.
      sent->bytes = 0;
      auto got = call();
      ASSERT_FALSE(got.has_value());
      const std::string text = got.error().Message();
      EXPECT_NE(text.find(reply.want), std::string::npos) << text.substr(0, 300);
      // The 200 bytes leave room for the text put around the quoted body.
      EXPECT_LE(text.size(), kMaxErrorBodyBytes + 200);
      if (auto body = HTTPErrorBody(got.error())) {
        EXPECT_LE(body->size(), kMaxErrorBodyBytes);
      }
      // The server may have written more than the client read, so the limit is a loose 64 MiB. It
      // still shows that the client stops reading instead of draining the stream.
      EXPECT_LT(sent->bytes.load(), size_t{64} * 1024 * 1024);
    }
  }
}

TEST(OnboardingTest, UnparsableAtomicClaimFailsBeforeSending) {
  RecordingServer server;
  Keypair key = GenerateKeypair().value();
  std::string did = ComputeDIDKey(key.public_key);
  auto client = Client::NewWithIdentity(server.URL(), key.private_key, did).value();
  SpawnAcceptInviteRequest req;
  req.token = "vrel_inv_abc";
  req.did = did;
  // Cut off after the colon, so the text cannot be embedded in the request body.
  req.atomic_address_claim = R"({"did_vrel": )";
  auto got = client->AcceptSpawnInvite(base::Context::Background(), &req);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("atomic_address_claim is not valid JSON: "))
      << got.error().Message();
  EXPECT_TRUE(server.Seen().empty());

  // A claim that parses is sent as the JSON value it holds.
  req.atomic_address_claim = R"({"did_vrel":"did:vrel:x"})";
  server.RespondJSON(200, R"({"team_id":"team:example.test"})");
  ASSERT_TRUE(client->AcceptSpawnInvite(base::Context::Background(), &req).has_value());
  // The claim must appear as a nested object; a quoted string with escaped quotes would not match.
  EXPECT_NE(server.Last().body.find(R"("atomic_address_claim":{"did_vrel":"did:vrel:x"})"),
            std::string::npos)
      << server.Last().body;
}

}  // namespace
}  // namespace vrelid
