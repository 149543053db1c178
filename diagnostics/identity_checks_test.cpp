// The identity category: the five shapes of identity context, the key and address checks, the
// registry URL source, and the local end-to-end encryption-key checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/base64.h"
#include "base/time.h"
#include "diagnostics/test_worktree.h"
#include "tests/support/scoped_env.h"
#include "vrelconfig/encryption_state.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/identity/encryption_key.h"

namespace {

using diagtest::Detail;
using diagtest::FindCheck;
using diagtest::IDStatuses;
using diagtest::TestWorktree;

// A complete, valid local encryption-key state for the worktree's identity.
void writeEncryptionState(const TestWorktree& w, const std::string& stable_id) {
  // Each call makes a new keypair, and the key id and both file names follow from it. A second
  // call in the same worktree therefore yields another key with its own files.
  auto kp = vrelid::GenerateX25519Keypair().value();
  std::string key_id = vrelid::ComputeEncryptionKeyID(kp.public_key).value();
  std::string key_rel = vrelconfig::WorktreeEncryptionPrivateKeyRelativePath(key_id);
  std::string assertion_rel = vrelconfig::WorktreeEncryptionAssertionRelativePath(key_id);
  // ASSERT_* leaves only this helper when it fails; the calling test goes on with an incomplete
  // state, and its own expectations then fail as well.
  ASSERT_TRUE(vrelid::SaveX25519PrivateKey(w.Path(key_rel), kp.private_key));
  // The assertion is built from the member key and DID, with stable_id taken from the caller. A
  // stable_id other than the worktree's own gives a well-formed assertion that names a different
  // identity, which one failure case below relies on.
  auto a = vrelid::BuildEncryptionKeyAssertion(w.member_key, w.MemberDID(), stable_id,
                                               kp.public_key, "", base::SysTime{});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  w.dir.Write(assertion_rel, vrelid::EncryptionKeyAssertionToJSON(*a).dump(2));
  vrelconfig::EncryptionKeyState st;
  // This id has to equal the key_id of a record in keys; the "no active record" case breaks just
  // this link.
  st.active_key_id = key_id;
  vrelconfig::EncryptionKeyRecord rec;
  rec.key_id = key_id;
  rec.public_key = base::Base64Encode(kp.public_key, base::Base64::kStdRaw);
  // The record keeps the relative paths, while the files themselves are written through w.Path.
  // Tests that read a record back must resolve its path the same way.
  rec.private_key_path = key_rel;
  rec.assertion_path = assertion_rel;
  rec.created_at = "2026-12-01T00:00:00Z";
  st.keys.push_back(rec);
  ASSERT_TRUE(vrelconfig::SaveEncryptionKeyStateTo(
      vrelconfig::WorktreeEncryptionStatePath(w.dir.path()), &st));
}

// One row of the sequence test: prepare fills an empty worktree, and want lists "check id=status"
// in report order. The whole vector is compared, so a check that is missing, added or moved fails
// the row just as a wrong status does.
struct IdentityCase {
  std::string name;
  std::function<void(TestWorktree&)> prepare;
  std::vector<std::string> want;
};

TEST(IdentityChecks, SequenceForEachIdentityContext) {
  const std::vector<IdentityCase> cases = {
      {"A: identity.yaml that does not parse",
       [](TestWorktree& w) { w.dir.Write(".vrel/identity.yaml", "did: [unclosed\n"); },
       {"identity.local.context=fail", "identity.local.identity_scope=blocked",
        "identity.local.did_key_format=blocked", "identity.local.signing_key_matches_did=blocked",
        "identity.local.stable_id_expected=blocked", "identity.local.address_expected=blocked",
        "identity.local.registry_url_source=blocked"}},
      {"B: local identity from its certificate",
       [](TestWorktree& w) { w.WriteGood("local"); },
       {"identity.local.context=ok", "identity.local.identity_scope=ok",
        "identity.local.did_key_format=ok", "identity.local.signing_key_matches_did=ok",
        "identity.e2ee.encryption_state=fail", "identity.e2ee.private_key=blocked",
        "identity.e2ee.assertion=blocked", "identity.local.stable_id_expected=info",
        "identity.local.address_expected=info", "identity.local.registry_url_source=info",
        "identity.local.public_registry_not_expected=ok"}},
      {"C: complete global identity",
       [](TestWorktree& w) {
         // WriteGood alone leaves no encryption-key state: the rows that skip the next call expect
         // encryption_state=fail with the private key and assertion checks blocked.
         w.WriteGood();
         writeEncryptionState(w, diagtest::kStableID);
       },
       {"identity.local.context=ok", "identity.local.identity_scope=ok",
        "identity.local.did_key_format=ok", "identity.local.signing_key_matches_did=ok",
        "identity.e2ee.encryption_state=ok", "identity.e2ee.private_key=ok",
        "identity.e2ee.assertion=ok", "identity.local.stable_id_expected=ok",
        "identity.local.address_expected=ok", "identity.local.registry_url_source=ok"}},
      {"C: lifetime in another case, malformed address, no registry URL",
       [](TestWorktree& w) {
         w.WriteGood();
         // One rewritten identity.yaml carries three separate faults. "Persistent" fails the scope
         // check because case counts, "no-slash" fails the address check, and the empty registry
         // URL leaves its source check blocked. The stable id check still expects ok.
         w.WriteIdentity(w.MemberDID(), "no-slash", "Persistent", "\"\"");
       },
       {"identity.local.context=ok", "identity.local.identity_scope=fail",
        "identity.local.did_key_format=ok", "identity.local.signing_key_matches_did=ok",
        "identity.e2ee.encryption_state=fail", "identity.e2ee.private_key=blocked",
        "identity.e2ee.assertion=blocked", "identity.local.stable_id_expected=ok",
        "identity.local.address_expected=fail", "identity.local.registry_url_source=blocked"}},
      {"D: global certificate without identity.yaml",
       [](TestWorktree& w) {
         w.WriteGood();
         // With the file gone the certificate still supports the scope, DID and signing-key
         // checks. The stable id, address and registry URL checks have nothing to read and are
         // blocked.
         std::filesystem::remove(w.Path(".vrel/identity.yaml"));
       },
       {"identity.local.context=fail", "identity.local.identity_scope=ok",
        "identity.local.did_key_format=ok", "identity.local.signing_key_matches_did=ok",
        "identity.e2ee.encryption_state=fail", "identity.e2ee.private_key=blocked",
        "identity.e2ee.assertion=blocked", "identity.local.stable_id_expected=blocked",
        "identity.local.address_expected=blocked", "identity.local.registry_url_source=blocked"}},
      {"E: nothing at all",
       [](TestWorktree&) {},
       {"identity.local.context=info", "identity.local.identity_scope=info",
        "identity.local.did_key_format=info", "identity.local.signing_key_matches_did=info",
        "identity.local.stable_id_expected=info", "identity.local.address_expected=info",
        "identity.local.registry_url_source=info"}},
  };
  // A VRELID_REGISTRY_URL from the developer's shell would take precedence over identity.yaml and
  // change the registry_url_source results, so it is neutralised for the whole loop.
  testsupport::ScopedEnv env("VRELID_REGISTRY_URL", nullptr);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh worktree for each row keeps files of an earlier row from leaking into the next.
    TestWorktree w;
    tc.prepare(w);
    EXPECT_EQ(IDStatuses(w.Run({"identity"})), tc.want);
  }
}

