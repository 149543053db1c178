/*
 * Exercises the atomic address claim from field normalisation to the handling of registry
 * refusals, with no network traffic. Fixed test keys supply the DIDs, so expected values are
 * derived from the key instead of being written out. The tests follow the order in which a claim
 * is built: fields are normalised, the identity payload is formed and signed, a hash of payload
 * and signature goes into the namespace payload, and the log entry is signed. The last test feeds
 * made-up registry replies through the error conversion. Tests share no state beyond the field
 * builder.
 */
#include "vrelid/registry/registry_claim.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/support/fixtures.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/did_log.h"
#include "vrelid/registry/internal/registry_claim.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_types.h"

namespace vrelid {
namespace {

using nlohmann::json;

// Gives fields that pass normalisation but are mostly not in normal form: stray spaces, upper
// case, a trailing dot, a hyphen in a custody value. Both DIDs are computed from the given key, so
// they agree with each other. A test can therefore spoil one field and know that the resulting
// error comes from that edit.
AtomicAddressClaimFields validFields(const std::string& key) {
  std::string pub = Ed25519PublicKeyOf(key);
  return AtomicAddressClaimFields{
      .operation = "",
      .domain = " Example.COM. ",
      .address_name = " Alice ",
      .did_vrel = ComputeStableID(pub),
      .current_did_key = ComputeDIDKey(pub),
      .registry_url = "HTTPS://Registry.Example:443/api/",
      .timestamp = "2025-01-02T03:04:05Z",
      .dry_run = true,
      .identity_custody = "Hosted-Custodial",
      .namespace_custody = " hosted_custodial ",
  };
}

// First shows what the rules change in an acceptable input, then what they refuse. The accepted
// part also fixes that a blank operation is filled in, while the refusal cases show that a wrong
// one is an error.
TEST(AtomicClaimTest, FieldRulesNormaliseOrRefuseInOrder) {
  std::string key = testsupport::TestKey(1);
  auto ok = normalizeAtomicAddressClaimFields(validFields(key));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->operation, "claim_identity_address");
  EXPECT_EQ(ok->domain, "example.com");
  EXPECT_EQ(ok->address_name, "alice");
  // The scheme and host are lowercased, the default port 443 is dropped and the "/api/" path is
  // removed. Another path is not stripped: "/v2" in the cases below is refused.
  EXPECT_EQ(ok->registry_url, "https://registry.example");
  EXPECT_EQ(ok->identity_custody, "hosted_custodial");
  EXPECT_EQ(ok->namespace_custody, "hosted_custodial");

  // One-character values are assigned as std::string(" "), not " ": GCC 12 at -O3 warns
  // falsely (-Wrestrict) on assigning a one-character literal.
  struct Case {
    // Applied to a fresh copy of the valid fields, so no edit carries over into the next case.
    std::function<void(AtomicAddressClaimFields&)> edit;
    // The expected start of the message, not necessarily all of it.
    std::string error;
  };
  // Several inputs are refused only because of what they become. " . " loses its spaces and its
  // dot and counts as missing, "A.b" is reported in lower case, and an unknown custody word such
  // as "custodial" is reported as required. "SELF" is a good value by itself and fails only in
  // combination with the hosted-custodial identity that the valid fields carry.
  std::vector<Case> cases = {
      {[](auto& f) { f.operation = "other"; }, R"(operation must be "claim_identity_address")"},
      {[](auto& f) { f.domain = " . "; }, "domain is required"},
      {[](auto& f) { f.address_name = "  "; }, "address name is required"},
      {[](auto& f) { f.address_name = "A.b"; }, R"(invalid address name "a.b")"},
      {[](auto& f) { f.address_name = "a/b"; }, R"(invalid address name "a/b")"},
      {[](auto& f) { f.address_name = "a\\b"; }, R"(invalid address name "a\\b")"},
      {[](auto& f) { f.did_vrel = "did:key:x"; }, "did_vrel must start with did:vrel:"},
      {[](auto& f) { f.current_did_key = "did:vrel:x"; },
       "current_did_key must start with did:key:"},
      {[](auto& f) { f.registry_url = "https://r.example/v2"; },
       "registry_url: server URL must not include a path"},
      {[](auto& f) { f.timestamp = std::string(" "); }, "timestamp is required"},
      {[](auto& f) { f.identity_custody = "custodial"; }, "identity_custody is required"},
      {[](auto& f) { f.namespace_custody = ""; }, "namespace_custody is required"},
      {[](auto& f) { f.namespace_custody = "SELF"; },
       "hosted-custodial DID with self-custodial namespace is unsupported"},
  };
  for (const auto& c : cases) {
    AtomicAddressClaimFields f = validFields(key);
    c.edit(f);
    auto got = normalizeAtomicAddressClaimFields(f);
    ASSERT_FALSE(got.has_value()) << c.error;
    // Compares just the expected prefix, so a message may go on with more detail. A message
    // shorter than the prefix still fails, because substr then returns the whole shorter text.
    EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error);
  }
  // The opposite pair is accepted.
  AtomicAddressClaimFields f = validFields(key);
  // A self-custodial identity may sit in a hosted-custodial namespace; only a hosted identity in a
  // self-custodial namespace is refused.
  f.identity_custody = "self";
  EXPECT_TRUE(normalizeAtomicAddressClaimFields(f).has_value());
}

