/*
 * Checks the claim rules, the two signed payloads, the proof hash, the stand-alone identity proof
 * and the mapping of registry refusals to conflicts. The tests start from validFields, whose
 * values need normalising, or from a minimal set of fields, and change one thing at a time. Keys
 * come from fixed seeds and no request is sent. One test replaces the global registryNow clock and
 * puts it back before asserting.
 */
#include "vrelid/registry_claim.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "vrelid/crypto.h"
#include "vrelid/did_key.h"
#include "vrelid/did_log.h"
#include "vrelid/http_errors.h"
#include "vrelid/registry_client.h"
#include "vrelid/registry_types.h"

namespace vrelid {
namespace {

using nlohmann::json;

// The seed is 32 copies of one byte, so the same fill gives the same key and different fills give
// unrelated identities.
std::string testKey(char fill) { return Ed25519PrivateKeyFromSeed(std::string(32, fill)).value(); }

// The fields pass the rules but are mostly not in normal form: spaces, capitals, a trailing dot, a
// default port and a hyphenated custody word. The identifiers come from the key, so they belong
// together.
AtomicAddressClaimFields validFields(const std::string& key) {
  std::string pub = Ed25519PublicKeyOf(key);
  return AtomicAddressClaimFields{
      .Operation = "",
      .Domain = " Example.COM. ",
      .AddressName = " Alice ",
      .DIDVREL = ComputeStableID(pub),
      .CurrentDIDKey = ComputeDIDKey(pub),
      .RegistryURL = "HTTPS://Registry.Example:443/api/",
      .Timestamp = "2025-01-02T03:04:05Z",
      .DryRun = true,
      .IdentityCustody = "Hosted-Custodial",
      .NamespaceCustody = " hosted_custodial ",
  };
}

// The first half checks the normalised values, the second the refusals. Both custody spellings,
// "Hosted-Custodial" and " hosted_custodial ", must end up as the same word.
TEST(AtomicClaimTest, FieldRulesNormaliseOrRefuseInOrder) {
  std::string key = testKey(1);
  auto ok = normalizeAtomicAddressClaimFields(validFields(key));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Operation, "claim_identity_address");
  EXPECT_EQ(ok->Domain, "example.com");
  EXPECT_EQ(ok->AddressName, "alice");
  EXPECT_EQ(ok->RegistryURL, "https://registry.example");
  EXPECT_EQ(ok->IdentityCustody, "hosted_custodial");
  EXPECT_EQ(ok->NamespaceCustody, "hosted_custodial");

  struct Case {
    std::function<void(AtomicAddressClaimFields&)> edit;
    std::string error;
  };
  // A case breaks one field and leaves the rest valid, so the expected message can come from just
  // that rule. In the last case "SELF" is a valid word, and it is the pair with the hosted
  // identity that is refused.
  std::vector<Case> cases = {
      {[](auto& f) { f.Operation = "other"; }, R"(operation must be "claim_identity_address")"},
      {[](auto& f) { f.Domain = " . "; }, "domain is required"},
      {[](auto& f) { f.AddressName = "  "; }, "address name is required"},
      {[](auto& f) { f.AddressName = "A.b"; }, R"(invalid address name "a.b")"},
      {[](auto& f) { f.AddressName = "a/b"; }, R"(invalid address name "a/b")"},
      {[](auto& f) { f.AddressName = "a\\b"; }, R"(invalid address name "a\\b")"},
      {[](auto& f) { f.DIDVREL = "did:key:x"; }, "did_vrel must start with did:vrel:"},
      {[](auto& f) { f.CurrentDIDKey = "did:vrel:x"; }, "current_did_key must start with did:key:"},
      {[](auto& f) { f.RegistryURL = "https://r.example/v2"; },
       "registry_url: server URL must not include a path"},
      {[](auto& f) { f.Timestamp = " "; }, "timestamp is required"},
      {[](auto& f) { f.IdentityCustody = "custodial"; }, "identity_custody is required"},
      {[](auto& f) { f.NamespaceCustody = ""; }, "namespace_custody is required"},
      {[](auto& f) { f.NamespaceCustody = "SELF"; },
       "hosted-custodial DID with self-custodial namespace is unsupported"},
  };
  for (const auto& c : cases) {
    AtomicAddressClaimFields f = validFields(key);
    c.edit(f);
    auto got = normalizeAtomicAddressClaimFields(f);
    ASSERT_FALSE(got.has_value()) << c.error;
    // Compared as a prefix, so text after the expected message does not fail the case.
    EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error);
  }
  // The opposite pair is accepted.
  AtomicAddressClaimFields f = validFields(key);
  // The namespace custody stays hosted, so this is the pair with a self-custodial identity.
  f.IdentityCustody = "self";
  EXPECT_TRUE(normalizeAtomicAddressClaimFields(f).has_value());
}

