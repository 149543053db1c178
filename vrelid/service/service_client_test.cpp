#include "vrelid/service/service_client.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/cli_error.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/support/fixtures.h"
#include "tests/support/recording_server.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/team_certificate.h"

namespace vrelid {
namespace {

using testsupport::RecordingServer;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The three fields belong together: `did` is derived from `key`, and `cert` names that same `did`.
// Replace one alone and the client constructors report a mismatch.
struct Member {
  Keypair key;
  std::string did;
  TeamCertificate cert;
};

// Makes a member of a throwaway team. The team key is dropped after signing, so no second
// certificate from the same team can be made for this member. The first empty argument is the
// certificate's did:vrel, which goes with the "local" scope.
Member newMember(const std::string& alias) {
  Keypair team = GenerateKeypair().value();
  Member m;
  m.key = GenerateKeypair().value();
  m.did = ComputeDIDKey(m.key.public_key);
  m.cert =
      SignTeamCertificate(team.private_key, "core:example.com", m.did, "", "", alias, "local", "")
          .value();
  return m;
}

// Checks a recorded request's signature over `payload_fields` + the request's body hash.
void expectSigned(const testsupport::SeenRequest& req, const std::string& did,
                  const std::string& public_key, json payload_fields) {
  // The header has the form "DIDKey <did> <signature>". The ASSERT guards the indexing below, and
  // as it returns from this helper only, the calling test goes on after a failure.
  std::vector<std::string> auth = base::Split(req.Header("Authorization"), " ");
  ASSERT_EQ(auth.size(), 3u) << req.Header("Authorization");
  EXPECT_EQ(auth[0], "DIDKey");
  EXPECT_EQ(auth[1], did);
  // An Ed25519 signature is 64 bytes, or 512 bits. At 6 bits a character, unpadded base64 needs 86
  // characters (512 / 6 = 85.3, rounded up).
  EXPECT_EQ(auth[2].size(), 86u);
  std::string ts = req.Header("X-TELVO-Timestamp");
  // Whole seconds in UTC, as in "2030-01-02T03:04:05Z": 10 for the date, 1 for the T, 8 for the
  // time and 1 for the Z make 20. Fractions or a numeric offset would fail here.
  EXPECT_TRUE(ts.ends_with("Z") && ts.size() == 20) << ts;
  // The timestamp has to come from the header, since the signature must cover the very value that
  // was sent. `payload_fields` is a copy, so the caller's object stays unchanged.
  payload_fields["timestamp"] = ts;
  // Hashes the body as the server received it, so any change between signing and sending shows up
  // as a failed signature.
  payload_fields["body_sha256"] = base::HexEncode(Sha256(req.body));
  // Verification works on bytes, so this text must equal what the client signed. One field too
  // many or too few fails it, which is how callers prove that a mode signs `team_id` or `did_vrel`
  // and nothing else.
  std::string payload = CanonicalJSONValue(payload_fields).value();
  auto sig = base::Base64Decode(auth[2], base::Base64::kStdRaw).value();
  EXPECT_TRUE(Ed25519Verify(public_key, payload, sig)) << payload;
}

TEST(ServiceClientTest, JoinsPathsOntoTheBaseURL) {
  RecordingServer server;
  struct Case {
    // `want` shows the joining rule: a "/api" at the end of the base and an "/api/" at the start
    // of the path are merged into one. The path "/api" has no slash after it, so it is not merged
    // and gives "/api/api".
    std::string base, path, want;
  } cases[] = {
      {"/api", "/api/v1/agents/me/deprovision", "/api/v1/agents/me/deprovision"},
      {"/api", "/v1/agents", "/api/v1/agents"},
      {"/api", "/api", "/api/api"},
      // Trailing slashes are dropped when the client is built, so no "//" appears.
      {"/api/", "/api/v1/x", "/api/v1/x"},
      {"/", "/v1/agents", "/v1/agents"},
      {"///", "/v1/agents", "/v1/agents"},
      {"", "/v1/agents", "/v1/agents"},
  };
  for (const auto& c : cases) {
    auto client = Client::New(server.URL(c.base)).value();
    // Must stop on failure: if the request did not go out, `server.Last()` would still hold the
    // one from the previous case.
    ASSERT_TRUE(client->Get(base::Context::Background(), c.path, nullptr).has_value()) << c.base;
    EXPECT_EQ(server.Last().path, c.want) << c.base << " + " << c.path;
  }
  // The IPv6 bracket is never closed. A malformed URL is reported when the client is built, not at
  // the first request.
  EXPECT_FALSE(Client::New("http://[::1").has_value());
}

TEST(ServiceClientTest, RequestsPastTheServiceLimitAreRefusedBeforeSending) {
  RecordingServer server;
  auto client = Client::New(server.URL("/api")).value();
  // The encoded request is what counts: a text at the limit grows by its envelope, and one of
  // quotes (escaped, two bytes each) far below it passes the limit too.
  const std::pair<const char*, std::string> refused[] = {
      {"text of exactly the limit", std::string(kMaxRequestBytes, 'a')},
      {"quotes at a bit over half of it", std::string(kMaxRequestBytes / 2 + 1, '"')},
  };
  for (const auto& [what, text] : refused) {
    SCOPED_TRACE(what);
    // The envelope {"subject":"s","body":""} takes 25 bytes. The first text therefore encodes to
    // 4194304 + 25 = 4194329 bytes, and the second to 2 * 2097153 + 25 = 4194331, both over the
    // limit.
    nlohmann::ordered_json body = {{"subject", "s"}, {"body", text}};
    auto r = client->Post(base::Context::Background(), "/v1/messages", &body, nullptr);
    ASSERT_FALSE(r.has_value());
    // The error has to answer to two lookups: the `ErrRequestTooLarge` sentinel for code that
    // branches on the cause, and `CLIError` for the exit code. Wrapping it must keep both.
    EXPECT_TRUE(r.error().Is(ErrRequestTooLarge()));
    EXPECT_NE(r.error().Message().find("more than the 4194304 bytes the service accepts; nothing "
                                       "was sent"),
              std::string::npos)
        << r.error().Message();
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(r.error().As<base::CLIError>(), nullptr);
    EXPECT_EQ(r.error().As<base::CLIError>()->ExitCode(), 2);
  }
  EXPECT_TRUE(server.Seen().empty()) << "nothing reached the server";

  // A request of exactly the limit goes out.
  std::string fill(kMaxRequestBytes - std::string(R"({"body":""})").size(), 'a');
  // {"body":""} is 11 bytes, so the fill is 4194293 letters that need no escaping and the whole
  // comes to 4194304. The limit itself is allowed; only a larger request is refused.
  nlohmann::ordered_json body = {{"body", fill}};
  ASSERT_TRUE(client->Post(base::Context::Background(), "/v1/messages", &body, nullptr));
  EXPECT_EQ(server.Last().body.size(), kMaxRequestBytes);
}

TEST(ServiceClientTest, TeamModeSignsBodyHashTeamAndTimestamp) {
  RecordingServer server;
  Member m = newMember("amy");
  auto client = Client::NewWithCertificate(server.URL("/api"), m.key.private_key, &m.cert).value();
  // Team and alias are read from the certificate, before any request has been made.
  EXPECT_EQ(client->TeamID(), "core:example.com");
  EXPECT_EQ(client->CertAlias(), "amy");
  auto ctx = base::Context::Background();

  ASSERT_TRUE(client->Get(ctx, "/v1/agents", nullptr).has_value());
  auto get = server.Last();
  // A GET has no body, yet its signature still covers a body hash, namely that of the empty
  // string.
  EXPECT_EQ(base::HexEncode(Sha256(get.body)), testsupport::kEmptySHA256Hex);
  EXPECT_FALSE(get.HasHeader("Content-Type"));
  EXPECT_EQ(get.Header("Accept"), "application/json");
  EXPECT_EQ(get.Header("X-VRELID-Team-Certificate"), EncodeTeamCertificateHeader(m.cert).value());
  // Team mode names the team through the certificate and signs `team_id`; the stable ID header
  // belongs to identity mode.
  EXPECT_FALSE(get.HasHeader("X-TELVO-DID-VREL"));
  expectSigned(get, m.did, m.key.public_key, json{{"team_id", "core:example.com"}});

  // An ordered object with "z" before "a" shows that the body keeps insertion order, and "<b>"
  // that angle brackets are not escaped. The hash is over exactly these bytes, so reordering them
  // after signing would break the signature.
  ojson body = {{"z", 1}, {"a", "<b>"}};
  ASSERT_TRUE(client->Post(ctx, "/v1/x", &body, nullptr).has_value());
  auto post = server.Last();
  EXPECT_EQ(post.body, R"({"z":1,"a":"<b>"})");
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  expectSigned(post, m.did, m.key.public_key, json{{"team_id", "core:example.com"}});
}

TEST(ServiceClientTest, IdentityModeSignsStableIDEvenWhenEmpty) {
  RecordingServer server;
  Keypair key = GenerateKeypair().value();
  std::string did = ComputeDIDKey(key.public_key);
  auto client = Client::NewWithIdentity(server.URL(), key.private_key, did).value();
  auto ctx = base::Context::Background();

  ASSERT_TRUE(client->Get(ctx, "/v1/messages/inbox", nullptr).has_value());
  // Without a stable ID the header is left out, but the payload still carries `did_vrel` as an
  // empty string. Dropping the empty field from the payload would change the signed bytes.
  EXPECT_FALSE(server.Last().HasHeader("X-TELVO-DID-VREL"));
  EXPECT_FALSE(server.Last().HasHeader("X-VRELID-Team-Certificate"));
  expectSigned(server.Last(), did, key.public_key, json{{"did_vrel", ""}});

  // Takes effect from the next request on the same client, where header and signed field must
  // change together.
  client->SetStableID("did:vrel:abc");
  EXPECT_TRUE(client->RequireRecipientBinding());
  ASSERT_TRUE(client->Get(ctx, "/v1/messages/inbox", nullptr).has_value());
  EXPECT_EQ(server.Last().Header("X-TELVO-DID-VREL"), "did:vrel:abc");
  expectSigned(server.Last(), did, key.public_key, json{{"did_vrel", "did:vrel:abc"}});
}

TEST(ServiceClientTest, ExtraHeadersAreTrimmedAndAuthHeadersWin) {
  RecordingServer server;
  auto ctx = base::Context::Background();
  // One entry for each rule: name and value are both trimmed, a value that is blank after trimming
  // is dropped, and the third tests who owns `Authorization`.
  HTTPHeaders extra{{" X-Custom ", " v "}, {"X-Blank", "  "}, {"Authorization", "Bearer t"}};

  auto unsigned_client = Client::New(server.URL()).value();
  ASSERT_TRUE(unsigned_client->DoWithHeaders(ctx, "GET", "/v1/a", nullptr, nullptr, extra));
  EXPECT_EQ(server.Last().Header("X-Custom"), "v");
  EXPECT_FALSE(server.Last().HasHeader("X-Blank"));
  // A client without a signing key passes the caller's `Authorization` through. The signing client
  // below gets the same headers and replaces it with its own.
  EXPECT_EQ(server.Last().Header("Authorization"), "Bearer t");

  Keypair key = GenerateKeypair().value();
  auto signed_client =
      Client::NewWithIdentity(server.URL(), key.private_key, ComputeDIDKey(key.public_key)).value();
  ASSERT_TRUE(signed_client->DoWithHeaders(ctx, "GET", "/v1/a", nullptr, nullptr, extra));
  EXPECT_TRUE(server.Last().Header("Authorization").starts_with("DIDKey "))
      << server.Last().Header("Authorization");
}

TEST(ServiceClientTest, ConstructorChecks) {
  Keypair key = GenerateKeypair().value();
  std::string did = ComputeDIDKey(key.public_key);
  // Each of these calls has a single thing wrong, so each message can be tied to its own check.
  EXPECT_EQ(Client::NewWithIdentity("http://h", "", did).error().Message(),
            "signingKey must not be nil");
  EXPECT_EQ(Client::NewWithIdentity("http://h", key.private_key, "").error().Message(),
            "did must not be empty");
  // The comparison is by exact case: did:key identifiers use base58, where upper and lower case
  // are different digits.
  EXPECT_EQ(Client::NewWithIdentity("http://h", key.private_key, base::ToUpperASCII(did))
                .error()
                .Message(),
            "did does not match signingKey");

  Member m = newMember("amy");
  EXPECT_EQ(Client::NewWithCertificate("http://h", key.private_key, nullptr).error().Message(),
            "certificate must not be nil");
  // The member key differs only in letter case: still a mismatch.
  TeamCertificate other = m.cert;
  other.member_did_key = did;
  // Index 9 is the first character after "did:key:z", so the change falls in the encoded key and
  // not in the prefix. Digits have no case and are skipped, and the loop stops after the first
  // letter it flips.
  for (size_t i = 9; i < did.size(); ++i) {
    char& c = other.member_did_key[i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c))
                                                      : static_cast<char>(std::tolower(c));
      break;
    }
  }
  EXPECT_EQ(Client::NewWithCertificate("http://h", key.private_key, &other).error().Message(),
            "signing key did:key " + did + " does not match certificate member_did_key " +
                other.member_did_key);
}

