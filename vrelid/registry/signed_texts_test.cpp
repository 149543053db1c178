// The exact bytes every registry request signs, written out by hand. Each expected text here is
// the layout the registry checks, not the output of the client's own writers, so a renamed,
// missing or reordered member fails here even when the client and its tests agree with each
// other.
#include <gtest/gtest.h>

#include <functional>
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
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/a2a_publication.h"
#include "vrelid/registry/a2a_registry.h"
#include "vrelid/registry/internal/registry_request.h"
#include "vrelid/registry/registry_claim.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_request.h"

namespace vrelid {
namespace {

using nlohmann::json;

// The did:key is derived from the public half of the signing key, so a test holds just the private
// key and works out both names from it.
std::string didOf(const std::string& key) { return ComputeDIDKey(Ed25519PublicKeyOf(key)); }
// The stable id comes from the same public key as the did:key. After a rotation the id keeps the
// value computed from the first key, which is why the rotation test calls this with the old key.
std::string vrelOf(const std::string& key) { return ComputeStableID(Ed25519PublicKeyOf(key)); }

// `text` with every "{name}" replaced by its value.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& vars) {
  // Variables are replaced one after another in list order, so a value that itself held a later
  // mark would be expanded too. A mark with no entry stays in the text and makes the signature
  // check fail.
  for (const auto& [name, value] : vars) {
    // The closing brace directly after the name keeps the braces of the JSON itself from matching:
    // in {"domain" a quote follows the brace, so "{T}" finds just the placeholder.
    std::string mark = "{" + name + "}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
      // The search goes on behind the inserted value, so a value that contains its own mark can't
      // loop for ever.
      at += value.size();
    }
  }
  return text;
}

// True when `signature` (unpadded standard base64) is `signer`'s Ed25519 signature of `text`.
bool signs(std::string_view signer_did, std::string_view signature, std::string_view text) {
  // Both decodings are tested before they are dereferenced, so a malformed DID or signature gives
  // false and a failed expectation instead of a crash.
  auto pub = ExtractPublicKey(signer_did);
  auto raw = base::Base64Decode(signature, base::Base64::kStdRaw);
  return pub && raw && Ed25519Verify(*pub, text, *raw);
}

// The Authorization header "DIDKey <did:key> <signature>" split in two.
std::pair<std::string, std::string> authorization(const testsupport::SeenRequest& r) {
  // Anything but exactly three parts with the right scheme yields two empty strings. The caller's
  // comparison with the expected DID then fails, and no missing part is indexed.
  std::vector<std::string> parts = base::Split(r.Header("Authorization"), " ");
  if (parts.size() != 3 || parts[0] != "DIDKey") return {};
  return {parts[1], parts[2]};
}

// The test framework builds a fresh fixture for each test, so recorded requests, the canned reply
// and a replaced client.now don't leak from one test into the next.
class RegistrySignedTextTest : public ::testing::Test {
 protected:
  base::Context ctx = base::Context::Background();
  testsupport::RecordingServer server;
  RegistryClient client;
};

