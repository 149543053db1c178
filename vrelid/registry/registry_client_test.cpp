// Request shapes and reply handling of the registry client against a recording HTTP server.
// The end-to-end behaviour against the local stack is tested in tests/e2e.
#include "vrelid/registry/registry_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/base64.h"
#include "base/json.h"
#include "tests/support/fixtures.h"
#include "tests/support/hostile_bodies.h"
#include "tests/support/recording_server.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/internal/registry_request.h"
#include "vrelid/registry/registry_request.h"
#include "vrelid/registry/registry_resolver.h"
#include "vrelid/registry/txt_resolver.h"

namespace vrelid {
namespace {

using nlohmann::json;

// One recorded request, flattened to plain strings. A header that was not sent reads as "", the
// same as one sent blank, so the presence of Content-Type is kept as a flag of its own.
struct Seen {
  std::string method;
  std::string target;  // raw path and query
  std::string body;
  bool has_content_type = false;
  std::string authorization;
  std::string timestamp;
  std::string request_id;
};

// The shared recording server, seen through the few request parts these tests look at.
class RecordingServer {
 public:
  using Responder = std::function<std::pair<int, std::string>(const Seen&)>;

  std::string URL() const { return inner_.URL(); }
  // The responder is copied into the server's handler, but whatever it captures by reference must
  // live until the last request that can reach it. Tests call this again between requests to
  // change the reply for the ones that follow.
  void Respond(Responder respond) {
    inner_.Respond([respond](const httplib::Request& req, httplib::Response& res) {
      auto [status, body] = respond(seen(req.method, req.target, req.headers, req.body));
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // Gives a fresh copy of all requests recorded so far. The list grows during a test, so a test
  // that makes several calls looks at the last entry or checks the count before it indexes.
  std::vector<Seen> Requests() const {
    std::vector<Seen> out;
    for (const auto& r : inner_.Seen()) out.push_back(seen(r.method, r.target, r.headers, r.body));
    return out;
  }

 private:
  // Both the responders and the assertions get their requests through this conversion, so they
  // judge the same view of a request.
  static Seen seen(const std::string& method, const std::string& target,
                   const httplib::Headers& headers, const std::string& body) {
    // The header map compares names without regard to case, so the spelling here need not match
    // what the client put on the wire.
    auto header = [&](const char* name) {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    };
    return Seen{method,
                target,
                body,
                headers.count("Content-Type") > 0,
                header("Authorization"),
                header("X-TELVO-Timestamp"),
                header("X-Request-ID")};
  }

  testsupport::RecordingServer inner_;
};

// The signer of a request whose Authorization signature verifies over `payload`, else "".
std::string signerOf(const Seen& s, std::string_view payload) {
  std::string did, sig;
  // Each failure along the way (an unreadable header, key or signature, or a signature over
  // another text) gives "", so comparing the result with an expected did:key fails the test
  // without a separate check.
  if (!parseDIDKeyAuthorization(s.authorization, &did, &sig)) return "";
  // The public key comes from the DID that the header itself names. The result therefore proves
  // only that this DID signed the payload; the caller still has to compare it with the signer it
  // expects.
  auto pub = ExtractPublicKey(did);
  auto raw = base::Base64Decode(sig, base::Base64::kStdRaw);
  if (!pub || !raw || !Ed25519Verify(*pub, payload, *raw)) return "";
  return did;
}

// GoogleTest builds a new fixture for each test, so recorded requests and client settings never
// carry over. The client starts with no default registry URL and no resolver: a test passes
// server.URL() itself or sets these first.
class RegistryClientTest : public ::testing::Test {
 protected:
  base::Context ctx = base::Context::Background();
  RecordingServer server;
  RegistryClient client;
};

// The "/x" prefix must show up in the request target but not in the signed text: the signature
// covers the registry's own path, whatever prefix the base URL puts before it.
TEST_F(RegistryClientTest, BlankRegistryURLUsesTheClientDefaultAndAPathPrefixIsNotSigned) {
  // The trailing slash must not double up with the path that follows: "/x/" and "/v1/did/..." are
  // expected to join as "/x/v1/did/...".
  client.default_registry_url = server.URL() + "/x/";
  client.request_id = "  req-1 ";
  std::string key = testsupport::TestKey(1);
  server.Respond([](const Seen&) {
    return std::pair{200,
                     R"({"did_vrel":"did:vrel:a","current_did_key":"did:key:z1",)"
                     R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-02T00:00:00Z"})"};
  });
  // The blank URL selects the default set above. The DID is trimmed and escaped as one path
  // segment, so its slash becomes %2F and cannot split the path, while the colons stay as they
  // are.
  auto got = client.GetDIDFull(ctx, "  ", " did:vrel:a/b ", key);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->current_did_key, "did:key:z1");
  EXPECT_EQ(got->updated_at, base::ParseRFC3339("2025-01-02T00:00:00Z").value());

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/x/v1/did/did:vrel:a%2Fb/full");
  EXPECT_EQ(seen[0].request_id, "req-1");
  EXPECT_FALSE(seen[0].has_content_type);
  // The signed text is the timestamp header, the method and the path, joined by newlines. The path
  // is signed in its escaped form, so a signature over "a/b" in place of "a%2Fb" would not verify
  // here.
  EXPECT_EQ(signerOf(seen[0], seen[0].timestamp + "\nGET\n/v1/did/did:vrel:a%2Fb/full"),
            didKeyOfPrivateKey(key));
}

// The same empty 200 is judged by what the operation returns: the read has no namespace to decode
// and fails, while the deletion has no value to return and succeeds.
TEST_F(RegistryClientTest, EmptySuccessBodyFailsOnlyWhenAResultIsExpected) {
  server.Respond([](const Seen&) { return std::pair{200, std::string()}; });
  EXPECT_FALSE(client.GetNamespaceAt(ctx, server.URL(), "a.example").has_value());
  EXPECT_TRUE(client.DeleteNamespaceAt(ctx, server.URL(), "a.example", testsupport::TestKey(1), "")
                  .has_value());
}

TEST_F(RegistryClientTest, RefusalsBecomeRegistryErrors) {
  server.Respond([](const Seen&) { return std::pair{404, R"({"detail":"namespace not found"})"}; });
  auto got = client.GetNamespaceAt(ctx, server.URL(), "a.example");
  ASSERT_FALSE(got.has_value());
  const auto* re = got.error().As<RegistryError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->status_code, 404);
  // The text after the status is the reply's "detail" value, not the raw JSON body.
  EXPECT_EQ(got.error().Message(), "registry http 404: namespace not found");
}

// Each case breaks one argument and pins the exact message. The arguments not under test are kept
// plausible, such as a controller DID that really belongs to the key, so that another check does
// not answer first.
TEST_F(RegistryClientTest, ValidationFailuresSendNothing) {
  std::string key = testsupport::TestKey(2);
  std::string did = didKeyOfPrivateKey(key);
  std::string other = didKeyOfPrivateKey(testsupport::TestKey(3));
  std::string url = server.URL();
  struct Case {
    std::string want;
    std::function<base::Error()> call;
  };
  // Reduces results of different value types to their error, so that all calls fit one table. It
  // reads error() without looking for a value first, so only calls that must fail belong in the
  // table.
  auto err = [](auto result) { return result.error(); };
  std::vector<Case> cases = {
      {"did does not match signing key",
       [&] { return err(client.RegisterIdentity(ctx, url, other, "did:vrel:x", key)); }},
      {"stableID must start with did:vrel:",
       [&] { return err(client.RegisterIdentity(ctx, url, did, "did:key:x", key)); }},
      {"both old and new signing keys are required",
       [&] { return err(client.RotateDIDKey(ctx, url, "did:vrel:x", key, "")); }},
      {"encryption key assertion is required",
       [&] { return err(client.PublishEncryptionKey(ctx, url, "did:vrel:x", nullptr)); }},
      {"signing key does not match " + other,
       [&] { return err(client.RegisterNamespaceAt(ctx, url, "a.example", other, key)); }},
      {"controllerDID must start with did:key:",
       [&] { return err(client.RegisterNamespaceAt(ctx, url, "a.example", "did:vrel:x", key)); }},
      {"default delivery origin: server URL must not include a path (origin only)",
       [&] {
         // The DID matches the key and the origin is well formed except for "/x", so the path
         // alone causes the refusal.
         return err(client.RegisterNamespaceWithDeliveryOriginAt(ctx, url, "a.example", did, key,
                                                                 "https://d.example/x"));
       }},
      {"delivery origin: server URL must be non-empty",
       [&] {
         // An update has nothing to send without an origin, so a blank one is an error here,
         // whereas RegisterNamespaceAt registers a namespace with no origin at all.
         return err(client.UpdateNamespaceDeliveryOriginAt(ctx, url, "a.example", key, " "));
       }},
      {"didVREL must start with did:vrel:",
       [&] { return err(client.RegisterAddressAt(ctx, url, "a.example", "n", "x", did, key)); }},
      {"controller signing key is required",
       [&] { return err(client.DeleteAddressAt(ctx, url, "a.example", "n", "", "")); }},
      {"visibility must be 'public' or 'private'",
       [&] { return err(client.SetTeamVisibility(ctx, url, "a.example", "t", "Public", key)); }},
      {"certificate_id is required",
       [&] { return err(client.FetchTeamCertificate(ctx, url, "a.example", "t", " ", key)); }},
      {"alias is required",
       [&] { return err(client.ResolveTeamMember(ctx, url, "a.example", "t", "")); }},
      {"certificate is required",
       [&] { return err(client.RegisterCertificate(ctx, url, "a.example", "t", nullptr, key)); }},
      {"domain is required", [&] { return err(client.ReverifyNamespaceAt(ctx, url, " . ")); }},
  };
  // The lambdas hold the keys, DIDs and URL by reference and run only here, while those locals are
  // still alive.
  for (const auto& c : cases) EXPECT_EQ(c.call().Message(), c.want);
  // Checked once after the whole table: a single request from any case, even one that returned the
  // right message, fails the test.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(RegistryClientTest, NamespaceRegistrationSignsCanonicalValuesAndOmitsBlankOrigin) {
  std::string key = testsupport::TestKey(4);
  std::string did = didKeyOfPrivateKey(key);
  // The padded, mixed-case name with a trailing dot must become "a.example" in the body and in the
  // signed text alike; if only one of them were normalised, the signature would not match the
  // request.
  ASSERT_TRUE(client.RegisterNamespaceAt(ctx, server.URL(), " A.Example. ", did, key).has_value());
  ASSERT_TRUE(client
                  .RegisterNamespaceWithDeliveryOriginAt(ctx, server.URL(), "a.example", did, key,
                                                         "HTTPS://Deliver.EXAMPLE:443/")
                  .has_value());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // Comparing the whole body as text fixes the field order and also shows that
  // default_delivery_origin is left out, not sent as an empty string.
  EXPECT_EQ(seen[0].body, R"({"domain":"a.example","controller_did":")" + did + R"("})");
  // The operation and the timestamp are part of the signed text but not of the body, which the
  // comparison above shows to hold two fields. The timestamp is taken from the request header.
  EXPECT_EQ(signerOf(seen[0], canonicalRegistryJSON({{"domain", "a.example"},
                                                     {"operation", "register"},
                                                     {"timestamp", seen[0].timestamp}})),
            did);
  EXPECT_EQ(json::parse(seen[1].body)["default_delivery_origin"], "https://deliver.example");
  // An origin that is sent is also signed, in its reduced form. Leaving it out of this text, as in
  // the first request, would make the signature fail to verify.
  EXPECT_EQ(signerOf(seen[1],
                     canonicalRegistryJSON({{"default_delivery_origin", "https://deliver.example"},
                                            {"domain", "a.example"},
                                            {"operation", "register"},
                                            {"timestamp", seen[1].timestamp}})),
            did);
}

TEST_F(RegistryClientTest, DeletionReasonIsSentOnlyWhenGivenAndNeverSigned) {
  std::string key = testsupport::TestKey(5);
  // A reason of spaces counts as none: the request then has neither a body nor a Content-Type
  // header, instead of an empty JSON object.
  ASSERT_TRUE(client.DeleteAddressAt(ctx, server.URL(), "a.example", "bob", key, "  ").has_value());
  ASSERT_TRUE(
      client.DeleteAddressAt(ctx, server.URL(), "a.example", "bob", key, " gone ").has_value());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].has_content_type);
  EXPECT_EQ(seen[1].body, R"({"reason":"gone"})");
  // Both deletions must verify over the same four fields, although only the second one carried a
  // reason. This is what shows that the reason stays outside the signature.
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "DELETE");
    EXPECT_EQ(s.target, "/v1/namespaces/a.example/addresses/bob");
    EXPECT_EQ(signerOf(s, canonicalRegistryJSON({{"domain", "a.example"},
                                                 {"name", "bob"},
                                                 {"operation", "delete_address"},
                                                 {"timestamp", s.timestamp}})),
              didKeyOfPrivateKey(key));
  }
}