TEST(ServiceClientTest, RefusalsBecomeAPIErrorAndVersionsAreKept) {
  RecordingServer server;
  auto client = Client::New(server.URL()).value();
  auto ctx = base::Context::Background();

  server.RespondJSON(200, "{}", {{"X-Latest-Client-Version", "1.4.0"}});
  ASSERT_TRUE(client->Get(ctx, "/v1/a", nullptr));
  EXPECT_EQ(client->LatestClientVersion(), "1.4.0");
  // A reply without the header must not erase the version learned earlier.
  server.RespondJSON(200, "{}");
  ASSERT_TRUE(client->Get(ctx, "/v1/a", nullptr));
  EXPECT_EQ(client->LatestClientVersion(), "1.4.0");

  // The version is also taken from a refusal, so the client still learns of 1.5.0 when the call
  // itself fails.
  server.RespondJSON(403, R"({"detail":"nope"})", {{"X-Latest-Client-Version", "1.5.0"}});
  auto err = client->Get(ctx, "/v1/a", nullptr);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), R"(telvo: http 403: {"detail":"nope"})");
  EXPECT_EQ(HTTPStatusCode(err.error()), 403);
  EXPECT_EQ(client->LatestClientVersion(), "1.5.0");

  // With a result to fill, a 200 is not enough: a body that does not parse is an error, and so is
  // an empty one.
  server.RespondJSON(200, "not json");
  json out;
  EXPECT_FALSE(client->Get(ctx, "/v1/a", &out).has_value());
  server.RespondJSON(200, "");
  EXPECT_FALSE(client->Get(ctx, "/v1/a", &out).has_value());
  // Without a result record any 2xx body is fine.
  EXPECT_TRUE(client->Get(ctx, "/v1/a", nullptr).has_value());
}