// Every signed mutation: the registry rebuilds {domain, operation, timestamp} plus the
// operation's extra members (or {domain, name, operation, timestamp} for address operations),
// sorted by key, no white space, all values quoted.
TEST_F(RegistrySignedTextTest, MutationHeadersSignTheOperationLayout) {
  // The two roles have different keys so that a request signed by the wrong one is noticed. The
  // controller signs for the namespace, its addresses and the creation and deletion of teams; the
  // team key signs for visibility and certificates.
  const std::string controller = testsupport::TestKey(1);
  const std::string team = testsupport::TestKey(2);
  const std::string url = server.URL();
  // The blanks round the certificate id are deliberate input: the signed text below must hold
  // "cert-1", so the id has to be trimmed before it is signed.
  TeamCertificate cert{.version = 1,
                       .certificate_id = " cert-1 ",
                       .team_id = "core:a.example",
                       .team_did_key = didOf(team),
                       .member_did_key = didOf(testsupport::TestKey(3)),
                       .alias = "amy",
                       .identity_scope = "local",
                       .issued_at = "2025-01-01T00:00:00Z",
                       .signature = "c2ln"};
  // The call is stored and not run while the table is built, so the loop can count requests before
  // and after it. The lambdas capture url, cert and the keys by reference, so these locals must
  // outlive the loop.
  struct Case {
    std::string name;
    std::function<bool()> call;
    std::string signer;
    std::string want;  // {T} is the request's X-TELVO-Timestamp
  };
  std::vector<Case> cases = {
      {"register",
       [&] {
         // The domain is signed in its normal form: " A.Example. " loses its blanks, its capitals
         // and the final dot and becomes "a.example".
         return client.RegisterNamespaceAt(ctx, url, " A.Example. ", didOf(controller), controller)
             .has_value();
       },
       controller, R"({"domain":"a.example","operation":"register","timestamp":"{T}"})"},
      {"register with a delivery origin",
       [&] {
         // The origin is normalised before signing: scheme and host in lower case, the default
         // port 443 and the final slash dropped. The extra member sorts ahead of "domain" because
         // "de" comes before "do".
         return client
             .RegisterNamespaceWithDeliveryOriginAt(ctx, url, "a.example", didOf(controller),
                                                    controller, "HTTPS://Deliver.EXAMPLE:443/")
             .has_value();
       },
       controller,
       R"({"default_delivery_origin":"https://deliver.example","domain":"a.example",)"
       R"("operation":"register","timestamp":"{T}"})"},
      {"update_namespace",
       [&] {
         // The new origin is an extra member of the signed text, so it can't be changed without
         // breaking the signature.
         return client
             .UpdateNamespaceDeliveryOriginAt(ctx, url, "a.example", controller,
                                              "https://d.example")
             .has_value();
       },
       controller,
       R"({"default_delivery_origin":"https://d.example","domain":"a.example",)"
       R"("operation":"update_namespace","timestamp":"{T}"})"},
      {"delete_namespace",
       [&] {
         // The last argument, "moving", has no member in the expected text: the signature covers
         // the domain, the operation and the time, but not this word.
         return client.DeleteNamespaceAt(ctx, url, "a.example", controller, "moving").has_value();
       },
       controller, R"({"domain":"a.example","operation":"delete_namespace","timestamp":"{T}"})"},
      {"register_address",
       [&] {
         // The domain is lower-cased but the address name is only trimmed, so " Bob " is signed as
         // "Bob". The stable id and did:key passed along are not part of this signed text.
         return client
             .RegisterAddressAt(ctx, url, "A.example", " Bob ", vrelOf(testsupport::TestKey(3)),
                                didOf(testsupport::TestKey(3)), controller)
             .has_value();
       },
       controller,
       R"({"domain":"a.example","name":"Bob","operation":"register_address","timestamp":"{T}"})"},
      {"delete_address",
       [&] {
         // Deletion signs the same four members as registration, so the operation word is what
         // keeps one signature from standing for the other.
         return client.DeleteAddressAt(ctx, url, "a.example", "bob", controller, "").has_value();
       },
       controller,
       R"({"domain":"a.example","name":"bob","operation":"delete_address","timestamp":"{T}"})"},
      {"create_team",
       [&] {
         // Creating a team puts its name under "name", unlike the other team operations, which use
         // "team_name". The name is trimmed but keeps its capital; the display text and the team's
         // DID are left out of the signature.
         return client
             .CreateTeam(ctx, url, "a.example", " Core ", "Core team", didOf(team), controller)
             .has_value();
       },
       controller,
       R"({"domain":"a.example","name":"Core","operation":"create_team","timestamp":"{T}"})"},
      {"set_team_visibility",
       [&] {
         // This one is signed by the team key and not by the controller. The extra member
         // "visibility" sorts last, behind the timestamp.
         return client.SetTeamVisibility(ctx, url, "a.example", " core ", "public", team)
             .has_value();
       },
       team,
       R"({"domain":"a.example","operation":"set_team_visibility","team_name":"core",)"
       R"("timestamp":"{T}","visibility":"public"})"},
      {"delete_team",
       [&] { return client.DeleteTeam(ctx, url, "a.example", "core", controller, "").has_value(); },
       controller,
       R"({"domain":"a.example","operation":"delete_team","team_name":"core","timestamp":"{T}"})"},
      {"register_certificate",
       [&] {
         // The certificate id is taken from the certificate passed in and signed without its
         // blanks. The other certificate fields do not appear in this text.
         return client.RegisterCertificate(ctx, url, "a.example", "core", &cert, team).has_value();
       },
       team,
       R"({"certificate_id":"cert-1","domain":"a.example","operation":"register_certificate",)"
       R"("team_name":"core","timestamp":"{T}"})"},
      {"revoke_certificate",
       [&] {
         // Here the id arrives as a plain argument and is trimmed in the same way, so registering
         // and revoking name the certificate identically.
         return client.RevokeCertificate(ctx, url, "a.example", "core", " cert-1 ", team)
             .has_value();
       },
       team,
       R"({"certificate_id":"cert-1","domain":"a.example","operation":"revoke_certificate",)"
       R"("team_name":"core","timestamp":"{T}"})"},
  };
  // One small JSON object serves as the reply to every operation in the table, since the test
  // looks at what is sent and needs each call merely to succeed.
  server.Respond([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"name":"x"})", "application/json");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting first proves that the call sends exactly one request, so the last recorded one
    // belongs to this case and not to an earlier one.
    size_t before = server.Seen().size();
    ASSERT_TRUE(c.call());
    auto seen = server.Seen();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& r = seen.back();
    // The client runs on its own clock here, so the time can't be known beforehand. It is read
    // from the header and put into the expected text, which also proves that header and signature
    // carry the same time.
    std::string ts = r.Header("X-TELVO-Timestamp");
    // Twenty characters ending in Z is the form 2025-01-01T00:00:00Z: whole seconds in UTC, with
    // neither a fraction nor a numeric offset.
    EXPECT_EQ(base::ParseRFC3339(ts).has_value() && ts.size() == 20 && ts.back() == 'Z', true)
        << ts;
    // The signature is verified with the DID from the header, which alone would accept any key
    // that signs for itself. Comparing that DID with the expected signer ties the request to the
    // right role.
    auto [did, sig] = authorization(r);
    EXPECT_EQ(did, didOf(c.signer));
    std::string want = fill(c.want, {{"T", ts}});
    EXPECT_TRUE(signs(did, sig, want)) << "signed text is not " << want;
  }
}

