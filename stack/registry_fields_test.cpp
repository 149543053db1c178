// The registry's own field normalisation, checked against signed texts written out by hand
// from the field rules: what a posted assertion becomes, and which rule refuses it first.
#include "stack/registry_fields.h"

#include <gtest/gtest.h>

#include <string>

#include "stack/signed_layouts.h"
#include "tests/support/hostile_strings.h"

namespace stack::fields {
namespace {

// The same DID serves as current_did_key, as signer_did and, with "#ed25519" added, as signer_kid,
// so the valid records agree with themselves and a refusal case breaks one thing at a time. The
// expected texts spell the value out inside raw strings, so a change here has to be made there
// too.
const std::string kKey = "did:key:z6MkAlice";
// The prefix plus 64 lowercase hex digits, the form the card_digest rule asks for. The same length
// in capital "A" is one of the refused cases below.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// A valid publication posted in deliberately untidy form: capitals, outer blanks, a default port,
// a time offset, a blank tenant. It leaves out operation, status and default_for_host, which the
// signed text still carries as "publish_a2a_route", "active" and false. Each call builds a new
// object, so a test may change its copy freely.
json publication() {
  return json{{"assertion_id", "pub-1"},
              {"address", " Example.COM./Alice "},
              {"did_vrel", "did:vrel:alice"},
              {"current_did_key", kKey},
              {"signer_did", kKey},
              {"signer_kid", kKey + "#ed25519"},
              {"card_url", "HTTPS://Agents.Example.com:443/card?v=1"},
              {"rpc_url", "https://[::1]:8443"},
              {"route_id", "alice.main"},
              {"tenant", "  "},
              {"gateway_identity", "did:vrel:alice"},
              {"card_digest_alg", " SHA256 "},
              {"card_digest", kDigest},
              {"card_revision", " 7 "},
              {"published_at", "2026-01-02T04:05:06.789+01:00"},
              {"expires_at", "2026-02-01T00:00:00Z"},
              {"registry_url", "http://127.0.0.1:9000/api/"},
              {"identity_custody", "Self"},
              {"authority_source", " self_identity_key "}};
}

// A valid delegation that leaves out operation, allowed_operations, custody_mode, card_digest_alg
// and status, so the expected text shows what stands in for each of them. Keep them absent, or the
// defaults are no longer exercised. The empty revocation_reason must vanish from the text rather
// than appear as an empty member.
json delegation() {
  return json{{"delegation_id", "del:1"},
              {"delegator_did_vrel", "did:vrel:alice"},
              {"delegator_current_did_key", kKey},
              {"delegated_gateway_identity", "did:vrel:gw"},
              {"address", "example.com/alice"},
              {"route_id", "alice"},
              {"card_url", "https://gw.example/card"},
              {"rpc_url", "https://gw.example/rpc"},
              {"card_digest", kDigest},
              {"signer_did", kKey},
              {"signer_kid", kKey + "#ed25519"},
              {"issued_at", "2026-01-01T00:00:00Z"},
              {"expires_at", "2026-01-02T00:00:00-00:30"},
              {"revocation_reason", ""},
              {"registry_url", "https://Registry.Example:443"}};
}

// Turns normalised fields into the exact text a client would sign. It uses EXPECT because ASSERT
// macros return without a value and so cannot be used in a function that returns a string.
std::string signedText(const layouts::Layout& layout, const json& normalised) {
  auto text = layouts::Write(layout, normalised);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  // After a failed write the empty string makes the caller's comparison fail as well, instead of
  // reading a value that is not there.
  return text.value_or("");
}

// Compares the whole serialised text rather than single members, so a renamed key, a changed
// order, a missing default or a blank member that was kept all show up as a difference.
TEST(RegistryFieldsTest, PublicationNormalisesToItsSignedText) {
  auto got = NormalizePublication(publication());
  // ASSERT ends the test here on a refusal, because the next statement dereferences the result.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Worked values: 04:05:06.789+01:00 becomes 03:05:06Z, with the hour shifted to UTC and the
  // fraction dropped. The card URL loses ":443" but keeps its path and query. The rpc_url keeps
  // 8443, which is not the https default, and gains a "/" for its empty path. The registry URL
  // loses "/api/", and the blank tenant is absent.
  EXPECT_EQ(signedText(layouts::kA2APublication, *got),
            R"({"address":"example.com/alice","assertion_id":"pub-1",)"
            R"("authority_source":"self_identity_key","card_digest":")" +
                kDigest +
                R"(","card_digest_alg":"sha256","card_revision":"7",)"
                R"("card_url":"https://agents.example.com/card?v=1",)"
                R"("current_did_key":"did:key:z6MkAlice","default_for_host":false,)"
                R"("did_vrel":"did:vrel:alice","expires_at":"2026-02-01T00:00:00Z",)"
                R"("gateway_identity":"did:vrel:alice","identity_custody":"self",)"
                R"("operation":"publish_a2a_route","published_at":"2026-01-02T03:05:06Z",)"
                R"("registry_url":"http://127.0.0.1:9000","route_id":"alice.main",)"
                R"("rpc_url":"https://[::1]:8443/","signer_did":"did:key:z6MkAlice",)"
                R"("signer_kid":"did:key:z6MkAlice#ed25519","status":"active"})");
}

TEST(RegistryFieldsTest, DelegationNormalisesToItsSignedText) {
  auto got = NormalizeDelegation(delegation());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Object keys come out in alphabetical order, but allowed_operations keeps its own sequence,
  // starting with send_task, since the order of a list is part of what is signed. The expiry of
  // 00:00:00-00:30 lies behind UTC, so it becomes 00:30:00Z on the same day.
  EXPECT_EQ(signedText(layouts::kA2ADelegation, *got),
            R"({"address":"example.com/alice",)"
            R"("allowed_operations":["send_task","receive_reply","cancel_task","serve_card"],)"
            R"("card_digest":")" +
                kDigest +
                R"(","card_digest_alg":"sha256","card_url":"https://gw.example/card",)"
                R"("custody_mode":"self_to_delegated_bridge","delegated_gateway_identity":)"
                R"("did:vrel:gw","delegation_id":"del:1","delegator_current_did_key":)"
                R"("did:key:z6MkAlice","delegator_did_vrel":"did:vrel:alice",)"
                R"("expires_at":"2026-01-02T00:30:00Z","issued_at":"2026-01-01T00:00:00Z",)"
                R"("operation":"delegate_a2a_bridge","registry_url":"https://registry.example",)"
                R"("route_id":"alice","rpc_url":"https://gw.example/rpc",)"
                R"("signer_did":"did:key:z6MkAlice","signer_kid":"did:key:z6MkAlice#ed25519",)"
                R"("status":"active"})");
}