TEST(ServiceClientTest, TimedOutWritesCarryTheMayHaveAppliedNote) {
  RecordingServer server;
  // The handler holds each request in `Block()`, so the client's 200 ms timeout set below runs out
  // before a reply exists.
  server.Respond([&](const httplib::Request&, httplib::Response& res) {
    server.Block();
    res.set_content("{}", "application/json");
  });
  auto client = Client::New(server.URL()).value();
  client->SetHTTPClient(HTTPClient::API().WithTimeout(std::chrono::milliseconds(200)));
  auto ctx = base::Context::Background();

  ojson body = json::object();
  auto post = client->Post(ctx, "/v1/slow", &body, nullptr);
  ASSERT_FALSE(post.has_value());
  EXPECT_NE(post.error().Message().find(
                "\nRequest timed out before a response was received; it may have applied. Check "
                "current state before retrying."),
            std::string::npos)
      << post.error().Message();
  // Adding the note must not hide the cause: callers still recognise the error as a deadline.
  EXPECT_TRUE(post.error().Is(base::ErrDeadlineExceeded()));

  // A GET changes nothing on the service and can simply be repeated, so its timeout has no such
  // note.
  auto get = client->Get(ctx, "/v1/slow", nullptr);
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().Message().find("it may have applied"), std::string::npos);
  // Lets the handlers held in `Block()` return before the server goes out of scope.
  server.Release();
}

