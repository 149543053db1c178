// The exact bytes the service client signs, written out by hand: the request signature in its
// team-certificate and identity modes, the onboarding signature of each onboarding call, and the
// team certificate in the header form those requests carry. The expected texts are the layouts
// the service checks, not the output of the client's own writers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "tests/support/fixtures.h"
#include "tests/support/recording_server.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/service/internal/onboarding.h"
#include "vrelid/service/onboarding.h"
#include "vrelid/service/service_client.h"

namespace vrelid {
namespace {

using testsupport::RecordingServer;

// Turns a private key into the did:key of its public half, so that an expectation can name the
// signer by the key the test handed to the client.
std::string didOf(const std::string& key) { return ComputeDIDKey(Ed25519PublicKeyOf(key)); }

// The request's Authorization signer when its signature verifies over `text`, else "".
std::string signerOver(const testsupport::SeenRequest& r, const std::string& text) {
  // The header must split into exactly three parts: the scheme, the signer's did:key and the
  // signature. A fourth part or a missing one gives "".
  std::vector<std::string> auth = base::Split(r.Header("Authorization"), " ");
  if (auth.size() != 3 || auth[0] != "DIDKey") return "";
  // The public key comes out of the did:key in the header itself, so a returned DID is one whose
  // own key made the signature over the text.
  auto pub = ExtractPublicKey(auth[1]);
  auto sig = base::Base64Decode(auth[2], base::Base64::kStdRaw);
  // Each failure ends as "", which cannot equal a did:key, so a wrong text, key or encoding makes
  // the caller's EXPECT_EQ fail.
  if (!pub || !sig || !Ed25519Verify(*pub, text, *sig)) return "";
  return auth[1];
}

TEST(ServiceSignedTextTest, TeamModeSignsBodyHashTeamIDAndTimestamp) {
  RecordingServer server;
  const std::string member = testsupport::TestKey(1);
  // Key 2 issues the certificate and key 1 is the member. As they differ, comparing the signer
  // with didOf(member) also shows that the request is not signed with the team's key.
  auto cert =
      SignTeamCertificateAt(testsupport::TestKey(2), "core:example.com", didOf(member), "", "",
                            "amy", "local", "", base::ParseRFC3339("2025-01-01T00:00:00Z").value())
          .value();
  auto client = Client::NewWithCertificate(server.URL("/api"), member, &cert).value();
  auto ctx = base::Context::Background();

  ASSERT_TRUE(client->Get(ctx, "/v1/agents", nullptr).has_value());
  auto get = server.Last();
  // The timestamp is read back from the request that was sent, because the signed text must hold
  // the same characters. This way the test needs no fixed clock.
  std::string ts = get.Header("X-TELVO-Timestamp");
  // A GET without a body signs the hash of empty input. Verification is over exact bytes, so a
  // space or a different member order in this text would give "".
  EXPECT_EQ(signerOver(get, std::string(R"({"body_sha256":")") + testsupport::kEmptySHA256Hex +
                                R"(","team_id":"core:example.com","timestamp":")" + ts + R"("})"),
            didOf(member));

  nlohmann::ordered_json body = {{"signal", "pause"}};
  ASSERT_TRUE(client->Post(ctx, "/v1/agents/bob/control", &body, nullptr).has_value());
  auto post = server.Last();
  // The digest below is a literal for exactly these bytes. Checking the body first makes a change
  // in its JSON show up here and not just as a signature mismatch.
  EXPECT_EQ(post.body, R"({"signal":"pause"})");
  // Read again, since the POST carries its own timestamp and the one from the GET may differ.
  ts = post.Header("X-TELVO-Timestamp");
  EXPECT_EQ(
      signerOver(
          post,
          R"({"body_sha256":"510b51e7d6456cc2aaf69aac94c448f4e5cbfc58319742b80c3c67cf91bebc0d",)"
          R"("team_id":"core:example.com","timestamp":")" +
              ts + R"("})"),
      didOf(member));
}

TEST(ServiceSignedTextTest, IdentityModeSignsBodyHashStableIDAndTimestamp) {
  RecordingServer server;
  const std::string key = testsupport::TestKey(3);
  auto client = Client::NewWithIdentity(server.URL(), key, didOf(key)).value();
  auto ctx = base::Context::Background();

  ASSERT_TRUE(client->Get(ctx, "/v1/messages/inbox", nullptr).has_value());
  std::string ts = server.Last().Header("X-TELVO-Timestamp");
  // Without a stable ID the member is still signed, as "did_vrel":"". Leaving it out would change
  // the bytes and break the signature.
  EXPECT_EQ(
      signerOver(server.Last(), std::string(R"({"body_sha256":")") + testsupport::kEmptySHA256Hex +
                                    R"(","did_vrel":"","timestamp":")" + ts + R"("})"),
      didOf(key));

  // The same client picks up the new ID for its next request, and the signed text then holds it in
  // place of the empty string.
  client->SetStableID("did:vrel:Abc");
  ASSERT_TRUE(client->Get(ctx, "/v1/messages/inbox", nullptr).has_value());
  ts = server.Last().Header("X-TELVO-Timestamp");
  EXPECT_EQ(
      signerOver(server.Last(), std::string(R"({"body_sha256":")") + testsupport::kEmptySHA256Hex +
                                    R"(","did_vrel":"did:vrel:Abc","timestamp":")" + ts + R"("})"),
      didOf(key));
}