// The members are passed as timestamp, name, domain and must come out as domain, name, timestamp.
// The three bytes e2 80 a8 are U+2028 in UTF-8 and must pass through unescaped. In the C++ literal
// the "<" also ends the \x01 escape, so a hex digit must not be put in its place.
TEST_F(RegistrySignedTextTest, MutationValuesAreEscapedButKeysAndOrderAreFixed) {
  // A quote, a control character and "<" in a signed value: JSON string escaping with
  // lower-case \u00xx, and no HTML escaping.
  EXPECT_EQ(canonicalRegistryJSON(
                {{"timestamp", "T"}, {"name", "a\"b\x01<\xe2\x80\xa8"}, {"domain", "d"}}),
            "{\"domain\":\"d\",\"name\":\"a\\\"b\\u0001<\xe2\x80\xa8\",\"timestamp\":\"T\"}");
}

// The signed GET covers "T\nMETHOD\n<path as sent after the base, escaped, no query>".
TEST_F(RegistrySignedTextTest, SignedGetCoversTimestampMethodAndEscapedPath) {
  // The base URL has a path of its own, and the id has blanks and a slash, so one request shows
  // trimming, escaping and the handling of the prefix together.
  const std::string key = testsupport::TestKey(4);
  server.Respond([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"did_vrel":"did:vrel:a","current_did_key":"did:key:z1",)"
                    R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"})",
                    "application/json");
  });
  ASSERT_TRUE(client.GetDIDFull(ctx, server.URL("/prefix/"), " did:vrel:a/b ", key).has_value());
  const auto r = server.Seen().back();
  // The blanks are gone, the slash inside the id is sent as %2F so that it can't split the path,
  // and the colons stay as they are. The prefix joins the path without a doubled slash.
  EXPECT_EQ(r.path, "/prefix/v1/did/did:vrel:a%2Fb/full");
  auto [did, sig] = authorization(r);
  EXPECT_EQ(did, didOf(key));
  std::string ts = r.Header("X-TELVO-Timestamp");
  // The signed path starts at /v1, without /prefix, but keeps the %2F. Signing the decoded path
  // would give different bytes.
  EXPECT_TRUE(signs(did, sig, ts + "\nGET\n/v1/did/did:vrel:a%2Fb/full"));
  // The same layout is checked on fixed values, so a failure here points to the text builder and
  // not to the request code. No line break follows the path.
  EXPECT_EQ(signedPathPayload("2025-01-02T03:04:05Z", "GET", "/v1/x/y"),
            "2025-01-02T03:04:05Z\nGET\n/v1/x/y");
}

// The audit-log payload of the first entry, as the registration request and the claim's log
// proof sign it.
std::string firstEntryPayload(const std::string& key, const std::string& ts) {
  // The state hash is taken over these exact bytes, two sorted members without white space, and
  // then written in hex. A change in their order would change the hash inside the signed payload.
  std::string state = fill(R"({"current_did_key":"{K}","did_vrel":"{V}"})",
                           {{"K", didOf(key)}, {"V", vrelOf(key)}});
  // For a first entry the sequence number is 1 and unquoted, and both "previous" members are a
  // bare null and are not left out. The key authorises itself, so {K} stands for both
  // authorized_by and new_did_key.
  return fill(
      R"({"authorized_by":"{K}","did_vrel":"{V}","new_did_key":"{K}",)"
      R"("operation":"register_did","prev_entry_hash":null,"previous_did_key":null,)"
      R"("seq":1,"state_hash":"{S}","timestamp":"{T}"})",
      {{"K", didOf(key)}, {"V", vrelOf(key)}, {"S", base::HexEncode(Sha256(state))}, {"T", ts}});
}