// One claim yields two signed texts, one for the identity and one for the namespace. Both are
// built from a single normalised result, so the fields they share cannot differ between them.
TEST(RegistryFieldsTest, ClaimNormalisesToItsSignedTexts) {
  // A self-custodial identity under a hosted namespace is accepted; the opposite mix is refused in
  // the claim refusals below. "Hosted-Custodial" also checks that "-" and "_" are read alike and
  // that the output uses "_".
  json posted{{"domain", " Example.COM. "},
              {"address_name", " Alice "},
              {"did_vrel", "did:vrel:alice"},
              {"current_did_key", kKey},
              {"registry_url", "HTTP://127.0.0.1:80/api"},
              {"timestamp", " 2026-01-01T00:00:00Z "},
              {"dry_run", true},
              {"identity_custody", "SELF"},
              {"namespace_custody", "Hosted-Custodial"}};
  auto got = NormalizeClaim(posted);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // A copy, so that the member erased here is still in the original result when the namespace text
  // is built from it.
  json identity = *got;
  identity.erase("namespace_custody");
  EXPECT_EQ(signedText(layouts::kClaimIdentity, identity),
            R"({"address_name":"alice","current_did_key":"did:key:z6MkAlice",)"
            R"("did_vrel":"did:vrel:alice","domain":"example.com","dry_run":true,)"
            R"("identity_custody":"self","operation":"claim_identity_address",)"
            R"("registry_url":"http://127.0.0.1","timestamp":"2026-01-01T00:00:00Z"})");
  json ns = *got;
  ns.erase("identity_custody");
  // The normalised claim does not supply this hash, so the test adds it by hand. The placeholder
  // reaches the text unchanged, which shows that writing the layout does not check the form of a
  // digest.
  ns["identity_proof_hash"] = "sha256:H";
  EXPECT_EQ(signedText(layouts::kClaimNamespace, ns),
            R"({"address_name":"alice","current_did_key":"did:key:z6MkAlice",)"
            R"("did_vrel":"did:vrel:alice","domain":"example.com","dry_run":true,)"
            R"("identity_proof_hash":"sha256:H","namespace_custody":"hosted_custodial",)"
            R"("operation":"claim_identity_address","registry_url":"http://127.0.0.1",)"
            R"("timestamp":"2026-01-01T00:00:00Z"})");
}

// Each case changes one member of a valid record; the refusal is the first failing rule's.
struct Refusal {
  const char* key;
  // Held as JSON so that a row can replace a member with a list as well as a string, as the
  // allowed_operations rows do.
  json value;
  std::string message;
};

TEST(RegistryFieldsTest, PublicationRefusalsNameTheFirstFailingRule) {
  // Some near misses are worth knowing. "./alice" fails on its domain because dropping the
  // trailing dot leaves nothing. "did:key:x" is refused although its prefix is right. "Active" is
  // refused because status is matched in exact case, unlike identity_custody and card_digest_alg.
  // A delegation_id alone fails because the base record has no digest to go with it. The
  // registry_url message is ServerOrigin's own text behind the field's name.
  const Refusal cases[] = {
      {"operation", "delegate_a2a_bridge", R"(operation must be "publish_a2a_route")"},
      {"address", "example.com", "address must be domain/name"},
      {"address", "a/b/c", "address must be domain/name"},
      {"address", "ex..com/alice", "invalid address domain"},
      {"address", "./alice", "invalid address domain"},
      {"address", "example.com/a.b", "invalid address name"},
      {"assertion_id", "-x", "assertion_id is invalid"},
      {"assertion_id", std::string(129, 'a'), "assertion_id is invalid"},
      {"did_vrel", "did:key:z1", "did_vrel must be did:vrel"},
      {"current_did_key", "did:key:x", "current_did_key must be did:key"},
      {"signer_kid", kKey + "#x25519", "signer_kid must be signer_did#ed25519"},
      {"card_url", "http://a/card", "card_url must be an absolute https URL"},
      {"card_url", "https:///card", "card_url host is required"},
      {"card_url", "https://u@a/card", "card_url must not include userinfo"},
      {"card_url", "https://a/card#top", "card_url must not include a fragment"},
      {"rpc_url", "ftp://a", "rpc_url must be an absolute https URL"},
      {"route_id", "a..b", "route_id must be a non-empty path-safe segment"},
      {"route_id", "a/b", "route_id must be a non-empty path-safe segment"},
      {"gateway_identity", "gw", "gateway_identity must be did:vrel"},
      {"delegation_id", "del:1", "delegation_id and delegation_digest must be supplied together"},
      {"card_digest_alg", "sha512", "card_digest_alg must be sha256"},
      {"card_digest", "sha256:" + std::string(64, 'A'),
       "card_digest must be sha256:<64 lowercase hex chars>"},
      {"card_revision", " ", "card_revision is required"},
      {"status", "Active", "status must be active or revoked"},
      {"published_at", "", "published_at is required"},
      {"expires_at", "2026-02-01", "expires_at must be RFC3339 UTC seconds with Z"},
      {"registry_url", "https://r.example/v2",
       "registry_url: server URL must not include a path (origin only)"},
  };
  for (const Refusal& c : cases) {
    json posted = publication();
    // Indexing overwrites a member that exists and adds one that does not, which is how operation,
    // status and delegation_id get into a record that lacks them.
    posted[c.key] = c.value;
    auto got = NormalizePublication(posted);
    // A case that is wrongly accepted stops the test, since there is no error to read on the next
    // line; the rows after it are then not run. A wrong message alone lets the loop go on.
    ASSERT_FALSE(got.has_value()) << c.key << " " << c.value.dump();
    EXPECT_EQ(got.error().Message(), c.message) << c.key << " " << c.value.dump();
  }

  // Both delegation members: each must then pass its own rule.
  json posted = publication();
  posted["delegation_id"] = "del:1";
  // The closing "=" is what gets this digest refused: the rule wants base64 without padding. The
  // value set further down passes with "+" and "/", so the standard alphabet is used, not the
  // URL-safe one.
  posted["delegation_digest"] = "sha256:abc=";
  ASSERT_FALSE(NormalizePublication(posted).has_value());
  EXPECT_EQ(NormalizePublication(posted).error().Message(),
            "delegation_digest must be sha256:<base64>");
  posted["delegation_digest"] = "sha256:ab+/";
  EXPECT_TRUE(NormalizePublication(posted).has_value());
}

TEST(RegistryFieldsTest, DelegationRefusalsNameTheFirstFailingRule) {
  // The two allowed_operations rows show that the list is compared exactly: swapping the first two
  // entries fails, and so does one leading blank, as entries are not trimmed. The last row leaves
  // status at its default of active, so a revoked_at that is present must be well formed even when
  // nothing is revoked.
  const Refusal cases[] = {
      {"operation", "publish_a2a_route", R"(operation must be "delegate_a2a_bridge")"},
      {"delegator_did_vrel", "alice", "delegator_did_vrel must be did:vrel"},
      {"allowed_operations",
       {"receive_reply", "send_task", "cancel_task", "serve_card"},
       "allowed_operations must equal the v1 product operation order"},
      {"allowed_operations",
       {" send_task", "receive_reply", "cancel_task", "serve_card"},
       "allowed_operations must equal the v1 product operation order"},
      {"custody_mode", "hosted", "unsupported custody_mode"},
      {"status", "revoked", "revoked_at is required when status is revoked"},
      {"revoked_at", "yesterday", "revoked_at must be RFC3339 UTC seconds with Z"},
  };
  for (const Refusal& c : cases) {
    json posted = delegation();
    posted[c.key] = c.value;
    auto got = NormalizeDelegation(posted);
    ASSERT_FALSE(got.has_value()) << c.key << " " << c.value.dump();
    EXPECT_EQ(got.error().Message(), c.message) << c.key << " " << c.value.dump();
  }
}

TEST(RegistryFieldsTest, ClaimRefusalsNameTheFirstFailingRule) {
  json valid{{"domain", "example.com"},
             {"address_name", "alice"},
             {"did_vrel", "did:vrel:alice"},
             {"current_did_key", kKey},
             {"registry_url", "http://127.0.0.1:9000"},
             {"timestamp", "2026-01-01T00:00:00Z"},
             {"dry_run", false},
             {"identity_custody", "self"},
             {"namespace_custody", "self"}};
  // Proves the base record passes before any member is changed; otherwise a refusal below might
  // come from the base and not from the changed member.
  ASSERT_TRUE(NormalizeClaim(valid).has_value());
  // Rules run on normalised values, which decides some messages. " . " is trimmed, loses its dot
  // and is reported as missing, not malformed. "A.B" is quoted back as "a.b". "custodial" is an
  // unknown custody word, which normalises to empty and so counts as missing. The last row breaks
  // no single field's rule; it is the pair of custodies that is refused.
  const Refusal cases[] = {
      {"operation", "claim", R"(operation must be "claim_identity_address")"},
      {"domain", " . ", "domain is required"},
      {"address_name", "", "address name is required"},
      {"address_name", "A.B", R"(invalid address name "a.b")"},
      {"did_vrel", "did:key:z", "did_vrel must start with did:vrel:"},
      {"current_did_key", "key", "current_did_key must start with did:key:"},
      {"registry_url", "ftp://r", "registry_url: server URL scheme must be http or https"},
      {"timestamp", " ", "timestamp is required"},
      {"identity_custody", "custodial", "identity_custody is required"},
      {"namespace_custody", "", "namespace_custody is required"},
      {"identity_custody", "hosted_custodial",
       "hosted-custodial DID with self-custodial namespace is unsupported"},
  };
  for (const Refusal& c : cases) {
    json posted = valid;
    posted[c.key] = c.value;
    auto got = NormalizeClaim(posted);
    ASSERT_FALSE(got.has_value()) << c.key << " " << c.value.dump();
    EXPECT_EQ(got.error().Message(), c.message) << c.key << " " << c.value.dump();
  }
}

TEST(RegistryFieldsTest, RegistryOrigins) {
  // A port is dropped only when it is the default of the URL's own scheme: 80 goes from http but
  // stays on https.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://Reg.Example:443/api/", "https://reg.example"},
      {"https://reg.example:80", "https://reg.example:80"},
      {"http://reg.example:80/", "http://reg.example"},
      {"http://[::1]:9000", "http://[::1]:9000"},
  };
  for (const auto& [in, want] : cases) {
    auto got = RegistryOrigin(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << in;
  }
  // "/api" is dropped only when it is the whole path, so "/api/v1" is left for the origin rule to
  // refuse. Called directly, the message lacks the "registry_url: " prefix that the normalising
  // functions put before it.
  EXPECT_EQ(RegistryOrigin("https://reg.example/api/v1").error().Message(),
            "server URL must not include a path (origin only)");
  EXPECT_EQ(RegistryOrigin("https://reg.example?x=1").error().Message(),
            "server URL must not include query or fragment");
}

// What the registry accepts as a namespace's delivery origin: the canonical form, or the
// first rule the URL breaks.
TEST(RegistryFieldsTest, ServerOrigins) {
  struct Case {
    // The meaning of want depends on ok: the canonical origin when the URL is accepted, the exact
    // error message when it is refused.
    const char *in, *want;
    bool ok;
  } cases[] = {
      {"  HTTPS://Mail.Example.COM:443/  ", "https://mail.example.com", true},
      {"http://mail.example.com:80", "http://mail.example.com", true},
      {"https://mail.example.com:80", "https://mail.example.com:80", true},
      {"http://mail.example.com:443", "http://mail.example.com:443", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"https://[2001:DB8::1]:8443/", "https://[2001:db8::1]:8443", true},
      {"", "server URL must be non-empty", false},
      {" \t ", "server URL must be non-empty", false},
      {"ftp://mail.example.com", "server URL scheme must be http or https", false},
      {"mail.example.com", "server URL scheme must be http or https", false},
      {"https://bob@mail.example.com", "server URL must not include userinfo", false},
      {"https://mail.example.com/?", "server URL must not include query or fragment", false},
      {"https://mail.example.com#x", "server URL must not include query or fragment", false},
      {"https://mail.example.com/api", "server URL must not include a path (origin only)", false},
      {"https://mail.example.com//", "server URL must not include a path (origin only)", false},
      {"https://:443", "server URL must include a host", false},
  };
  // Edge cases in the table: a bare "?" counts as a query even with nothing after it, "//" is a
  // path while "/" is not, and a host without a scheme is reported as a scheme error.
  for (const auto& c : cases) {
    auto got = ServerOrigin(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // The streamed value is evaluated only when the assertion fails, which is when the result
      // does hold an origin, so the dereference is sound.
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want) << c.in;
    }
  }
}