TEST(ServiceClientTest, EventStreamOpensSignedAndReadsEvents) {
  RecordingServer server;
  Member m = newMember("amy");
  auto client = Client::NewWithCertificate(server.URL("/api"), m.key.private_key, &m.cert).value();
  server.Respond([](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Latest-Client-Version", "2.0.0");
    res.set_content(
        "event: connected\ndata: {\"agent_id\":\"a1\",\"team_id\":\"core:example.com\"}\n\n"
        "event: control_pause\ndata: {\"signal_id\":\"s1\"}\n\n",
        "text/event-stream");
  });
  // A fixed time keeps the expected query exact; its colons appear as %3A.
  auto deadline = base::ParseRFC3339("2030-01-02T03:04:05Z").value();
  auto stream = client->EventStream(base::Context::Background(), deadline).value();
  auto req = server.Last();
  // The stream path does not take the "/api" joining rule: it is always appended as is.
  EXPECT_EQ(req.target, "/api/v1/events/stream?deadline=2030-01-02T03%3A04%3A05Z");
  EXPECT_EQ(req.Header("Accept"), "text/event-stream");
  EXPECT_EQ(req.Header("Cache-Control"), "no-cache");
  expectSigned(req, m.did, m.key.public_key, json{{"team_id", "core:example.com"}});
  // The version comes from the response headers, so it is known before the first event is read.
  EXPECT_EQ(client->LatestClientVersion(), "2.0.0");

  auto ctx = base::Context::Background();
  EXPECT_EQ(stream->Next(ctx).value().agent_id, "a1");
  EXPECT_EQ(stream->Next(ctx).value().signal_id, "s1");
  // The end of the body is reported as an error value, `ErrEOF`, and not as an empty event.
  EXPECT_TRUE(stream->Next(ctx).error().Is(ErrEOF()));
  EXPECT_TRUE(stream->Close().has_value());
}