// Two independent faults share one run: a signing key that belongs to another DID, and a registry
// URL from the environment with an unsupported scheme.
TEST(IdentityChecks, KeyAndRegistryURLDetails) {
  TestWorktree w;
  w.WriteGood();
  // Replaces only the key file. identity.yaml and the certificate still name MemberDID, so the
  // did:key derived from the new key no longer matches.
  w.WriteSigningKey(testsupport::TestKey('z'));
  testsupport::ScopedEnv env("VRELID_REGISTRY_URL", "ftp://registry.example");
  auto out = w.Run({"identity"});

  const auto* key = FindCheck(out, "identity.local.signing_key_matches_did");
  EXPECT_EQ(key->status, "fail");
  // Detail yields JSON text, so string values are compared with their quotes.
  EXPECT_EQ(Detail(key, "identity_did"), "\"" + w.MemberDID() + "\"");
  // An assertion rather than an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(key->handoff.has_value());
  EXPECT_EQ(key->handoff->action, "suspected_key_mismatch_review");
  // A key that is not the identity's blocks the encryption-key checks.
  const auto* e2ee = FindCheck(out, "identity.e2ee.encryption_state");
  EXPECT_EQ(e2ee->status, "blocked");
  EXPECT_EQ(Detail(e2ee, "prerequisite"), "\"identity.local.signing_key_matches_did\"");
  // The environment overrides the file, also with an unusable value.
  const auto* reg = FindCheck(out, "identity.local.registry_url_source");
  EXPECT_EQ(reg->status, "fail");
  EXPECT_EQ(Detail(reg, "source"), "\"VRELID_REGISTRY_URL\"");
  EXPECT_EQ(Detail(reg, "error"), "\"URL must use http or https\"");
}