TEST(RegistryFieldsTest, NamesTheRegistryRefusesToStore) {
  // Every hostile text must be refused by all four checks. EXPECT lets the loop go through the
  // whole list, and the label names the text that slipped past.
  for (const auto& [what, text] : testsupport::HostileStrings()) {
    EXPECT_TRUE(DomainRefusal(text).has_value()) << what;
    // Puts the text in front of an ordinary label, so a check that looks only at the end of a
    // domain, or only at single-label ones, would be caught.
    EXPECT_TRUE(DomainRefusal(text + ".example").has_value()) << what;
    EXPECT_TRUE(TeamNameRefusal(text).has_value()) << what;
    EXPECT_TRUE(AddressNameRefusal(text).has_value()) << what;
    EXPECT_TRUE(AliasRefusal(text).has_value()) << what;
  }
  // One trailing dot is dropped first, leaving "example.com." with nothing after its last dot. The
  // reason quotes that normalised form, not the text passed in.
  EXPECT_EQ(DomainRefusal("example.com.."), "invalid domain \"example.com.\": has an empty label");
  // Outer blanks, capitals and one final dot are normalised away before the check, so they are no
  // ground for refusal. A domain of a single label is fine too.
  EXPECT_FALSE(DomainRefusal(" Example.COM. ").has_value());
  EXPECT_FALSE(DomainRefusal("local").has_value());
  // Dots and underscores are allowed in a team name, whereas the claim cases above refuse an
  // address name with a dot in it.
  EXPECT_FALSE(TeamNameRefusal("ops.core_1").has_value());
  EXPECT_FALSE(AddressNameRefusal("Alice").has_value());
  EXPECT_FALSE(AliasRefusal("bob-2").has_value());
}