// A payload names the custody of its own signer and leaves out the other's, so the two cases below
// use different words to show a mix-up.
TEST(AtomicClaimTest, PayloadsCarryTheirOwnCustodyAndBooleanDryRun) {
  AtomicAddressClaimFields f = validFields(testKey(2));
  f.IdentityCustody = "self";
  f.NamespaceCustody = "hosted-custodial";
  auto identity = AtomicAddressClaimIdentityCanonical(f);
  ASSERT_TRUE(identity.has_value());
  json id = json::parse(*identity);
  // Eight shared members plus identity_custody.
  EXPECT_EQ(id.size(), 9u);
  EXPECT_EQ(id["identity_custody"], "self");
  EXPECT_FALSE(id.contains("namespace_custody"));
  EXPECT_EQ(id["dry_run"], true);
  // Looks at the raw text, because the signature covers these exact characters: a boolean with no
  // space after the colon.
  EXPECT_NE(identity->find(R"("dry_run":true)"), std::string::npos);
  // The canonical text has its members sorted, so address_name comes first; the opening brace,
  // quoted name and colon make 16 characters.
  EXPECT_EQ(identity->substr(0, 16), R"({"address_name":)");

  auto ns = AtomicAddressClaimNamespaceCanonical(" sha256:abc ", f);
  ASSERT_TRUE(ns.has_value());
  json n = json::parse(*ns);
  // The eight shared members, the proof hash and namespace_custody.
  EXPECT_EQ(n.size(), 10u);
  EXPECT_EQ(n["namespace_custody"], "hosted_custodial");
  EXPECT_EQ(n["identity_proof_hash"], "sha256:abc");
  EXPECT_FALSE(n.contains("identity_custody"));
  EXPECT_EQ(n["dry_run"], true);

  EXPECT_EQ(AtomicAddressClaimNamespaceCanonical(" ", f).error().Message(),
            "identity proof hash is required");
}

// Recomputes the hash by hand, then changes the text and the signature in turn to show that both
// affect it.
TEST(AtomicClaimTest, ProofHashCoversCanonicalTextAndSignatureBytes) {
  std::string sig = base::Base64Encode(std::string(64, '\x11'), base::Base64::kStdRaw);
  std::string h1 = AtomicAddressClaimIdentityProofHash("{\"a\":1}", sig).value();
  // The expected digest is taken over the 64 raw signature bytes, not over their base64 text.
  std::string want = "sha256:" + base::Base64Encode(Sha256("{\"a\":1}" + std::string(64, '\x11')),
                                                    base::Base64::kStdRaw);
  EXPECT_EQ(h1, want);
  EXPECT_NE(AtomicAddressClaimIdentityProofHash("{\"a\":2}", sig).value(), h1);
  // Differs from the first signature in its last byte alone, so a hash that skipped the tail would
  // be caught.
  std::string other = base::Base64Encode(std::string(63, '\x11') + "\x12", base::Base64::kStdRaw);
  EXPECT_NE(AtomicAddressClaimIdentityProofHash("{\"a\":1}", other).value(), h1);

  EXPECT_EQ(AtomicAddressClaimIdentityProofHash("  ", sig).error().Message(),
            "identity canonical payload is required");
  // One added "=" must make decoding fail, because the signature format is unpadded.
  auto padded = AtomicAddressClaimIdentityProofHash("{}", sig + "=");
  ASSERT_FALSE(padded.has_value());
  EXPECT_TRUE(padded.error().Message().starts_with("decode identity signature: "));
}

