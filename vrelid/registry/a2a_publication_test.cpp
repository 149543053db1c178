/*
 * Checks how raw publication and delegation records turn into the text that gets signed, and how
 * registry refusals turn into typed conflicts. Two builders return records that normalise without
 * error, and the record tests change a copy and look at the stored form or the refusal. The path
 * runs from rules for single values, through normalisation of a whole record and its canonical
 * text, to a signed body whose signature is verified against that same text. The tests share
 * nothing but constants and builders that return by value, so they can run in any order.
 */
#include "vrelid/registry/a2a_publication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/base64.h"
#include "base/json.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/registry/internal/a2a_publication.h"

namespace vrelid {
namespace {

using ::testing::HasSubstr;

// Serves as both current key and signer in the fixtures. The signing test generates its own key,
// so this value also acts as the signer that does not match.
const std::string kDIDKey = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
const std::string kDIDVrel = "did:vrel:3xPbS7cXhG5aWxXk2hT3Tn5kGgGZ";
const std::string kGateway = "did:vrel:9gatewayGatewayGateway";
// Sixteen hex digits repeated four times give the 64 lowercase characters that the card digest
// rule demands.
const std::string kCardDigest =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Accepted as it stands, but spelled away from the normal form in many fields, so that
// normalisation has visible work to do. The operation and status stay blank because the normaliser
// fills them in. Keep the record valid: the refusal cases rely on their own change being what
// breaks it.
A2APublicationFields validPublication() {
  A2APublicationFields f;
  f.assertion_id = "pub-1";
  f.address = "Example.COM./Alice";
  f.did_vrel = kDIDVrel;
  f.current_did_key = kDIDKey;
  f.signer_did = kDIDKey;
  // Must be signer_did followed by "#ed25519", so a test that replaces signer_did has to rebuild
  // this too.
  f.signer_kid = kDIDKey + "#ed25519";
  f.card_url = "HTTPS://Gw.Example.com:443";
  f.rpc_url = "https://gw.example.com/a2a/rpc?x=1";
  f.route_id = "alice";
  // Blank once trimmed, which is allowed for a tenant; the member then disappears from the
  // canonical text.
  f.tenant = "  ";
  f.gateway_identity = kGateway;
  f.card_digest_alg = "SHA256";
  f.card_digest = kCardDigest;
  f.card_revision = " 3 ";
  // The offset is taken off and the fraction cut, so 03:04:05.678 at +02:00 is stored as
  // 01:04:05Z.
  f.published_at = "2026-01-02T03:04:05.678+02:00";
  f.expires_at = "2026-02-02T00:00:00Z";
  // The trailing "/api/" is accepted and removed, leaving the bare server URL, whereas another
  // path such as "/v2" is refused.
  f.registry_url = "https://registry.example.com/api/";
  // Matched without regard to case and with the hyphen read as an underscore, giving
  // "hosted_custodial".
  f.identity_custody = "Hosted-Custodial";
  return f;
}

// Unlike the publication fixture this one is already in normal spelling. It leaves operation,
// allowed_operations, card_digest_alg, custody_mode and status blank, which shows that a caller
// need not supply them. A blank revoked_at is fine as long as the status is not "revoked".
A2ADelegationFields validDelegation() {
  A2ADelegationFields f;
  f.delegation_id = "del:1";
  f.delegator_did_vrel = kDIDVrel;
  f.delegator_current_did_key = kDIDKey;
  f.delegated_gateway_identity = kGateway;
  f.address = "example.com/alice";
  f.route_id = "alice";
  f.card_url = "https://gw.example.com/card";
  f.rpc_url = "https://gw.example.com/rpc";
  f.card_digest = kCardDigest;
  f.signer_did = kDIDKey;
  f.signer_kid = kDIDKey + "#ed25519";
  f.issued_at = "2026-01-01T00:00:00Z";
  f.expires_at = "2026-03-01T00:00:00Z";
  f.registry_url = "https://registry.example.com";
  return f;
}

// One rule applied to one raw value: the stored form, or the refusal's text.
struct RuleCase {
  std::string name;
  // Holds either a plain function or a lambda that binds the field name, so rules with one and
  // with two parameters fit in the same table.
  std::function<base::Result<std::string>(std::string_view)> rule;
  std::string input;
  std::string want;  // stored value, or the error when `fails`
  // Defaults to false, so rows for accepted values can stop after `want`.
  bool fails = false;
};

// Pins the single-value rules on their own, so that a broken rule shows up here by row name and
// not only as a failed record.
TEST(A2AFieldRules, Table) {
  // These rules are shared between fields and put the given field name into their error text, as
  // in "card_url host is required". Binding it here makes them callable with the value alone.
  auto url = [](std::string_view v) { return normalizeA2AHTTPSURL(v, "card_url"); };
  auto time = [](std::string_view v) { return normalizeA2ATime(v, "published_at"); };
  auto b64 = [](std::string_view v) { return validateA2AB64Digest(v, "delegation_digest"); };
  auto aid = [](std::string_view v) { return validateA2AAssertionID(v, "assertion_id"); };
  auto dk = [](std::string_view v) { return validateA2ADIDKey(v, "signer_did"); };
  auto dv = [](std::string_view v) { return validateA2ADIDVREL(v, "did_vrel"); };
  // The two sides of the route_id length limit: 128 characters pass and 129 are refused.
  std::string id128(128, 'a'), id129(129, 'a');
  // Accepted values are trimmed first: " a_b.c-d " is stored as "a_b.c-d". The two digests differ
  // in encoding, the delegation digest being unpadded base64 and the card digest lowercase hex,
  // which is refused and not lowered when it arrives in capitals. In URLs port 443 goes, also
  // after an IPv6 host, while 8443 stays; a raw space becomes "%20", but an existing "%2F" is
  // kept, since decoding it would add a path segment.
  const std::vector<RuleCase> cases = {
      {"address canonical", normalizeA2AAddress, " Example.COM./Alice ", "example.com/alice"},
      {"address no slash", normalizeA2AAddress, "example.com", "address must be domain/name", true},
      {"address two slashes", normalizeA2AAddress, "a.com/b/c", "address must be domain/name",
       true},
      {"address empty domain", normalizeA2AAddress, "./alice", "invalid address domain", true},
      {"address dotdot domain", normalizeA2AAddress, "a..com/alice", "invalid address domain",
       true},
      {"address backslash domain", normalizeA2AAddress, "a\\b.com/x", "invalid address domain",
       true},
      {"address dotted name", normalizeA2AAddress, "a.com/al.ice", "invalid address name", true},
      {"address dotdot name", normalizeA2AAddress, "a.com/..", "invalid address name", true},
      {"address empty name", normalizeA2AAddress, "a.com/", "invalid address name", true},
      {"route 128", validateA2ARouteID, id128, id128},
      {"route 129", validateA2ARouteID, id129, "route_id must be a non-empty path-safe segment",
       true},
      {"route dotdot", validateA2ARouteID, "a..b", "route_id must be a non-empty path-safe segment",
       true},
      {"route leading dash", validateA2ARouteID, "-a",
       "route_id must be a non-empty path-safe segment", true},
      {"route slash", validateA2ARouteID, "a/b", "route_id must be a non-empty path-safe segment",
       true},
      {"route ok", validateA2ARouteID, " a_b.c-d ", "a_b.c-d"},
      {"assertion id colon", aid, "pub:1", "pub:1"},
      {"assertion id empty", aid, " ", "assertion_id is invalid", true},
      {"assertion id leading dot", aid, ".x", "assertion_id is invalid", true},
      {"did:key ok", dk, " " + kDIDKey, kDIDKey},
      {"did:key wrong", dk, "did:key:abc", "signer_did must be did:key", true},
      {"did:vrel wrong", dv, "did:key:z1", "did_vrel must be did:vrel", true},
      {"b64 digest ok", b64, "sha256:ab+/Cd", "sha256:ab+/Cd"},
      {"b64 digest padded", b64, "sha256:abcd=", "delegation_digest must be sha256:<base64>", true},
      {"card digest upper hex", validateA2ACardDigest,
       "sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
       "card_digest must be sha256:<64 lowercase hex chars>", true},
      {"card digest short", validateA2ACardDigest, "sha256:0123",
       "card_digest must be sha256:<64 lowercase hex chars>", true},
      {"url canonical", url, "HTTPS://Gw.EXAMPLE.com:443", "https://gw.example.com/"},
      {"url port and query", url, "https://gw.example.com:8443/a%2Fb/c?q=1&r",
       "https://gw.example.com:8443/a%2Fb/c?q=1&r"},
      {"url path escaped", url, "https://h.example/a b", "https://h.example/a%20b"},
      {"url ipv6", url, "https://[2001:DB8::1]:443/x", "https://[2001:db8::1]/x"},
      {"url http", url, "http://gw.example.com/", "card_url must be an absolute https URL", true},
      {"url relative", url, "/just/a/path", "card_url must be an absolute https URL", true},
      {"url no host", url, "https:///x", "card_url host is required", true},
      {"url opaque", url, "https:gw.example.com", "card_url host is required", true},
      {"url userinfo", url, "https://u:p@gw.example.com/", "card_url must not include userinfo",
       true},
      {"url fragment", url, "https://gw.example.com/#top", "card_url must not include a fragment",
       true},
      {"url unparsable", url, "https://gw.example.com:99999/", "card_url: parse", true},
      {"time offset and fraction", time, "2026-01-02T03:04:05.999+02:00", "2026-01-02T01:04:05Z"},
      {"time blank", time, "  ", "published_at is required", true},
      {"time not rfc3339", time, "2026-01-02 03:04:05",
       "published_at must be RFC3339 UTC seconds with Z", true},
  };
  // A failed ASSERT returns from the whole test, so rows after the first such failure do not run;
  // the trace names the row that stopped it.
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.rule(c.input);
    if (c.fails) {
      // The streamed text is evaluated only on failure, that is when a value is present, so the
      // dereference is valid there. The success branch reads error() under the same reasoning.
      ASSERT_FALSE(got.has_value()) << *got;
      // A substring match lets a row such as "card_url: parse" fix the prefix without tying the
      // test to the URL parser's own wording.
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Runs the untidy fixture through the whole-record normaliser and compares the results with exact
// strings, because a signature covers these values character by character.
TEST(A2APublicationFields, NormalisesEveryField) {
  A2APublicationFields in = validPublication();
  auto got = normalizeA2APublicationFields(in);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The fixture left this blank; the status "active" below is a filled-in default as well.
  EXPECT_EQ(got->operation, "publish_a2a_route");
  EXPECT_EQ(got->address, "example.com/alice");
  EXPECT_EQ(got->card_url, "https://gw.example.com/");
  EXPECT_EQ(got->rpc_url, "https://gw.example.com/a2a/rpc?x=1");
  EXPECT_EQ(got->tenant, "");
  EXPECT_EQ(got->card_digest_alg, "sha256");
  EXPECT_EQ(got->card_revision, "3");
  EXPECT_EQ(got->status, "active");
  EXPECT_EQ(got->published_at, "2026-01-02T01:04:05Z");
  EXPECT_EQ(got->registry_url, "https://registry.example.com");
  EXPECT_EQ(got->identity_custody, "hosted_custodial");
  // The caller's record is left as it was.
  EXPECT_EQ(in.address, "Example.COM./Alice");

  // An unrecognised custody word is not an error: it is blanked, and the canonical text then omits
  // the member.
  in.identity_custody = "custodian";
  got = normalizeA2APublicationFields(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->identity_custody, "");
}

// Each case applies its change to a valid record, so the expected message comes from the rule
// under test and not from a leftover fault.
TEST(A2APublicationFields, Refusals) {
  // One-character values are assigned as std::string(" "), not " ": GCC 12 at -O3 warns
  // falsely (-Wrestrict) on assigning a one-character literal.
  struct Case {
    std::string name;
    // Takes the record by reference, because the change must reach the copy that is normalised
    // afterwards.
    std::function<void(A2APublicationFields&)> mutate;
    std::string want;
  };
  // Case is not treated alike across fields: the fixture's "SHA256" is lowered and accepted, while
  // the status "Active" is refused. A delegation id without its digest is refused too, although a
  // record with neither passes, as the fixture shows.
  const std::vector<Case> cases = {
      {"operation", [](auto& f) { f.operation = "delegate_a2a_bridge"; },
       "operation must be \"publish_a2a_route\""},
      {"kid without suffix", [](auto& f) { f.signer_kid = kDIDKey; },
       "signer_kid must be signer_did#ed25519"},
      {"delegation id alone", [](auto& f) { f.delegation_id = "del-1"; },
       "delegation_id and delegation_digest must be supplied together"},
      {"delegation digest padded",
       [](auto& f) {
         // The id is set as well, so that the rule requiring both together is met and the digest's
         // own format check is reached.
         f.delegation_id = "del-1";
         f.delegation_digest = "sha256:abc=";
       },
       "delegation_digest must be sha256:<base64>"},
      {"digest alg", [](auto& f) { f.card_digest_alg = "sha512"; },
       "card_digest_alg must be sha256"},
      {"revision", [](auto& f) { f.card_revision = std::string(" "); },
       "card_revision is required"},
      {"status case", [](auto& f) { f.status = "Active"; }, "status must be active or revoked"},
      {"expires blank", [](auto& f) { f.expires_at = ""; }, "expires_at is required"},
      {"registry path", [](auto& f) { f.registry_url = "https://r.example.com/v2"; },
       "registry_url: server URL must not include a path"},
      {"registry blank", [](auto& f) { f.registry_url = ""; }, "registry_url: "},
      {"gateway", [](auto& f) { f.gateway_identity = kDIDKey; },
       "gateway_identity must be did:vrel"},
      // The first failing rule in order decides.
      {"address before assertion id",
       [](auto& f) {
         // Both fields are invalid, and an empty assertion_id would give "assertion_id is
         // invalid". Expecting the address message pins the order of the checks.
         f.address = "nope";
         f.assertion_id = "";
       },
       "address must be domain/name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps one case's change from leaking into the next.
    A2APublicationFields f = validPublication();
    c.mutate(f);
    auto got = normalizeA2APublicationFields(f);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
  }
}

// Covers the filled-in defaults, a revoked delegation and the refusals in turn.
TEST(A2ADelegationFields, NormalisationAndRefusals) {
  auto got = normalizeA2ADelegationFields(validDelegation());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->operation, "delegate_a2a_bridge");
  EXPECT_EQ(got->allowed_operations, A2AProductOperations());
  // Spelled out because the comparison above would still pass if the shared list itself changed.
  // The order matters, since the list goes into the signed text as it stands.
  EXPECT_EQ(got->allowed_operations,
            (std::vector<std::string>{"send_task", "receive_reply", "cancel_task", "serve_card"}));
  EXPECT_EQ(got->custody_mode, "self_to_delegated_bridge");
  EXPECT_EQ(got->status, "active");

  A2ADelegationFields revoked = validDelegation();
  revoked.status = "revoked";
  // Noon with half a second at -01:00 becomes 13:00:00Z, by the same time rule as the other
  // timestamps.
  revoked.revoked_at = "2026-01-15T12:00:00.5-01:00";
  got = normalizeA2ADelegationFields(revoked);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->revoked_at, "2026-01-15T13:00:00Z");

  struct Case {
    std::string name;
    std::function<void(A2ADelegationFields&)> mutate;
    std::string want;
  };
  // The operation list is compared entry by entry without sorting or trimming, so a swapped pair
  // or one leading space is enough to refuse it. A revocation time is required only for the status
  // "revoked", but its format is checked whenever it is present, even on an active delegation.
  const std::vector<Case> cases = {
      {"operations reordered",
       [](auto& f) {
         f.allowed_operations = {"receive_reply", "send_task", "cancel_task", "serve_card"};
       },
       "allowed_operations must equal the v1 product operation order"},
      {"operations padded",
       [](auto& f) {
         f.allowed_operations = {" send_task", "receive_reply", "cancel_task", "serve_card"};
       },
       "allowed_operations must equal the v1 product operation order"},
      {"revoked without time", [](auto& f) { f.status = "revoked"; },
       "revoked_at is required when status is revoked"},
      {"status capitalised", [](auto& f) { f.status = "Revoked"; },
       "status must be active or revoked"},
      {"revoked_at bad while active", [](auto& f) { f.revoked_at = "yesterday"; },
       "revoked_at must be RFC3339 UTC seconds with Z"},
      {"custody mode", [](auto& f) { f.custody_mode = "self"; }, "unsupported custody_mode"},
      {"delegator key", [](auto& f) { f.delegator_current_did_key = kDIDVrel; },
       "delegator_current_did_key must be did:key"},
      {"signer kid", [](auto& f) { f.signer_kid = kDIDKey + "#x25519"; },
       "signer_kid must be signer_did#ed25519"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    A2ADelegationFields f = validDelegation();
    c.mutate(f);
    auto r = normalizeA2ADelegationFields(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
  }
}

TEST(A2APublicationConflictError, Text) {
  EXPECT_EQ(
      (A2APublicationConflictError{409, "a2a_card_digest_mismatch", "digest differs"}.Message()),
      "a2a publication failed: a2a_card_digest_mismatch: digest differs");
  // A message of spaces counts as blank, so the text ends after the code with no dangling colon.
  EXPECT_EQ((A2APublicationConflictError{409, "a2a_delegation_missing", "  "}.Message()),
            "a2a publication failed: a2a_delegation_missing");
  EXPECT_TRUE(knownA2APublicationConflictCode("a2a_primitive_not_supported"));
  // An ordinary registry conflict code is not an A2A one, and the error mapping depends on this
  // distinction.
  EXPECT_FALSE(knownA2APublicationConflictCode("address_taken_different_owner"));
}

}  // namespace
}  // namespace vrelid

namespace vrelid {
namespace {

// Compares the whole text, since one changed character would invalidate a signature. Members come
// sorted by name without whitespace. The blank tenant, authority_source and delegation pair are
// missing, whereas default_for_host stays although it is false.
TEST(A2ACanonical, PublicationText) {
  A2APublicationFields f = validPublication();
  f.authority_source = "  ";
  // The raw fixture goes in directly: the canonical function normalises by itself, so callers need
  // not do it first.
  auto text = A2APublicationCanonical(f);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text,
            "{\"address\":\"example.com/alice\",\"assertion_id\":\"pub-1\","
            "\"card_digest\":\"" +
                kCardDigest +
                "\",\"card_digest_alg\":\"sha256\","
                "\"card_revision\":\"3\",\"card_url\":\"https://gw.example.com/\","
                "\"current_did_key\":\"" +
                kDIDKey +
                "\",\"default_for_host\":false,"
                "\"did_vrel\":\"" +
                kDIDVrel +
                "\",\"expires_at\":\"2026-02-02T00:00:00Z\","
                "\"gateway_identity\":\"" +
                kGateway +
                "\",\"identity_custody\":\"hosted_custodial\","
                "\"operation\":\"publish_a2a_route\",\"published_at\":\"2026-01-02T01:04:05Z\","
                "\"registry_url\":\"https://registry.example.com\","
                "\"route_id\":\"alice\",\"rpc_url\":\"https://gw.example.com/a2a/rpc?x=1\","
                "\"signer_did\":\"" +
                kDIDKey + "\",\"signer_kid\":\"" + kDIDKey +
                "#ed25519\","
                "\"status\":\"active\"}");

  // A custody word outside the two modes leaves the member out instead of failing.
  f.identity_custody = "shared";
  text = A2APublicationCanonical(f);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("identity_custody"), std::string::npos);
}

// Starts from an empty operation list, so finding all four entries shows that defaults are filled
// in before the text is built. Blank members such as revoked_at are absent altogether and not
// written as empty strings.
TEST(A2ACanonical, DelegationCarriesOperationList) {
  auto text = A2ADelegationCanonical(validDelegation());
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_THAT(*text, HasSubstr("\"allowed_operations\":[\"send_task\",\"receive_reply\","
                               "\"cancel_task\",\"serve_card\"]"));
  EXPECT_THAT(*text, HasSubstr("\"custody_mode\":\"self_to_delegated_bridge\""));
  EXPECT_EQ(text->find("revoked_at"), std::string::npos);
  EXPECT_EQ(text->find("authority_source"), std::string::npos);
}

// Signs with a newly generated key and then checks the signature, the posted body and the refusals
// that concern the key.
TEST(A2ASigning, SignsTheCanonicalText) {
  auto seed = RandomBytes(32);
  ASSERT_TRUE(seed.has_value());
  std::string key = *Ed25519PrivateKeyFromSeed(*seed);
  // Signing is refused unless signer_did is the did:key of the signing key, so the identity is
  // derived from the key and put into the records below.
  std::string did = ComputeDIDKey(Ed25519PublicKeyOf(key));

  A2APublicationFields f = validPublication();
  f.signer_did = did;
  f.signer_kid = did + "#ed25519";
  auto signed_body = signedA2APublicationBody(key, f);
  ASSERT_TRUE(signed_body.has_value()) << signed_body.error().Message();
  auto canonical = A2APublicationCanonical(f);
  ASSERT_TRUE(canonical.has_value());
  // The signature travels as base64 in the standard alphabet without padding; another variant here
  // could fail to decode it.
  auto sig = base::Base64Decode(signed_body->signature, base::Base64::kStdRaw);
  ASSERT_TRUE(sig.has_value());
  // The text is computed separately from the same raw record, so this passes only if the signer
  // signed the normalised form and not the fields as given.
  EXPECT_TRUE(Ed25519Verify(Ed25519PublicKeyOf(key), *canonical, *sig));

  // The body is the canonical object plus the signature, nothing else.
  nlohmann::json body = nlohmann::json::parse(signed_body->body_json);
  EXPECT_EQ(body["signature"], signed_body->signature);
  // The signature cannot be part of the text it signs, so it has to come out before the rest is
  // compared with the canonical form.
  body.erase("signature");
  EXPECT_EQ(*CanonicalJSONValue(body), *canonical);

  A2ADelegationFields d = validDelegation();
  d.signer_did = did;
  d.signer_kid = did + "#ed25519";
  EXPECT_TRUE(signedA2ADelegationBody(key, d).has_value());

  // The signer must be the key's own did:key; a missing key is refused first.
  auto wrong = signedA2APublicationBody(key, validPublication());
  // The fixture is valid in itself but names a signer other than the fresh key, which leaves the
  // mismatch as the reason for refusal.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "signing key does not match signer_did");
  // The record still names a matching signer, so the empty key is the one thing wrong with it.
  auto none = signedA2ADelegationBody("", d);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "signing key is required");
}

}  // namespace
}  // namespace vrelid