// Each payload names the custody of its own signer and leaves out the other one. The namespace
// payload has one member more because it also carries the identity proof hash.
TEST(AtomicClaimTest, PayloadsCarryTheirOwnCustodyAndBooleanDryRun) {
  AtomicAddressClaimFields f = validFields(testsupport::TestKey(2));
  f.identity_custody = "self";
  f.namespace_custody = "hosted-custodial";
  auto identity = AtomicAddressClaimIdentityCanonical(f);
  ASSERT_TRUE(identity.has_value());
  json id = json::parse(*identity);
  EXPECT_EQ(id.size(), 9u);
  EXPECT_EQ(id["identity_custody"], "self");
  EXPECT_FALSE(id.contains("namespace_custody"));
  EXPECT_EQ(id["dry_run"], true);
  // Checks the raw text as well as the parsed value, since signatures cover bytes: the boolean
  // must be unquoted, with no space after the colon.
  EXPECT_NE(identity->find(R"("dry_run":true)"), std::string::npos);
  // The first 16 characters are the brace, the quoted 12-letter name and the colon, which fixes
  // address_name as the first member.
  EXPECT_EQ(identity->substr(0, 16), R"({"address_name":)");

  // The spaces around the hash must be gone in the payload; a hash of spaces alone counts as
  // missing, as the last check shows.
  auto ns = AtomicAddressClaimNamespaceCanonical(" sha256:abc ", f);
  ASSERT_TRUE(ns.has_value());
  json n = json::parse(*ns);
  EXPECT_EQ(n.size(), 10u);
  EXPECT_EQ(n["namespace_custody"], "hosted_custodial");
  EXPECT_EQ(n["identity_proof_hash"], "sha256:abc");
  EXPECT_FALSE(n.contains("identity_custody"));
  EXPECT_EQ(n["dry_run"], true);

  EXPECT_EQ(AtomicAddressClaimNamespaceCanonical(" ", f).error().Message(),
            "identity proof hash is required");
}

TEST(AtomicClaimTest, ProofHashCoversCanonicalTextAndSignatureBytes) {
  // 64 bytes, the length of an Ed25519 signature. The hash function does not verify it, so a
  // made-up value will do.
  std::string sig = base::Base64Encode(std::string(64, '\x11'), base::Base64::kStdRaw);
  std::string h1 = AtomicAddressClaimIdentityProofHash("{\"a\":1}", sig).value();
  // Rebuilds the hash by hand. The decoded signature bytes follow the canonical text directly;
  // hashing the base64 text instead would give another value.
  std::string want = "sha256:" + base::Base64Encode(Sha256("{\"a\":1}" + std::string(64, '\x11')),
                                                    base::Base64::kStdRaw);
  EXPECT_EQ(h1, want);
  EXPECT_NE(AtomicAddressClaimIdentityProofHash("{\"a\":2}", sig).value(), h1);
  // Changes the last byte only, from 0x11 to 0x12, to show that the hash covers the signature to
  // its end.
  std::string other = base::Base64Encode(std::string(63, '\x11') + "\x12", base::Base64::kStdRaw);
  EXPECT_NE(AtomicAddressClaimIdentityProofHash("{\"a\":1}", other).value(), h1);

  EXPECT_EQ(AtomicAddressClaimIdentityProofHash("  ", sig).error().Message(),
            "identity canonical payload is required");
  // The signature must be unpadded base64, so a single added "=" makes decoding fail.
  auto padded = AtomicAddressClaimIdentityProofHash("{}", sig + "=");
  ASSERT_FALSE(padded.has_value());
  EXPECT_TRUE(padded.error().Message().starts_with("decode identity signature: "));
}