TEST_F(RegistryClientTest, SignedReadVariantsSendThePlainRead) {
  server.Respond([](const Seen& s) {
    // The list path ends in "/addresses" and needs an array under that name; the single read ends
    // in "/addresses/bob" and gets one object, whose null visible_to_team_id must be accepted.
    if (s.target.ends_with("/addresses")) return std::pair{200, std::string(R"({"addresses":[]})")};
    return std::pair{200, std::string(R"({"name":"bob","visible_to_team_id":null})")};
  });
  std::string url = server.URL();
  ASSERT_TRUE(client.GetNamespaceAddressAt(ctx, url, "a.example", "bob").has_value());
  ASSERT_TRUE(
      client.GetNamespaceAddressAtSigned(ctx, url, "a.example", "bob", testsupport::TestKey(1))
          .has_value());
  ASSERT_TRUE(client.ListNamespaceAddressesAt(ctx, url, "a.example").has_value());
  ASSERT_TRUE(client.ListNamespaceAddressesAtSigned(ctx, url, "a.example", testsupport::TestKey(1))
                  .has_value());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  // Each plain read is followed directly by its signed variant, so requests 0 and 1 form one pair
  // and 2 and 3 the other. A new call above has to keep that order.
  for (int i : {0, 2}) {
    EXPECT_EQ(seen[i].target, seen[i + 1].target);
    EXPECT_EQ(seen[i].authorization, "");
    EXPECT_EQ(seen[i + 1].authorization, "");
  }
}