namespace vrelid {
namespace {

// Builds the error through the parser for registry replies, so the mapping is tested on errors
// shaped as that parser shapes them and not on hand-made ones.
base::Error registryReply(int status, std::string body) {
  HTTPResponse reply;
  reply.status = status;
  reply.body = std::move(body);
  return parseRegistryError(reply);
}

// Checks that a known code yields the typed conflict and that other errors pass through untouched.
TEST(A2AConflictMapping, KnownCodesOnly) {
  // The spaces around the code and message test trimming: without it the code would not match the
  // known list.
  base::Error conflict = a2aPublicationConflictFromError(registryReply(
      409, R"({"detail":{"code":" a2a_card_digest_mismatch ","message":" card changed "}})"));
  const auto* typed = conflict.As<A2APublicationConflictError>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->status_code, 409);
  EXPECT_EQ(typed->code, "a2a_card_digest_mismatch");
  EXPECT_EQ(typed->message, "card changed");
  EXPECT_EQ(conflict.Message(), "a2a publication failed: a2a_card_digest_mismatch: card changed");

  // Any status qualifies, also when the refusal is wrapped on its way up.
  base::Error wrapped =
      base::Wrapf("post", registryReply(500, R"({"detail":{"code":"a2a_primitive_disabled"}})"));
  // The reply carries no message, so the resulting text stops after the code. The "post" prefix
  // from the wrapping is gone, because the conflict replaces the whole error.
  conflict = a2aPublicationConflictFromError(wrapped);
  ASSERT_NE(conflict.As<A2APublicationConflictError>(), nullptr);
  EXPECT_EQ(conflict.Message(), "a2a publication failed: a2a_primitive_disabled");

  // Everything else comes back unchanged.
  for (base::Error err : {
           // The four inputs fail for different reasons: a code outside the known list, a detail
           // that is a plain string, a code that is a number, and an error that never came from a
           // registry reply.
           registryReply(409, R"({"detail":{"code":"address_taken_different_owner"}})"),
           registryReply(404, R"({"detail":"not found"})"),
           registryReply(409, R"({"detail":{"code":5}})"),
           base::Error::New("connection refused"),
       }) {
    base::Error got = a2aPublicationConflictFromError(err);
    // Equality with the input shows that the original error survives, so callers can still inspect
    // it for other causes.
    EXPECT_EQ(got, err) << err.Message();
    EXPECT_EQ(got.As<A2APublicationConflictError>(), nullptr);
  }
}

}  // namespace
}  // namespace vrelid