// {"body_sha256","method","path","timestamp"} in that order; which path is signed depends on
// the call.
std::string onboardingText(const testsupport::SeenRequest& r, const std::string& path) {
  // Hashes the body as the server received it, so it follows whatever the client wrote. The path
  // is inserted without JSON escaping, so callers must pass one that needs none.
  return R"({"body_sha256":")" + base::HexEncode(Sha256(r.body)) + R"(","method":"POST","path":")" +
         path + R"(","timestamp":")" + r.Header("X-TELVO-Timestamp") + R"("})";
}

TEST(ServiceSignedTextTest, OnboardingCallsSignTheirFixedOrderPayload) {
  RecordingServer server;
  const std::string key = testsupport::TestKey(4);
  const std::string did = didOf(key);
  auto ctx = base::Context::Background();

  server.RespondJSON(200, R"({"team_id":"default:ann.example"})");
  // Members are filled by position: username, did_key, did_vrel, alias, inbound_mode. All are
  // strings, so reordering the struct would still compile but send values under the wrong keys.
  // The last one is empty and is left out of the body.
  CliSignupRequest signup{"ann", did, "did:vrel:x", "amy", ""};
  ASSERT_TRUE(CliSignup(ctx, server.URL("/api"), &signup, key).has_value());
  EXPECT_EQ(server.Last().path, "/api/v1/onboarding/cli-signup");
  EXPECT_EQ(
      signerOver(server.Last(), onboardingText(server.Last(), "/api/v1/onboarding/cli-signup")),
      did);

  // Redeem and claim sign the path actually requested, base path included.
  auto client = Client::NewWithIdentity(server.URL("/x/api"), key, did).value();
  server.RespondJSON(200, R"({"certificate":"c","team_id":"team:example.test"})");
  BootstrapRedeemRequest redeem{"tok", did, ""};
  ASSERT_TRUE(client->BootstrapRedeem(ctx, &redeem).has_value());
  // The base /x/api makes the requested path differ from /api/v1/onboarding/bootstrap-redeem, so a
  // signature over the path without the /x prefix would fail here.
  EXPECT_EQ(signerOver(server.Last(),
                       onboardingText(server.Last(), "/x/api/v1/onboarding/bootstrap-redeem")),
            did);

  server.RespondJSON(200, R"({"status":"pending"})");
  ClaimHumanRequest claim{"ann", "ann@example.com", did};
  ASSERT_TRUE(client->ClaimHuman(ctx, &claim).has_value());
  EXPECT_EQ(signerOver(server.Last(), onboardingText(server.Last(), "/x/api/v1/claim-human")), did);

  // Accepting a spawn invite signs the fixed path whatever the base holds.
  server.RespondJSON(200, R"({"team_id":"team:example.test"})");
  SpawnAcceptInviteRequest accept;
  accept.token = "vrel_inv_x";
  accept.did = did;
  ASSERT_TRUE(client->AcceptSpawnInvite(ctx, &accept).has_value());
  // The server sees the path with the /x prefix while the signature below covers it without, so
  // both checks are needed to pin the difference.
  EXPECT_EQ(server.Last().path, "/x/api/v1/spawn/accept-invite");
  EXPECT_EQ(signerOver(server.Last(), onboardingText(server.Last(), "/api/v1/spawn/accept-invite")),
            did);
  // The request identifies its sender by the did:key in Authorization, with neither of these
  // headers beside it.
  EXPECT_FALSE(server.Last().HasHeader("X-VRELID-Team-Certificate"));
  EXPECT_FALSE(server.Last().HasHeader("X-TELVO-DID-VREL"));
}

TEST(ServiceSignedTextTest, OnboardingPayloadEscapesLikeJSONButKeepsHTMLCharacters) {
  EXPECT_EQ(onboardingPayload(" post ", " /a<b>&c\"\\\n\x01\xe2\x80\xa8\xff ", "{}",
                              "2025-03-14T09:26:53Z"),
            "{\"body_sha256\":\"44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\","
            "\"method\":\"POST\",\"path\":\"/a<b>&c\\\"\\\\\\n\\u0001\\u2028\\ufffd\","
            "\"timestamp\":\"2025-03-14T09:26:53Z\"}");
}

// The header form: compact JSON in declared member order with "<", ">" and "&" escaped,
// then padded standard base64.
TEST(ServiceSignedTextTest, CertificateHeaderFormIsCompactDeclaredOrderJSON) {
  // The "&" in team_id and the angle brackets in alias are there to exercise the escaping.
  // Designated initializers must keep the order in which the struct declares its members.
  TeamCertificate cert{.version = 1,
                       .certificate_id = "c-1",
                       .team_id = "r&d:acme.com",
                       .team_did_key = "did:key:zT",
                       .member_did_key = "did:key:zM",
                       .member_did_vrel = "did:vrel:V",
                       .member_address = "acme.com/amy",
                       .alias = "<amy>",
                       .identity_scope = "global",
                       .issued_at = "2024-05-01T10:00:00Z",
                       .signature = "SIG"};
  auto header = EncodeTeamCertificateHeader(cert);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(base::Base64Decode(*header, base::Base64::kStd).value(),
            R"({"version":1,"certificate_id":"c-1","team_id":"r\u0026d:acme.com",)"
            R"("team_did_key":"did:key:zT","member_did_key":"did:key:zM",)"
            R"("member_did_vrel":"did:vrel:V","member_address":"acme.com/amy",)"
            R"("alias":"\u003camy\u003e","identity_scope":"global",)"
            R"("issued_at":"2024-05-01T10:00:00Z","signature":"SIG"})");
}

}  // namespace
}  // namespace vrelid