TEST(ServiceClientTest, EventStreamRefusalKeepsAtMost1024Bytes) {
  RecordingServer server;
  // A body of 5000 bytes, well over the 1024 that are kept, so the cut is visible in `api->body`.
  server.RespondJSON(401, std::string(5000, 'x'));
  auto client = Client::New(server.URL()).value();
  auto r = client->EventStream(base::Context::Background(), base::SystemNow());
  ASSERT_FALSE(r.has_value());
  const APIError* api = r.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_code, 401);
  EXPECT_EQ(api->body, std::string(1024, 'x'));
}

// A member shows its team its encryption key as the team's certificate names it: a global
// identity's assertion (carrying its did:vrel) is presented without it under a local-scope
// certificate and the other way round, signed again by the member's own key; anything the client
// cannot speak for stays as it is.
TEST(ServiceClientTest, MembershipAssertionFollowsTheCertificatesDidVrel) {
  Keypair team = GenerateKeypair().value();
  Keypair member = GenerateKeypair().value();
  std::string did = ComputeDIDKey(member.public_key);
  std::string did_vrel = ComputeStableID(member.public_key);
  X25519Keypair enc = GenerateX25519Keypair().value();
  auto assertionFor = [&](const std::string& stable) {
    return BuildEncryptionKeyAssertion(member.private_key, did, stable, enc.public_key, "",
                                       base::SysTime{})
        .value();
  };
  auto clientFor = [&](const std::string& cert_vrel, const std::string& scope) {
    TeamCertificate cert = SignTeamCertificate(team.private_key, "core:example.com", did, cert_vrel,
                                               "", "gail", scope, "")
                               .value();
    return Client::NewWithCertificate("http://h", member.private_key, &cert).value();
  };
  struct Case {
    // `cert_vrel` is what the certificate names and `asserted` what the member's own assertion
    // carries. They differ in the first and last case, where the ID has to be dropped or added,
    // and agree in the two between.
    std::string what, cert_vrel, scope, asserted;
  };
  for (const Case& c : {Case{"global identity, local-scope seat", "", "local", did_vrel},
                        Case{"local identity, local-scope seat", "", "local", ""},
                        Case{"global identity, global seat", did_vrel, "global", did_vrel},
                        Case{"bare key, global seat", did_vrel, "global", ""}}) {
    SCOPED_TRACE(c.what);
    auto client = clientFor(c.cert_vrel, c.scope);
    EncryptionKeyAssertion own = assertionFor(c.asserted);
    EncryptionKeyAssertion shown = client->MembershipAssertion(own);
    EXPECT_EQ(shown.identity_stable_id.has_value(), !c.cert_vrel.empty());
    // Checks against the certificate's did:vrel, so where the ID was dropped or added this passes
    // only if the assertion was signed again.
    EXPECT_TRUE(VerifyEncryptionKeyAssertion(&shown, did, c.cert_vrel, base::SystemNow()))
        << EncryptionKeyAssertionToJSON(shown).dump();
    // Only the identity part may change: the key and its expiry stay, so presenting an assertion
    // does not prolong it.
    EXPECT_EQ(shown.encryption_key_id, own.encryption_key_id);
    EXPECT_EQ(shown.expires_at, own.expires_at);
    // The key is set with the unconverted assertion, and the getter must give the same form as
    // `MembershipAssertion`.
    client->SetE2EEKey(own, "");
    EXPECT_EQ(client->E2EEEncryptionKey(), shown);
  }

  // Another key's assertion, or a client without a certificate, is not signed again.
  EncryptionKeyAssertion global = assertionFor(did_vrel);
  EncryptionKeyAssertion foreign = global;
  // The assertion now names an identity whose private key the client does not hold, so it must
  // come back unchanged.
  foreign.identity_did = ComputeDIDKey(GenerateKeypair().value().public_key);
  EXPECT_EQ(clientFor("", "local")->MembershipAssertion(foreign), foreign);
  auto bare = Client::NewWithIdentity("http://h", member.private_key, did).value();
  EXPECT_EQ(bare->MembershipAssertion(global), global);
}

}  // namespace
}  // namespace vrelid