// The registration carries its signature in the body member "proof", made by the key being
// registered over the payload of log entry 1.
TEST_F(RegistrySignedTextTest, RegistrationProofSignsTheFirstEntryPayload) {
  const std::string key = testsupport::TestKey(5);
  // A fixed clock makes the whole payload predictable. The .9 second shows that the fraction is
  // cut off and not rounded: 05:06:07.9 must be signed as 05:06:07.
  client.now = [] { return base::ParseRFC3339("2025-03-04T05:06:07.9Z").value(); };
  server.Respond([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"did_vrel":"v","current_did_key":"k",)"
                    R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"})",
                    "application/json");
  });
  ASSERT_TRUE(client.RegisterIdentity(ctx, server.URL(), didOf(key), vrelOf(key), key));
  // The proof is read from the first request that the call sends.
  json body = json::parse(server.Seen().front().body);
  EXPECT_TRUE(signs(didOf(key), body["proof"].get<std::string>(),
                    firstEntryPayload(key, "2025-03-04T05:06:07Z")));
}

// Both payloads of the atomic claim, the proof hash that links them and the log proof.
TEST_F(RegistrySignedTextTest, AtomicClaimSignsBothPayloadsAndTheLogProof) {
  // The identity key signs the identity payload and the log proof, while the controller key signs
  // the namespace payload. Different keys make a mix-up of the signers visible.
  const std::string identity = testsupport::TestKey(6);
  const std::string controller = testsupport::TestKey(7);
  client.now = [] { return base::ParseRFC3339("2025-06-07T08:09:10Z").value(); };
  // Domain, address name and namespace custody are given in unnormalised spelling on purpose, and
  // the base URL has a path. The payloads below must hold the normal forms.
  ASSERT_TRUE(client.ClaimIdentityAddressAt(ctx, server.URL("/api/"),
                                            {.domain = "Example.COM.",
                                             .address_name = " Alice ",
                                             .did_vrel = vrelOf(identity),
                                             .current_did_key = didOf(identity),
                                             .identity_signing_key = identity,
                                             .namespace_controller_signing_key = controller,
                                             .dry_run = true,
                                             .identity_custody = "self",
                                             .namespace_custody = "Hosted-Custodial"}));
  // The claim goes to the origin of the URL: the /api/ path is dropped, unlike the signed GET
  // above, which keeps its prefix.
  const auto r = server.Seen().front();
  EXPECT_EQ(r.path, "/v1/namespaces/example.com/addresses/claims");
  json body = json::parse(r.body);
  // {R} is the bare origin without /api/, matching the place the request was posted to. The two
  // payloads share these three values.
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"V", vrelOf(identity)}, {"K", didOf(identity)}, {"R", server.URL()}};

  // In a claim the address name is lower-cased, so " Alice " becomes "alice", whereas
  // register_address keeps capitals. dry_run is a bare boolean, and the namespace custody is
  // absent because it belongs to the other payload.
  std::string identity_text = fill(
      R"({"address_name":"alice","current_did_key":"{K}","did_vrel":"{V}","domain":"example.com",)"
      R"("dry_run":true,"identity_custody":"self","operation":"claim_identity_address",)"
      R"("registry_url":"{R}","timestamp":"2025-06-07T08:09:10Z"})",
      vars);
  std::string identity_sig = body["identity_signature"];
  EXPECT_TRUE(signs(didOf(identity), identity_sig, identity_text)) << identity_text;

  // The proof hash covers the raw signature bytes, so the base64 text has to be decoded first. The
  // assertion stops the test before a missing value is dereferenced.
  auto raw_sig = base::Base64Decode(identity_sig, base::Base64::kStdRaw);
  ASSERT_TRUE(raw_sig.has_value());
  // The hash input is the identity text followed directly by the 64 signature bytes, with no
  // separator. The 32-byte digest becomes 43 characters of unpadded base64 behind "sha256:".
  std::string proof_hash =
      "sha256:" + base::Base64Encode(Sha256(identity_text + *raw_sig), base::Base64::kStdRaw);
  // In place of identity_custody this payload has the proof hash and the namespace custody.
  // Through the hash the controller approves one particular identity signature, so a signature
  // from another claim can't be swapped in. "Hosted-Custodial" is signed as "hosted_custodial".
  std::string namespace_text = fill(
      R"({"address_name":"alice","current_did_key":"{K}","did_vrel":"{V}","domain":"example.com",)"
      R"("dry_run":true,"identity_proof_hash":"{H}","namespace_custody":"hosted_custodial",)"
      R"("operation":"claim_identity_address","registry_url":"{R}",)"
      R"("timestamp":"2025-06-07T08:09:10Z"})",
      {vars[0], vars[1], vars[2], {"H", proof_hash}});
  // The controller's signature is checked against the controller's DID, so a namespace payload
  // signed with the identity key would fail.
  EXPECT_TRUE(
      signs(didOf(controller), body["namespace_signature"].get<std::string>(), namespace_text))
      << namespace_text;

  // The log proof is the same first-entry payload that a plain registration signs. It has the same
  // time as the two claim payloads, as all three follow the fixed clock, and it is sent on a dry
  // run too.
  EXPECT_TRUE(signs(didOf(identity), body["did_log_proof"]["signature"].get<std::string>(),
                    firstEntryPayload(identity, "2025-06-07T08:09:10Z")));
  // The body carries the words the payloads signed.
  EXPECT_EQ(body["namespace_custody"], "hosted_custodial");
  EXPECT_EQ(body["address_name"], "alice");
}