// Leaves out the operation, timestamp, custody words and identifiers, so the proof shows what the
// builder fills in from the key, the clock and its defaults.
TEST(AtomicClaimTest, StandAloneProofFillsIdentityFromKeyAndSignsEverything) {
  std::string key = testKey(4);
  std::string pub = Ed25519PublicKeyOf(key);
  // The fixed time has half a second, which the registry timestamp drops: 08:09:10.5 is expected
  // as 08:09:10.
  registryNow = [] { return base::ParseRFC3339("2025-06-07T08:09:10.5Z").value(); };
  auto proof = BuildAtomicAddressClaimIdentityProof(
      key, {.Domain = "example.com", .AddressName = "Bob", .RegistryURL = "https://r.example"});
  // Restored before the first ASSERT, which leaves the test when it fails and would otherwise pass
  // the fixed clock on to later tests.
  registryNow = base::SystemNow;
  ASSERT_TRUE(proof.has_value()) << proof.error().Message();
  EXPECT_EQ(proof->DIDVREL, ComputeStableID(pub));
  EXPECT_EQ(proof->CurrentDIDKey, ComputeDIDKey(pub));
  EXPECT_EQ(proof->Timestamp, "2025-06-07T08:09:10Z");
  EXPECT_EQ(proof->AddressName, "bob");
  EXPECT_EQ(proof->IdentityCustody, "self");
  EXPECT_EQ(proof->NamespaceCustody, "self");

  // Rebuilds the fields from the proof's members alone, as a receiver would, and checks the
  // signature over the text they give.
  AtomicAddressClaimFields f{.Operation = proof->Operation,
                             .Domain = proof->Domain,
                             .AddressName = proof->AddressName,
                             .DIDVREL = proof->DIDVREL,
                             .CurrentDIDKey = proof->CurrentDIDKey,
                             .RegistryURL = proof->RegistryURL,
                             .Timestamp = proof->Timestamp,
                             .DryRun = proof->DryRun,
                             .IdentityCustody = proof->IdentityCustody,
                             .NamespaceCustody = proof->NamespaceCustody};
  std::string canonical = AtomicAddressClaimIdentityCanonical(f).value();
  EXPECT_TRUE(Ed25519Verify(
      pub, canonical, base::Base64Decode(proof->IdentitySignature, base::Base64::kStdRaw).value()));

  // The log proof is a seq-1 entry the audit-log verifier accepts once the registry adds its
  // entry hash.
  const auto& lp = proof->DIDLogProof;
  // Copies the proof into the type the log verifier reads. The previous key and hash are not set,
  // as this is a first entry.
  DidKeyEvidence entry{.seq = lp.Seq,
                       .operation = lp.Operation,
                       .new_did_key = lp.NewDIDKey,
                       .state_hash = lp.StateHash,
                       .authorized_by = lp.AuthorizedBy,
                       .signature = lp.Signature,
                       .timestamp = lp.Timestamp};
  // The hash is the hex SHA-256 of the same canonical payload that the signature covers.
  entry.entry_hash = base::HexEncode(Sha256(CanonicalDidLogPayload(proof->DIDVREL, entry)));
  std::vector<DidKeyEvidence> log{entry};
  auto head = VerifyDidLogEntries(proof->DIDVREL, log, base::SystemNow());
  EXPECT_TRUE(head.has_value()) << head.error().Message();

  // The nulls must be present on the wire as members, not left out.
  json wire = *proof;
  EXPECT_TRUE(wire["did_log_proof"]["previous_did_key"].is_null());
  EXPECT_TRUE(wire["did_log_proof"]["prev_entry_hash"].is_null());
  EXPECT_EQ(wire["did_log_proof"]["seq"], 1);
}

TEST(AtomicClaimTest, KeyMustMatchBothIdentifiers) {
  std::string first = testKey(5);
  std::string rotated = testKey(6);
  // An identity whose key was rotated keeps the did:vrel of its first key.
  auto got = BuildAtomicAddressClaimIdentityProof(
      rotated, {.Domain = "example.com",
                .AddressName = "x",
                .DIDVREL = ComputeStableID(Ed25519PublicKeyOf(first)),
                .RegistryURL = "https://r.example"});
  // The blank current_did_key was filled from the rotated key and matches, so the did:vrel check
  // is the one that fails.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "identity signing key does not match did_vrel");

  // The reverse case: the old did:key is supplied and did_vrel is left to be filled, so the
  // did:key check, which runs first, refuses it.
  got = BuildAtomicAddressClaimIdentityProof(
      rotated, {.Domain = "example.com",
                .AddressName = "x",
                .CurrentDIDKey = ComputeDIDKey(Ed25519PublicKeyOf(first)),
                .RegistryURL = "https://r.example"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "identity signing key does not match current_did_key");

  // All the fields are empty too, which shows that the missing key is reported before any field
  // rule.
  EXPECT_EQ(BuildAtomicAddressClaimIdentityProof("", {}).error().Message(),
            "identity signing key is required");
}

TEST(AtomicClaimTest, CodedRefusalsBecomeConflictsWhateverTheStatus) {
  // Builds the error through the real reply parser and wraps it, so the conversion has to find the
  // RegistryError inside the chain.
  auto registryError = [](int status, std::string body) {
    HTTPResponse reply;
    reply.status = status;
    reply.body = std::move(body);
    return base::Wrapf("claim", parseRegistryError(reply));
  };

  // A 400 with spaces around the code and message: the status must not matter, and both texts must
  // come out trimmed.
  base::Error stale = atomicAddressClaimConflictFromError(
      registryError(400, R"({"detail":{"code":" timestamp_stale ","message":" too old "}})"));
  const auto* conflict = stale.As<AtomicAddressClaimConflictError>();
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->StatusCode, 400);
  EXPECT_EQ(conflict->Code, "timestamp_stale");
  EXPECT_EQ(stale.Message(), "atomic address claim failed: timestamp_stale: too old");

  // Without a message the text ends after the code, with no trailing colon.
  base::Error bare = atomicAddressClaimConflictFromError(
      registryError(409, R"({"detail":{"code":"did_taken_different_key"}})"));
  EXPECT_EQ(bare.Message(), "atomic address claim failed: did_taken_different_key");

  // Plain-text details, other codes and transport errors pass through unchanged.
  for (base::Error e : {registryError(409, R"({"detail":"address taken"})"),
                        registryError(409, R"({"detail":{"code":"other","message":"m"}})"),
                        base::Error::New("connection refused")}) {
    // In turn: a detail that is text, a code that is not listed, and an error with no
    // RegistryError in it.
    base::Error got = atomicAddressClaimConflictFromError(e);
    EXPECT_EQ(got, e);
    EXPECT_EQ(got.As<AtomicAddressClaimConflictError>(), nullptr);
  }
}

}  // namespace
}  // namespace vrelid