TEST_F(RegistryClientTest, ListCertificatesAddsTheActiveOnlyQuery) {
  server.Respond([](const Seen&) { return std::pair{200, std::string(R"({"certificates":[]})")}; });
  ASSERT_TRUE(client.ListCertificates(ctx, server.URL(), "a.example", "core", false).has_value());
  ASSERT_TRUE(client.ListCertificates(ctx, server.URL(), "a.example", "core", true).has_value());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // With active_only false the query is left out altogether, not sent as active_only=false.
  EXPECT_EQ(seen[0].target, "/v1/namespaces/a.example/teams/core/certificates");
  EXPECT_EQ(seen[1].target, "/v1/namespaces/a.example/teams/core/certificates?active_only=true");
}

TEST_F(RegistryClientTest, RegisterIdentityConflictNamesTheExistingKey) {
  std::string key = testsupport::TestKey(6);
  std::string did = didKeyOfPrivateKey(key);
  std::string vrel = ComputeStableID(Ed25519PublicKeyOf(key));
  // The POST is refused, and the client then reads the identity's key record to learn who holds
  // it. The reply therefore depends on the method: 409 for the registration, the record for the
  // read.
  server.Respond([&](const Seen& s) {
    if (s.method == "POST")
      return std::pair{409, std::string(R"({"detail":"already registered"})")};
    return std::pair{
        200, json{{"did_vrel", vrel}, {"current_did_key", " " + did + " "}, {"log_head", nullptr}}
                 .dump()};
  });
  auto got = client.RegisterIdentity(ctx, server.URL(), did, vrel, key);
  ASSERT_FALSE(got.has_value());
  const auto* already = got.error().As<AlreadyRegisteredError>();
  ASSERT_NE(already, nullptr);
  // The record carries the key with a space on each side, so this also checks that the DID is
  // trimmed before it is reported.
  EXPECT_EQ(already->existing_did_key, did);
  EXPECT_EQ(got.error().Message(), "did:vrel " + vrel + " is already registered to " + did);

  // Without a readable key record the registration's own refusal is returned.
  server.Respond([](const Seen& s) {
    if (s.method == "POST")
      return std::pair{409, std::string(R"({"detail":"already registered"})")};
    return std::pair{404, std::string(R"({"detail":"not found"})")};
  });
  got = client.RegisterIdentity(ctx, server.URL(), did, vrel, key);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "registry http 409: already registered");
}