TEST_F(RegistrySignedTextTest, StandAloneIdentityProofSignsTheIdentityPayload) {
  // No request is sent here: registry URL and time come from the parameters. The did:key and the
  // stable id are not passed in, so the builder must derive them from the signing key.
  const std::string key = testsupport::TestKey(8);
  auto proof = BuildAtomicAddressClaimIdentityProof(key, {.domain = "example.com",
                                                          .address_name = "Bob",
                                                          .registry_url = "https://r.example",
                                                          .timestamp = "2025-01-02T03:04:05Z",
                                                          .identity_custody = "hosted-custodial",
                                                          .namespace_custody = "hosted_custodial"});
  ASSERT_TRUE(proof.has_value()) << proof.error().Message();
  // dry_run was left unset and is still written as false. The hyphen in the custody word becomes
  // an underscore, and the namespace custody does not appear although it was given.
  std::string text = fill(
      R"({"address_name":"bob","current_did_key":"{K}","did_vrel":"{V}","domain":"example.com",)"
      R"("dry_run":false,"identity_custody":"hosted_custodial","operation":"claim_identity_address",)"
      R"("registry_url":"https://r.example","timestamp":"2025-01-02T03:04:05Z"})",
      {{"K", didOf(key)}, {"V", vrelOf(key)}});
  EXPECT_TRUE(signs(didOf(key), proof->identity_signature, text)) << text;
}

// The A2A delegation text: every non-blank member of the 22, sorted, the operation list as an
// array in the product order.
TEST_F(RegistrySignedTextTest, A2ADelegationPostSignsItsCanonicalText) {
  // Several inputs below are in a spelling that must change before signing, such as blanks,
  // capitals, a default port, a time offset and a fraction. The DIDs keep their capitals, since
  // their case is part of the value.
  const std::string key = testsupport::TestKey(9);
  const std::string did = didOf(key);
  A2ADelegationParams p;
  p.delegation_id = "del:1";
  p.delegator_did_vrel = "did:vrel:Delegator";
  p.delegator_current_did_key = did;
  p.delegated_gateway_identity = "did:vrel:Gateway";
  p.address = " Example.com/Alice ";
  p.route_id = "alice";
  p.card_url = "https://GW.example.com:443/card";
  p.rpc_url = "https://gw.example.com/rpc";
  p.card_digest_alg = "SHA256";
  p.card_digest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  p.authority_source = " self_identity_key ";
  p.signer_did = did;
  p.signer_kid = did + "#ed25519";
  // Times are converted to UTC: 02:00 at offset +02:00 is signed as 2026-01-01T00:00:00Z.
  p.issued_at = "2026-01-01T02:00:00+02:00";
  // The fraction is cut off, so 00:00:00.75Z is signed as 00:00:00Z.
  p.expires_at = "2026-03-01T00:00:00.75Z";
  // A value of blanks counts as empty, so revocation_reason must be missing from the text and not
  // appear as "".
  p.revocation_reason = "  ";
  // This value must not survive: the signed registry_url is the origin actually posted to,
  // whatever the caller filled in.
  p.registry_url = "https://elsewhere.example";
  p.signing_key = key;
  server.Respond([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","assertion_digest":"sha256:x"})", "application/json");
  });
  ASSERT_TRUE(PublishA2ADelegationAt(ctx, client, server.URL("/api"), p));
  const auto r = server.Seen().front();
  // As with the claim, the /api path of the base URL is dropped and the request goes to the
  // origin.
  EXPECT_EQ(r.path, "/v1/a2a/delegations");
  // allowed_operations, custody_mode, operation and status were not set above, so the client
  // supplies them. The operation list keeps its fixed order; only the member names are sorted.
  std::string want = fill(
      R"({"address":"example.com/alice",)"
      R"("allowed_operations":["send_task","receive_reply","cancel_task","serve_card"],)"
      R"("authority_source":"self_identity_key",)"
      R"("card_digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("card_digest_alg":"sha256","card_url":"https://gw.example.com/card",)"
      R"("custody_mode":"self_to_delegated_bridge","delegated_gateway_identity":"did:vrel:Gateway",)"
      R"("delegation_id":"del:1","delegator_current_did_key":"{K}",)"
      R"("delegator_did_vrel":"did:vrel:Delegator","expires_at":"2026-03-01T00:00:00Z",)"
      R"("issued_at":"2026-01-01T00:00:00Z","operation":"delegate_a2a_bridge",)"
      R"("registry_url":"{R}","route_id":"alice","rpc_url":"https://gw.example.com/rpc",)"
      R"("signer_did":"{K}","signer_kid":"{K}#ed25519","status":"active"})",
      {{"K", did}, {"R", server.URL()}});
  json body = json::parse(r.body);
  std::string sig = body["signature"];
  EXPECT_TRUE(signs(did, sig, want)) << want;
  // With the signature removed, the body must hold the same members and values as the signed text,
  // so nothing is sent that the signature doesn't cover.
  body.erase("signature");
  EXPECT_EQ(body, json::parse(want));
}