// Hosted custody gives "blocked" without a failed prerequisite: the custody detail is the reason,
// and the encryption-key checks follow suit.
TEST(IdentityChecks, HostedCustodyIsNotCheckedLocally) {
  TestWorktree w;
  w.WriteGood();
  // Written by hand because the file needs a custody value of its own; the rest stays a valid
  // global identity, so custody alone explains the result.
  w.dir.Write(".vrel/identity.yaml", "did: " + w.MemberDID() + "\nstable_id: " +
                                         diagtest::kStableID + "\naddress: " + diagtest::kAddress +
                                         "\ncustody: hosted_custodial\nlifetime: persistent\n");
  auto out = w.Run({"identity"});
  const auto* key = FindCheck(out, "identity.local.signing_key_matches_did");
  EXPECT_EQ(key->status, "blocked");
  EXPECT_EQ(Detail(key, "custody"), "\"hosted_custodial\"");
  // An unquoted empty result means there is no such detail; an empty JSON string would come back
  // as two quote characters.
  EXPECT_EQ(Detail(key, "prerequisite"), "");
  const auto* e2ee = FindCheck(out, "identity.e2ee.encryption_state");
  EXPECT_EQ(e2ee->status, "blocked");
  EXPECT_EQ(Detail(e2ee, "prerequisite"), "");
}

// Every case starts from a complete state and damages one part. The message is compared too,
// because one check can fail in several ways, such as a private key that is missing and one that
// belongs to another key.
TEST(IdentityChecks, EncryptionKeyFailures) {
  struct Case {
    std::string name;
    std::function<void(TestWorktree&)> break_state;
    std::string check;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"state file unreadable",
       [](TestWorktree& w) { w.dir.Write(".vrel/encryption.yaml", "keys: [unclosed\n"); },
       "identity.e2ee.encryption_state", "Local E2E encryption key state could not be loaded."},
      {"no active record",
       [](TestWorktree& w) {
         auto st = vrelconfig::LoadEncryptionKeyStateFrom(w.Path(".vrel/encryption.yaml")).value();
         // The key records stay in the file, but none has this id, so loading succeeds and only
         // the search for the active key fails.
         st.active_key_id = "sha256:nothing";
         ASSERT_TRUE(vrelconfig::SaveEncryptionKeyStateTo(w.Path(".vrel/encryption.yaml"), &st));
       },
       "identity.e2ee.encryption_state", "Local E2E encryption key state has no active key."},
      {"private key of another key",
       [](TestWorktree& w) {
         auto st = vrelconfig::LoadEncryptionKeyStateFrom(w.Path(".vrel/encryption.yaml")).value();
         // The replacement is a valid key stored at the recorded path. It loads without error, and
         // the fault shows only when it is compared with the recorded public key.
         auto other = vrelid::GenerateX25519Keypair().value();
         ASSERT_TRUE(
             vrelid::SaveX25519PrivateKey(w.Path(st.keys[0].private_key_path), other.private_key));
       },
       "identity.e2ee.private_key",
       "Local E2E encryption private key does not match encryption.yaml."},
      {"private key missing",
       [](TestWorktree& w) {
         auto st = vrelconfig::LoadEncryptionKeyStateFrom(w.Path(".vrel/encryption.yaml")).value();
         std::filesystem::remove(w.Path(st.keys[0].private_key_path));
       },
       "identity.e2ee.private_key", "Local E2E encryption private key could not be loaded."},
      {"assertion for another identity",
       [](TestWorktree& w) { writeEncryptionState(w, "did:vrel:someoneElse"); },
       "identity.e2ee.assertion", "Local E2E encryption-key assertion is stale or mismatched."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestWorktree w;
    w.WriteGood();
    writeEncryptionState(w, diagtest::kStableID);
    // Must come after writeEncryptionState, since several cases load the saved state to find or
    // change what they break.
    tc.break_state(w);
    auto out = w.Run({"identity"});
    const auto* c = FindCheck(out, tc.check);
    // Stops the test here if the check is not in the report, before the pointer is used.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->status, "fail");
    EXPECT_EQ(c->message, tc.message);
  }
}

}  // namespace