TEST_F(RegistryClientTest, OnlyA409WithTheCodeIsAnAlreadyRegisteredCertificate) {
  std::string team_key = testsupport::TestKey(7);
  auto cert =
      SignTeamCertificate(team_key, "core:a.example", didKeyOfPrivateKey(testsupport::TestKey(8)),
                          "", "", "alice", "local", "");
  ASSERT_TRUE(cert.has_value());
  struct Case {
    int status;
    std::string body;
    bool typed;
  };
  // The typed error needs both the status and the code. The second row has the right status with
  // another code, the third the right code with another status, and both must stay ordinary
  // errors.
  for (const Case& c : std::vector<Case>{
           {409, R"({"detail":{"code":"certificate_already_registered","message":"dup"}})", true},
           {409, R"({"detail":{"code":"other","message":"dup"}})", false},
           {400, R"({"detail":{"code":"certificate_already_registered","message":"dup"}})", false},
       }) {
    server.Respond([&](const Seen&) { return std::pair{c.status, c.body}; });
    auto got = client.RegisterCertificate(ctx, server.URL(), "a.example", "core", &*cert, team_key);
    ASSERT_FALSE(got.has_value());
    const auto* typed = got.error().As<CertificateAlreadyRegisteredError>();
    EXPECT_EQ(typed != nullptr, c.typed) << c.body;
    // The reply names no certificate, so the id in the message can only come from the certificate
    // that was submitted.
    if (c.typed) {
      EXPECT_EQ(got.error().Message(), "dup: " + cert->certificate_id);
    }
  }
}