TEST(RegistryFieldsTest, DomainsAndIdentityScopes) {
  // Domain only normalises and reports no error: a second trailing dot stays and blank input gives
  // an empty string. A caller must check the result itself, as the claim rules do with "domain is
  // required".
  const std::pair<const char*, const char*> domains[] = {
      {" Example.COM. ", "example.com"},
      {"example.com..", "example.com."},
      {"sub.example.com", "sub.example.com"},
      {"  ", ""},
  };
  for (const auto& [in, want] : domains) EXPECT_EQ(Domain(in), want) << in;
  // An unknown word such as " Team " comes back as "team" rather than failing, so a caller that
  // accepts just local and global has to compare the result.
  const std::pair<const char*, const char*> scopes[] = {
      {"", "local"},        {" Local ", "local"},     {"EPHEMERAL", "local"},
      {"global", "global"}, {"Persistent", "global"}, {" Team ", "team"},
  };
  for (const auto& [in, want] : scopes) EXPECT_EQ(IdentityScope(in), want) << in;
}

// Peers of one network share what it may register; a neighbour network does not.
TEST(RegistryFieldsTest, ClientNetworks) {
  const std::pair<const char*, const char*> peers[] = {
      {"127.0.0.1", "127.0.0.0/24"},
      {"127.0.0.99", "127.0.0.0/24"},
      {"10.1.2.3", "10.1.2.0/24"},
      {"10.1.3.3", "10.1.3.0/24"},
      {"::ffff:10.1.2.200", "10.1.2.0/24"},
      {"::1", "0:0:0:0::/64"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:bbbb::9]", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%lo", "fe80:0:0:0::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [in, want] : peers) EXPECT_EQ(ClientNetwork(in), want) << in;
}

}  // namespace
}  // namespace stack::fields