// The A2A publication text, posted: registry_url forced to the origin posted to and
// default_for_host present even when false.
TEST_F(RegistrySignedTextTest, A2APublicationPostSignsItsCanonicalText) {
  const std::string key = testsupport::TestKey(10);
  const std::string did = didOf(key);
  A2APublicationParams p;
  p.assertion_id = "pub-1";
  p.address = "example.com/alice";
  p.did_vrel = "did:vrel:Alice";
  p.current_did_key = did;
  p.signer_did = did;
  p.signer_kid = did + "#ed25519";
  p.card_url = "https://gw.example.com/card";
  p.rpc_url = "https://gw.example.com/rpc";
  p.route_id = "alice";
  // The tenant is signed as "t1", without the blanks.
  p.tenant = " t1 ";
  p.gateway_identity = "did:vrel:Gateway";
  p.delegation_id = "del:1";
  // A digest in base64 is case-sensitive, so this value must reach the signed text unchanged,
  // capitals included.
  p.delegation_digest = "sha256:AbC+/9";
  p.card_digest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The revision is a string and stays quoted in the text, "7" and not 7.
  p.card_revision = "7";
  p.published_at = "2026-01-02T03:04:05Z";
  p.expires_at = "2026-02-02T00:00:00Z";
  p.identity_custody = "self";
  p.authority_source = "self_identity_key";
  p.signing_key = key;
  server.Respond([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","assertion_digest":"sha256:x"})", "application/json");
  });
  ASSERT_TRUE(PublishA2APublicationAt(ctx, client, server.URL(), p));
  // registry_url, card_digest_alg, status and default_for_host were not set above, yet they are
  // part of the text: the first is the origin posted to, the others are filled in as sha256,
  // active and false.
  std::string want = fill(
      R"({"address":"example.com/alice","assertion_id":"pub-1",)"
      R"("authority_source":"self_identity_key",)"
      R"("card_digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("card_digest_alg":"sha256","card_revision":"7","card_url":"https://gw.example.com/card",)"
      R"("current_did_key":"{K}","default_for_host":false,"delegation_digest":"sha256:AbC+/9",)"
      R"("delegation_id":"del:1","did_vrel":"did:vrel:Alice","expires_at":"2026-02-02T00:00:00Z",)"
      R"("gateway_identity":"did:vrel:Gateway","identity_custody":"self",)"
      R"("operation":"publish_a2a_route","published_at":"2026-01-02T03:04:05Z",)"
      R"("registry_url":"{R}","route_id":"alice","rpc_url":"https://gw.example.com/rpc",)"
      R"("signer_did":"{K}","signer_kid":"{K}#ed25519","status":"active","tenant":"t1"})",
      {{"K", did}, {"R", server.URL()}});
  json body = json::parse(server.Seen().front().body);
  EXPECT_TRUE(signs(did, body["signature"].get<std::string>(), want)) << want;
}