TEST_F(RegistryClientTest, FetchedCertificateMustBeTheMembersOwnLiveCertificate) {
  std::string team_key = testsupport::TestKey(9);
  std::string member_key = testsupport::TestKey(10);
  auto cert = SignTeamCertificate(team_key, "core:a.example", didKeyOfPrivateKey(member_key), "",
                                  "", "alice", "local", "");
  ASSERT_TRUE(cert.has_value());
  std::string header = EncodeTeamCertificateHeader(*cert).value();
  // Builds a reply around the valid certificate. Fields in `extra` are added or replace those set
  // here, so each step below changes one thing and starts again from a reply that would pass.
  auto reply = [&](json extra) {
    json out{{"certificate_id", cert->certificate_id}, {"certificate", header}};
    out.update(extra);
    server.Respond([out](const Seen&) { return std::pair{200, out.dump()}; });
  };
  std::string url = server.URL();

  // An empty team_id in the reply counts as absent and is not compared, so the fetch succeeds.
  reply({{"team_id", ""}});
  auto ok =
      client.FetchTeamCertificate(ctx, url, "a.example", "core", cert->certificate_id, member_key);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->alias, "alice");
  auto seen = server.Requests();
  // The server URL has no path prefix here, so the recorded target is exactly the path that was
  // signed.
  EXPECT_EQ(signerOf(seen.back(), seen.back().timestamp + "\nGET\n" + seen.back().target),
            didKeyOfPrivateKey(member_key));

  // The certificate still names the right team; only the field beside it in the reply disagrees,
  // and that alone must stop the fetch.
  reply({{"team_id", "other:a.example"}});
  auto got =
      client.FetchTeamCertificate(ctx, url, "a.example", "core", cert->certificate_id, member_key);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().Message(),
      R"(fetched certificate team_id "core:a.example" does not match response team_id "other:a.example")");

  // The server still answers 200 with alice's certificate, so the refusal comes from the client's
  // own comparison of the certificate's member with the key it was given.
  reply(json::object());
  got = client.FetchTeamCertificate(ctx, url, "a.example", "core", cert->certificate_id,
                                    testsupport::TestKey(11));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("fetched certificate member_did_key"))
      << got.error().Message();

  reply(json::object());
  // The reply holds a genuine certificate of this member and team, but not the one asked for, so
  // it must be refused by its id.
  got = client.FetchTeamCertificate(ctx, url, "a.example", "core", "other-id", member_key);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("fetched certificate_id")) << got.error().Message();

  // The certificate itself is unchanged and its signature still holds. The revocation is known
  // only from the reply's revoked_at field, so verifying the certificate alone would not notice
  // it.
  reply({{"revoked_at", "2025-01-01T00:00:00Z"}});
  got =
      client.FetchTeamCertificate(ctx, url, "a.example", "core", cert->certificate_id, member_key);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "fetched certificate \"" + cert->certificate_id +
                                       "\" was revoked at 2025-01-01T00:00:00Z");

  // The alias is changed after signing, while id, team and member key still match the request.
  // Only the check of the team's signature can tell this copy from the real one.
  TeamCertificate forged = *cert;
  forged.alias = "mallory";
  server.Respond([&](const Seen&) {
    return std::pair{200,
                     json{{"certificate", EncodeTeamCertificateHeader(forged).value()}}.dump()};
  });
  got =
      client.FetchTeamCertificate(ctx, url, "a.example", "core", cert->certificate_id, member_key);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("verify fetched certificate: "))
      << got.error().Message();
}