// Passes only domain, name and registry, plus a fixed clock half a second past 08:09:10. The
// timestamp must come out in whole seconds, and the DIDs must come from the key.
TEST(AtomicClaimTest, StandAloneProofFillsIdentityFromKeyAndSignsEverything) {
  std::string key = testsupport::TestKey(4);
  std::string pub = Ed25519PublicKeyOf(key);
  auto proof = BuildAtomicAddressClaimIdentityProof(
      key, {.domain = "example.com", .address_name = "Bob", .registry_url = "https://r.example"},
      [] { return base::ParseRFC3339("2025-06-07T08:09:10.5Z").value(); });
  ASSERT_TRUE(proof.has_value()) << proof.error().Message();
  EXPECT_EQ(proof->did_vrel, ComputeStableID(pub));
  EXPECT_EQ(proof->current_did_key, ComputeDIDKey(pub));
  EXPECT_EQ(proof->timestamp, "2025-06-07T08:09:10Z");
  EXPECT_EQ(proof->address_name, "bob");
  EXPECT_EQ(proof->identity_custody, "self");
  EXPECT_EQ(proof->namespace_custody, "self");

  // Rebuilds the claim fields from the proof alone. If the proof left out or altered a signed
  // field, the canonical text would differ and the signature check below would fail.
  AtomicAddressClaimFields f{.operation = proof->operation,
                             .domain = proof->domain,
                             .address_name = proof->address_name,
                             .did_vrel = proof->did_vrel,
                             .current_did_key = proof->current_did_key,
                             .registry_url = proof->registry_url,
                             .timestamp = proof->timestamp,
                             .dry_run = proof->dry_run,
                             .identity_custody = proof->identity_custody,
                             .namespace_custody = proof->namespace_custody};
  std::string canonical = AtomicAddressClaimIdentityCanonical(f).value();
  EXPECT_TRUE(
      Ed25519Verify(pub, canonical,
                    base::Base64Decode(proof->identity_signature, base::Base64::kStdRaw).value()));

  // The log proof is a seq-1 entry the audit-log verifier accepts once the registry adds its
  // entry hash.
  const auto& lp = proof->did_log_proof;
  DidKeyEvidence entry{.seq = lp.seq,
                       .operation = lp.operation,
                       .new_did_key = lp.new_did_key,
                       .state_hash = lp.state_hash,
                       .authorized_by = lp.authorized_by,
                       .signature = lp.signature,
                       .timestamp = lp.timestamp};
  // The entry hash is the hex SHA-256 of the entry's canonical payload. The proof has no such
  // field, so the test computes it before calling the verifier.
  entry.entry_hash = base::HexEncode(Sha256(CanonicalDidLogPayload(proof->did_vrel, entry)));
  std::vector<DidKeyEvidence> log{entry};
  auto head = VerifyDidLogEntries(proof->did_vrel, log, base::SystemNow());
  EXPECT_TRUE(head.has_value()) << head.error().Message();

  json wire = ToJSON(*proof);
  EXPECT_TRUE(wire["did_log_proof"]["previous_did_key"].is_null());
  EXPECT_TRUE(wire["did_log_proof"]["prev_entry_hash"].is_null());
  EXPECT_EQ(wire["did_log_proof"]["seq"], 1);
}

// Each call sets one identifier from the first key and leaves the other blank, to be filled from
// the signing key. The blank one therefore matches, and the error must name the one that was set.
TEST(AtomicClaimTest, KeyMustMatchBothIdentifiers) {
  std::string first = testsupport::TestKey(5);
  std::string rotated = testsupport::TestKey(6);
  // An identity whose key was rotated keeps the did:vrel of its first key.
  auto got = BuildAtomicAddressClaimIdentityProof(
      rotated, {.domain = "example.com",
                .address_name = "x",
                .did_vrel = ComputeStableID(Ed25519PublicKeyOf(first)),
                .registry_url = "https://r.example"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "identity signing key does not match did_vrel");

  got = BuildAtomicAddressClaimIdentityProof(
      rotated, {.domain = "example.com",
                .address_name = "x",
                .current_did_key = ComputeDIDKey(Ed25519PublicKeyOf(first)),
                .registry_url = "https://r.example"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "identity signing key does not match current_did_key");

  EXPECT_EQ(BuildAtomicAddressClaimIdentityProof("", {}).error().Message(),
            "identity signing key is required");
}

// The conversion goes by the code in the reply, not by the HTTP status: a known code counts with
// 400 as with 409, while an unknown code stays an ordinary error even with 409.
TEST(AtomicClaimTest, CodedRefusalsBecomeConflictsWhateverTheStatus) {
  // Wraps the parsed error under "claim", so the conversion has to find the registry error beneath
  // an outer layer.
  auto registryError = [](int status, std::string body) {
    HTTPResponse reply;
    reply.status = status;
    reply.body = std::move(body);
    return base::Wrapf("claim", parseRegistryError(reply));
  };

  // Code and message are both trimmed, and the "claim" prefix does not appear in the conflict's
  // own message.
  base::Error stale = atomicAddressClaimConflictFromError(
      registryError(400, R"({"detail":{"code":" timestamp_stale ","message":" too old "}})"));
  const auto* conflict = stale.As<AtomicAddressClaimConflictError>();
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->status_code, 400);
  EXPECT_EQ(conflict->code, "timestamp_stale");
  EXPECT_EQ(stale.Message(), "atomic address claim failed: timestamp_stale: too old");

  // With no message in the reply, the text ends at the code, without a dangling colon.
  base::Error bare = atomicAddressClaimConflictFromError(
      registryError(409, R"({"detail":{"code":"did_taken_different_key"}})"));
  EXPECT_EQ(bare.Message(), "atomic address claim failed: did_taken_different_key");

  // Plain-text details, other codes and transport errors pass through unchanged.
  for (base::Error e : {registryError(409, R"({"detail":"address taken"})"),
                        registryError(409, R"({"detail":{"code":"other","message":"m"}})"),
                        base::Error::New("connection refused")}) {
    base::Error got = atomicAddressClaimConflictFromError(e);
    EXPECT_EQ(got, e);
    EXPECT_EQ(got.As<AtomicAddressClaimConflictError>(), nullptr);
  }
}

}  // namespace
}  // namespace vrelid