TEST_F(RegistrySignedTextTest, RotationSignsTheNextEntryPayloadWithTheOldKey) {
  // The stable id is derived from the old key and stays the same through the rotation; just the
  // current key changes.
  const std::string old_key = testsupport::TestKey(11);
  const std::string new_key = testsupport::TestKey(12);
  const std::string vrel = vrelOf(old_key);
  client.now = [] { return base::ParseRFC3339("2025-04-05T06:07:08Z").value(); };
  // A rotation reads from the registry before it writes, so the reply is chosen by the end of the
  // path.
  server.Respond([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/full")) {
      // This reply names whichever DID signed the request as the current key, so the client finds
      // the key it asked with confirmed.
      std::vector<std::string> auth = base::Split(req.get_header_value("Authorization"), " ");
      res.set_content(json{{"did_vrel", vrel},
                           {"current_did_key", auth.size() == 3 ? auth[1] : ""},
                           {"created_at", "2025-01-01T00:00:00Z"},
                           {"updated_at", "2025-01-01T00:00:00Z"}}
                          .dump(),
                      "application/json");
    } else if (req.path.ends_with("/key")) {
      // The log head decides the next entry: its sequence number 1 must lead to 2, and its
      // entry_hash, given with blanks, must come back trimmed as prev_entry_hash.
      res.set_content(json{{"did_vrel", vrel},
                           {"current_did_key", didOf(old_key)},
                           {"log_head",
                            {{"seq", 1},
                             {"operation", "register_did"},
                             {"previous_did_key", nullptr},
                             {"new_did_key", didOf(old_key)},
                             {"prev_entry_hash", nullptr},
                             {"entry_hash", " ab12 "},
                             {"state_hash", "cd"},
                             {"authorized_by", didOf(old_key)},
                             {"signature", "s"},
                             {"timestamp", "2025-01-01T00:00:00Z"}}}}
                          .dump(),
                      "application/json");
    } else {
      res.set_content("{}", "application/json");
    }
  });
  auto rotated = client.RotateDIDKey(ctx, server.URL(), vrel, old_key, new_key);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().Message();
  testsupport::SeenRequest put;
  // The reads come in between, so the write is picked out by its method. If none was sent, put
  // keeps its default and the assertion on the method stops the test.
  for (const auto& r : server.Seen()) {
    if (r.method == "PUT") put = r;
  }
  ASSERT_EQ(put.method, "PUT");
  json body = json::parse(put.body);
  // This is the state after the rotation, the new key under the unchanged id, so the hash commits
  // to the result and not to the state being replaced.
  std::string state =
      fill(R"({"current_did_key":"{N}","did_vrel":"{V}"})", {{"N", didOf(new_key)}, {"V", vrel}});
  // Entry 2 follows entry 1 of the log head and is linked to it by "ab12". The old key appears as
  // both authorized_by and previous_did_key.
  std::string want = fill(
      R"({"authorized_by":"{O}","did_vrel":"{V}","new_did_key":"{N}","operation":"rotate_key",)"
      R"("prev_entry_hash":"ab12","previous_did_key":"{O}","seq":2,"state_hash":"{S}",)"
      R"("timestamp":"2025-04-05T06:07:08Z"})",
      {{"O", didOf(old_key)},
       {"N", didOf(new_key)},
       {"V", vrel},
       {"S", base::HexEncode(Sha256(state))}});
  // The old key has to sign, since it is the one the log already knows; a signature by the new key
  // would prove nothing about the handover.
  EXPECT_TRUE(signs(didOf(old_key), body["signature"].get<std::string>(), want)) << want;
}

// The consent a member prints for the holder of the team key elsewhere: its replaced key signs
// the team, alias, replaced certificate and both keys; the printed word carries that text and
// signature, and anything else in the word, or a signature by another key, is refused.
TEST(KeyRenewalConsentTest, TheConsentIsSignedByTheReplacedKeyAndReadBackOnlyAsSigned) {
  const std::string old_key = testsupport::TestKey(31);
  const std::string new_did = didOf(testsupport::TestKey(32));
  std::string want =
      fill(R"({"alias":"gail","new_member_did_key":"{N}","operation":"consent_key_renewal",)"
           R"("previous_certificate_id":"cert-7","previous_member_did_key":"{O}",)"
           R"("team_id":"default:local"})",
           {{"N", new_did}, {"O", didOf(old_key)}});
  // The text builder is compared byte for byte with the handwritten layout before the signed form
  // is tested, so a wrong layout shows up by itself.
  EXPECT_EQ(KeyRenewalConsentText("default:local", "gail", "cert-7", didOf(old_key), new_did),
            want);
  // The blanks round the team id must be gone before signing, or the decoded team id and the
  // signature check below would fail.
  auto word = EncodeKeyRenewalConsent(" default:local ", "gail", "cert-7", old_key, new_did);
  ASSERT_TRUE(word.has_value()) << word.error().Message();
  ASSERT_TRUE(word->starts_with("vrel-renewal-consent.v1.")) << *word;
  auto consent = DecodeKeyRenewalConsent(*word);
  ASSERT_TRUE(consent.has_value()) << consent.error().Message();
  EXPECT_EQ(consent->team_id, "default:local");
  EXPECT_EQ(consent->alias, "gail");
  EXPECT_EQ(consent->previous_certificate_id, "cert-7");
  EXPECT_EQ(consent->previous_member_did_key, didOf(old_key));
  EXPECT_EQ(consent->new_member_did_key, new_did);
  // The decoded signature is checked against the handwritten text, so it must cover exactly the
  // members read above.
  EXPECT_TRUE(signs(didOf(old_key), consent->signature, want));

  // The word without its prefix is split at the first dot. The base64 alphabet has no dot, so that
  // dot ends the text and the rest is the signature.
  std::string body = word->substr(std::string("vrel-renewal-consent.v1.").size());
  std::string text_part = body.substr(0, body.find('.'));
  std::string sig_part = body.substr(body.find('.') + 1);
  auto b64 = [](std::string_view s) { return base::Base64Encode(s, base::Base64::kURLRaw); };
  // This signature is valid for the right text but made by an unrelated key. It must be refused
  // because the text names the old key as the previous member key.
  std::string other_sig = b64(Ed25519Sign(testsupport::TestKey(33), want).value());
  // One space after "alias": leaves the JSON values the same but changes the bytes. A decoder that
  // parsed the values and rebuilt the text before checking would wrongly accept it.
  std::string spaced =
      fill(R"({"alias": "gail","new_member_did_key":"{N}",)"
           R"("operation":"consent_key_renewal","previous_certificate_id":"cert-7",)"
           R"("previous_member_did_key":"{O}","team_id":"default:local"})",
           {{"N", new_did}, {"O", didOf(old_key)}});
  // The cases are, in order: another version, no signature, a signature by another key, respaced
  // text, text that isn't base64, and a good word with 5000 characters added.
  for (const std::string& bad : {
           "vrel-renewal-consent.v2." + body,
           "vrel-renewal-consent.v1." + text_part,
           "vrel-renewal-consent.v1." + text_part + "." + other_sig,
           "vrel-renewal-consent.v1." + b64(spaced) + "." + sig_part,
           "vrel-renewal-consent.v1.!!." + sig_part,
           *word + std::string(5000, 'A'),
       }) {
    // The last case is over 5000 characters long, so the trace is cut to its first 80.
    SCOPED_TRACE(bad.substr(0, 80));
    auto refused = DecodeKeyRenewalConsent(bad);
    ASSERT_FALSE(refused.has_value());
    // Just the common prefix is checked, so the reason behind it may differ from case to case.
    EXPECT_TRUE(refused.error().Message().starts_with("invalid renewal consent: "))
        << refused.error().Message();
  }
}