TEST_F(RegistryClientTest, DiscoverServicesFindsTheDiscoveryPath) {
  server.Respond([](const Seen& s) {
    if (s.target == "/api/v1/discovery") {
      return std::pair{
          200,
          std::string(
              R"({"onboarding_url":"o","telvo_url":"t","registry_url":"r","features":["a"]})")};
    }
    return std::pair{503, std::string(5000, 'x')};
  });
  // These bases must all lead to the one path that the server answers: a trailing slash is
  // dropped, a base already ending in "/api" does not get it twice, and outer spaces, query and
  // fragment are ignored.
  for (std::string base : {server.URL(), server.URL() + "/", server.URL() + "/api/",
                           " " + server.URL() + "/api?q=1#f "}) {
    auto got = DiscoverServices(ctx, base);
    ASSERT_TRUE(got.has_value()) << base << ": " << got.error().Message();
    EXPECT_EQ(got->registry_url, "r");
    EXPECT_EQ(got->features, std::vector<std::string>{"a"});
  }
  auto failed = DiscoverServices(ctx, server.URL() + "/other");
  ASSERT_FALSE(failed.has_value());
  const auto* re = failed.error().As<RegistryError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->status_code, 503);
  // The server sent 5000 characters that are not JSON; the error keeps the first 4096 of them as
  // its detail.
  EXPECT_EQ(re->detail.size(), 4096u);
  // A bare host name has no scheme and is refused, not completed with a guessed one.
  EXPECT_EQ(DiscoverServices(ctx, "registry.example").error().Message(),
            R"(invalid base url "registry.example")");
  EXPECT_EQ(DiscoverServices(ctx, "  ").error().Message(), "empty base url");
}

// A fixed answer for the domain's registry.
class FixedDiscoverer : public RegistryDiscoverer {
 public:
  // Takes a whole result, so the same class can stand for a discovery that found a URL and for one
  // that failed.
  explicit FixedDiscoverer(base::Result<std::string> answer) : answer_(std::move(answer)) {}
  // Accepts any URL and ignores it: the answer given at construction stays in force.
  base::Result<void> SetFallbackRegistryURL(std::string_view) override { return {}; }
  base::Result<std::string> DiscoverRegistry(const base::Context&, std::string_view) override {
    return answer_;
  }

 private:
  base::Result<std::string> answer_;
};

TEST_F(RegistryClientTest, DiscoveringWritesReportTheRegistryEvenWhenRefused) {
  server.Respond([](const Seen&) { return std::pair{403, std::string(R"({"detail":"no"})")}; });
  client.resolver = std::make_shared<FixedDiscoverer>(server.URL());
  auto write = client.DeleteAddress(ctx, "a.example", "bob", testsupport::TestKey(1), "");
  EXPECT_FALSE(write.value.has_value());
  // A caller whose write was refused can still tell which registry it went to. The read below
  // fails after an equally successful discovery, yet leaves the URL empty.
  EXPECT_EQ(write.registry_url, server.URL());
  auto read = client.GetNamespace(ctx, "a.example");
  EXPECT_FALSE(read.value.has_value());
  EXPECT_EQ(read.registry_url, "");

  client.resolver = std::make_shared<FixedDiscoverer>(base::Fail("no such host"));
  auto failed = client.RegisterAddress(ctx, "a.example", "bob", "did:vrel:x", "did:key:z",
                                       testsupport::TestKey(1));
  // The discoverer's error arrives unchanged, with no prefix, and no registry is named because
  // none was found.
  EXPECT_EQ(failed.value.error().Message(), "no such host");
  EXPECT_EQ(failed.registry_url, "");
}

// TXT records by name; every other name is not found.
class MapTXTResolver : public TXTResolver {
 public:
  std::map<std::string, std::vector<std::string>> records;
  int lookups = 0;
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   const std::string& name) override {
    // Counted before the search, so misses count too. A test can then compare two readings to show
    // that DNS was not asked at all.
    ++lookups;
    if (auto it = records.find(name); it != records.end()) return it->second;
    // A missing name is reported as a DNS error, not as an empty list. The fallback to the default
    // registry for a domain without a record is tested against this error.
    return base::Fail(base::Error::From(DNSError{name, "no such host", true, false}));
  }
};

TEST_F(RegistryClientTest, DNSDiscoveryAndTheFixedRegistry) {
  auto dns = std::make_shared<MapTXTResolver>();
  std::string controller = didKeyOfPrivateKey(testsupport::TestKey(1));
  dns->records["_vrelid.example.com"] = {"vrelid=v1; controller=" + controller +
                                         "; registry=https://Reg.Example.com/"};
  client.resolver = std::make_shared<DNSRegistryDiscoverer>(dns);

  // A subdomain inherits its registrable domain's record; a domain without one gets the default.
  EXPECT_EQ(client.DiscoverRegistry(ctx, "team.Example.com.").value(), "https://reg.example.com");
  EXPECT_EQ(client.DiscoverRegistry(ctx, "other.org").value(), kDefaultRegistryURL);

  // A fixed registry bypasses DNS and becomes the client's default.
  int before = dns->lookups;
  // A final "/api/" is accepted and cut off along with the spaces, leaving the bare origin. Other
  // paths are not: "/v2" is refused further down.
  ASSERT_TRUE(client.SetFallbackRegistryURL(" http://127.0.0.1:8080/api/ ").has_value());
  EXPECT_EQ(client.default_registry_url, "http://127.0.0.1:8080");
  EXPECT_EQ(client.DiscoverRegistry(ctx, "example.com").value(), "http://127.0.0.1:8080");
  EXPECT_EQ(dns->lookups, before);

  // A URL with a path is refused and the fixed registry stays.
  EXPECT_FALSE(client.SetFallbackRegistryURL("https://r.example/v2").has_value());
  EXPECT_EQ(client.DiscoverRegistry(ctx, "example.com").value(), "http://127.0.0.1:8080");
}

// ---- hostile registries -------------------------------------------------------------------------