// Handing a log back to a registry is signed by the key at its head over the did, the head
// entry's hash and a fresh time.
TEST(DidLogRestoreTextTest, IsTheCanonicalTextOfItsFourMembers) {
  // Three arguments give four members: the function adds the operation word itself, and the names
  // come out sorted.
  EXPECT_EQ(DidLogRestoreText("did:vrel:V", "ab12", "2025-04-05T06:07:08Z"),
            R"({"did_vrel":"did:vrel:V","head_entry_hash":"ab12","operation":"restore_did_log",)"
            R"("timestamp":"2025-04-05T06:07:08Z"})");
}

// A renewal carries the member's consent: the key of the certificate being replaced signs the
// new certificate's id and key, the replaced id and the team.
TEST_F(RegistrySignedTextTest, CertificateRenewalIsSignedByTheReplacedCertificatesKey) {
  // Each key has its own part: the team key signs the certificate, the old key consents to the
  // renewal, and the new key is the one being certified.
  const std::string team_key = testsupport::TestKey(21);
  const std::string old_key = testsupport::TestKey(22);
  const std::string new_key = testsupport::TestKey(23);
  // A 201 with an empty object must count as success, so the client can't depend on members in
  // this reply.
  server.Respond([](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("{}", "application/json");
  });
  // The team id "default:local" corresponds to team "default" in domain "local" in the calls
  // below. The expected text reads the certificate id from the result, as it isn't fixed by the
  // test.
  auto cert =
      SignTeamCertificate(team_key, "default:local", didOf(new_key), "", "", "gail", "local", "");
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  // The replaced id has blanks on purpose; both the body and the signed text must hold
  // "old-cert-1".
  CertificateRenewalProof proof{" old-cert-1 ", old_key};
  ASSERT_TRUE(
      client.RegisterCertificate(ctx, server.URL(), "local", "default", &*cert, team_key, &proof)
          .has_value());
  json body = json::parse(server.Last().body);
  ASSERT_TRUE(body.contains("renewal")) << body.dump();
  EXPECT_EQ(body["renewal"]["previous_certificate_id"], "old-cert-1");
  // The text names the new certificate and the new key as well as the replaced id, so the consent
  // can't be reused for another certificate or another key.
  std::string want =
      fill(R"({"certificate_id":"{C}","member_did_key":"{N}","operation":"renew_certificate",)"
           R"("previous_certificate_id":"old-cert-1","team_id":"default:local"})",
           {{"C", cert->certificate_id}, {"N", didOf(new_key)}});
  EXPECT_EQ(
      CertificateRenewalText("default:local", "old-cert-1", cert->certificate_id, didOf(new_key)),
      want);
  std::string signature = body["renewal"]["signature"];
  EXPECT_TRUE(signs(didOf(old_key), signature, want)) << want;
  // The counter-check shows that the new key did not sign: holding the new key alone is no proof
  // of consent.
  EXPECT_FALSE(signs(didOf(new_key), signature, want));

  // Without a renewal the request carries none.
  ASSERT_TRUE(client.RegisterCertificate(ctx, server.URL(), "local", "default", &*cert, team_key)
                  .has_value());
  // The same certificate is sent again without the proof argument, and the member must be absent
  // altogether, not null or empty.
  EXPECT_FALSE(json::parse(server.Last().body).contains("renewal"));
}

}  // namespace
}  // namespace vrelid