// Whatever a registry (or a deployment asked for its discovery document) sends, the client reads
// a bounded amount, keeps at most 4096 bytes of it in an error and refuses deep nesting.
TEST(HostileRegistryTest, RepliesAreBoundedInSizeAndNesting) {
  base::Context ctx = base::Context::Background();
  testsupport::RecordingServer server;
  RegistryClient client;
  // The resolver gets an empty record map and then a fixed registry, so its lookups go straight to
  // the recording server and never to the system's DNS.
  auto resolver =
      RegistryResolver::NewRegistryResolver(std::nullopt, std::make_shared<MapTXTResolver>());
  ASSERT_TRUE(resolver->SetFallbackRegistryURL(server.URL()).has_value());

  using Call = std::function<base::Result<void>()>;
  // The three entry points return different types, so each is wrapped to pass on its error and
  // drop its value. Every one must show the same limits, since each reads replies that a remote
  // party controls.
  const std::pair<const char*, Call> calls[] = {
      {"registry read",
       [&]() -> base::Result<void> {
         TRY(client.GetNamespaceAt(ctx, server.URL(), "a.example"));
         return {};
       }},
      {"resolver read",
       [&]() -> base::Result<void> {
         TRY(resolver->Resolve(ctx, "a.example/alice"));
         return {};
       }},
      {"discovery",
       [&]() -> base::Result<void> {
         TRY(DiscoverServices(ctx, server.URL()));
         return {};
       }},
  };
  // Shared between the streaming replies, which are given it to count what they send, and the loop
  // below, which resets and reads it.
  auto sent = std::make_shared<testsupport::SentCounter>();
  struct Reply {
    const char* name;
    std::function<void(httplib::Response&)> respond;
    std::string want;  // in the error text
  };
  const Reply replies[] = {
      {"deep success",
       [](httplib::Response& res) { res.set_content(testsupport::DeepJSON(), "application/json"); },
       "json nesting deeper than 128"},
      {"huge success",
       [&](httplib::Response& res) { testsupport::StreamHugeBody(res, 200, R"({"a":")", sent); },
       "response body larger than 4194304 bytes"},
      {"huge refusal",
       [&](httplib::Response& res) {
         // The "detail" string is still open when the client stops reading, so the body cannot be
         // parsed as JSON. The error therefore shows the start of the raw body where it would
         // normally show the detail.
         testsupport::StreamHugeBody(res, 500, R"({"detail":")", sent);
       },
       R"(http 500: {"detail":"xxxx)"},
      {"deep refusal",
       [](httplib::Response& res) {
         // The same nested body as in the first reply, but with status 500: the caller must see
         // the refusal and the beginning of its body, not a complaint about nesting.
         res.status = 500;
         res.set_content(testsupport::DeepJSON(), "application/json");
       },
       "http 500: [[[["},
  };
  // Runs every call against every reply, 3 times 4 rounds. The trace names the pair, since the
  // assertions are the same for all of them.
  for (const auto& [call_name, call] : calls) {
    for (const Reply& reply : replies) {
      SCOPED_TRACE(std::string(call_name) + ", " + reply.name);
      server.Respond([&](const httplib::Request&, httplib::Response& res) { reply.respond(res); });
      // The counter is shared by all rounds, so without this reset the bytes of earlier huge
      // replies would count towards the limit checked below.
      sent->bytes = 0;
      auto got = call();
      ASSERT_FALSE(got.has_value());
      const std::string text = got.error().Message();
      EXPECT_NE(text.find(reply.want), std::string::npos) << text.substr(0, 300);
      // The 200 extra bytes leave room for the words around the kept body, such as the status.
      EXPECT_LE(text.size(), kMaxErrorBodyBytes + 200);
      // Not every failure here has to carry a reply body, so the size is checked only when there
      // is one.
      if (auto body = HTTPErrorBody(got.error())) {
        EXPECT_LE(body->size(), kMaxErrorBodyBytes);
      }
      // The cap stopped the read: nowhere near the 512 MiB on offer went over the wire.
      EXPECT_LT(sent->bytes.load(), size_t{64} * 1024 * 1024);
    }
  }
}

}  // namespace
}  // namespace vrelid
